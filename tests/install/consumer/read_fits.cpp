// read_fits FILE X Y: the size of a 16-bit FITS image, its sample at column X, row Y, and the
// fraction of its samples above 32767.
#include <cstdio>
#include <cstdlib>

#include "fits/fits_file_reader.h"
#include "fits/fits_format.h"
#include "imagelib/imagelib.h"

int main(int argc, char** argv) {
    unsigned char header[kFitsBlockBytes];  // the first block: BITPIX, NAXIS1, NAXIS2
    MallocBytes bytes;
    Status status(StatusCode::kFailed, "usage: read_fits FILE X Y");
    if (argc == 4) status = ReadFirstFitsBlock(argv[1], header);
    if (status.ok()) status = LoadFitsData(argv[1], FitsImageLength(header), &bytes);
    if (!status.ok()) return std::fprintf(stderr, "read_fits: %s\n", status.message().c_str()), 1;
    const int width = FitsCardInteger(header, "NAXIS1"), height = FitsCardInteger(header, "NAXIS2");
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    if (FitsCardInteger(header, "BITPIX") != 16 || x < 0 || x >= width || y < 0 || y >= height)
        return std::fprintf(stderr, "read_fits: no 16-bit sample at %d, %d\n", x, y), 1;
    auto* image = reinterpret_cast<unsigned short*>(bytes.get());  // host order, row by row
    std::printf("%d x %d, sample %d, %d: %u, above 32767: %.6f\n", width, height, x, y,
                image[y * width + x], CountImage(image, 32767, width, height));
}
