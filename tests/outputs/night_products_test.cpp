// The night stack's fold and its state file, the keogram's columns, and the resume check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include <opencv2/core.hpp>

#include "fileio/unique_fd.h"
#include "outputs/keogram.h"
#include "outputs/night_stack.h"
#include "outputs/resumed_outputs.h"
#include "tests/support/test_support.h"

namespace {

using Samples = std::vector<unsigned short>;

// Checks what lets a night's products continue over several runs: the fold of NightStack, its
// state file, the keogram's columns, the reading back of PNG images and the test for finished
// outputs. Stacks go in with a frame count and a NightMember, and Result, Find and Observation are
// compared with values computed here. Encode gives the state as bytes, so equal encodings show
// that a round trip kept it or that a refused Decode left it alone. The forged files depend on the
// byte layout and on the checksum function defined here.
Samples RandomStack(std::size_t n, unsigned seed, unsigned short low = 0,
                    unsigned short high = 65535) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(low, high);
    Samples s(n);
    for (unsigned short& v : s)
        v = static_cast<unsigned short>(d(gen));
    return s;
}

// The size follows from the name, 1000 plus its length (`a.ser` has 1005 bytes), and the time is
// fixed, so a test can rebuild the expected member from the name alone.
NightMember Member(const std::string& name) {
    NightMember m;
    m.name = name;
    m.bytes = 1000 + static_cast<std::int64_t>(name.size());
    m.mtimeNs = 1766400000123456789LL;
    return m;
}

TEST(NightStack, FoldsEachModeAsItsReference) {
    const int w = 7;
    const int h = 5;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // Frame counts that make the weighting visible, one of them 0.
    const std::int64_t frames[] = {3, 1, 250, 0, 17};
    std::vector<Samples> stacks;
    for (unsigned i = 0; i < 5; ++i)
        stacks.push_back(RandomStack(n, i + 1));
    // The extremes of a sample lie in one stack, so that the maximum and minimum are checked
    // at the range's ends too.
    stacks[1][0] = 65535;
    stacks[2][0] = 0;

    for (StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage}) {
        NightStack night(mode);
        EXPECT_TRUE(night.empty());
        // Add succeeds for the stack of 0 frames too: it has no weight in the average but still
        // takes part in the maximum and minimum.
        for (std::size_t i = 0; i < stacks.size(); ++i)
            EXPECT_TRUE(
                night.Add(stacks[i].data(), w, h, frames[i], Member("r" + std::to_string(i))));
        const Samples got = night.Result();
        ASSERT_EQ(got.size(), n);
        for (std::size_t s = 0; s < n; ++s) {
            std::uint64_t expected = 0;
            if (mode == StackMode::kMax) {
                for (const Samples& st : stacks)
                    expected = std::max<std::uint64_t>(expected, st[s]);
            } else if (mode == StackMode::kMin) {
                expected = 65535;
                for (const Samples& st : stacks)
                    expected = std::min<std::uint64_t>(expected, st[s]);
            } else {
                // Each stack weighs its frame count, 271 in all, and the one division comes at the
                // end, so no truncation builds up from stack to stack.
                std::uint64_t sum = 0;
                std::uint64_t total = 0;
                for (std::size_t i = 0; i < stacks.size(); ++i) {
                    sum += static_cast<std::uint64_t>(stacks[i][s]) * frames[i];
                    total += frames[i];
                }
                expected = sum / total;
            }
            ASSERT_EQ(got[s], expected) << static_cast<int>(mode) << " sample " << s;
        }
    }
}

TEST(NightStack, AverageIsExactWhereSixteenBitsWouldOverflow) {
    // Recordings of 2^31 - 1 frames: each sample's sum needs 47 bits, its total 32.
    const Samples high(4, 65535);
    const Samples low(4, 1);
    NightStack night(StackMode::kAverage);
    night.Add(high.data(), 2, 2, 2147483647, Member("a"));
    night.Add(low.data(), 2, 2, 2147483647, Member("b"));
    // The single frame brings the total to 2 * (2^31 - 1) + 1 = 2^32 - 1, the largest value of 32
    // bits.
    night.Add(high.data(), 2, 2, 1, Member("c"));
    // (65535 x (2^31 - 1) + (2^31 - 1) + 65535) / (2^32 - 1) = (2^47 - 1) / (2^32 - 1),
    // which truncates to 32768.
    EXPECT_EQ(night.Result(), Samples(4, 32768));
}

