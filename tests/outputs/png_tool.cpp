// png_tool: writes a PNG file through the banded encoder, for checks by other readers.
//
//   png_tool <in> <out>
//
// Reads <in> with cv::imread as it is stored (8-bit grey or colour) and writes it to <out>
// with PngEncoder, with the OpenMP team that OMP_NUM_THREADS sets.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "outputs/png_encoder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: png_tool <in> <out>\n");
        return 2;
    }
    const cv::Mat image = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
    if (image.empty()) {
        std::fprintf(stderr, "png_tool: %s: cannot read the image\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> file;
    std::string reason;
    if (!PngEncoder().Encode(image, &file, &reason)) {
        std::fprintf(stderr, "png_tool: %s: %s\n", argv[1], reason.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "png_tool: %s: cannot write the file\n", argv[2]);
        return 1;
    }
    return 0;
}
