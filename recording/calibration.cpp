#include "recording/calibration.h"

#include <omp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fileio/unique_fd.h"
#include "fits/fits_file_reader.h"
#include "fits/fits_format.h"
#include "imagelib/imagelib.h"
#include "ser/ser_file.h"

namespace {

Status Refused(const std::string& reason) {
    return Status(StatusCode::kFailed, reason);
}

// The card of `block` whose keyword is `keyword`, or null.
const unsigned char* FindCard(const unsigned char* block, const char* keyword) {
    char key[9];
    std::snprintf(key, sizeof key, "%-8s", keyword);
    for (int slot = 0; slot < kFitsCardsPerBlock; ++slot) {
        const unsigned char* card = block + static_cast<std::ptrdiff_t>(slot) * kFitsCardBytes;
        if (std::memcmp(card, key, 8) == 0 && card[8] == '=') return card;
    }
    return nullptr;
}

// The real value of a card (columns 11 to 80, up to a comment), or `absent` without one.
bool CardReal(const unsigned char* block, const char* keyword, double absent, double* value) {
    const unsigned char* card = FindCard(block, keyword);
    if (!card) {
        *value = absent;
        return true;
    }
    std::string text(reinterpret_cast<const char*>(card + 10), kFitsCardBytes - 10);
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) text.resize(slash);
    // FITS writes exponents of real values with D as well as E.
    for (char& c : text)
        if (c == 'D') c = 'E';
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    while (*end == ' ')
        ++end;
    return *end == '\0' && std::isfinite(*value);
}

Status LoadFitsDark(const std::string& path, MasterDark* dark) {
    unsigned char block[kFitsBlockBytes];
    Status status = ReadFirstFitsBlock(path.c_str(), block);
    if (!status.ok()) return Refused("cannot read the FITS header: " + status.message());
    const long long bitpix = FitsCardInteger(block, "BITPIX");
    const long long naxis = FitsCardInteger(block, "NAXIS ");
    const long long width = FitsCardInteger(block, "NAXIS1");
    const long long height = FitsCardInteger(block, "NAXIS2");
    if (bitpix != 16 || naxis != 2)
        return Refused("not a 16-bit image (BITPIX " + std::to_string(bitpix) + ", NAXIS " +
                       std::to_string(naxis) + "; a dark needs BITPIX 16 and NAXIS 2)");
    if (width < 1 || height < 1 || width > 32767 || height > 32767 ||
        width * height > INT32_MAX / 2)
        return Refused("unusable image size " + std::to_string(width) + " x " +
                       std::to_string(height));
    double zero = 0;
    double scale = 1;
    if (!CardReal(block, "BZERO", 0, &zero) || !CardReal(block, "BSCALE", 1, &scale))
        return Refused("BZERO or BSCALE is not a number");
    // The tool's own files place every value one column left of the standard's, and store
    // each sample's 16 bits as its value with BZERO 0.
    const unsigned char* bitpixCard = FindCard(block, "BITPIX");
    const bool ownLayout = bitpixCard && bitpixCard[28] != ' ' && bitpixCard[29] == ' ';

    // The reader already gives the physical values of a file that holds unsigned 16-bit
    // values the standard way (BZERO 32768, BSCALE 1).
    std::vector<std::string> cards;
    {
        UniqueFile file(std::fopen(path.c_str(), "rb"));
        std::int64_t headerBytes = 0;
        status = file ? ReadFitsHeaderCards(file.get(), &cards, &headerBytes)
                      : SystemFailure(StatusCode::kReadError, errno);
        if (!status.ok()) return Refused("cannot read the FITS header: " + status.message());
    }
    const bool physical = HoldsUnsignedOffset(cards);

    MallocBytes bytes;
    status = LoadFitsData(path.c_str(), FitsImageLength(block), &bytes);
    if (!status.ok()) return Refused("cannot read the FITS data: " + status.message());
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    dark->width = static_cast<int>(width);
    dark->height = static_cast<int>(height);
    dark->samples.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        std::uint16_t stored = 0;
        std::memcpy(&stored, bytes.get() + 2 * i, 2);
        if (ownLayout || physical) {
            dark->samples[i] = stored;
            continue;
        }
        const double value =
            std::round(zero + scale * static_cast<double>(static_cast<std::int16_t>(stored)));
        dark->samples[i] =
            static_cast<unsigned short>(value < 0 ? 0 : (value > 65535 ? 65535 : value));
    }
    return Status();
}

Status LoadSerDark(const std::string& path, MasterDark* dark) {
    SerFile file;
    Status status = OpenSerFile(path, &file);
    if (!status.ok()) return Refused(status.message());
    const FrameLayout layout = file.layout();
    if (layout.frameCount <= 0) return Refused("the recording holds no frame");
    const std::size_t samples = file.samples();
    std::vector<std::uint64_t> sums(samples);
    std::vector<unsigned short> frame(samples);
    std::atomic<bool> failed{false};
    // Each member sums its own rows of every frame, so no two touch one sum.
#pragma omp parallel
    {
        int first = 0;
        int rows = 0;
        BlockOf(layout.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        const std::size_t start = static_cast<std::size_t>(first) * layout.width;
        const std::size_t count = static_cast<std::size_t>(rows) * layout.width;
        for (std::int32_t f = 0; f < layout.frameCount && count > 0; ++f) {
            if (failed.load(std::memory_order_relaxed)) break;
            if (!ReadFrameSamples(layout, f, start, count, frame.data() + start).ok()) {
                failed.store(true, std::memory_order_relaxed);
                break;
            }
            for (std::size_t i = start; i < start + count; ++i)
                sums[i] += frame[i];
        }
    }
    if (failed.load()) return Refused("its frames are cut short (image read error)");
    const auto n = static_cast<std::uint64_t>(layout.frameCount);
    dark->width = layout.width;
    dark->height = layout.height;
    dark->samples.resize(samples);
    for (std::size_t i = 0; i < samples; ++i)
        dark->samples[i] = static_cast<unsigned short>((sums[i] + n / 2) / n);
    return Status();
}

}  // namespace

Status LoadMasterDark(const std::string& path, MasterDark* dark) {
    *dark = MasterDark();
    // A FIFO or a device could block the run before its first recording.
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return Refused(std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return Refused("not a regular file");
    char start[9] = {};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Refused(std::string("cannot open: ") + std::strerror(errno));
        in.read(start, 9);
    }
    const Status status = std::memcmp(start, "SIMPLE  =", 9) == 0 ? LoadFitsDark(path, dark)
                                                                  : LoadSerDark(path, dark);
    if (!status.ok()) {
        *dark = MasterDark();
        return status;
    }
    dark->level = RobustLevelOf(dark->samples.data(), dark->samples.size());
    return Status();
}

Status LoadHotPixelList(const std::string& path, std::vector<PixelPosition>* pixels) {
    pixels->clear();
    std::ifstream in(path);
    if (!in) return Refused(std::string("cannot open: ") + std::strerror(errno));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::size_t text = line.find_first_not_of(" \t\r");
        if (text == std::string::npos || line[text] == '#') continue;
        std::istringstream fields(line);
        long long x = -1;
        long long y = -1;
        std::string rest;
        if (!(fields >> x >> y) || (fields >> rest) || x < 0 || y < 0 || x > 32767 || y > 32767)
            return Refused("line " + std::to_string(number) +
                           " is not a pair of whole numbers x y from 0 to 32767");
        pixels->push_back({static_cast<int>(x), static_cast<int>(y)});
    }
    if (in.bad()) return Refused(std::string("cannot read: ") + std::strerror(errno));
    return Status();
}
