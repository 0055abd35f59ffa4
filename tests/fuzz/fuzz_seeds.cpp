// fuzz_seeds: writes the seed corpus of a fuzz target with the project's own writers.
//
//   fuzz_seeds <target> <dir>     target: one of kTargets below, or all (one subdirectory of
//                                 <dir> per target)
//
// fits_reader: files of the FITS writer (several sizes, depths and sensor names), and the
// same files cut inside the header, inside the data and before the padding, and with a
// header that runs into a second block, and a standard unsigned file. fits_writer: inputs in the
// layout of fits_writer_fuzz.cpp for whole, empty, odd, refused and mismatched byte counts, with
// and without an earlier file, at names with and without a sensor. ser_reader: recordings of the
// SER writer in each stacking mode (chosen by LuID, see ser_reader_fuzz.cpp) and of one- and
// two-byte depths, with and without a trailer, cut inside the header, a frame or the trailer,
// and with headers that lie about their frame count, size, depth or colour.
// night_state: state files of NightStack::Encode in each mode, empty, with a recording left
// out for its size, cut short, and of the earlier layout. master_dark: legacy and standard
// FITS files of the FITS writers and the same with other BITPIX, NAXIS, BZERO and BSCALE
// cards, and SER recordings of one and two bytes a sample, without frames, cut short and
// claiming 32767 x 32767. hot_pixel_list: lists with comments, blank lines, signs, every white
// space and lines that are no pair. command_line: argument lists (separated by zero bytes)
// with every option and its values, good and bad. watch_header: recordings of the SER writer
// whole, short, without a count, with a cut header and with headers that the reader refuses.
// resumed_png: PNG files of the run's PNG writer (colour and grey), cut short, with a header
// that lies about the size, and a JPEG thumbnail of the thumbnail writer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fits/fits_file_writer.h"
#include "fits/fits_writer.h"
#include "outputs/night_stack.h"
#include "outputs/png_file.h"
#include "outputs/thumbnail.h"
#include "ser/ser_format.h"
#include "ser/ser_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the bytes unchanged, replacing an earlier file of that name. A failure is reported on
// stderr and returned rather than thrown, so a caller can go on with its remaining seeds and still
// end with a failed result.
bool Save(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, and a failed flush sets the stream's fail state. The test has to
    // come after it, and then covers a failed open, write or flush alike.
    out.close();
    if (!out) std::fprintf(stderr, "fuzz_seeds: %s: cannot be written\n", path.c_str());
    return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty vector, just as an empty file does; nothing is
// reported here.
Bytes Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A width x height image through InitFits and WriteFTS, read back as bytes.
Bytes WrittenFile(const std::string& path, int width, int height, int bytes, int depth,
                  const char* sensorPath) {
    // The buffer holds 2 * (width * height + 1) bytes and WriteFTS is told to take `bytes` of
    // them, so `bytes` must not exceed that. For 1441 x 1 there are 2884 bytes, enough for the odd
    // count of 2881.
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height + 1);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // The cast keeps the low 16 bits. As 40503 is odd, no value comes back within 65536
        // samples; the first three are 4660, 45163 and 20130.
        samples[k] = static_cast<std::uint16_t>(k * 40503u + 0x1234);
    }
    // InitFits must run first, since it prepares the header and the data block size that WriteFTS
    // works with. The sensor name is searched for in `sensorPath`, so it can be chosen
    // independently of where the seed is written.
    InitFits(bytes, width, height, sensorPath);
    WriteFTS(reinterpret_cast<const unsigned char*>(samples.data()), bytes, depth, path.c_str());
    return Load(path);
}

