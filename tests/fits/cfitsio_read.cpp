// cfitsio_read: reads a FITS image with cfitsio, as other astronomy programs do, for the checks
// of standard_fits_test.py.
//
//   cfitsio_read <file> <raw out> [KEYWORD...]
//
// Prints "bitpix <BITPIX> equivalent <type> size <NAXIS1> <NAXIS2>", where the equivalent
// type is cfitsio's after BZERO and BSCALE (20 for unsigned 16-bit, 21 for signed), then one
// line "<KEYWORD>=<value>" for each keyword asked for (the value as cfitsio reads it, quotes
// removed; "<KEYWORD> missing" when the header has none). Stores the image read with
// fits_read_img as unsigned 16-bit values (TUSHORT), host order, in <raw out>; when values
// do not fit (negative ones, which cfitsio clips to 0), the last line is "overflow". Exits 1
// with cfitsio's message when a step fails.
#include <fitsio.h>

#include <cstdio>
#include <vector>

namespace {

int Fail(int status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    std::fprintf(stderr, "cfitsio_read: %s\n", text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cfitsio_read <file> <raw out> [KEYWORD...]\n");
        return 2;
    }
    int status = 0;
    fitsfile* file = nullptr;
    if (fits_open_image(&file, argv[1], READONLY, &status)) return Fail(status);
    int bitpix = 0;
    int equivalent = 0;
    int naxis = 0;
    long size[2] = {0, 0};
    if (fits_get_img_param(file, 2, &bitpix, &naxis, size, &status) ||
        fits_get_img_equivtype(file, &equivalent, &status))
        return Fail(status);
    std::printf("bitpix %d equivalent %d size %ld %ld\n", bitpix, equivalent, size[0], size[1]);
    for (int i = 3; i < argc; ++i) {
        char value[FLEN_VALUE];
        int keyStatus = 0;
        if (fits_read_key(file, TSTRING, argv[i], value, nullptr, &keyStatus) == 0)
            std::printf("%s=%s\n", argv[i], value);
        else
            std::printf("%s missing\n", argv[i]);
    }
    std::vector<unsigned short> values(static_cast<std::size_t>(size[0] * size[1]));
    int anyNull = 0;
    unsigned short null = 0;
    if (!values.empty() && fits_read_img(file, TUSHORT, 1, static_cast<LONGLONG>(values.size()),
                                         &null, values.data(), &anyNull, &status)) {
        if (status != NUM_OVERFLOW) return Fail(status);
        std::printf("overflow\n");
        status = 0;
    }
    if (fits_close_file(file, &status)) return Fail(status);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    const bool written =
        std::fwrite(values.data(), sizeof values[0], values.size(), out) == values.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
