#include "fits/fits_file_writer.h"

#include <regex.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fileio/atomic_file.h"
#include "fits/fits_format.h"

namespace {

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

}  // namespace

std::string SensorNameOf(const char* path) {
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

void BuildLegacyHeader(int naxis1, int naxis2, const std::string& sensor, unsigned char* block) {
    unsigned char* slot = block;
    PutCard(slot, "SIMPLE  =                   T / Created by Corvinbastle");
    PutIntegerCard(slot += kFitsCardBytes, "BITPIX", 16, "number of bits per data pixel");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS", 2, "number of data axes");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS1", naxis1, "length of data axis 1");
    PutIntegerCard(slot += kFitsCardBytes, "NAXIS2", naxis2, "length of data axis 2");
    PutIntegerCard(slot += kFitsCardBytes, "BZERO", 0, "data range offset");
    PutIntegerCard(slot += kFitsCardBytes, "BSCALE", 1, "lscaling factor");
    char line[kFitsCardBytes + 2];
    std::snprintf(line, sizeof line, "SENSOR  = '%-17.17s' / %-49s", sensor.c_str(),
                  "image sensor name");
    PutCard(slot += kFitsCardBytes, line);
    PutCard(slot += kFitsCardBytes, "END");
    slot += kFitsCardBytes;
    std::memset(slot, ' ', static_cast<std::size_t>(block + kFitsBlockBytes - slot));
}

Status StageFitsFile(AtomicFile* file, const std::string& path, const unsigned char* header,
                     std::size_t headerBytes, const unsigned char* data, std::size_t dataBytes) {
    if (!file->Open(path).ok() || !file->Write(header, headerBytes).ok())
        return Status(StatusCode::kWriteError, "header write error");
    if (!file->Write(data, dataBytes).ok() || !file->Sync().ok())
        return Status(StatusCode::kWriteError, "image write error");
    return Status();
}

Status CompleteFitsFile(AtomicFile* file) {
    if (!file->Commit().ok()) return Status(StatusCode::kWriteError, "image write error");
    return Status();
}

Status WriteFitsFile(const std::string& path, const unsigned char* header, std::size_t headerBytes,
                     const unsigned char* data, std::size_t dataBytes,
                     TemporaryFiles* temporaries) {
    AtomicFile file(temporaries);
    const Status staged = StageFitsFile(&file, path, header, headerBytes, data, dataBytes);
    return staged.ok() ? CompleteFitsFile(&file) : staged;
}

Status PrepareLegacyFits(const std::string& path, const unsigned short* samples, int width,
                         int height, std::vector<unsigned char>* header,
                         std::vector<unsigned char>* data) {
    const std::int64_t bytes = static_cast<std::int64_t>(width) * height * 2;
    const std::int64_t padded = FitsPaddedBytes(bytes);
    if (width < 0 || height < 0 || padded > INT32_MAX) {
        return Status(StatusCode::kFailed,
                      "image byte count " + std::to_string(bytes) +
                          " does not fit in a FITS data block of at most 2147483647 bytes");
    }
    try {
        data->resize(static_cast<std::size_t>(padded));
    } catch (const std::bad_alloc&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    }
    StoreBigEndian(data->data(), reinterpret_cast<const unsigned char*>(samples), bytes);
    // An empty image may have no memory at all, which even a zero-length memset must not see.
    if (padded > bytes)
        std::memset(data->data() + bytes, 0, static_cast<std::size_t>(padded - bytes));

    header->resize(kFitsBlockBytes);
    BuildLegacyHeader(width, height, SensorNameOf(path.c_str()), header->data());
    return Status();
}

Status WriteLegacyFits(const std::string& path, const unsigned short* samples, int width,
                       int height, std::vector<unsigned char>* data, TemporaryFiles* temporaries) {
    std::vector<unsigned char> header;
    const Status prepared = PrepareLegacyFits(path, samples, width, height, &header, data);
    return prepared.ok() ? WriteFitsFile(path, header.data(), header.size(), data->data(),
                                         data->size(), temporaries)
                         : prepared;
}

Status PrepareStandardFits(const unsigned short* samples, int width, int height,
                           const FitsObservation& observation, std::vector<unsigned char>* header,
                           std::vector<unsigned char>* data) {
    const Status built = BuildStandardHeader(width, height, observation, header);
    if (!built.ok()) return built;
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    const std::int64_t padded = FitsPaddedBytes(count * 2);
    try {
        data->resize(static_cast<std::size_t>(padded));
    } catch (const std::bad_alloc&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    } catch (const std::length_error&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    }
    StoreBigEndianOffset(data->data(), samples, count);
    if (padded > count * 2)
        std::memset(data->data() + count * 2, 0, static_cast<std::size_t>(padded - count * 2));
    return Status();
}

Status WriteStandardFits(const std::string& path, const unsigned short* samples, int width,
                         int height, const FitsObservation& observation,
                         std::vector<unsigned char>* data, TemporaryFiles* temporaries) {
    std::vector<unsigned char> header;
    const Status prepared = PrepareStandardFits(samples, width, height, observation, &header, data);
    return prepared.ok() ? WriteFitsFile(path, header.data(), header.size(), data->data(),
                                         data->size(), temporaries)
                         : prepared;
}
