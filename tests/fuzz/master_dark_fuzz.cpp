// Fuzz target: a master dark (--dark), a FITS file of any BITPIX, NAXIS, BZERO and BSCALE or a
// SER recording whose frames are averaged, loaded by LoadMasterDark as a run loads it.
//
// The input is the file as it stands: sizes are never folded, since the loader must believe
// a header's size only once the file holds it (a header of 32767 x 32767 in a file of a few
// bytes is refused before anything is allocated, so the fuzzer's memory limit catches any
// allocation made on the header's word alone).
//
// What must hold, computed here from the bytes alone:
// - a refused dark is empty and its reason is one line; a loaded one has width x height
//   samples, and loading the same file again gives the same dark;
// - a file that begins with "SIMPLE  =" is FITS: loaded only with BITPIX 16, NAXIS 2, a size
//   of 1 to 32767 each way and the whole image after the header blocks. When no header card
//   (before END: what follows it is no card) names BZERO or BSCALE, it is loaded exactly
//   when those hold, and each sample is the stored one in the tool's own layout (BITPIX's
//   value ending in column 29), else the stored signed value, 0 below 0;
// - any other file is a SER recording: loaded exactly when its header passes the reader's
//   checks, it counts frames and the file holds them all, and then each sample is the mean
//   of its frames rounded half up; refused with "the recording holds no frame" or "its
//   frames are cut short ..." when those fail.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fits/fits_file_reader.h"
#include "recording/calibration.h"
#include "ser/ser_format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kBlock = 2880;
constexpr std::size_t kCard = 80;

std::int32_t Int32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

bool StartsWith(const std::uint8_t* card, const char* text) {
    return std::memcmp(card, text, std::strlen(text)) == 0;
}

// The SER recording's mean frame, or false when it is to be refused (with `reason`).
bool SerReference(const std::uint8_t* data, std::size_t size, std::vector<unsigned short>* mean,
                  std::string* reason, int* width, int* height) {
    if (size < kSerHeaderBytes) return false;
    const std::int32_t colorId = Int32(data + 18);
    const std::int32_t w = Int32(data + 26);
    const std::int32_t h = Int32(data + 30);
    const std::int32_t depth = Int32(data + 34);
    const std::int32_t frames = Int32(data + 38);
    if (w <= 0 || h <= 0 || depth < 1 || depth > 16 || colorId == 100 || colorId == 101 ||
        static_cast<std::int64_t>(w) * h > INT32_MAX / 2)
        return false;
    if (frames <= 0) {
        *reason = "the recording holds no frame";
        return false;
    }
    const std::size_t samples = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t sampleBytes = depth <= 8 ? 1 : 2;
    if ((size - kSerHeaderBytes) / samples / sampleBytes < static_cast<std::size_t>(frames)) {
        *reason = "its frames are cut short";
        return false;
    }
    std::vector<std::uint64_t> sums(samples, 0);
    for (std::int32_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = data + kSerHeaderBytes + f * samples * sampleBytes;
        for (std::size_t i = 0; i < samples; ++i)
            sums[i] += sampleBytes == 1 ? frame[i] : (frame[2 * i] | frame[2 * i + 1] << 8);
    }
    mean->resize(samples);
    const auto n = static_cast<std::uint64_t>(frames);
    for (std::size_t i = 0; i < samples; ++i)
        (*mean)[i] = static_cast<unsigned short>((sums[i] + n / 2) / n);
    *width = w;
    *height = h;
    return true;
}

struct FitsFacts {
    bool usable = false;   // what the loader needs holds: it must load the file
    bool scaled = true;    // some header card names BZERO or BSCALE: its values not checked
    std::size_t data = 0;  // where the image starts
    long long width = 0;
    long long height = 0;
    bool ownLayout = false;
};