TEST(NightStack, NightOfNoFramesAveragesToZero) {
    const Samples s(6, 500);
    NightStack night(StackMode::kAverage);
    night.Add(s.data(), 3, 2, 0, Member("a"));
    // The frame total is 0, so a plain sum / total would divide by zero; the result has to be 0
    // for each of the 6 samples.
    EXPECT_EQ(night.Result(), Samples(6, 0));
}

TEST(NightStack, StackOfAnotherSizeIsLeftOutButListed) {
    const Samples a = RandomStack(12, 1);
    const Samples b = RandomStack(12, 2);
    NightStack night(StackMode::kMax);
    EXPECT_TRUE(night.Add(a.data(), 4, 3, 2, Member("a")));
    // The first stack fixes the night's size. A comparison of sample counts alone would let this
    // one in, as both have 12.
    EXPECT_FALSE(night.Add(b.data(), 3, 4, 2, Member("b")));  // same samples, other shape
    EXPECT_EQ(night.width(), 4);
    EXPECT_EQ(night.height(), 3);
    EXPECT_EQ(night.Result(), a);
    ASSERT_EQ(night.members().size(), 2u);
    // A stack left out is still listed with its own size and `folded` false, which tells a known
    // recording from one never added, for which Find returns null.
    const NightMember* left = night.Find("b");
    ASSERT_NE(left, nullptr);
    EXPECT_FALSE(left->folded);
    EXPECT_EQ(left->width, 3);
    EXPECT_EQ(left->height, 4);
    EXPECT_TRUE(night.Find("a")->folded);
    EXPECT_EQ(night.Find("c"), nullptr);
}

TEST(NightStack, StateFileRoundTripsEveryMode) {
    for (StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage}) {
        NightStack night(mode);
        const Samples a = RandomStack(20, 3);
        const Samples b = RandomStack(20, 4);
        night.Add(a.data(), 5, 4, 9, Member("first.ser"));
        // 2 x 10 makes 20 samples just as 5 x 4 does, so it is left out for its shape, and its
        // member must come back from the file still unfolded.
        night.Add(b.data(), 2, 10, 9, Member("other size.ser"));
        night.Add(b.data(), 5, 4, 4, Member("third.ser"));

        ScratchDir dir;
        ASSERT_TRUE(night.Save(dir / "night.state").ok());
        NightStack back(mode);
        const Status loaded = back.Load(dir / "night.state");
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        EXPECT_EQ(back.Result(), night.Result());
        // Results could agree while sums, frame totals or members differ; equal encodings cover
        // those as well.
        EXPECT_EQ(back.Encode(), night.Encode());
        ASSERT_EQ(back.members().size(), 3u);
        const NightMember& m = back.members()[1];
        EXPECT_EQ(m.name, "other size.ser");
        EXPECT_EQ(m.bytes, Member("other size.ser").bytes);
        EXPECT_EQ(m.mtimeNs, Member("other size.ser").mtimeNs);
        EXPECT_FALSE(m.folded);

        // Folding goes on where it stopped: the same as without the round trip.
        const Samples c = RandomStack(20, 5);
        night.Add(c.data(), 5, 4, 2, Member("fourth.ser"));
        back.Add(c.data(), 5, 4, 2, Member("fourth.ser"));
        EXPECT_EQ(back.Result(), night.Result());
    }
}

