/*
 * Compares the files the FITS writer leaves with blocks built here independently: a 2880-byte
 * header, then big-endian samples padded with zeros to a multiple of 2880. InitFits comes first
 * and fills the shared FtsSize, sensorname and FtsHeader; WriteFTS then takes the same byte count
 * and writes the file. A failing write ends the process, so failures run in a child: a death test
 * matches message and exit code, while RunInChild lets a test inspect what was left in its own
 * directory. The last tests call GetSensorName and EndianChange directly. The expected bytes
 * assume a little-endian host.
 */
#include "fits/fits_writer.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fits/fits_test_util.h"
#include "tests/support/test_support.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// ---- The header block, built here column by column --------------------------------------

std::string Padded(std::string text, std::size_t width) {
    // resize cuts a longer text as well as padding a shorter one, so the result has exactly
    // `width` columns either way.
    text.resize(width, ' ');
    return text;
}

// `text` must not be longer than `width`: the subtraction is unsigned and would wrap to a huge
// count. The longest value passed is a quoted sensor name, 17 + 2 = 19 columns, which just fills
// the field.
std::string RightJustified(const std::string& text, std::size_t width) {
    return std::string(width - text.size(), ' ') + text;
}

// Keyword in columns 1-8, "= " in 9-10, the value ending in column 29, " / " in 30-32 and
// the comment from column 33.
std::string Card(const std::string& keyword, const std::string& value, const std::string& comment) {
    // 8 + 2 + 19 + 3 + 48 = 80 columns, the length of one FITS card. Cards are joined without
    // separators, so a card of another length would shift all that follow.
    return Padded(keyword, 8) + "= " + RightJustified(value, 19) + " / " + Padded(comment, 48);
}

// Eight cards and END take 9 * 80 = 720 bytes; spaces fill the other 2160. The caller passes
// `sensor` already cut to 17 characters, the room between the quotes.
std::string ExpectedHeader(int width, int height, const std::string& sensor) {
    std::string block =
        Card("SIMPLE", "T", "Created by Corvinbastle") +
        Card("BITPIX", "16", "number of bits per data pixel") +
        Card("NAXIS", "2", "number of data axes") +
        Card("NAXIS1", std::to_string(width), "length of data axis 1") +
        Card("NAXIS2", std::to_string(height), "length of data axis 2") +
        Card("BZERO", "0", "data range offset") + Card("BSCALE", "1", "lscaling factor") +
        Card("SENSOR", "'" + Padded(sensor, 17) + "'", "image sensor name") + Padded("END", 80);
    return Padded(block, 2880);
}

std::string HeaderText(const unsigned char* block) {
    return std::string(reinterpret_cast<const char*>(block), 2880);
}

// The bytes a test image is handed to the writer as: host-order samples, cut to `bytes`.
std::vector<unsigned char> ImageBytes(const std::vector<unsigned short>& samples, int bytes) {
    // `bytes` may be less than the samples take, even odd, but not more, since memcpy reads that
    // many bytes from them.
    std::vector<unsigned char> image(static_cast<std::size_t>(bytes));
    // An empty vector may return a null data(), which memcpy does not allow even for a length of
    // zero.
    if (!image.empty()) std::memcpy(image.data(), samples.data(), image.size());
    return image;
}

// The data block the file must hold: each sample most significant byte first, an unpaired
// last byte as it was, then zeros up to `dataBytes`.
std::vector<unsigned char> ExpectedData(const std::vector<unsigned short>& samples, int bytes,
                                        int dataBytes) {
    std::vector<unsigned char> data(static_cast<std::size_t>(dataBytes), 0);
    // The bound i + 1 < bytes leaves an unpaired last byte out. For 2881 bytes the last pair is
    // 2878 and 2879, and byte 2880 is handled below.
    for (int i = 0; i + 1 < bytes; i += 2) {
        data[i] = static_cast<unsigned char>(samples[i / 2] >> 8);
        data[i + 1] = static_cast<unsigned char>(samples[i / 2] & 0xff);
    }
    // The byte is taken from the host-order image, so it is the low half of its sample on a
    // little-endian host, not the high half that a swapped pair would put first.
    if (bytes % 2 == 1) data[bytes - 1] = ImageBytes(samples, bytes)[bytes - 1];
    return data;
}

// ---- Whole files ------------------------------------------------------------------------

struct FileCase {
    const char* name;
    // The size sets the header's axes and the number of test samples. `bytes` is given separately
    // and may be smaller, but must not exceed width * height * 2, or ImageBytes would read past
    // the samples.
    int width;
    int height;
    int bytes;               // the image byte count handed to the writer
    const char* sensorPath;  // the path searched for the sensor name
    const char* sensor;      // the SENSOR name expected
    int dataBytes;           // FtsSize expected
};

