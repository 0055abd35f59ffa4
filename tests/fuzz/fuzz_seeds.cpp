// fuzz_seeds: writes the seed corpus of a fuzz target with the project's own writers.
//
//   fuzz_seeds <target> <dir>     target: fits_reader, fits_writer, ser_reader, or all (one
//                                 subdirectory of <dir> per target)
//
// fits_reader: files of the FITS writer (several sizes, depths and sensor names), and the
// same files cut inside the header, inside the data and before the padding, and with a
// header that runs into a second block, and a standard unsigned file. fits_writer: inputs in the
// layout of fits_writer_fuzz.cpp for whole, empty, odd, refused and mismatched byte counts, with
// and without an earlier file, at names with and without a sensor. ser_reader: recordings of the
// SER writer in each stacking mode (chosen by LuID, see ser_reader_fuzz.cpp) and of one- and
// two-byte depths, with and without a trailer, cut inside the header, a frame or the trailer,
// and with headers that lie about their frame count, size, depth or colour.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fits/fits_file_writer.h"
#include "fits/fits_writer.h"
#include "ser/ser_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool Save(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::fprintf(stderr, "fuzz_seeds: %s: cannot be written\n", path.c_str());
    return static_cast<bool>(out);
}

Bytes Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A width x height image through InitFits and WriteFTS, read back as bytes.
Bytes WrittenFile(const std::string& path, int width, int height, int bytes, int depth,
                  const char* sensorPath) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height + 1);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        samples[k] = static_cast<std::uint16_t>(k * 40503u + 0x1234);
    }
    InitFits(bytes, width, height, sensorPath);
    WriteFTS(reinterpret_cast<const unsigned char*>(samples.data()), bytes, depth, path.c_str());
    return Load(path);
}

bool ReaderSeeds(const std::string& dir) {
    struct Case {
        const char* name;
        int width, height, bytes, depth;
        const char* sensorPath;
    };
    const Case cases[] = {
        {"moon_imx585.fts", 4, 3, 24, 16, "/data/night1/imx585_moon.fts"},
        {"empty.fts", 16, 16, 0, 16, "/data/moon.fts"},
        {"odd.fts", 1441, 1, 2881, 12, "/data/imx0.fts"},
        {"depth8.fts", 8, 8, 128, 8, "/data/imx462/imx585.fts"},
        {"whole_block.fts", 40, 36, 2880, 10, "/data/imx123456789012345678.fts"},
    };
    bool ok = true;
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        const Bytes file = WrittenFile(path, c.width, c.height, c.bytes, c.depth, c.sensorPath);
        const std::string stem = dir + "/" + std::string(c.name, std::strlen(c.name) - 4);
        ok = Save(stem + "_cut_in_header.fts", Bytes(file.begin(), file.begin() + 1000)) && ok;
        if (c.bytes > 0) {
            ok = Save(stem + "_cut_in_data.fts", Bytes(file.begin(), file.end() - 2880 + 7)) && ok;
            ok = Save(stem + "_unpadded.fts", Bytes(file.begin(), file.begin() + 2880 + c.bytes)) &&
                 ok;
        }
    }
    // The END card moved into a second block, as longer headers have it.
    Bytes file = Load(dir + "/moon_imx585.fts");
    Bytes second(2880, ' ');
    std::memcpy(second.data(), file.data() + 8 * 80, 80);
    std::memset(file.data() + 8 * 80, ' ', 80);
    file.insert(file.begin() + 2880, second.begin(), second.end());
    ok = Save(dir + "/two_header_blocks.fts", file) && ok;

    // A standard unsigned file with every card of an observation.
    FitsObservation observation;
    observation.instrument = "ZWO ASI462MC";
    observation.observer = "O'Brien";
    observation.startTicks = 639334879850000000;
    observation.endTicks = 639334880450000000;
    observation.framesCombined = 12;
    observation.stackMode = "sl";
    observation.bayerPattern = "RGGB";
    observation.rowOrder = "TOP-DOWN";
    const std::vector<std::uint16_t> values = {0, 1, 32767, 32768, 65535, 0x1234};
    std::vector<unsigned char> scratch;
    ok =
        WriteStandardFits(dir + "/standard.fts", values.data(), 3, 2, observation, &scratch).ok() &&
        ok;
    return ok;
}

void PutInt32(Bytes* out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<unsigned char>(bits >> shift & 0xff));
    }
}