// Writes whole files first and then derives the damaged ones from their bytes. The offsets rely on
// the writer's layout: one header block of 2880 bytes, then the data padded with whole blocks.
bool ReaderSeeds(const std::string& dir) {
    struct Case {
        const char* name;
        int width, height, bytes, depth;
        const char* sensorPath;
    };
    // The byte counts cover the padding cases: 24 bytes fill part of a block, 0 gives a header
    // alone, 2881 needs a second block for one byte, and 2880 (40 x 36 x 2) needs no padding. The
    // sensor paths hold no name, two names, and one of 21 characters, more than the 17 that the
    // writer keeps.
    const Case cases[] = {
        {"moon_imx585.fts", 4, 3, 24, 16, "/data/night1/imx585_moon.fts"},
        {"empty.fts", 16, 16, 0, 16, "/data/moon.fts"},
        {"odd.fts", 1441, 1, 2881, 12, "/data/imx0.fts"},
        {"depth8.fts", 8, 8, 128, 8, "/data/imx462/imx585.fts"},
        {"whole_block.fts", 40, 36, 2880, 10, "/data/imx123456789012345678.fts"},
    };
    // In the lines below the call stands to the left of `&& ok`, so it still runs after an earlier
    // failure. With the operands swapped, the first failure would suppress the seeds that follow.
    bool ok = true;
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        const Bytes file = WrittenFile(path, c.width, c.height, c.bytes, c.depth, c.sensorPath);
        // Drops the four characters of ".fts", so a name in the table must end in an extension of
        // that length.
        const std::string stem = dir + "/" + std::string(c.name, std::strlen(c.name) - 4);
        // 1000 bytes are twelve cards of 80 and half of the thirteenth, so the cut falls inside a
        // card as well as inside the header.
        ok = Save(stem + "_cut_in_header.fts", Bytes(file.begin(), file.begin() + 1000)) && ok;
        // The empty image has no data block, so there is nothing to cut behind its header.
        if (c.bytes > 0) {
            // Keeps seven bytes of the last block. For moon_imx585.fts that leaves 2887 bytes,
            // with 7 of the 24 image bytes, so the cut also splits a sample.
            ok = Save(stem + "_cut_in_data.fts", Bytes(file.begin(), file.end() - 2880 + 7)) && ok;
            // Ends exactly at the last image byte: 2904 bytes for the 24-byte image. For
            // whole_block.fts this is the complete file, as it has no padding.
            ok = Save(stem + "_unpadded.fts", Bytes(file.begin(), file.begin() + 2880 + c.bytes)) &&
                 ok;
        }
    }
    // The END card moved into a second block, as longer headers have it.
    Bytes file = Load(dir + "/moon_imx585.fts");
    // The new block is filled with spaces because blank cards are valid in a FITS header, while
    // zero bytes are not.
    Bytes second(2880, ' ');
    // Takes the ninth card, at byte 640, to be END. If the cards that the writer puts before END
    // change in number, this offset must change with them. The copy has to precede the blanking of
    // the original.
    std::memcpy(second.data(), file.data() + 8 * 80, 80);
    std::memset(file.data() + 8 * 80, ' ', 80);
    // Inserting at byte 2880 puts the block between the header and the data, so the image now
    // starts at 5760 and the file grows from 5760 to 8640 bytes.
    file.insert(file.begin() + 2880, second.begin(), second.end());
    ok = Save(dir + "/two_header_blocks.fts", file) && ok;

    // A standard unsigned file with every card of an observation.
    FitsObservation observation;
    observation.instrument = "ZWO ASI462MC";
    // The apostrophe matters: a FITS string value is enclosed in single quotes, so one inside it
    // has to be written doubled.
    observation.observer = "O'Brien";
    observation.startTicks = 639334879850000000;
    observation.endTicks = 639334880450000000;
    observation.framesCombined = 12;
    observation.stackMode = "sl";
    observation.bayerPattern = "RGGB";
    observation.rowOrder = "TOP-DOWN";
    // Six samples for the 3 x 2 image, chosen around the offset of 32768. In a standard unsigned
    // file 0 is stored as 0x8000, 32768 as 0 and 65535 as 0x7fff, so both ends and the change of
    // sign occur.
    const std::vector<std::uint16_t> values = {0, 1, 32767, 32768, 65535, 0x1234};
    std::vector<unsigned char> scratch;
    ok =
        WriteStandardFits(dir + "/standard.fts", values.data(), 3, 2, observation, &scratch).ok() &&
        ok;
    return ok;
}