TEST(NightStack, DamagedStateFilesAreRefusedAndChangeNothing) {
    NightStack night(StackMode::kAverage);
    const Samples a = RandomStack(6, 7);
    night.Add(a.data(), 3, 2, 5, Member("a.ser"));
    const std::vector<unsigned char> good = night.Encode();

    NightStack maximum(StackMode::kMax);
    const Samples m = RandomStack(6, 8);
    maximum.Add(m.data(), 3, 2, 5, Member("b.ser"));

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    // Nine bytes are the 8-byte checksum and one byte of the contents.
    cases.push_back({"cut short", {good.begin(), good.end() - 9}});
    std::vector<unsigned char> flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    cases.push_back({"a byte changed", flipped});
    std::vector<unsigned char> magic = good;
    // Byte 7 is the last of the 8-byte magic and tells the layouts apart; the change of byte 0
    // below makes the magic itself unknown.
    magic[7] = '1';
    cases.push_back({"the earlier layout", magic});
    magic[0] = 'P';
    cases.push_back({"no state file", magic});
    // A whole file with a matching checksum, refused because the target folds by average.
    cases.push_back({"another mode", maximum.Encode()});
    std::vector<unsigned char> longer = good;
    longer.insert(longer.end() - 8, 0);
    cases.push_back({"one byte more", longer});

    for (const Case& c : cases) {
        NightStack target(StackMode::kAverage);
        // The target holds a night unlike those in the files, so even a partly applied Decode
        // would change its encoding.
        const Samples t = RandomStack(6, 9);
        target.Add(t.data(), 3, 2, 1, Member("t.ser"));
        const std::vector<unsigned char> before = target.Encode();
        const Status s = target.Decode(c.bytes);
        EXPECT_EQ(s.code(), StatusCode::kFailed) << c.what;
        EXPECT_FALSE(s.message().empty()) << c.what;
        EXPECT_EQ(target.Encode(), before) << c.what;
    }
    NightStack fine(StackMode::kAverage);
    // The undamaged bytes load, so the refusals above come from the damage.
    EXPECT_TRUE(fine.Decode(good).ok());
}

// CRC-64 as xz computes it (ECMA-182 polynomial, reflected, all ones in and out), bit by bit:
// the reference for the state file's checksum.
std::uint64_t ReferenceCrc64(const unsigned char* data, std::size_t size) {
    std::uint64_t crc = ~std::uint64_t{0};
    for (std::size_t i = 0; i < size; ++i) {
        // In the reflected form a byte enters at the low end and the register shifts right, with
        // the polynomial applied whenever a 1 falls out.
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xC96C5795D7870F42ull : 0);
    }
    return ~crc;
}

// `bytes` with the little-endian field of `size` bytes at `offset` set to `value` and, when
// `accumulator` is given, the accumulator replaced by that many bytes, the checksum made
// anew: a file forged by someone who knows the layout.
std::vector<unsigned char> Forged(std::vector<unsigned char> bytes, std::size_t offset,
                                  std::uint64_t value, int size, long accumulatorFrom = -1,
                                  std::size_t accumulator = 0) {
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    // Drops the old checksum; the one appended below covers the altered bytes, so Decode gets past
    // it and has to judge the contents. Each call returns a complete file, so calls can be nested
    // to alter several fields.
    bytes.resize(bytes.size() - 8);
    // Sizes the accumulator to fit a changed image size; the default of -1 leaves it alone.
    if (accumulatorFrom >= 0)
        bytes.resize(static_cast<std::size_t>(accumulatorFrom) + accumulator, 7);
    const std::uint64_t crc = ReferenceCrc64(bytes.data(), bytes.size());
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    return bytes;
}

