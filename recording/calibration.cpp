#include "recording/calibration.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio/input_file.h"
#include "fileio/unique_fd.h"
#include "fits/fits_file_reader.h"
#include "fits/fits_format.h"
#include "imagelib/imagelib.h"
#include "ser/ser_file.h"

namespace {

Status Refused(const std::string& reason) {
    return Status(StatusCode::kFailed, reason);
}

// The card of `block` whose keyword is `keyword`, or null. What follows END is no card.
const unsigned char* FindCard(const unsigned char* block, const char* keyword) {
    char key[9];
    std::snprintf(key, sizeof key, "%-8s", keyword);
    for (int slot = 0; slot < kFitsCardsPerBlock; ++slot) {
        const unsigned char* card = block + static_cast<std::ptrdiff_t>(slot) * kFitsCardBytes;
        if (std::memcmp(card, "END     ", 8) == 0) break;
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
    // The header's size is believed only once the file holds its frames: a header that claims
    // 32767 x 32767 would otherwise cost 10 GB of sums and frame before the first read fails.
    // FrameCount and the frame's bytes are each below 2^31, so the product cannot overflow.
    const std::int64_t need = kSerHeaderBytes + layout.frameCount * layout.frameBytes();
    if (file.fileBytes < need)
        return Refused("its frames are cut short (image read error): its " +
                       std::to_string(layout.frameCount) +
                       (layout.frameCount == 1 ? " frame of " : " frames of ") +
                       std::to_string(layout.frameBytes()) +
                       (layout.frameCount == 1 ? " bytes needs " : " bytes need ") +
                       std::to_string(need) + " bytes in all; the file has " +
                       std::to_string(file.fileBytes));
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
    // The file was long enough when it was opened; it has been cut since, or cannot be read.
    if (failed.load()) return Refused("its frames are cut short (image read error)");
    const auto n = static_cast<std::uint64_t>(layout.frameCount);
    dark->width = layout.width;
    dark->height = layout.height;
    dark->samples.resize(samples);
    for (std::size_t i = 0; i < samples; ++i)
        dark->samples[i] = static_cast<unsigned short>((sums[i] + n / 2) / n);
    return Status();
}

Status LoadDark(const std::string& path, MasterDark* dark) {
    // A FIFO or a device could block the run before its first recording: the name is opened
    // without blocking and must be a regular file before a byte is read.
    UniqueFd fd;
    std::int64_t bytes = 0;
    const Status opened = OpenRegularFile(path, &fd, &bytes);
    if (!opened.ok()) return opened;
    char start[9] = {};
    const bool fits = bytes >= 9 && ReadExactly(fd.get(), start, sizeof start).ok() &&
                      std::memcmp(start, "SIMPLE  =", sizeof start) == 0;
    fd.Close();
    const Status status = fits ? LoadFitsDark(path, dark) : LoadSerDark(path, dark);
    if (!status.ok()) return status;
    dark->level = RobustLevelOf(dark->samples.data(), dark->samples.size());
    return Status();
}

// The lines of a hot-pixel list, taken byte by byte, so that no line is ever held whole:
// a file of one endless line costs no memory. A line is blank when it holds only spaces, tabs
// and carriage returns, a comment when its first other character is #, and otherwise two
// whole numbers (an optional sign and digits, each 0 to 32767) separated and surrounded by
// white space (spaces, tabs, carriage returns, vertical tabs and form feeds).
class HotPixelLines {
public:
    // Takes the next byte of the file; false once a line is found that is none of the three.
    bool Take(unsigned char c, std::vector<PixelPosition>* pixels) {
        if (c == '\n') return EndLine(pixels);
        any_ = true;
        switch (state_) {
            case State::kStart:
                if (c == ' ' || c == '\t' || c == '\r') return true;
                if (c == '#') {
                    state_ = State::kComment;
                    return true;
                }
                state_ = State::kFields;
                return Field(c);
            case State::kComment:
                return true;
            case State::kFields:
                return Field(c);
        }
        return true;
    }
    // The end of the file: its last line, when it does not end in a line feed.
    bool End(std::vector<PixelPosition>* pixels) { return !any_ || EndLine(pixels); }

    bool failed() const { return failed_; }
    // The number of the line being read, from 1 (the one that failed, once failed()).
    long long number() const { return number_; }

private:
    enum class State { kStart, kComment, kFields };

    static bool Space(unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    }
    bool Fail() {
        failed_ = true;
        return false;
    }
    // Ends the number being read, if any; false when it is not one.
    bool EndNumber() {
        if (!inNumber_) return true;
        inNumber_ = false;
        if (digits_ == 0 || value_ > 32767 || (negative_ && value_ != 0)) return Fail();
        values_[count_ - 1] = static_cast<int>(value_);
        return true;
    }
    bool Field(unsigned char c) {
        if (Space(c)) return EndNumber();
        if (!inNumber_) {
            // A third number, or text after the second, makes the line no pair.
            if (count_ == 2) return Fail();
            ++count_;
            inNumber_ = true;
            negative_ = false;
            digits_ = 0;
            value_ = 0;
            if (c == '+' || c == '-') {
                negative_ = c == '-';
                return true;
            }
        }
        if (c < '0' || c > '9') return Fail();
        ++digits_;
        // Kept just past the largest value, however many digits follow.
        value_ = std::min<long long>(value_ * 10 + (c - '0'), 32768);
        return true;
    }
    bool EndLine(std::vector<PixelPosition>* pixels) {
        if (state_ == State::kFields) {
            if (!EndNumber()) return false;
            if (count_ != 2) return Fail();
            pixels->push_back({values_[0], values_[1]});
        }
        state_ = State::kStart;
        count_ = 0;
        any_ = false;
        ++number_;
        return true;
    }

    State state_ = State::kStart;
    bool any_ = false;  // a byte of the current line was taken
    int count_ = 0;     // numbers begun on the line
    bool inNumber_ = false;
    bool negative_ = false;
    int digits_ = 0;
    long long value_ = 0;
    int values_[2] = {0, 0};
    long long number_ = 1;
    bool failed_ = false;
};

}  // namespace

Status LoadMasterDark(const std::string& path, MasterDark* dark) {
    *dark = MasterDark();
    Status status;
    try {
        status = LoadDark(path, dark);
    } catch (const std::bad_alloc&) {
        // Every buffer of the dark, its sums and its levels: one line, whichever failed.
        status = Refused(std::string("cannot allocate its memory: ") + std::strerror(ENOMEM));
    }
    if (!status.ok()) *dark = MasterDark();
    return status;
}

Status LoadHotPixelList(const std::string& path, std::vector<PixelPosition>* pixels) {
    pixels->clear();
    UniqueFd fd;
    const Status opened = OpenRegularFile(path, &fd);
    if (!opened.ok()) return opened;
    HotPixelLines lines;
    std::vector<unsigned char> chunk(64 * 1024);
    try {
        for (;;) {
            const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Refused(std::string("cannot read: ") + std::strerror(errno));
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (!lines.Take(chunk[static_cast<std::size_t>(i)], pixels)) break;
            }
            if (lines.failed()) break;
        }
        if (!lines.failed()) lines.End(pixels);
    } catch (const std::bad_alloc&) {
        const std::size_t held = pixels->size();
        std::vector<PixelPosition>().swap(*pixels);
        return Refused("cannot hold more than its first " + std::to_string(held) +
                       " pixel positions in memory");
    }
    if (lines.failed()) {
        pixels->clear();
        return Refused("line " + std::to_string(lines.number()) +
                       " is not a pair of whole numbers x y from 0 to 32767");
    }
    return Status();
}