// dataBytes is `bytes` rounded up to whole blocks of 2880: 1572864 needs 546.1 blocks, so 547 *
// 2880 = 1575360, while 4147200 is exactly 1440 blocks and gets no extra one. The 17 characters of
// the cut name are the most the SENSOR card holds.
const FileCase kFileCases[] = {
    {"Moon1024x768", 1024, 768, 1572864, "/data/night1/imx585_moon.fts", "imx585", 1575360},
    {"Whole1920x1080", 1920, 1080, 4147200, "/data/imx462/imx585.fts", "imx462", 4147200},
    {"NoImageBytes", 1024, 768, 0, "/data/night1/moon.fts", "", 0},
    {"CapitalsOnly", 64, 48, 6144, "/data/IMX585/IMX462_moon.fts", "", 8640},
    {"ImxWithoutDigits", 40, 36, 2880, "/data/imx_585/imxa.fts", "", 2880},
    {"LongSensorNameCut", 8, 2, 32, "/data/imx123456789012345678.fts", "imx12345678901234", 2880},
    {"OddByteCountOneOverABlock", 1441, 1, 2881, "/data/imx0.fts", "imx0", 5760},
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class FitsWriterFile : public FitsTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FitsWriterFile, WritesHeaderBlockSamplesAndPadding) {
    const FileCase& c = GetParam();
    const std::vector<unsigned short> samples =
        TestSamples(static_cast<std::size_t>(c.width) * c.height, 0x1234);
    const std::vector<unsigned char> image = ImageBytes(samples, c.bytes);
    // Kept to show that the writer swaps bytes in a buffer of its own and not in the caller's
    // image.
    const std::vector<unsigned char> before = image;
    const std::string path = Path("out.fts");

    EXPECT_EQ(InitFits(c.bytes, c.width, c.height, c.sensorPath), 0);
    EXPECT_EQ(FtsSize, c.dataBytes);
    EXPECT_STREQ(sensorname, c.sensor);
    // The same expected text is compared twice: with FtsHeader as InitFits leaves it, and with the
    // first block of the finished file.
    const std::string header = ExpectedHeader(c.width, c.height, c.sensor);
    EXPECT_EQ(HeaderText(FtsHeader), header);

    EXPECT_EQ(WriteFTS(image.data(), c.bytes, 16, path.c_str()), 0);
    EXPECT_EQ(image, before) << "the image handed over was changed";
    const std::vector<unsigned char> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 2880u + c.dataBytes);
    EXPECT_EQ(HeaderText(file.data()), header);
    const std::vector<unsigned char> data(file.begin() + 2880, file.end());
    EXPECT_TRUE(data == ExpectedData(samples, c.bytes, c.dataBytes));
    // The case without image bytes has an empty data block, so indexing it would be out of range.
    if (c.bytes >= 2) {
        // The first sample, 0x1234, is held as 34 12 and stored as 12 34.
        EXPECT_EQ(data[0], 0x12);
        EXPECT_EQ(data[1], 0x34);
    }
}

// GoogleTest allows only letters, digits and underscores in these suffixes, so the `name` fields
// must keep to them and be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, FitsWriterFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& test) { return std::string(test.param.name); });

class FitsWriter : public FitsTest {};

TEST_F(FitsWriter, StoresTheSamplesOfEveryDepthFromOneToSixteen) {
    const std::vector<unsigned short> samples = TestSamples(12, 0x8421);
    const std::vector<unsigned char> image = ImageBytes(samples, 24);
    const std::string header = ExpectedHeader(4, 3, "");
    // 0 and 17 lie just outside the stored range. 17 runs right after 16, so samples left over
    // from the previous image would show up where zeros are expected.
    for (int depth : {0, 1, 8, 10, 12, 14, 16, 17}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const std::string path = Path("depth" + std::to_string(depth) + ".fts");
        InitFits(24, 4, 3, "/data/moon.fts");
        WriteFTS(image.data(), 24, depth, path.c_str());
        const std::vector<unsigned char> file = ReadBytes(path);
        ASSERT_EQ(file.size(), 5760u);
        EXPECT_EQ(HeaderText(file.data()), header);
        // Depths outside 1..16 are no recording's; their data block stays zero.
        const bool stored = depth >= 1 && depth <= 16;
        const std::vector<unsigned char> expected =
            stored ? ExpectedData(samples, 24, 2880) : std::vector<unsigned char>(2880, 0);
        EXPECT_TRUE(std::vector<unsigned char>(file.begin() + 2880, file.end()) == expected);
    }
}