// The night's observation, from the members folded in, and as the state file keeps it.
TEST(NightStack, ObservationOfItsMembersSurvivesTheStateFile) {
    NightStack night(StackMode::kMax);
    const Samples a = RandomStack(6, 3);
    const Samples b = RandomStack(4, 4);
    const auto member = [](const char* name, std::int64_t start, std::int64_t end,
                           const char* telescope) {
        NightMember m = Member(name);
        m.startTicks = start;
        m.endTicks = end;
        m.pattern = BayerPattern::kGRBG;
        m.bayerName = "GRBG";
        m.instrument = "ZWO ASI462MC";
        m.telescope = telescope;
        m.observer = "A. Observer";
        return m;
    };
    night.Add(a.data(), 3, 2, 4, member("a.ser", 100, 200, "C8"));
    night.Add(b.data(), 2, 2, 9, member("b.ser", 300, 400, "C11"));  // another size: left out
    night.Add(a.data(), 3, 2, 5, member("c.ser", 500, 600, "C11"));
    NightStack back(StackMode::kMax);
    ASSERT_TRUE(back.Decode(night.Encode()).ok());
    // The original and the reloaded night must meet the same expectations. Only a.ser and c.ser
    // count: 4 + 5 = 9 frames, from the start of the one at 100 to the end of the other at 600. A
    // text on which both agree is passed on, one on which they differ is left empty.
    for (const NightStack* n : {&night, &back}) {
        const FitsObservation o = n->Observation();
        EXPECT_EQ(o.startTicks, 100);
        EXPECT_EQ(o.endTicks, 600);
        EXPECT_EQ(o.framesCombined, 9);  // of the two folded in
        EXPECT_EQ(o.recordings, 2);
        EXPECT_EQ(o.stackMode, "sl");
        EXPECT_EQ(o.bayerPattern, "GRBG");
        EXPECT_EQ(o.instrument, "ZWO ASI462MC");
        EXPECT_EQ(o.telescope, "");  // C8 and C11: they do not agree
        EXPECT_EQ(o.observer, "A. Observer");
        EXPECT_EQ(n->Pattern(), BayerPattern::kGRBG);
    }
    EXPECT_EQ(back.Encode(), night.Encode());
}

TEST(NightStack, StateFileEndsInItsCrc64) {
    const unsigned char check[] = "123456789";
    // The customary check input for CRCs must give its known value first, so that the reference
    // itself is tested. The length 9 leaves out the terminating zero.
    ASSERT_EQ(ReferenceCrc64(check, 9), 0x995DC9BBDF1939FAull);
    NightStack night(StackMode::kMin);
    const Samples a = RandomStack(6, 3);
    night.Add(a.data(), 3, 2, 4, Member("a.ser"));
    const std::vector<unsigned char> bytes = night.Encode();
    // The last 8 bytes, low byte first, must be the checksum of all the bytes before them.
    std::uint64_t stored = 0;
    for (int i = 0; i < 8; ++i)
        stored |= static_cast<std::uint64_t>(bytes[bytes.size() - 8 + i]) << (8 * i);
    EXPECT_EQ(stored, ReferenceCrc64(bytes.data(), bytes.size() - 8));
}