// Appends the value least significant byte first, as Int32 in fits_writer_fuzz.cpp reads it. Going
// through the unsigned type gives negative values their two's complement bytes: -2 becomes fe ff
// ff ff.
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
    // Byte counts above 65536 are folded by the target unless the writer refuses them: 1572864
    // arrives as 65513, while 2147483521, one above the largest data block, arrives unchanged.
    // "write_more" has flags 5, a separate count and an earlier file, and asks for 2882 bytes
    // where InitFits prepared 2880. The empty name of "directory" makes the path the scratch
    // directory itself.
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
        // Depth and flags take one byte each, at offsets 12 and 13, which puts the next count at
        // 14 and the name at 18. Changing a width here shifts all that follows in the target's
        // view.
        input.push_back(static_cast<unsigned char>(c.depth));
        input.push_back(static_cast<unsigned char>(c.flags));
        PutInt32(&input, c.writeBytes);
        // The name goes in without its terminating NUL, as the target also stops at the end of the
        // input. With an empty name the input is exactly 18 bytes, the shortest that the target
        // does not skip.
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
    // The mode travels in the LuID field: 0 for sl, 1 for sd and 2 for avr.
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
    // The cut is taken from the end of the file, so the trailer has to be left out for it to reach
    // a frame. A frame here has 8 x 6 x 2 = 96 bytes; the last one keeps 91, which also splits a
    // sample.
    Case cutFrame{"avr_cut_in_frame", layout(8, 6, 16, 3, 2)};
    cutFrame.layout.trailer = false;
    cutFrame.layout.cutBytes = 5;
    // The trailer has 8 bytes a frame, 24 for three frames. Removing 3 leaves two whole entries
    // and 5 bytes of the third.
    Case cutTrailer{"sl_cut_in_trailer", layout(8, 6, 12, 3, 0)};
    cutTrailer.layout.cutBytes = 3;
    Case cutHeader{"sl_cut_in_header", layout(4, 2, 16, 1, 0)};
    // Counts back from the end: 16 bytes of frame data, 8 of trailer and 100 of the 178-byte
    // header, which leaves 78 bytes.
    cutHeader.layout.cutBytes = 16 + 8 + 100;
    Case longCount{"sl_trailer_claim", layout(4, 2, 16, 2, 0)};
    // Only the count in the header is raised. Behind the header there are 48 bytes, two frames of
    // 16 and two trailer entries of 8, far from 1000 frames.
    longCount.layout.frameCountField = 1000;
    Case negativeCount{"sd_negative_count", layout(4, 2, 16, 1, 1)};
    negativeCount.layout.frameCountField = -3;
    Case rgb{"sl_rgb", layout(4, 2, 16, 1, 0)};
    rgb.layout.colorId = 100;
    Case depth17{"sl_depth17", layout(4, 2, 16, 1, 0)};
    depth17.layout.depth = 17;
    Case wide{"sl_size_lie", layout(4, 2, 16, 1, 0)};
    // The size fields override what the header says, while the frame is still written as 4 x 2.
    // 70000 x 70000 is 4,900,000,000 samples, more than 32 bits can count.
    wide.layout.widthField = 70000;
    wide.layout.heightField = 70000;
    Case folded{"sd_folded_size", layout(4, 2, 16, 1, 1)};
    // Unlike the size above, 300 x 300 is small enough to be believable, yet a frame would need
    // 180,000 bytes and the file holds 16.
    folded.layout.widthField = 300;
    folded.layout.heightField = 300;
    for (const Case& c : {noTrailer, cutFrame, cutTrailer, cutHeader, longCount, negativeCount, rgb,
                          depth17, wide, folded}) {
        cases.push_back(c);
    }
    bool ok = true;
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        // The callback fills a frame that arrives already sized. The frame index shifts the
        // pattern by 977, so the same pixel differs between frames: sample 1 is 40503 in frame 0
        // and 41480 in frame 1.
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

// Describes a recording that does not exist on disk. Its size is that of a SER file with two-byte
// samples: 4 x 3 with 5 frames gives 178 + 120 + 40 = 338 bytes. The length of the name goes into
// the modification time, so the members used below, with names of different lengths, get different
// times.
NightMember StateMember(const std::string& name, int width, int height, int frames) {
    NightMember m;
    m.name = name;
    m.bytes = 178 + static_cast<std::int64_t>(frames) * width * height * 2 + 8 * frames;
    m.mtimeNs = 1766400000123456789LL + static_cast<std::int64_t>(name.size());
    return m;
}

