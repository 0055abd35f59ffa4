/*
 * Opens a file without blocking, checks its kind on the open descriptor, then reads it by count.
 * ReadRegularFile joins the steps: OpenRegularFile supplies the descriptor and the size, and
 * ReadExactly must fill a buffer of just that size.
 */
#include "fileio/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// "<what>: <the system's reason for errno `error`>".
Status Failure(const char* what, int error) {
    return Status(StatusCode::kFailed, std::string(what) + ": " + std::strerror(error));
}

}  // namespace

const char* FileKindName(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a file of another kind";
}

Status OpenRegularFile(const std::string& path, UniqueFd* fd, std::int64_t* bytes) {
    // Closed first, so that a failure below does not leave the caller holding an earlier file.
    fd->Close();
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer,
    // and a device is not left waiting for a carrier or a tape.
    UniqueFd opened(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!opened) return Failure("cannot open", errno);
    struct stat st;
    // Asking the descriptor, not the path, checks the very file that will be read, even if the
    // name is replaced meanwhile.
    if (fstat(opened.get(), &st) != 0) return Failure("cannot open", errno);
    if (!S_ISREG(st.st_mode))
        return Status(StatusCode::kFailed,
                      std::string("not a regular file (") + FileKindName(st.st_mode) + ")");
    // F_SETFL sets the status flags as a whole, so the current ones are fetched and only
    // O_NONBLOCK is cleared.
    const int flags = fcntl(opened.get(), F_GETFL);
    if (flags < 0 || fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Failure("cannot open", errno);
    if (bytes) *bytes = static_cast<std::int64_t>(st.st_size);
    *fd = std::move(opened);
    return Status();
}

Status ReadExactly(int fd, void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    // read may return less than asked: of 10 bytes, a first read of 6 leaves 4 to fetch at offset
    // 6. A size of 0 reads nothing.
    while (done < size) {
        const ssize_t n = read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure("cannot read", errno);
        // At the end of the file read keeps returning 0, so without this the loop would not end.
        if (n == 0)
            return Status(StatusCode::kFailed, "the file ended after " + std::to_string(done) +
                                                   " of its " + std::to_string(size) + " bytes");
        done += static_cast<std::size_t>(n);
    }
    return Status();
}

Status ReadRegularFile(const std::string& path, std::size_t maxBytes,
                       std::vector<unsigned char>* bytes) {
    bytes->clear();
    UniqueFd fd;
    std::int64_t size = 0;
    Status status = OpenRegularFile(path, &fd, &size);
    if (!status.ok()) return status;
    // A file of exactly maxBytes still passes.
    if (size < 0 || static_cast<std::uint64_t>(size) > maxBytes)
        return Status(StatusCode::kFailed, "larger than " + std::to_string(maxBytes) + " bytes (" +
                                               std::to_string(size) + ")");
    try {
        bytes->resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::kFailed,
                      "cannot hold its " + std::to_string(size) + " bytes in memory");
    }
    status = ReadExactly(fd.get(), bytes->data(), bytes->size());
    // The swap gives the memory back, where clear would keep the capacity.
    if (!status.ok()) std::vector<unsigned char>().swap(*bytes);
    return status;
}