// Files whose checksum matches but whose contents no run could have written: each is refused
// and changes nothing, so that a resumed night is the exact one or a fresh one.
TEST(NightStack, ForgedStateFilesAreRefusedAndChangeNothing) {
    NightStack night(StackMode::kAverage);
    // Samples up to 60000 keep each sum within 60000 * 7 = 420000, below the limit of 65535 * 7
    // for the 7 frames folded in.
    const Samples a = RandomStack(12, 1, 0, 60000);
    const Samples b = RandomStack(4, 2);
    night.Add(a.data(), 4, 3, 5, Member("a.ser"));
    night.Add(b.data(), 2, 2, 3, Member("b.ser"));  // left out for its size
    night.Add(a.data(), 4, 3, 2, Member("c.ser"));
    const std::vector<unsigned char> good = night.Encode();
    // The layout: magic 0, mode 8, width 12, height 16, frames 20, count 28, then each member:
    // name length, name, bytes, time, width, height, frames, folded, start, end, mosaic and
    // four texts (here empty: their lengths only).
    constexpr std::size_t member = 4 + 5 + 8 + 8 + 4 + 4 + 8 + 1 + 8 + 8 + 1 + 4 * 4;
    // The start of a field in member m, counted from 0. A member takes 75 bytes, so the frames of
    // member 2 lie at 32 + 150 + 33 = 215. The fixed stride holds only while each name has 5
    // characters and the texts are empty.
    const auto field = [](int m, std::size_t at) { return 32 + m * member + at; };
    const std::size_t name = 4, bytes = 9, width = 25, height = 29, frames = 33, folded = 41,
                      mosaic = 58, firstText = 59;
    // The sums start behind the three members, at 32 + 225 = 257. Twelve sums of 8 bytes and the
    // checksum make 361 bytes in all.
    const long accumulator = static_cast<long>(32 + 3 * member);
    ASSERT_EQ(good.size(), 32 + 3 * member + 12 * 8 + 8);
    // Writing back the true total of 7 must give a file that loads, which shows that Forged and
    // its checksum are right before any refusal is relied on.
    ASSERT_TRUE(NightStack(StackMode::kAverage).Decode(Forged(good, 20, 7, 8)).ok());

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    // Where one change would upset a second rule, both fields are altered: 100 frames in member 0
    // go with a total of 102, and the refusal is then for 100 frames of 12 samples in 1005 bytes.
    // 65536 x 16385 is one row above 2^30 samples, 65535 * 7 + 1 is one above the largest sum, and
    // an `a` as the first letter of `c.ser` makes a second `a.ser`.
    std::vector<Case> cases = {
        {"a night of 2 x 2 over members of 4 x 3",
         Forged(Forged(good, 12, 2, 4), 16, 2, 4, accumulator, 4 * 8)},
        {"a night of 0 x 0 over folded members",
         Forged(Forged(good, 12, 0, 4), 16, 0, 4, accumulator, 0)},
        {"a member folded with another size", Forged(good, field(0, width), 2, 4)},
        {"a member of the night's size left out", Forged(good, field(2, folded), 0, 1)},
        {"a member of another size folded", Forged(good, field(1, folded), 1, 1)},
        {"a folding mark of 2", Forged(good, field(1, folded), 2, 1)},
        {"frames that are not the members'", Forged(good, 20, 8, 8)},
        {"frames that cannot lie in the recording",
         Forged(Forged(good, field(0, frames), 100, 8), 20, 102, 8)},
        {"negative frames", Forged(Forged(good, field(1, frames), ~0ull, 8), 20, 7, 8)},
        {"a recording shorter than its header", Forged(good, field(1, bytes), 100, 8)},
        {"a stack of 0 samples", Forged(good, field(1, height), 0, 4)},
        {"a stack above 2^30 samples",
         Forged(Forged(good, field(1, width), 65536, 4), field(1, height), 16385, 4)},
        {"a name listed twice", Forged(good, field(2, name), 'a', 1)},
        {"a name with a slash", Forged(good, field(1, name + 1), '/', 1)},
        {"a name of 2^32 - 1 bytes", Forged(good, field(0, 0), 0xffffffffull, 4)},
        {"2^32 - 1 members", Forged(good, 28, 0xffffffffull, 4)},
        {"a sum above 65535 x the frames", Forged(good, accumulator, 65535ull * 7 + 1, 8)},
        {"an accumulator one sample short", Forged(good, 20, 7, 8, accumulator, 11 * 8)},
        {"another mode", Forged(good, 8, 0, 4)},
        {"a mosaic of no pattern", Forged(good, field(1, mosaic), 5, 1)},
        {"a text of 65 bytes", Forged(good, field(0, firstText), 65, 4)},
    };
    for (const Case& c : cases) {
        NightStack target(StackMode::kAverage);
        const Samples t = RandomStack(6, 9);
        target.Add(t.data(), 3, 2, 1, Member("t.ser"));
        const std::vector<unsigned char> before = target.Encode();
        const Status s = target.Decode(c.bytes);
        EXPECT_EQ(s.code(), StatusCode::kFailed) << c.what;
        EXPECT_FALSE(s.message().empty()) << c.what;
        EXPECT_EQ(target.Encode(), before) << c.what;
    }
    // Taken by position, so the night of 2 x 2 has to stay first in the table.
    const Status contradiction = NightStack(StackMode::kAverage).Decode(cases[0].bytes);
    EXPECT_EQ(contradiction.message(),
              "not a whole night state file (the night is 2 x 2, its members' stacks 4 x 3)");
}