TEST_F(FitsWriter, ReplacesAnExistingFile) {
    const std::string path = Path("moon.fts");
    // The first file has 2880 + 1575360 bytes and the second 5760, so a leftover tail would show
    // in the size. The different seed keeps old samples from passing as new ones.
    WriteTestImage(path, 1024, 768);
    const std::vector<unsigned short> samples = WriteTestImage(path, 6, 4, 0x4321);
    const std::vector<unsigned char> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 5760u);
    EXPECT_EQ(HeaderText(file.data()), ExpectedHeader(6, 4, ""));
    EXPECT_TRUE(std::vector<unsigned char>(file.begin() + 2880, file.end()) ==
                ExpectedData(samples, 48, 2880));
}

// ---- Write failures ---------------------------------------------------------------------

void Limit(int resource, rlim_t value) {
    // Sets the hard limit along with the soft one, so an unprivileged process cannot raise it
    // again. Call it only in a child that is about to end.
    const rlimit limit{value, value};
    ASSERT_EQ(setrlimit(resource, &limit), 0) << std::strerror(errno);
}

class FitsWriterDeathTest : public FitsTest {
protected:
    void SetUp() override {
        // In this style the child starts the test program afresh and runs the test again up to its
        // EXPECT_EXIT, so it has a scratch directory of its own. The paths it writes are therefore
        // not the ones the parent holds.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FitsTest::SetUp();
    }
};

