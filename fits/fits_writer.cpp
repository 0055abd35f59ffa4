#include "fits/fits_writer.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fits/fits_exit.h"

unsigned char* FtsHeader = nullptr;
unsigned char* FtsImage = nullptr;
std::int32_t FtsSize = 0;
char sensorname[18] = "";

namespace {

constexpr std::size_t kSensorNameMax = sizeof sensorname - 1;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void Refuse(const char* path, const std::string& reason) {
    std::fprintf(stderr, "serfold: %s: %s\n", path, reason.c_str());
    FitsEndProcess(1);
}

[[noreturn]] void FailWrite(const char* line) {
    std::puts(line);
    FitsEndProcess(1);
}

[[noreturn]] void FailAlloc() {
    std::perror("malloc error");
    FitsEndProcess(1);
}

// The whole match of "imx" and its digits, as GetSensorName describes it.
std::string FindSensorName(const char* path) {
    regex_t pattern;
    if (regcomp(&pattern, "(imx[0-9]+)", REG_EXTENDED | REG_NEWLINE) != 0) return {};
    regmatch_t match[2];
    std::string name;
    if (regexec(&pattern, path, 2, match, 0) == 0 && match[1].rm_so >= 0) {
        name.assign(path + match[1].rm_so,
                    static_cast<std::size_t>(match[1].rm_eo - match[1].rm_so));
    }
    regfree(&pattern);
    return name;
}

// Fills one card slot with the first 80 characters of `text`, padded with blanks.
void PutCard(unsigned char* slot, const char* text) {
    const std::size_t length = std::strlen(text);
    const std::size_t used = length < kFitsCardBytes ? length : kFitsCardBytes;
    std::memcpy(slot, text, used);
    std::memset(slot + used, ' ', kFitsCardBytes - used);
}

// Integer cards: the value right-justified to end in column 29, the slash in column 31.
void PutIntegerCard(unsigned char* slot, const char* keyword, int value, const char* comment) {
    char line[kFitsCardBytes + 2];
    std::snprintf(line, sizeof line, "%-8.8s= %19d / %-49.49s", keyword, value, comment);
    PutCard(slot, line);
}

void BuildHeader(unsigned char* block, int naxis1, int naxis2) {
    unsigned char* slot = block;
    PutCard(slot, "SIMPLE  =                   T / Created by Corvinbastle");
    PutIntegerCard(slot += kFitsCardBytes, "BITPIX", 16, "number of bits per data pixel");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS", 2, "number of data axes");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS1", naxis1, "length of data axis 1");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS2", naxis2, "length of data axis 2");
    PutIntegerCard(slot += kFitsCardBytes, "BZERO", 0, "data range offset");
    PutIntegerCard(slot += kFitsCardBytes, "BSCALE", 1, "lscaling factor");
    char line[kFitsCardBytes + 2];
    std::snprintf(line, sizeof line, "SENSOR  = '%-17.17s' / %-49s", sensorname,
                  "image sensor name");
    PutCard(slot += kFitsCardBytes, line);
    PutCard(slot += kFitsCardBytes, "END");
    slot += kFitsCardBytes;
    std::memset(slot, ' ', static_cast<std::size_t>(block + kFitsBlockBytes - slot));
}

// Byte pairs exchanged; an unpaired last byte is copied, and nothing past `size` is read.
void SwapPairs(unsigned char* dst, const unsigned char* src, int size) {
    int i = 0;
    for (; i + 1 < size; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
    if (i < size) dst[i] = src[i];
}

// Host-order samples to most significant byte first, on a host of either byte order.
void StoreBigEndian(unsigned char* dst, const unsigned char* src, int size) {
    int i = 0;
    for (; i + 1 < size; i += 2) {
        std::uint16_t sample;
        std::memcpy(&sample, src + i, sizeof sample);
        dst[i] = static_cast<unsigned char>(sample >> 8);
        dst[i + 1] = static_cast<unsigned char>(sample & 0xff);
    }
    if (i < size) dst[i] = src[i];
}

// Creates a new, empty file with the permissions `mode` in the directory of `path`, under a
// short hidden name (".serfold-" and six characters, as the other outputs' temporaries are
// named), which stays within the name limit whatever the final name. Returns its descriptor
// and puts its name in `temporary`, or returns -1.
int CreateTemporary(const char* path, mode_t mode, std::string* temporary) {
    const std::string finalPath = path;
    const std::size_t slash = finalPath.rfind('/');
    std::string name =
        (slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1)) +
        ".serfold-XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (fchmod(fd, mode) != 0) {
        const int saved = errno;
        close(fd);
        unlink(name.c_str());
        errno = saved;
        return -1;
    }
    *temporary = std::move(name);
    return fd;
}