// A FIFO or a device at the state file's name: read without blocking and refused, never
// written into; a regular file there is replaced.
TEST(NightStack, StateFileIsNeverAFifoOrADevice) {
    ScratchDir dir;
    NightStack night(StackMode::kMax);
    const Samples a = RandomStack(6, 3);
    night.Add(a.data(), 3, 2, 4, Member("a.ser"));
    const std::string fifo = dir / "night_sl.state";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    NightStack loaded(StackMode::kMax);
    // A blocking open of a FIFO for reading waits for a writer, and there is none here; Load must
    // return with a refusal instead.
    EXPECT_EQ(loaded.Load(fifo).message(), "not a regular file (a FIFO)");
    const Status saved = night.Save(fifo);
    EXPECT_EQ(saved.code(), StatusCode::kWriteError);
    EXPECT_EQ(saved.message(), "not a regular file (a FIFO)");
    struct stat st {};
    // lstat looks at the name itself: the FIFO must still be there, not replaced as it would be by
    // renaming a new file over it.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(night.Save("/dev/null").message(), "not a regular file (a character device)");
    // /dev/zero never comes to an end of file, so reading until the end would not return.
    EXPECT_EQ(loaded.Load("/dev/zero").message(), "not a regular file (a character device)");
    EXPECT_EQ(loaded.Load(dir.path).message(), "not a regular file (a directory)");

    const std::string file = dir / "night_sd.state";
    WriteFileBytes(file, "SFNIGHT1 a state file of the earlier layout");
    EXPECT_EQ(loaded.Load(file).message(), "a night state file of another layout");
    ASSERT_TRUE(night.Save(file).ok());
    ASSERT_TRUE(loaded.Load(file).ok());
    EXPECT_EQ(loaded.Encode(), night.Encode());
}

cv::Mat Gradient(int rows, int cols, int seed) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        // Channel 0 follows the column, channel 1 the row and channel 2 their product, each
        // shifted by the seed and cut to 8 bits, so a neighbouring column gives other values.
        for (int x = 0; x < cols; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(x + seed),
                                              static_cast<unsigned char>(y * 3 + seed),
                                              static_cast<unsigned char>(x * y + seed));
    }
    return m;
}

TEST(Keogram, TakesTheMiddleColumnOfEachImageInOrder) {
    // (width, the column taken)
    const int widths[][2] = {{9, 4}, {8, 4}, {1, 0}, {2, 1}, {640, 320}};
    Keogram keogram;
    std::vector<cv::Mat> images;
    // The column taken is width / 2: 4 for a width of 9 and also for 8, where it is the right one
    // of the two in the middle, and 0 for a single column.
    for (int i = 0; i < 5; ++i) {
        images.push_back(Gradient(6, widths[i][0], i * 40));
        EXPECT_TRUE(keogram.Add(images.back()));
    }
    // Refused without adding a column: the keogram below still has 5.
    EXPECT_FALSE(keogram.Add(Gradient(7, 9, 0)));  // another height
    const cv::Mat image = keogram.Image();
    ASSERT_EQ(image.rows, 6);
    ASSERT_EQ(image.cols, 5);
    ASSERT_EQ(image.type(), CV_8UC3);
    for (int i = 0; i < 5; ++i) {
        for (int y = 0; y < 6; ++y)
            EXPECT_EQ(image.at<cv::Vec3b>(y, i), images[i].at<cv::Vec3b>(y, widths[i][1]))
                << "column " << i << " row " << y;
    }
}

TEST(Keogram, WritesAReadablePng) {
    ScratchDir dir;
    Keogram keogram;
    const cv::Mat a = Gradient(4, 3, 1);
    keogram.Add(a);
    ASSERT_TRUE(keogram.Write(dir / "k.png").ok());
    cv::Mat back;
    ASSERT_TRUE(ReadColourImage(dir / "k.png", &back).ok());
    ASSERT_EQ(back.size(), cv::Size(1, 4));
    // countNonZero takes a single channel, so both images are reshaped to plain bytes before they
    // are compared.
    EXPECT_EQ(cv::countNonZero(back.reshape(1) != keogram.Image().reshape(1)), 0);
}

