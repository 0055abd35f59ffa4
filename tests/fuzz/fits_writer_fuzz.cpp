// Fuzz target: the sensor-name search and the FITS writer on fuzzed paths and sizes.
//
// Input layout (integers little-endian):
//   0-3   image byte count for InitFits        4-7   NAXIS1        8-11  NAXIS2
//   12    depth (signed)                        13    flags (below)
//   14-17 byte count for WriteFTS when flag 1 is set, else the count given to InitFits
//   18-   the file name, up to the first NUL, under the scratch directory; "/" is kept, so
//         names may point into directories that do not exist, and ".." parts become "__"
// Flags: 1 a separate WriteFTS count; 2 no InitFits before WriteFTS (the writer keeps the
// state of the input before); 4 an earlier file at the path, which a failed write must leave
// as it was. Byte counts that would make the writer hold more than 64 KiB are folded
// below it; counts that the writer refuses without allocating are kept.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fits/fits_writer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::int32_t kMaxBytes = 1 << 16;
constexpr std::int32_t kLargestDataBlock = 2147483520;  // 745654 blocks, the last that fits
constexpr std::size_t kFixedBytes = 18;

std::int32_t Int32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t Folded(std::int32_t bytes) {
    return bytes > kMaxBytes && bytes <= kLargestDataBlock ? bytes % (kMaxBytes + 1) : bytes;
}

// The name as a path below the scratch directory, never above it.
std::string ScratchPath(const std::string& name) {
    std::string path = FuzzScratchDir() + "/";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find('/', start);
        const std::string part = name.substr(start, end - start);
        path += part == ".." ? "__" : part;
        if (end == std::string::npos) break;
        path += '/';
        start = end + 1;
    }
    return path;
}

// What GetSensorName must find: the first "imx" followed by a digit, with all its digits.
std::string ExpectedSensor(const std::string& path) {
    for (std::size_t at = path.find("imx"); at != std::string::npos;
         at = path.find("imx", at + 1)) {
        std::size_t end = at + 3;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9')
            ++end;
        if (end > at + 3) return path.substr(at, end - at);
    }
    return {};
}

void CheckSensorName(const std::string& path) {
    // Exactly as long as the contract asks, so that a write past it shows.
    std::vector<char> name(path.size() + 1, '#');
    GetSensorName(path.c_str(), name.data());
    if (ExpectedSensor(path) != name.data()) FuzzFail("GetSensorName found another name");
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return bytes;
    unsigned char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    return bytes;
}

bool IsRegularFile(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Every file in the scratch directory is the one at `path`: no temporary was left behind.
void CheckNoOtherFile(const std::string& path) {
    std::error_code error;
    const std::filesystem::path expected = std::filesystem::path(path).lexically_normal();
    for (auto it = std::filesystem::recursive_directory_iterator(FuzzScratchDir(), error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->is_regular_file() && it->path().lexically_normal() != expected) {
            FuzzFail("a write left a file other than its own");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kFixedBytes) return 0;
    FuzzCatchProcessEnd();
    const std::int32_t initBytes = Folded(Int32(data));
    const std::int32_t naxis1 = Int32(data + 4);
    const std::int32_t naxis2 = Int32(data + 8);
    const int depth = static_cast<std::int8_t>(data[12]);
    const int flags = data[13];
    const std::int32_t writeBytes = flags & 1 ? Folded(Int32(data + 14)) : initBytes;
    const auto* nameStart = reinterpret_cast<const char*>(data + kFixedBytes);
    const std::string name(nameStart, strnlen(nameStart, size - kFixedBytes));

    CheckSensorName(name);
    const std::string path = ScratchPath(name);
    CheckSensorName(path);

    const std::string earlier = "an earlier file of the same name";
    if (flags & 4) {
        std::ofstream(path, std::ios::binary) << earlier;
    }
    const bool hadEarlier = IsRegularFile(path);
    const std::vector<unsigned char> before =
        hadEarlier ? ReadFile(path) : std::vector<unsigned char>{};

    try {
        if (!(flags & 2)) {
            InitFits(initBytes, naxis1, naxis2, path.c_str());
            const std::int64_t blocks = (static_cast<std::int64_t>(initBytes) + 2879) / 2880;
            if (FtsSize != blocks * 2880) FuzzFail("FtsSize is not the count rounded to blocks");
            if (ExpectedSensor(path).substr(0, 17) != sensorname) {
                FuzzFail("sensorname is not the first 17 characters of the sensor name");
            }
            if (std::memchr(FtsHeader, '\0', 2880) != nullptr) FuzzFail("a NUL in the header");
        }
        // Exactly the bytes WriteFTS may read, so that a read past them shows.
        const std::size_t held = writeBytes > 0 && writeBytes <= FtsSize ? writeBytes : 0;
        std::vector<unsigned char> image(held);
        for (std::size_t i = 0; i < held; i += size) {
            std::memcpy(image.data() + i, data, std::min(size, held - i));
        }
        WriteFTS(image.data(), writeBytes, depth, path.c_str());

        const std::vector<unsigned char> file = ReadFile(path);
        if (file.size() != 2880u + static_cast<std::size_t>(FtsSize) ||
            std::memcmp(file.data(), FtsHeader, 2880) != 0 ||
            std::memcmp(file.data() + 2880, FtsImage, static_cast<std::size_t>(FtsSize)) != 0) {
            FuzzFail("the file written is not the header and the data block");
        }
    } catch (const FuzzProcessEnd& end) {
        if (end.status != 1) FuzzFail("a failed write ended with a status other than 1");
        if (hadEarlier && ReadFile(path) != before)
            FuzzFail("a failed write changed the earlier file");
        if (!hadEarlier && IsRegularFile(path)) FuzzFail("a failed write left a file");
    }
    CheckNoOtherFile(path);
    FuzzClearScratch();
    return 0;
}