bool NightStateSeeds(const std::string& dir) {
    bool ok = true;
    const char* names[] = {"sl", "sd", "avr"};
    const StackMode modes[] = {StackMode::kMax, StackMode::kMin, StackMode::kAverage};
    for (int i = 0; i < 3; ++i) {
        // A fresh stack for each mode, saved after no, one and four calls of Add, so that the
        // later files build on the same state as the earlier ones.
        NightStack night(modes[i]);
        ok = Save(dir + "/" + names[i] + "_empty.state", night.Encode()) && ok;
        std::vector<unsigned short> a(12), b(6);
        for (std::size_t k = 0; k < a.size(); ++k)
            a[k] = static_cast<unsigned short>(k * 5003 + 17);
        for (std::size_t k = 0; k < b.size(); ++k)
            b[k] = static_cast<unsigned short>(65535 - k * 977);
        night.Add(a.data(), 4, 3, 5, StateMember("field1.ser", 4, 3, 5));
        ok = Save(dir + "/" + names[i] + "_one.state", night.Encode()) && ok;
        // 3 x 2 does not match the 4 x 3 of the first recording, which is the case of a member
        // left out for its size. The next call covers a recording of the right size with no
        // frames.
        night.Add(b.data(), 3, 2, 2, StateMember("other size.ser", 3, 2, 2));
        night.Add(a.data(), 4, 3, 0, StateMember("no frames.ser", 4, 3, 0));
        // Starts at the second value of `b` and needs four, so it stays within the six that the
        // vector holds.
        night.Add(b.data() + 1, 4, 1, 7, StateMember("flat.ser", 4, 1, 7));
        const std::vector<unsigned char> three = night.Encode();
        ok = Save(dir + "/" + names[i] + "_members.state", three) && ok;
        ok = Save(dir + "/" + names[i] + "_cut.state",
                  std::vector<unsigned char>(three.begin(), three.end() - 9)) &&
             ok;
    }
    // Spelled out byte by byte, since Encode writes the present layout. The 20 bytes here and the
    // 22 zero bytes added next make 42.
    Bytes earlier = {'S', 'F', 'N', 'I', 'G', 'H', 'T', '1', 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    earlier.resize(earlier.size() + 12 + 2 + 8, 0);
    ok = Save(dir + "/earlier_layout.state", earlier) && ok;
    return ok;
}

// A FITS file's 80-character card.
std::string FitsCard(const char* key, const std::string& value) {
    // Room for 80 characters and the terminator; snprintf truncates a longer value, so a card
    // never exceeds its 80 characters.
    char text[81];
    // The key is padded to 8 columns and the value right-aligned to end in column 30, the fixed
    // format of FITS numbers. Keys must not be longer than 8 characters, or the "=" moves out of
    // its column.
    std::snprintf(text, sizeof text, "%-8s= %20s", key, value.c_str());
    std::string card = text;
    card.resize(80, ' ');
    return card;
}

// `file` with its card `key` replaced by one of `value` (or added before END when absent).
Bytes WithCard(Bytes file, const char* key, const std::string& value) {
    const std::string card = FitsCard(key, value);
    // Comparing the key with its padding keeps NAXIS from matching NAXIS1, which differs in the
    // sixth character.
    char padded[9];
    std::snprintf(padded, sizeof padded, "%-8s", key);
    // Looks at the 36 cards of the first block only. If neither the key nor END is there, the file
    // is returned unchanged.
    for (std::size_t at = 0; at + 80 <= 2880 && at + 80 <= file.size(); at += 80) {
        const bool end = std::memcmp(file.data() + at, "END     ", 8) == 0;
        if (std::memcmp(file.data() + at, padded, 8) == 0 || end) {
            // When END is reached first, it moves one card down before the new card takes its
            // place; otherwise the header would lose its end. The file keeps its length, so the
            // data does not move.
            if (end && at + 160 <= 2880) std::memcpy(file.data() + at + 80, file.data() + at, 80);
            std::memcpy(file.data() + at, card.data(), 80);
            break;
        }
    }
    return file;
}

bool MasterDarkSeeds(const std::string& dir) {
    bool ok = true;
    std::vector<std::uint16_t> values(6 * 4);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<std::uint16_t>(k * 7919 + 3);
    // The legacy file holds WrittenFile's own pattern; `values` goes only into the standard one.
    const Bytes legacy = WrittenFile(dir + "/legacy.fts", 6, 4, 48, 16, "/data/dark_imx462.fts");
    FitsObservation observation;
    observation.instrument = "ZWO ASI462MC";
    observation.framesCombined = 20;
    observation.stackMode = "avr";
    std::vector<unsigned char> scratch;
    ok =
        WriteStandardFits(dir + "/standard.fts", values.data(), 6, 4, observation, &scratch).ok() &&
        ok;
    const Bytes standard = Load(dir + "/standard.fts");
    ok = Save(dir + "/bitpix8.fts", WithCard(legacy, "BITPIX", "8")) && ok;
    ok = Save(dir + "/bitpix32.fts", WithCard(standard, "BITPIX", "32")) && ok;
    ok = Save(dir + "/bitpix_float.fts", WithCard(standard, "BITPIX", "-32")) && ok;
    ok = Save(dir + "/naxis3.fts", WithCard(standard, "NAXIS", "3")) && ok;
    ok = Save(dir + "/bzero100.fts", WithCard(standard, "BZERO", "100")) && ok;
    // FITS allows D as the exponent letter, which the C number parsers do not accept, so 2.5D0
    // needs handling of its own. The negative BZERO adds an E exponent.
    ok = Save(dir + "/bscale.fts",
              WithCard(WithCard(standard, "BSCALE", "2.5D0"), "BZERO", "-1.5E3")) &&
         ok;
    ok = Save(dir + "/bzero_text.fts", WithCard(standard, "BZERO", "'x'")) && ok;
    // Claims 32767 x 32767 x 2 = 2,147,352,578 bytes, just under 2^31, with the data of a 6 x 4
    // image behind the header.
    ok = Save(dir + "/huge_naxis.fts",
              WithCard(WithCard(standard, "NAXIS1", "32767"), "NAXIS2", "32767")) &&
         ok;
    // Leaves 10 of the 48 image bytes, five whole samples of 24.
    ok = Save(dir + "/cut_data.fts", Bytes(standard.begin(), standard.end() - 2880 + 10)) && ok;

    auto layout = [](int width, int height, int depth, int frames) {
        SerRecordingLayout l;
        l.width = width;
        l.height = height;
        l.depth = depth;
        l.frames = frames;
        return l;
    };
    const auto fill = [](int index, std::vector<std::uint16_t>& frame) {
        for (std::size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<std::uint16_t>((k * 40503u + index * 977u) & 0xffff);
    };
    SerRecordingLayout cut = layout(4, 3, 16, 3);
    cut.trailer = false;
    cut.cutBytes = 5;
    SerRecordingLayout huge = layout(32767, 32767, 16, 0);
    // No frame is written, but the header claims one.
    huge.frameCountField = 1;
    const std::pair<const char*, SerRecordingLayout> sers[] = {
        {"dark16.ser", layout(4, 3, 16, 4)},
        {"dark8.ser", layout(5, 2, 8, 3)},
        {"dark12_one.ser", layout(3, 3, 12, 1)},
        {"none.ser", layout(4, 3, 16, 0)},
        {"cut.ser", cut},
        {"huge.ser", huge},
    };
    for (const auto& [name, l] : sers) {
        // This layout goes round the SER writer: the file is the encoded header alone, and no
        // frame of 2 GiB is ever built.
        if (l.width == 32767) {
            const auto header = EncodeSerHeader(HeaderOf(l));
            ok = Save(dir + "/" + name, Bytes(header.begin(), header.end())) && ok;
            continue;
        }
        ok = WriteSerRecording(dir + "/" + name, l, fill) && ok;
    }
    return ok;
}

// Takes the length from the string, so zero bytes inside the text are written too; SaveArguments
// depends on that.
bool SaveText(const std::string& path, const std::string& text) {
    return Save(path, Bytes(text.begin(), text.end()));
}

bool HotPixelSeeds(const std::string& dir) {
    // "1+2" has two numbers but no white space between them, and signs.txt ends without a newline.
    // The texts are C strings, so a zero byte in one would end it early.
    const std::pair<const char*, const char*> lists[] = {
        {"plain.txt", "12 7\n0 0\n32767 32767\n"},
        {"comments.txt", "# hot pixels of the imx462\n\n  # indented\n1 2\r\n\t3\t4\t\n"},
        {"signs.txt", "+3 -0\n\f7\v8\f\n00012 9"},
        {"bad_third.txt", "1 2\n#\n1 2 3\n"},
        {"negative.txt", "-1 5\n"},
        {"too_big.txt", "40000 1\n"},
        {"joined.txt", "1+2\n"},
        {"hex.txt", "0x10 2\n"},
        {"binary.txt", "1 2\n\x01\x02\xff\n"},
    };
    bool ok = true;
    for (const auto& [name, text] : lists)
        ok = SaveText(dir + "/" + name, text) && ok;
    return ok;
}

// Arguments separated by zero bytes, as command_line_fuzz.cpp takes them.
bool SaveArguments(const std::string& path, const std::vector<std::string>& args) {
    std::string joined;
    // The zero byte stands between arguments, not after the last: {"1", "1", "d"} becomes five
    // bytes. It is built with an explicit length because a literal "\0" would convert to an empty
    // string.
    for (std::size_t i = 0; i < args.size(); ++i)
        joined += (i ? std::string(1, '\0') : std::string()) + args[i];
    return SaveText(path, joined);
}

bool CommandLineSeeds(const std::string& dir) {
    // Options appear with their value after "=" and as the next argument, before, between and
    // behind the positional ones, and shortened as in --thr=3. "missing_value" ends where a value
    // is due, and in "anywhere" the "--" comes before a word that only looks like an option.
    const std::pair<const char*, std::vector<std::string>> lines[] = {
        {"plain", {"1024", "1024", "workdir", "sl"}},
        {"ratio", {"1920", "1080", "/data/2026-12-21", "avr", "2.5x"}},
        {"all_outputs",
         {"--no-preview", "--threads=8", "--output-dir", "/data/out dir", "--fits=standard",
          "--keep-going", "--quiet", "640", "480", "night", "sd"}},
        {"watch",
         {"--watch", "--settle", "0.5", "--idle=30", "--until", "7:05", "--night-stack",
          "--keogram", "--report", "16", "8", "d", "sl"}},
        {"quality",
         {"--bayer=auto", "--dark=dark's.ser", "--hot-pixels=hot.txt", "--reject=sigma:2.125",
          "--max-mean=1226", "--reject-bright=1.3", "--frame-stats=stats.csv", "--", "8", "8", "d",
          "avr"}},
        {"hot_auto", {"--hot-pixels=auto", "--bayer", "gbrg", "--resume", "1", "1", "d", "x"}},
        {"bad_values",
         {"--threads=0", "--settle=0.05", "--until=24:00", "--reject=sigma:100.0001", "1", "1", "d",
          "sl"}},
        {"unknown", {"--no-preview=yes", "--frobnicate", "1", "2", "d", "sl"}},
        {"missing_value", {"--dark"}},
        {"help", {"--version", "--help"}},
        {"negative_size", {"-5", "1", "d", "sl"}},
        {"abbreviated", {"--thr=3", "--keo", "32767", "32768", "d", "sd"}},
        {"anywhere",
         {"640", "--threads", "2", "480", "d", "--mode-in-names", "sl", "depth", "--video=h264",
          "--", "--not-an-option"}},
        {"after",
         {"640", "480", "d", "avr", "auto", "--no-preview", "--best=25", "--align", "disc", "--fps",
          "10"}},
    };
    bool ok = true;
    for (const auto& [name, args] : lines)
        ok = SaveArguments(dir + "/" + name, args) && ok;
    return ok;
}

bool WatchHeaderSeeds(const std::string& dir) {
    auto layout = [](int width, int height, int depth, int frames) {
        SerRecordingLayout l;
        l.width = width;
        l.height = height;
        l.depth = depth;
        l.frames = frames;
        return l;
    };
    std::vector<std::pair<std::string, SerRecordingLayout>> cases = {
        {"whole.ser", layout(4, 3, 12, 3)}, {"whole8.ser", layout(5, 2, 8, 2)}};
    SerRecordingLayout s = layout(4, 3, 16, 3);
    // Removes the 24-byte trailer and 30 bytes of frames. Of three 24-byte frames, one stays whole
    // and the second keeps 18 bytes.
    s.cutBytes = 24 + 30;
    cases.push_back({"short.ser", s});
    // Assigning a new layout resets the overrides of the case before, so a cut or a false count
    // does not carry over.
    s = layout(4, 3, 8, 2);
    s.frameCountField = 0;
    s.trailer = false;
    cases.push_back({"uncounted.ser", s});
    s = layout(4, 3, 8, 0);
    s.trailer = false;
    cases.push_back({"no_count.ser", s});
    s = layout(4, 3, 8, 1);
    // At one byte a sample the frame has 12 bytes; with the 8-byte trailer and 100 bytes of header
    // gone, 78 remain.
    s.cutBytes = 8 + 12 + 100;
    cases.push_back({"cut_header.ser", s});
    s = layout(4, 3, 8, 1);
    s.colorId = 100;
    s.frameCountField = 9;
    cases.push_back({"rgb.ser", s});
    s = layout(4, 3, 8, 1);
    // 65536 x 16385 is 2^30 + 65536 samples, while the frame in the file has 12.
    s.widthField = 65536;
    s.heightField = 16385;
    cases.push_back({"too_large.ser", s});
    s = layout(4, 3, 8, 1);
    s.depth = 0;
    cases.push_back({"depth0.ser", s});
    bool ok = true;
    for (const auto& [name, l] : cases) {
        ok = WriteSerRecording(dir + "/" + name, l,
                               [](int index, std::vector<std::uint16_t>& frame) {
                                   for (std::size_t k = 0; k < frame.size(); ++k)
                                       frame[k] = static_cast<std::uint16_t>(k + index);
                               }) &&
             ok;
    }
    return ok;
}

bool ResumedPngSeeds(const std::string& dir) {
    bool ok = true;
    const cv::Size sizes[] = {{1, 1}, {7, 5}, {64, 3}, {3, 40}};
    // The sizes include a single pixel, one wide and one tall image. 7 x 5 must stay among them,
    // because the damaged files are made from colour_7x5.png.
    for (const cv::Size& size : sizes) {
        cv::Mat image(size, CV_8UC3);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(x * 37),
                                                      static_cast<unsigned char>(y * 11),
                                                      static_cast<unsigned char>(x ^ y));
        const std::string name = dir + "/colour_" + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + ".png";
        ok = WritePngFile(name, image).ok() && ok;
    }
    const cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(200));
    ok = WritePngFile(dir + "/grey.png", grey).ok() && ok;
    const Bytes png = Load(dir + "/colour_7x5.png");
    // Keeps the cut and the two patched bytes within the file. After a failed write Load returns
    // nothing, and the failure is already in `ok`.
    if (png.size() > 40) {
        // The last 12 bytes of a PNG are its IEND chunk, so dropping 20 also takes the checksum
        // and four more bytes of the chunk before.
        ok = Save(dir + "/cut.png", Bytes(png.begin(), png.end() - 20)) && ok;
        Bytes liar = png;
        // The width follows the 8-byte signature and the length and type of the first chunk, so it
        // occupies bytes 16 to 19, most significant first. 00 00 00 07 becomes 00 01 00 07.
        liar[16] = 0x00;
        liar[17] = 0x01;  // 65536 + 7 wide, with its CRC left as it was
        ok = Save(dir + "/size_lie.png", liar) && ok;
    }
    cv::Size thumbnail;
    const cv::Mat image(5, 7, CV_8UC3, cv::Scalar(10, 20, 30));
    ok = WriteThumbnail(image, dir + "/thumbnail.jpg", &thumbnail).ok() && ok;
    return ok;
}