// A PNG file in each form that libpng writes, read back as a resumed recording's image: only
// an 8-bit colour image without alpha is one, pixel for pixel.
TEST(ReadColourImage, TakesOnlyEightBitColourImages) {
    ScratchDir dir;
    const int width = 5, height = 3;
    // Room for four channels per pixel, the most that a format here needs. The values stay below
    // 256, so the 16-bit and the 8-bit buffer hold the same numbers.
    std::vector<std::uint16_t> samples(width * height * 4);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint16_t>(i * 37 % 256);
    std::vector<unsigned char> bytes(samples.begin(), samples.end());
    struct Case {
        const char* name;
        png_uint_32 format;
        const char* refused;  // null: read as this image
    };
    const Case cases[] = {
        {"rgb", PNG_FORMAT_RGB, nullptr},
        {"bgr", PNG_FORMAT_BGR, nullptr},
        {"palette", PNG_FORMAT_RGB_COLORMAP, nullptr},
        {"grey", PNG_FORMAT_GRAY, "is not an 8-bit colour image"},
        {"rgba", PNG_FORMAT_RGBA, "is not an 8-bit colour image"},
        {"rgb16", PNG_FORMAT_LINEAR_RGB, "is not an 8-bit colour image"},
    };
    for (const Case& c : cases) {
        png_image image;
        // The simplified API of libpng wants the structure zeroed and `version` set before use.
        // The row stride of 0 in the write calls means rows packed without gaps.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        image.width = width;
        image.height = height;
        image.format = c.format;
        const std::string path = dir / (std::string(c.name) + ".png");
        const bool wide = c.format & PNG_FORMAT_FLAG_LINEAR;
        std::vector<unsigned char> colourMap;
        if (c.format & PNG_FORMAT_FLAG_COLORMAP) {
            // A palette of every triple the image uses: entry i is pixel i.
            image.colormap_entries = width * height;
            // Entry i holds bytes 3i to 3i + 2 and index i points at it, so the file decodes to
            // the same pixels as the `rgb` case and one comparison serves both.
            colourMap.assign(bytes.begin(), bytes.begin() + width * height * 3);
            std::vector<unsigned char> indices(width * height);
            for (int i = 0; i < width * height; ++i)
                indices[i] = static_cast<unsigned char>(i);
            image.format = PNG_FORMAT_RGB;
            image.format |= PNG_FORMAT_FLAG_COLORMAP;
            ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, indices.data(), 0,
                                                colourMap.data()))
                << image.message;
        } else {
            ASSERT_TRUE(png_image_write_to_file(
                &image, path.c_str(), 0,
                wide ? static_cast<const void*>(samples.data()) : bytes.data(), 0, nullptr))
                << c.name << ": " << image.message;
        }
        cv::Mat back;
        const Status read = ReadColourImage(path, &back);
        if (c.refused) {
            EXPECT_EQ(read.message(), c.refused) << c.name;
            continue;
        }
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.message();
        ASSERT_EQ(back.type(), CV_8UC3) << c.name;
        ASSERT_EQ(back.size(), cv::Size(width, height)) << c.name;
        // OpenCV keeps blue first. A file written from BGR data matches channel for channel, one
        // written from RGB data in reverse, hence the 2 - k below.
        const bool bgr = c.format & PNG_FORMAT_FLAG_BGR;
        for (int i = 0; i < width * height; ++i) {
            const cv::Vec3b got = back.at<cv::Vec3b>(i / width, i % width);
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(got[bgr ? k : 2 - k], bytes[i * 3 + k]) << c.name << " pixel " << i;
        }
    }
    // What is not a whole PNG file.
    std::vector<unsigned char> whole;
    {
        // Reads the file that the `rgb` case left in the directory, so that case has to stay in
        // the table.
        UniqueFile in(std::fopen((dir / "rgb.png").c_str(), "rb"));
        int ch;
        while ((ch = std::fgetc(in.get())) != EOF)
            whole.push_back(static_cast<unsigned char>(ch));
    }
    // Taking off 20 bytes removes the closing 12-byte IEND chunk and 8 bytes before it. 30 bytes
    // end inside the IHDR chunk, which with the signature runs to 33.
    const std::pair<std::string, std::size_t> cuts[] = {
        {"cut.png", whole.size() - 20}, {"header.png", 30}, {"empty.png", 0}};
    for (const auto& cut : cuts) {
        UniqueFile out(std::fopen((dir / cut.first).c_str(), "wb"));
        std::fwrite(whole.data(), 1, cut.second, out.get());
    }
    for (const char* name : {"cut.png", "header.png", "empty.png"}) {
        cv::Mat back;
        EXPECT_EQ(ReadColourImage(dir / name, &back).message(), "cannot be read as a PNG image")
            << name;
    }
    cv::Mat back;
    // A file that cannot be opened adds the system's reason to the message, unlike a damaged one.
    EXPECT_EQ(ReadColourImage(dir / "missing.png", &back).message(),
              "cannot be read as a PNG image: cannot open: No such file or directory");
}