// The permissions fopen gives a new file.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The stream WriteFTS fills. When `path` names nothing yet, or a plain file of ours that
// only this name links to and that we may write, that is a new temporary file beside it,
// whose name goes into `temporary`; Complete renames it over `path`, so that a write that
// fails half-way destroys nothing. Anything else (a device such as /dev/full, a FIFO, a
// symbolic link, a directory, a file of another owner or with more links), and a path beside
// which no file may be created, is opened in place, so that it is written through or fails
// exactly as a rewrite in place does. A null stream when `path` cannot be opened, and when
// the temporary file cannot be created for want of room or inodes: a rewrite in place would
// truncate the earlier file first and then most likely fail on the same full file system.
File OpenOutput(const char* path, std::string* temporary) {
    temporary->clear();
    struct stat status;
    bool replaced = false;
    bool byRename = false;
    if (*path != '\0') {
        if (lstat(path, &status) == 0) {
            replaced = true;
            byRename = S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                       status.st_uid == geteuid() && (status.st_mode & S_IWUSR) != 0;
        } else {
            byRename = errno == ENOENT;
        }
    }
    if (byRename) {
        // The replacement keeps the permissions of the file it replaces, as a rewrite in place
        // would.
        const mode_t mode = replaced ? status.st_mode & 07777 : NewFileMode();
        const int fd = CreateTemporary(path, mode, temporary);
        if (fd < 0 && (errno == ENOSPC || errno == EDQUOT)) return nullptr;
        if (fd >= 0) {
            File file(fdopen(fd, "wb"));
            if (file) return file;
            close(fd);
            unlink(temporary->c_str());
            temporary->clear();
        }
    }
    return File(std::fopen(path, "wb"));
}

// Closes a stream whose write failed and removes its temporary file, if it has one.
void Discard(File* file, const std::string& temporary) {
    file->reset();
    if (!temporary.empty()) unlink(temporary.c_str());
}

// Closes a fully written stream; a temporary file is first forced to the disk, so that the
// rename cannot outlive its contents in a crash, and then renamed over `path`. On failure
// the temporary file is removed and the result is false.
bool Complete(File* file, const std::string& temporary, const char* path) {
    if (temporary.empty()) return std::fclose(file->release()) == 0;
    bool done = std::fflush(file->get()) == 0 && fsync(fileno(file->get())) == 0;
    done = std::fclose(file->release()) == 0 && done;
    done = done && std::rename(temporary.c_str(), path) == 0;
    if (!done) unlink(temporary.c_str());
    return done;
}

}  // namespace

int InitFits(int size, int naxis1, int naxis2, const char* path) {
    if (size < 0) Refuse(path, "invalid image byte count " + std::to_string(size));
    const std::int64_t blocks =
        (static_cast<std::int64_t>(size) + kFitsBlockBytes - 1) / kFitsBlockBytes;
    const std::int64_t dataBytes = blocks * kFitsBlockBytes;
    if (dataBytes > INT32_MAX) {
        Refuse(path, "image byte count " + std::to_string(size) +
                         " does not fit in a FITS data block of at most 2147483647 bytes");
    }

    std::free(FtsImage);
    std::free(FtsHeader);
    FtsImage = nullptr;
    FtsHeader = nullptr;
    FtsSize = static_cast<std::int32_t>(dataBytes);
    // A request for 0 bytes may legally give a null pointer; one byte keeps null for failure.
    FtsImage = static_cast<unsigned char*>(std::malloc(dataBytes > 0 ? dataBytes : 1));
    if (!FtsImage) FailAlloc();

    const std::string name = FindSensorName(path).substr(0, kSensorNameMax);
    std::memcpy(sensorname, name.c_str(), name.size() + 1);

    FtsHeader = static_cast<unsigned char*>(std::malloc(kFitsBlockBytes));
    if (!FtsHeader) FailAlloc();
    BuildHeader(FtsHeader, naxis1, naxis2);
    return 0;
}

int WriteFTS(const unsigned char* data, int size, int depth, const char* path) {
    if (!FtsHeader || !FtsImage) Refuse(path, "no FITS file was prepared for writing");
    if (size > FtsSize) {
        Refuse(path, "image byte count " + std::to_string(size) +
                         " exceeds the prepared data block of " + std::to_string(FtsSize));
    }
    // The image is always 16-bit samples, whatever depth the camera recorded.
    const int stored = size > 0 && depth >= 1 && depth <= 16 ? size : 0;
    StoreBigEndian(FtsImage, data, stored);
    std::memset(FtsImage + stored, 0, static_cast<std::size_t>(FtsSize - stored));

    std::string temporary;
    File file = OpenOutput(path, &temporary);
    if (!file) FailWrite("header write error");
    // Flushing here makes a full disk show up as a header failure, not later at the close.
    if (std::fwrite(FtsHeader, 1, kFitsBlockBytes, file.get()) != kFitsBlockBytes ||
        std::fflush(file.get()) != 0) {
        Discard(&file, temporary);
        FailWrite("header write error");
    }
    const auto dataBytes = static_cast<std::size_t>(FtsSize);
    if (std::fwrite(FtsImage, 1, dataBytes, file.get()) != dataBytes) {
        Discard(&file, temporary);
        FailWrite("image write error");
    }
    if (!Complete(&file, temporary, path)) FailWrite("image write error");
    return 0;
}

void GetSensorName(const char* path, char* name) {
    const std::string found = FindSensorName(path);
    std::memcpy(name, found.c_str(), found.size() + 1);
}

void EndianChange(unsigned char* dst, const unsigned char* src, int size, int depth) {
    if (depth != 10 && depth != 12 && depth != 16) return;
    SwapPairs(dst, src, size);
}