bool Seeds(const std::string& target, const std::string& dir) {
    std::error_code error;
    // An existing directory is no error, so the error code is tested and not the return value,
    // which is false in that case.
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "fuzz_seeds: %s: %s\n", dir.c_str(), error.message().c_str());
        return false;
    }
    if (target == "fits_reader") return ReaderSeeds(dir);
    if (target == "fits_writer") return WriterSeeds(dir);
    if (target == "ser_reader") return SerSeeds(dir);
    if (target == "night_state") return NightStateSeeds(dir);
    if (target == "master_dark") return MasterDarkSeeds(dir);
    if (target == "hot_pixel_list") return HotPixelSeeds(dir);
    if (target == "command_line") return CommandLineSeeds(dir);
    if (target == "watch_header") return WatchHeaderSeeds(dir);
    if (target == "resumed_png") return ResumedPngSeeds(dir);
    std::fprintf(stderr, "fuzz_seeds: unknown target %s\n", target.c_str());
    return false;
}

// The names must match those compared in Seeds: one without a branch there makes "all" fail, and a
// branch whose name is not listed here is skipped by "all".
constexpr const char* kTargets[] = {"fits_reader",  "fits_writer",  "ser_reader",
                                    "night_state",  "master_dark",  "hot_pixel_list",
                                    "command_line", "watch_header", "resumed_png"};

}  // namespace

// Exits with 2 for wrong usage, 1 when a seed could not be written or the target is unknown, and 0
// otherwise. With "all", a failing target does not stop the ones after it.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <target|all> <dir>\n");
        return 2;
    }
    const std::string target = argv[1];
    const std::string dir = argv[2];
    if (target != "all") return Seeds(target, dir) ? 0 : 1;
    bool ok = true;
    for (const char* each : kTargets) {
        ok = Seeds(each, dir + "/" + each) && ok;
    }
    return ok ? 0 : 1;
}
