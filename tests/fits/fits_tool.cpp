// fits_tool: writes and reads FITS files through the fits library, for checks by other readers.
//
//   fits_tool write <file> <width> <height> <depth> <sensor path>
//       writes a width x height image of the test pattern below; the sensor name comes from
//       <sensor path>
//   fits_tool read <file> <raw out>
//       loads <file> with getFits and stores the image bytes, as the reader holds them, in
//       <raw out>; the reader's console lines go to standard output
//   fits_tool write-standard <file> <width> <height>
//       writes the test pattern as a standard unsigned file through WriteFitsImage, with
//       INSTRUME "test camera" and NCOMBINE 1
//   fits_tool read-image <file> <raw out>
//       loads <file> with ReadFitsImage, prints "<legacy|standard> <width> <height>" and
//       stores the samples, host order, in <raw out>; prints the reason and exits 1 when the
//       file is refused
//
// Test pattern: sample (x, y) = (x * 1031 + y * 2053 + 0x1234) mod 65536, so that every image
// of some size holds samples from 32768 up, which a signed 16-bit reader sees as negative.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fits/fits_image.h"
#include "fits/fits_reader.h"
#include "fits/fits_writer.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: fits_tool write <file> <width> <height> <depth> <sensor path>\n"
                 "       fits_tool read <file> <raw out>\n"
                 "       fits_tool write-standard <file> <width> <height>\n"
                 "       fits_tool read-image <file> <raw out>\n");
    return 2;
}

std::vector<unsigned short> Pattern(int width, int height) {
    std::vector<unsigned short> image(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image[static_cast<std::size_t>(y) * width + x] =
                static_cast<unsigned short>(x * 1031 + y * 2053 + 0x1234);
        }
    }
    return image;
}

bool Store(const char* rawOut, const void* bytes, std::size_t length) {
    std::FILE* out = std::fopen(rawOut, "wb");
    if (!out) {
        std::perror(rawOut);
        return false;
    }
    const bool written = std::fwrite(bytes, 1, length, out) == length;
    if (std::fclose(out) != 0 || !written) {
        std::perror(rawOut);
        return false;
    }
    return true;
}

int Write(const char* file, int width, int height, int depth, const char* sensorPath) {
    const std::vector<unsigned short> image = Pattern(width, height);
    const int bytes = width * height * 2;
    InitFits(bytes, width, height, sensorPath);
    WriteFTS(reinterpret_cast<const unsigned char*>(image.data()), bytes, depth, file);
    return 0;
}

int Read(const char* file, const char* rawOut) {
    if (getFits(file) != 1) return 1;
    return Store(rawOut, Fits.image, static_cast<std::size_t>(Fits.imageSize)) ? 0 : 2;
}

int WriteStandard(const char* file, int width, int height) {
    FitsObservation observation;
    observation.instrument = "test camera";
    observation.framesCombined = 1;
    const Status status = WriteFitsImage(file, width, height, Pattern(width, height),
                                         FitsLayout::kStandard, observation);
    if (status.ok()) return 0;
    std::fprintf(stderr, "fits_tool: %s: %s\n", file, status.message().c_str());
    return 1;
}

int ReadImage(const char* file, const char* rawOut) {
    FitsImage image;
    const Status status = ReadFitsImage(file, &image);
    if (!status.ok()) {
        std::printf("%s\n", status.message().c_str());
        return 1;
    }
    std::printf("%s %d %d\n", image.layout == FitsLayout::kStandard ? "standard" : "legacy",
                image.width, image.height);
    return Store(rawOut, image.samples.data(), image.samples.size() * 2) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 7) {
        return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
    }
    if (command == "read" && argc == 4) return Read(argv[2], argv[3]);
    if (command == "write-standard" && argc == 5)
        return WriteStandard(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (command == "read-image" && argc == 4) return ReadImage(argv[2], argv[3]);
    return Usage();
}