// Sets the modification time of `path` to `seconds` after the epoch.
void Touch(const std::string& path, long seconds) {
    // The two entries are access time and modification time, in that order. A failed ASSERT here
    // leaves only this function, not the test that called it.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(OutputsUpToDate, NeedsBothFilesNewerThanTheRecording) {
    ScratchDir dir;
    const std::string ser = dir / "r.ser";
    // (recording's time, PNG's, FITS's; 0: no such file), whether it is up to date
    struct Case {
        long ser, png, fts;
        bool upToDate;
    };
    // Newer is strict: a PNG of time 100 beside a recording of time 100 is out of date. A missing
    // output or a missing recording gives false too.
    const Case cases[] = {
        {100, 200, 200, true}, {100, 101, 300, true}, {100, 100, 200, false}, {100, 200, 99, false},
        {100, 0, 200, false},  {100, 200, 0, false},  {0, 200, 200, false},
    };
    for (const Case& c : cases) {
        // The cases share one directory, so the files of the case before have to go first.
        for (const char* name : {"r.ser", "r.png", "r.fts"})
            unlink((dir / name).c_str());
        const std::pair<const char*, long> files[] = {
            {"r.ser", c.ser}, {"r.png", c.png}, {"r.fts", c.fts}};
        for (const auto& f : files) {
            if (f.second == 0) continue;
            WriteFileBytes(dir / f.first, "x");
            // Set after the file is written, because writing moves the modification time to the
            // present.
            Touch(dir / f.first, f.second);
        }
        EXPECT_EQ(OutputsUpToDate(ser, OutputSettings()), c.upToDate)
            << c.ser << " " << c.png << " " << c.fts;
    }
    // In an output directory, the files there count, not those beside the recording; with a
    // suffix in the names, the files of that name.
    ScratchDir out;
    // The last case left r.png and r.fts of time 200 beside this recording. They would pass
    // without an output directory, so the false below shows that they are not looked at.
    WriteFileBytes(ser, "x");
    Touch(ser, 100);
    OutputSettings elsewhere;
    elsewhere.outputDir = out.path;
    EXPECT_FALSE(OutputsUpToDate(ser, elsewhere));
    for (const char* name : {"r.png", "r.fts"}) {
        WriteFileBytes(out / name, "x");
        Touch(out / name, 200);
    }
    EXPECT_TRUE(OutputsUpToDate(ser, elsewhere));
    // The names looked for become r_sl.png and r_sl.fts, so the pair without the suffix no longer
    // counts.
    elsewhere.nameSuffix = "_sl";
    EXPECT_FALSE(OutputsUpToDate(ser, elsewhere));
    for (const char* name : {"r_sl.png", "r_sl.fts"}) {
        WriteFileBytes(out / name, "x");
        Touch(out / name, 200);
    }
    EXPECT_TRUE(OutputsUpToDate(ser, elsewhere));
}

}  // namespace
