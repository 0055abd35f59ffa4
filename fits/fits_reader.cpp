/*
 * Keeps one FITS image in a process-wide record and fills it in steps that build on each other.
 * The header load drops the old image and stores the path and first block, the length is computed
 * from that block, and the image load reads that many bytes from the stored path. The header load
 * resets the length to 0, so the length step must run again before each new image load, as getFits
 * does.
 */
#include "fits/fits_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fits/fits_file_reader.h"
#include "fits/fits_format.h"
#include "fits/process_exit.h"

fits Fits = {};

namespace {

// Clearing the pointer matters as much as freeing it: getFitsImage returns any non-null image
// without looking at the path.
void ReleaseImage() {
    std::free(Fits.image);
    Fits.image = nullptr;
    Fits.imageSize = 0;
}

}  // namespace

int getFisHeader(const char* path) {
    ReleaseImage();
    const std::size_t length = std::strlen(path);
    if (length >= sizeof Fits.path) {
        // Cutting the path could name another file.
        Fits.path[0] = '\0';
        std::fprintf(stderr, "serfold: %s: path longer than %zu characters\n", path,
                     sizeof Fits.path - 1);
        return 0;
    }
    std::memcpy(Fits.path, path, length + 1);
    std::printf("Path    %s\n", Fits.path);

    struct stat status;
    if (stat(Fits.path, &status) != 0) {
        // Flushing puts the path line out before the error line, but may change errno, so the
        // value from stat is kept for perror.
        const int error = errno;
        std::fflush(stdout);
        errno = error;
        std::perror("stat");
        return 0;
    }
    const auto size = static_cast<std::int32_t>(status.st_size);
    std::printf("FitsSize %d bytes\n", size);
    std::printf("FitsSize %d Blocks\n", size / kFitsBlockBytes);
    std::fflush(stdout);
    return ReadFirstFitsBlock(Fits.path, Fits.header).ok() ? 1 : 0;
}

void getFitsValue(const char* key, char* value) {
    const std::string text = FitsCardText(Fits.header, key);
    std::memcpy(value, text.c_str(), text.size() + 1);
}

int getFitsImageSize() {
    Fits.imageSize = FitsImageLength(Fits.header);
    return Fits.imageSize;
}

unsigned char* getFitsImage() {
    if (Fits.image) return Fits.image;
    MallocBytes image;
    const Status status = LoadFitsData(Fits.path, Fits.imageSize, &image);
    if (!status.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "read: %s\n", status.message().c_str());
        EndProcess(1);
    }
    // The record owns the buffer from here on, until ReleaseImage frees it.
    Fits.image = image.release();
    return Fits.image;
}

int getFits(const char* path) {
    if (getFisHeader(path) == 0) return 0;
    getFitsImageSize();
    getFitsImage();
    return 1;
}

void changeEndian(fits* record) {
    if (!record->image) return;
    SwapBytePairs(record->image, record->imageSize);
}