TEST_F(FitsWriterDeathTest, HeaderWriteErrorWhenTheFileCannotBeWritten) {
    const std::vector<unsigned char> image = ImageBytes(TestSamples(6, 1), 12);
    const std::string missingDir = Path("no such dir/moon.fts");
    // The first path fails because its directory does not exist; /dev/full can be opened but
    // refuses written data with ENOSPC. Both must end in the same report, and Eq allows no other
    // output beside it.
    for (const std::string& path : {missingDir, std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(
            {
                CaptureStdoutForDeathTest();
                InitFits(12, 3, 2, "/data/moon.fts");
                WriteFTS(image.data(), 12, 16, path.c_str());
            },
            ExitedWithCode(1), Eq("header write error\n"));
    }
    // The device was written in place, not replaced by a file renamed over it.
    struct stat status;
    ASSERT_EQ(stat("/dev/full", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST_F(FitsWriterDeathTest, ImageWriteErrorWhenTheDataBlockDoesNotFit) {
    // A file size limit of one block and a half takes the header and refuses the data.
    const std::vector<unsigned char> image = ImageBytes(TestSamples(1440, 1), 2880);
    const std::string path = Path("moon.fts");
    // 4320 = 2880 + 1440, so the header fits and the data stops halfway. SIGXFSZ must be ignored
    // first: its default action kills the process, whereas ignoring it makes the write fail with
    // an error the writer can report.
    EXPECT_EXIT(
        {
            CaptureStdoutForDeathTest();
            std::signal(SIGXFSZ, SIG_IGN);
            Limit(RLIMIT_FSIZE, 4320);
            InitFits(2880, 1440, 1, "/data/moon.fts");
            WriteFTS(image.data(), 2880, 16, path.c_str());
        },
        ExitedWithCode(1), Eq("image write error\n"));
}

TEST_F(FitsWriterDeathTest, MallocErrorWhenTheDataBlockCannotBeObtained) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    // A non-empty string is the reason why the limit cannot be tested here; it becomes the skip
    // message.
    const std::string untestable = AddressSpaceLimitUntestable();
    if (!untestable.empty()) GTEST_SKIP() << untestable;
    // 2147483520 = 745654 * 2880 is the largest whole number of blocks an int can hold, so the
    // count itself is valid and only the 512 MiB limit makes the allocation fail. Standard output
    // is not redirected here: the message is expected on standard error.
    EXPECT_EXIT(
        {
            Limit(RLIMIT_AS, 512 << 20);
            InitFits(2147483520, 65535, 16383, "/data/moon.fts");
        },
        ExitedWithCode(1), Eq(SystemError("malloc error", ENOMEM)));
#endif
}

TEST_F(FitsWriterDeathTest, RefusesAByteCountNoDataBlockCanHold) {
    // One byte more than 2147483520 would round up to 2147486400, which is beyond the int maximum
    // of 2147483647. -2 covers negative counts.
    for (int bytes : {-2, 2147483521}) {
        SCOPED_TRACE(bytes);
        EXPECT_EXIT(InitFits(bytes, 1, 1, "/data/moon.fts"), ExitedWithCode(1),
                    HasSubstr("/data/moon.fts: "));
    }
}

// ---- Nothing lost on a failed write -----------------------------------------------------

struct ChildOutcome {
    int status;       // the exit status, or -1 when the child did not exit normally
    std::string out;  // what it wrote on standard output
};

// Runs `body` in a child process and returns how it ended. Unlike a death test, the child
// works in this test's own directory, so that the test can look at what it left there.
ChildOutcome RunInChild(const std::function<void()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {-1, std::strerror(errno)};
    // Output still buffered at the fork would be copied into the child and flushed there into the
    // pipe, where it would appear in `out`.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        // The directories belong to the parent, which removes them.
        ScratchDirs().clear();
        body();
        // _exit flushes no stdio buffers, so this has to be done first. The status 0 is reached
        // only when `body` returns; a writer that fails has already exited with its own.
        std::fflush(nullptr);
        _exit(0);
    }
    // While the parent held the write end open, the read loop below would never see the end of the
    // data.
    close(pipeFds[1]);
    ChildOutcome outcome{-1, ""};
    char chunk[256];
    ssize_t got;
    // Reading until the end before waiting matters: a child that fills the pipe blocks until
    // someone reads, and waiting first would then hang both.
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0)
        outcome.out.append(chunk, got);
    close(pipeFds[0]);
    int status = 0;
    // After a failed fork pid is -1, which waitpid would take as any child; the check leaves
    // status at -1. A child killed by a signal also keeps -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

// Lists names only, without descending into subdirectories. Comparing the whole set shows a stray
// temporary file whatever it is called.
std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct CutCase {
    const char* name;
    rlim_t fileSizeLimit;  // bytes any one file may reach
    const char* line;      // the report expected
};

// The file in these tests would be 2880 + 5760 = 8640 bytes. 1000 ends inside the header; 4320
// ends 1440 bytes into the data.
const CutCase kCutCases[] = {
    {"CutInTheHeader", 1000, "header write error\n"},
    {"CutInTheData", 4320, "image write error\n"},
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class FitsWriterCut : public FitsTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(FitsWriterCut, LeavesTheEarlierFileAndNoTemporary) {
    const CutCase& c = GetParam();
    const std::vector<unsigned char> image = ImageBytes(TestSamples(2880, 7), 5760);
    for (bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "no earlier file");
        const std::string path = Path("moon.fts");
        // The first pass leaves its earlier file in place, so it has to go before the pass that
        // expects none.
        std::filesystem::remove(path);
        if (earlier) WriteTestImage(path, 6, 4);
        // A missing file reads as no bytes, so the comparison at the end works for both passes.
        const std::vector<unsigned char> before = ReadBytes(path);

        // The limit is set inside the child, so the parent can still write files in the next pass.
        const ChildOutcome outcome = RunInChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            InitFits(5760, 2880, 1, "/data/moon.fts");
            WriteFTS(image.data(), 5760, 16, path.c_str());
        });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, c.line);
        EXPECT_EQ(FilesIn(dir_),
                  earlier ? std::set<std::string>{"moon.fts"} : std::set<std::string>{});
        EXPECT_TRUE(ReadBytes(path) == before) << "the earlier file was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FitsWriterCut, ::testing::ValuesIn(kCutCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A file system of 16 KiB holds an earlier file of 5760 bytes but not the 23040 bytes of
// the next one, neither beside it nor in its place.
TEST_F(FitsWriter, AFullDiskLeavesTheEarlierFileAndNoTemporary) {
    const std::string disk = Path("disk");
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    // Unmounts on every way out of the test body, failed assertions included, and before TearDown,
    // which could not remove a directory still in use as a mount point. It is created only once
    // the mount has succeeded.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount(dir.c_str()); }
    } unmount{disk};
    const std::string path = disk + "/moon.fts";
    WriteTestImage(path, 6, 4);
    const std::vector<unsigned char> before = ReadBytes(path);
    ASSERT_EQ(before.size(), 5760u);

    // 20000 bytes round up to 7 blocks, 20160, and the header makes 23040. The header alone still
    // fits beside the earlier file, so the failure expected is the one for the image.
    const std::vector<unsigned char> image = ImageBytes(TestSamples(10000, 3), 20000);
    const ChildOutcome outcome = RunInChild([&] {
        InitFits(20000, 100, 100, "/data/moon.fts");
        WriteFTS(image.data(), 20000, 16, path.c_str());
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "image write error\n");
    EXPECT_EQ(FilesIn(disk), std::set<std::string>{"moon.fts"});
    EXPECT_TRUE(ReadBytes(path) == before) << "the earlier file was changed";
}

TEST_F(FitsWriter, KeepsThePermissionsOfTheFileItReplaces) {
    // With this mask a file created with 0666 gets 0666 & ~0027 = 0640. The mask belongs to the
    // whole process, so the old one is put back before the permissions are compared.
    const mode_t mask = umask(027);
    const std::string fresh = Path("fresh.fts");
    const std::string kept = Path("kept.fts");
    WriteTestImage(kept, 6, 4);
    // 0604 grants others a read permission that the mask takes away, so a replacement with fresh
    // permissions would show as 0640.
    ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
    WriteTestImage(fresh, 6, 4);
    WriteTestImage(kept, 6, 4);
    umask(mask);
    struct stat status;
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "a new file has the permissions fopen gives";
    ASSERT_EQ(stat(kept.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
}

TEST_F(FitsWriter, WritesThroughASymbolicLink) {
    const std::string target = Path("target.fts");
    const std::string link = Path("link.fts");
    WriteTestImage(target, 1024, 768);
    // The relative target is resolved from the link's own directory, not from the working
    // directory.
    ASSERT_EQ(symlink("target.fts", link.c_str()), 0);
    const std::vector<unsigned short> samples = WriteTestImage(link, 6, 4, 0x4321);
    struct stat status;
    // lstat looks at the link itself; stat would follow it and could not tell whether a plain file
    // had taken its place.
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    const std::vector<unsigned char> file = ReadBytes(target);
    ASSERT_EQ(file.size(), 5760u);
    EXPECT_TRUE(std::vector<unsigned char>(file.begin() + 2880, file.end()) ==
                ExpectedData(samples, 48, 2880));
    EXPECT_EQ(FilesIn(dir_), (std::set<std::string>{"link.fts", "target.fts"}));
}

// ---- Single steps -----------------------------------------------------------------------

struct SensorCase {
    const char* path;
    const char* name;
};

// Digits must follow the lower-case "imx" directly: in "/data/imx_1/imxb/imx7.fts" the first two
// are passed over and "imx7" is found. The long name comes back whole here; only the header cuts
// it to 17 characters.
TEST(FitsSensorName, FindsTheFirstImxFollowedByDigits) {
    const SensorCase cases[] = {
        {"/data/night1/imx585_moon.fts", "imx585"},
        {"/data/imx462/imx585.fts", "imx462"},
        {"/data/imx_1/imxb/imx7.fts", "imx7"},
        {"/data/IMX585/Imx462.fts", ""},
        {"/data/imxa585.fts", ""},
        {"", ""},
        {"/data/imx123456789012345678.fts", "imx123456789012345678"},
    };
    for (const SensorCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Exactly as long as the contract asks, so that writing past it shows under ASan.
        std::vector<char> name(std::strlen(c.path) + 1, '#');
        GetSensorName(c.path, name.data());
        EXPECT_STREQ(name.data(), c.name);
    }
}

struct SwapCase {
    const char* name;
    int size;
    int depth;
    bool writes;
};

// Called directly, EndianChange must leave the destination alone at depths 8 and 14, although
// WriteFTS is expected to store the samples of those depths too.
TEST(FitsEndianChange, SwapsPairsOnlyForDepthsTenTwelveAndSixteen) {
    const SwapCase cases[] = {
        {"depth 16", 6, 16, true},   {"depth 12", 6, 12, true},  {"depth 10", 6, 10, true},
        {"depth 14", 6, 14, false},  {"depth 8", 6, 8, false},   {"no bytes", 0, 16, false},
        {"negative", -4, 16, false}, {"odd count", 5, 16, true},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Buffers of exactly the byte count, so that any access beyond shows under ASan.
        const std::size_t length = c.size > 0 ? static_cast<std::size_t>(c.size) : 4;
        std::vector<unsigned char> src(length);
        for (std::size_t i = 0; i < length; ++i)
            src[i] = static_cast<unsigned char>(0x10 + i);
        std::vector<unsigned char> dst(length, 0xee);
        EndianChange(dst.data(), src.data(), c.size, c.depth);
        std::vector<unsigned char> expected(length, 0xee);
        // For 5 bytes the source 10 11 12 13 14 becomes 11 10 13 12 14: two swapped pairs and the
        // last byte copied as it is. Without a write the destination stays 0xee throughout.
        if (c.writes) {
            for (std::size_t i = 0; i + 1 < length; i += 2) {
                expected[i] = src[i + 1];
                expected[i + 1] = src[i];
            }
            if (length % 2 == 1) expected[length - 1] = src[length - 1];
        }
        EXPECT_EQ(dst, expected);
    }
}

}  // namespace
