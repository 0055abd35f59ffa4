/*
 * Writes legacy FITS files through global buffers in two calls. InitFits sizes the data block and
 * builds the header; WriteFTS converts the samples into that block and writes both. The buffers
 * outlive the write, so WriteFTS may run again with the same header until the next InitFits
 * replaces them. A failure in either call is reported and ends the process, so their return value
 * of 0 carries no news.
 */
#include "fits/fits_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio/console.h"
#include "fits/fits_file_writer.h"
#include "fits/fits_format.h"
#include "fits/process_exit.h"

unsigned char* FtsHeader = nullptr;
unsigned char* FtsImage = nullptr;
// The length of FtsImage after rounding up to whole blocks, not the byte count passed to InitFits.
std::int32_t FtsSize = 0;
char sensorname[18] = "";

namespace {

// One place stays reserved for the terminating NUL, which leaves 17 characters.
constexpr std::size_t kSensorNameMax = sizeof sensorname - 1;

// The interface's reports are its plain lines alone, as they have always been.
[[noreturn]] void Fail(const Status& status, const char* path) {
    Console().Report(Status(status.code(), status.message()), path);
    EndProcess(1);
}

}  // namespace

int InitFits(int size, int naxis1, int naxis2, const char* path) {
    if (size < 0)
        Fail(Status(StatusCode::kFailed, "invalid image byte count " + std::to_string(size)), path);
    const std::int64_t dataBytes = FitsPaddedBytes(size);
    // The limit applies to the rounded length: 2147483520 bytes are exactly 745654 blocks and
    // pass, while one byte more rounds up to 2147486400 and is refused.
    if (dataBytes > INT32_MAX) {
        Fail(Status(StatusCode::kFailed,
                    "image byte count " + std::to_string(size) +
                        " does not fit in a FITS data block of at most 2147483647 bytes"),
             path);
    }

    std::free(FtsImage);
    std::free(FtsHeader);
    FtsImage = nullptr;
    FtsHeader = nullptr;
    FtsSize = static_cast<std::int32_t>(dataBytes);
    // A request for 0 bytes may legally give a null pointer; one byte keeps null for failure.
    FtsImage = static_cast<unsigned char*>(std::malloc(dataBytes > 0 ? dataBytes : 1));
    if (!FtsImage) Fail(SystemFailure(StatusCode::kNoMemory, errno), path);

    // Cut to what the global array can hold, so the copy with its NUL stays inside it.
    const std::string name = SensorNameOf(path).substr(0, kSensorNameMax);
    std::memcpy(sensorname, name.c_str(), name.size() + 1);

    FtsHeader = static_cast<unsigned char*>(std::malloc(kFitsBlockBytes));
    if (!FtsHeader) Fail(SystemFailure(StatusCode::kNoMemory, errno), path);
    BuildLegacyHeader(naxis1, naxis2, sensorname, FtsHeader);
    return 0;
}

int WriteFTS(const unsigned char* data, int size, int depth, const char* path) {
    if (!FtsHeader || !FtsImage)
        Fail(Status(StatusCode::kFailed, "no FITS file was prepared for writing"), path);
    if (size > FtsSize) {
        Fail(Status(StatusCode::kFailed, "image byte count " + std::to_string(size) +
                                             " exceeds the prepared data block of " +
                                             std::to_string(FtsSize)),
             path);
    }
    // The image is always 16-bit samples, whatever depth the camera recorded.
    const int stored = size > 0 && depth >= 1 && depth <= 16 ? size : 0;
    // With a stored length of 0 nothing is copied and the file gets an image of zeros.
    StoreBigEndian(FtsImage, data, stored);
    // malloc leaves the block unset and an earlier write leaves its samples there, so the rest is
    // cleared each time. For 6000 bytes in a block of 8640, the last 2640 become zero.
    std::memset(FtsImage + stored, 0, static_cast<std::size_t>(FtsSize - stored));
    const Status status = WriteFitsFile(path, FtsHeader, kFitsBlockBytes, FtsImage,
                                        static_cast<std::size_t>(FtsSize));
    if (!status.ok()) Fail(status, path);
    return 0;
}

void GetSensorName(const char* path, char* name) {
    const std::string found = SensorNameOf(path);
    std::memcpy(name, found.c_str(), found.size() + 1);
}

void EndianChange(unsigned char* dst, const unsigned char* src, int size, int depth) {
    // At other depths, or for a size of 0 or less, dst is left untouched, not filled with a plain
    // copy.
    if ((depth != 10 && depth != 12 && depth != 16) || size <= 0) return;
    // Copying first lets the swap work in place on dst and leaves src unchanged; memcpy requires
    // that the two do not overlap. Bytes 1, 2, 3 come out as 2, 1, 3.
    std::memcpy(dst, src, static_cast<std::size_t>(size));
    SwapBytePairs(dst, size);
}