FitsFacts FitsReference(const std::uint8_t* data, std::size_t size) {
    FitsFacts f;
    if (size < kBlock) return f;
    const long long bitpix = FitsCardInteger(data, "BITPIX");
    const long long naxis = FitsCardInteger(data, "NAXIS ");
    f.width = FitsCardInteger(data, "NAXIS1");
    f.height = FitsCardInteger(data, "NAXIS2");
    bool end = false;
    f.scaled = false;
    for (std::size_t block = 0; !end && (block + 1) * kBlock <= size; ++block) {
        for (std::size_t slot = 0; slot < kBlock / kCard; ++slot) {
            const std::uint8_t* card = data + block * kBlock + slot * kCard;
            if (StartsWith(card, "END     ")) {
                end = true;
                f.data = (block + 1) * kBlock;
                break;
            }
            if (StartsWith(card, "BZERO") || StartsWith(card, "BSCALE")) f.scaled = true;
        }
    }
    if (!end) f.scaled = true;  // the loader's own reading of BZERO stops at the first block
    for (std::size_t slot = 0; slot < kBlock / kCard; ++slot) {
        const std::uint8_t* card = data + slot * kCard;
        if (StartsWith(card, "END     ")) break;
        if (StartsWith(card, "BITPIX  =")) {
            f.ownLayout = card[28] != ' ' && card[29] == ' ';
            break;
        }
    }
    f.usable = end && bitpix == 16 && naxis == 2 && f.width >= 1 && f.height >= 1 &&
               f.width <= 32767 && f.height <= 32767 &&
               static_cast<std::uint64_t>(size - f.data) >=
                   static_cast<std::uint64_t>(f.width * f.height * 2);
    return f;
}

void CheckFits(const std::uint8_t* data, std::size_t size, const Status& status,
               const MasterDark& dark) {
    const FitsFacts f = FitsReference(data, size);
    if (status.ok()) {
        if (f.width != dark.width || f.height != dark.height)
            FuzzFail("a FITS dark's size is not its NAXIS1 x NAXIS2");
        if (FitsCardInteger(data, "BITPIX") != 16 || FitsCardInteger(data, "NAXIS ") != 2)
            FuzzFail("a FITS dark that is no 16-bit image was loaded");
        if (static_cast<std::uint64_t>(size - f.data) < dark.samples.size() * 2)
            FuzzFail("a FITS dark was loaded from fewer bytes than its image");
    }
    if (f.scaled) return;
    if (status.ok() != f.usable) FuzzFail("a plain FITS dark was refused, or the reverse");
    if (!status.ok()) return;
    for (std::size_t i = 0; i < dark.samples.size(); ++i) {
        const auto stored =
            static_cast<std::uint16_t>(data[f.data + 2 * i] << 8 | data[f.data + 2 * i + 1]);
        const int signedValue = static_cast<std::int16_t>(stored);
        const unsigned expected = f.ownLayout ? stored : (signedValue < 0 ? 0 : signedValue);
        if (dark.samples[i] != expected) FuzzFail("a plain FITS dark's sample is not its value");
    }
}

void CheckSer(const std::uint8_t* data, std::size_t size, const Status& status,
              const MasterDark& dark) {
    std::vector<unsigned short> mean;
    std::string reason;
    int width = 0;
    int height = 0;
    const bool usable = SerReference(data, size, &mean, &reason, &width, &height);
    if (status.ok() != usable) FuzzFail("a SER dark was refused, or the reverse");
    if (!status.ok()) {
        if (!reason.empty() && status.message().rfind(reason, 0) != 0)
            FuzzFail("a SER dark was refused for another reason");
        return;
    }
    if (dark.width != width || dark.height != height || dark.samples != mean)
        FuzzFail("a SER dark is not the rounded mean of its frames");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = FuzzScratchDir() + "/dark";
    FuzzWriteFile(path, data, size);
    MasterDark dark;
    const Status status = LoadMasterDark(path, &dark);
    if (status.ok()) {
        if (!dark.loaded() || dark.width < 1 || dark.height < 1 ||
            dark.samples.size() != static_cast<std::size_t>(dark.width) * dark.height)
            FuzzFail("a loaded dark is not width x height samples");
        MasterDark again;
        if (!LoadMasterDark(path, &again).ok() || again.samples != dark.samples ||
            again.level.median2 != dark.level.median2 ||
            again.level.deviation4 != dark.level.deviation4)
            FuzzFail("the same dark loads differently");
    } else {
        if (status.code() != StatusCode::kFailed || status.message().empty() ||
            status.message().find('\n') != std::string::npos)
            FuzzFail("a refusal is not one line of kFailed");
        if (dark.loaded() || dark.width != 0 || dark.height != 0)
            FuzzFail("a refused dark is not empty");
    }
    const bool fits = size >= 9 && std::memcmp(data, "SIMPLE  =", 9) == 0;
    if (fits)
        CheckFits(data, size, status, dark);
    else
        CheckSer(data, size, status, dark);
    return 0;
}