bool WriterSeeds(const std::string& dir) {
    struct Case {
        const char* seed;
        std::int32_t bytes, width, height;
        int depth, flags;
        std::int32_t writeBytes;
        const char* name;
    };
    const Case cases[] = {
        {"moon", 24, 4, 3, 16, 0, 0, "night1_imx585_moon.fts"},
        {"earlier", 1572864, 1024, 768, 12, 4, 0, "imx462/../imx585.fts"},
        {"empty", 0, 1024, 768, 16, 0, 0, "moon.fts"},
        {"odd", 2881, 1441, 1, 10, 0, 0, "IMX585_imxa_imx7.fts"},
        {"depth0", 48, 6, 4, 0, 4, 0, "imx12345678901234567890.fts"},
        {"negative", -2, 1, 1, 16, 4, 0, "neg.fts"},
        {"refused", 2147483521, 1, 1, 16, 0, 0, "huge.fts"},
        {"write_more", 24, 4, 3, 16, 5, 2882, "more.fts"},
        {"write_less", 2880, 40, 36, 16, 1, 7, "less.fts"},
        {"unprepared", 24, 4, 3, 16, 2, 0, "again.fts"},
        {"missing_dir", 24, 4, 3, 16, 0, 0, "no such dir/moon.fts"},
        {"directory", 24, 4, 3, 16, 0, 0, ""},
        {"newline", 24, 4, 3, 16, 4, 0, "x\nimx585\n.fts"},
    };
    bool ok = true;
    for (const Case& c : cases) {
        Bytes input;
        PutInt32(&input, c.bytes);
        PutInt32(&input, c.width);
        PutInt32(&input, c.height);
        input.push_back(static_cast<unsigned char>(c.depth));
        input.push_back(static_cast<unsigned char>(c.flags));
        PutInt32(&input, c.writeBytes);
        input.insert(input.end(), c.name, c.name + std::strlen(c.name));
        ok = Save(dir + "/" + c.seed, input) && ok;
    }
    return ok;
}

bool SerSeeds(const std::string& dir) {
    struct Case {
        const char* name;
        SerRecordingLayout layout;
    };
    auto layout = [](int width, int height, int depth, int frames, int mode) {
        SerRecordingLayout l;
        l.width = width;
        l.height = height;
        l.depth = depth;
        l.frames = frames;
        l.luId = mode;
        return l;
    };
    std::vector<Case> cases = {
        {"sl_4x2_depth12", layout(4, 2, 12, 3, 0)},   {"sd_8x6_depth16", layout(8, 6, 16, 4, 1)},
        {"avr_6x4_depth8", layout(6, 4, 8, 5, 2)},    {"avr_1x1_depth1", layout(1, 1, 1, 7, 2)},
        {"sl_33x3_depth10", layout(33, 3, 10, 2, 0)}, {"sl_no_frames", layout(16, 16, 16, 0, 0)},
    };
    Case noTrailer{"sd_no_trailer", layout(5, 3, 14, 3, 1)};
    noTrailer.layout.trailer = false;
    Case cutFrame{"avr_cut_in_frame", layout(8, 6, 16, 3, 2)};
    cutFrame.layout.trailer = false;
    cutFrame.layout.cutBytes = 5;
    Case cutTrailer{"sl_cut_in_trailer", layout(8, 6, 12, 3, 0)};
    cutTrailer.layout.cutBytes = 3;
    Case cutHeader{"sl_cut_in_header", layout(4, 2, 16, 1, 0)};
    cutHeader.layout.cutBytes = 16 + 8 + 100;
    Case longCount{"sl_trailer_claim", layout(4, 2, 16, 2, 0)};
    longCount.layout.frameCountField = 1000;
    Case negativeCount{"sd_negative_count", layout(4, 2, 16, 1, 1)};
    negativeCount.layout.frameCountField = -3;
    Case rgb{"sl_rgb", layout(4, 2, 16, 1, 0)};
    rgb.layout.colorId = 100;
    Case depth17{"sl_depth17", layout(4, 2, 16, 1, 0)};
    depth17.layout.depth = 17;
    Case wide{"sl_size_lie", layout(4, 2, 16, 1, 0)};
    wide.layout.widthField = 70000;
    wide.layout.heightField = 70000;
    Case folded{"sd_folded_size", layout(4, 2, 16, 1, 1)};
    folded.layout.widthField = 300;
    folded.layout.heightField = 300;
    for (const Case& c : {noTrailer, cutFrame, cutTrailer, cutHeader, longCount, negativeCount, rgb,
                          depth17, wide, folded}) {
        cases.push_back(c);
    }
    bool ok = true;
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        const bool written =
            WriteSerRecording(path, c.layout, [](int index, std::vector<std::uint16_t>& frame) {
                for (std::size_t k = 0; k < frame.size(); ++k) {
                    frame[k] = static_cast<std::uint16_t>((k * 40503u + index * 977u) & 0xffff);
                }
            });
        if (!written) {
            std::fprintf(stderr, "fuzz_seeds: %s: cannot be written\n", path.c_str());
            ok = false;
        }
    }
    return ok;
}

bool Seeds(const std::string& target, const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "fuzz_seeds: %s: %s\n", dir.c_str(), error.message().c_str());
        return false;
    }
    if (target == "fits_reader") return ReaderSeeds(dir);
    if (target == "fits_writer") return WriterSeeds(dir);
    if (target == "ser_reader") return SerSeeds(dir);
    std::fprintf(stderr, "fuzz_seeds: unknown target %s\n", target.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <fits_reader|fits_writer|ser_reader|all> <dir>\n");
        return 2;
    }
    const std::string target = argv[1];
    const std::string dir = argv[2];
    if (target != "all") return Seeds(target, dir) ? 0 : 1;
    bool ok = true;
    for (const char* each : {"fits_reader", "fits_writer", "ser_reader"}) {
        ok = Seeds(each, dir + "/" + each) && ok;
    }
    return ok ? 0 : 1;
}
