#include "outputs/night_stack.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <set>

#include <isa-l/crc64.h>

#include "fileio/atomic_file.h"
#include "fileio/input_file.h"
#include "fileio/unique_fd.h"

namespace {

// "SFNIGHT" and the layout's version: a file of another layout is refused, not misread.
// Layout 2 added each member's frame count and took CRC-64 for the checksum; layout 3 each
// member's observation (start, end, mosaic, camera, telescope, observer).
constexpr unsigned char kMagic[8] = {'S', 'F', 'N', 'I', 'G', 'H', 'T', '3'};
constexpr std::size_t kChecksumBytes = 8;
// A name longer than any file name is a damaged file.
constexpr std::uint32_t kLongestName = 4096;
// The bytes of a member besides its texts: the name's length, file size, time, width, height,
// frames, folded, start, end, mosaic and the four texts' lengths.
constexpr std::uint64_t kMemberBytes = 4 + 8 + 8 + 4 + 4 + 8 + 1 + 8 + 8 + 1 + 4 * 4;
// A member's observation texts: a SER header's are 40 bytes, a mosaic's name 4.
constexpr std::uint64_t kLongestText = 64;
constexpr BayerPattern kPatterns[] = {BayerPattern::kRGGB, BayerPattern::kGRBG, BayerPattern::kGBRG,
                                      BayerPattern::kBGGR, BayerPattern::kMono};
// A recording's header comes before its frames.
constexpr std::int64_t kRecordingHeaderBytes = 178;
// The largest stack a recording may have (ser/ser_file.h: 2^30 samples).
constexpr std::uint64_t kMostSamples = INT32_MAX / 2;

int ModeCode(StackMode mode) {
    switch (mode) {
        case StackMode::kMax:
            return 0;
        case StackMode::kMin:
            return 1;
        case StackMode::kAverage:
            break;
    }
    return 2;
}

// CRC-64 (ECMA-182, reflected, as xz uses it) of the bytes, continuing from `crc` (0 to
// begin). It tells a damaged file from a whole one; a file forged with its checksum made
// anew is refused by the checks of its contents.
std::uint64_t Checksum(std::uint64_t crc, const unsigned char* data, std::size_t size) {
    return crc64_ecma_refl(crc, data, size);
}

struct Writer {
    std::vector<unsigned char> bytes;
    void Put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    void PutText(const std::string& text) {
        Put(text.size(), 4);
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    // The accumulator, little-endian, in one piece: it is most of the file.
    template <typename T>
    void PutAll(const std::vector<T>& values) {
        const std::size_t at = bytes.size();
        bytes.resize(at + values.size() * sizeof(T));
        unsigned char* out = bytes.data() + at;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(T));
#else
        for (const T v : values) {
            for (std::size_t i = 0; i < sizeof(T); ++i)
                *out++ = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
        }
#endif
    }
};

Status Damaged(const std::string& why) {
    return Status(StatusCode::kFailed, "not a whole night state file (" + why + ")");
}

// The bytes of a state file of `size` bytes, from memory or from an open file, taken in
// order with the checksum of everything taken before the last 8 bytes. A file is read in
// pieces, so nothing is allocated for it beyond the night it holds.
class StateBytes {
public:
    StateBytes(const unsigned char* data, std::uint64_t size) : data_(data), size_(size) {}
    StateBytes(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(64 * 1024) {}

    // Bytes left before the checksum.
    std::uint64_t left() const { return size_ - kChecksumBytes - taken_; }
    std::uint64_t checksum() const { return crc_; }
    // Why the last Take failed, when the file could not be read.
    const Status& failure() const { return failure_; }

    // Takes `n` bytes (no more than left(), or the checksum's 8 after them all) into `dst`.
    bool Take(unsigned char* dst, std::size_t n) {
        if (n == 0) return true;  // an empty accumulator or name: dst may be null
        const bool body = taken_ < size_ - kChecksumBytes;
        if (n > size_ - taken_ || (body && n > left())) return false;
        if (!Copy(dst, n)) return false;
        if (body) crc_ = Checksum(crc_, dst, n);
        taken_ += n;
        return true;
    }
    // A little-endian unsigned field of `bytes` bytes.
    bool Get(int bytes, std::uint64_t* value) {
        unsigned char raw[8];
        if (!Take(raw, static_cast<std::size_t>(bytes))) return false;
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
        *value = v;
        return true;
    }
    bool GetSigned(int bytes, std::int64_t* value) {
        std::uint64_t v = 0;
        if (!Get(bytes, &v)) return false;
        if (bytes < 8 && (v >> (8 * bytes - 1)) != 0) v |= ~std::uint64_t{0} << (8 * bytes);
        *value = static_cast<std::int64_t>(v);
        return true;
    }

private:
    bool Copy(unsigned char* dst, std::size_t n) {
        if (data_) {
            std::memcpy(dst, data_ + taken_, n);
            return true;
        }
        while (n > 0) {
            if (at_ == end_) {
                // Large pieces (the accumulator) are read straight into place.
                if (n >= buffer_.size()) {
                    failure_ = ReadExactly(fd_, dst, n);
                    read_ += n;
                    return failure_.ok();
                }
                const std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(buffer_.size(), size_ - read_));
                failure_ = ReadExactly(fd_, buffer_.data(), want);
                if (!failure_.ok()) return false;
                read_ += want;
                at_ = 0;
                end_ = want;
            }
            const std::size_t piece = std::min(n, end_ - at_);
            std::memcpy(dst, buffer_.data() + at_, piece);
            at_ += piece;
            dst += piece;
            n -= piece;
        }
        return true;
    }
    const unsigned char* data_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_;
    std::uint64_t taken_ = 0;
    std::uint64_t read_ = 0;  // bytes read from the file, taken or in the buffer
    std::uint64_t crc_ = 0;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    Status failure_;
};

// A member's name must be one of a file in the run's directory.
bool PlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string Size(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

const NightMember* NightStack::Find(const std::string& name) const {
    for (const NightMember& m : members_) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

bool NightStack::Add(const unsigned short* stack, int width, int height, std::int64_t frames,
                     NightMember member) {
    const std::uint64_t weight = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
    member.width = width;
    member.height = height;
    member.frames = static_cast<std::int64_t>(weight);
    member.folded = empty() || (width == width_ && height == height_);
    members_.push_back(std::move(member));
    if (!members_.back().folded) return false;

    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (empty()) {
        width_ = width;
        height_ = height;
        if (mode_ == StackMode::kAverage)
            sums_.assign(n, 0);
        else
            extreme_.assign(n, StackInitialValue(mode_));
    }
    frames_ += static_cast<std::int64_t>(weight);
    switch (mode_) {
        case StackMode::kMax:
            for (std::size_t i = 0; i < n; ++i)
                extreme_[i] = std::max(extreme_[i], stack[i]);
            break;
        case StackMode::kMin:
            for (std::size_t i = 0; i < n; ++i)
                extreme_[i] = std::min(extreme_[i], stack[i]);
            break;
        case StackMode::kAverage:
            for (std::size_t i = 0; i < n; ++i)
                sums_[i] += stack[i] * weight;
            break;
    }
    return true;
}

FitsObservation NightStack::Observation() const {
    FitsObservation o;
    const NightMember* first = nullptr;
    const NightMember* last = nullptr;
    std::int64_t recordings = 0;
    bool sameInstrument = true;
    bool sameTelescope = true;
    bool sameObserver = true;
    for (const NightMember& m : members_) {
        if (!m.folded) continue;
        if (!first) first = &m;
        last = &m;
        ++recordings;
        sameInstrument = sameInstrument && m.instrument == first->instrument;
        sameTelescope = sameTelescope && m.telescope == first->telescope;
        sameObserver = sameObserver && m.observer == first->observer;
    }
    o.stackMode = StackModeName(mode_);
    o.rowOrder = "TOP-DOWN";  // as every recording's
    o.framesCombined = frames_;
    o.recordings = recordings;
    if (!first) return o;
    o.startTicks = first->startTicks;
    o.endTicks = last->endTicks;
    o.bayerPattern = first->bayerName;
    if (sameInstrument) o.instrument = first->instrument;
    if (sameTelescope) o.telescope = first->telescope;
    if (sameObserver) o.observer = first->observer;
    return o;
}

BayerPattern NightStack::Pattern() const {
    for (const NightMember& m : members_) {
        if (m.folded) return m.pattern;
    }
    return BayerPattern::kRGGB;
}

std::vector<unsigned short> NightStack::Result() const {
    if (mode_ != StackMode::kAverage) return extreme_;
    std::vector<unsigned short> out(sums_.size(), 0);
    if (frames_ <= 0) return out;
    const auto total = static_cast<std::uint64_t>(frames_);
    // Each sum is at most 65535 x total, so every quotient fits in 16 bits.
    for (std::size_t i = 0; i < sums_.size(); ++i)
        out[i] = static_cast<unsigned short>(sums_[i] / total);
    return out;
}

std::vector<unsigned char> NightStack::Encode() const {
    Writer w;
    std::size_t names = 0;
    for (const NightMember& m : members_)
        names += kMemberBytes + m.name.size() + m.bayerName.size() + m.instrument.size() +
                 m.telescope.size() + m.observer.size();
    w.bytes.reserve(sizeof kMagic + 24 + names + extreme_.size() * 2 + sums_.size() * 8 +
                    kChecksumBytes);
    w.bytes.assign(kMagic, kMagic + sizeof kMagic);
    w.Put(static_cast<std::uint64_t>(ModeCode(mode_)), 4);
    w.Put(static_cast<std::uint32_t>(width_), 4);
    w.Put(static_cast<std::uint32_t>(height_), 4);
    w.Put(static_cast<std::uint64_t>(frames_), 8);
    w.Put(members_.size(), 4);
    for (const NightMember& m : members_) {
        w.Put(m.name.size(), 4);
        w.bytes.insert(w.bytes.end(), m.name.begin(), m.name.end());
        w.Put(static_cast<std::uint64_t>(m.bytes), 8);
        w.Put(static_cast<std::uint64_t>(m.mtimeNs), 8);
        w.Put(static_cast<std::uint32_t>(m.width), 4);
        w.Put(static_cast<std::uint32_t>(m.height), 4);
        w.Put(static_cast<std::uint64_t>(m.frames), 8);
        w.Put(m.folded ? 1 : 0, 1);
        w.Put(static_cast<std::uint64_t>(m.startTicks), 8);
        w.Put(static_cast<std::uint64_t>(m.endTicks), 8);
        int code = 0;
        while (kPatterns[code] != m.pattern && code < 4)
            ++code;
        w.Put(static_cast<std::uint64_t>(code), 1);
        for (const std::string* text : {&m.bayerName, &m.instrument, &m.telescope, &m.observer})
            w.PutText(*text);
    }
    if (mode_ == StackMode::kAverage)
        w.PutAll(sums_);
    else
        w.PutAll(extreme_);
    w.Put(Checksum(0, w.bytes.data(), w.bytes.size()), 8);
    return std::move(w.bytes);
}

Status NightStack::Decode(const std::vector<unsigned char>& bytes) {
    return DecodeFrom(bytes.data(), -1, bytes.size());
}

// Every size in the file is checked against what is left of it before anything is allocated
// for it, every member against the recordings before it as Add would have taken them, and
// the whole against its checksum, so that a night is taken only when it is exactly one that
// Add and Encode make.
Status NightStack::DecodeFrom(const unsigned char* data, int fd, std::uint64_t size) {
    unsigned char magic[sizeof kMagic] = {};
    if (size < sizeof kMagic + kChecksumBytes) return Damaged("too short");
    StateBytes in = fd < 0 ? StateBytes(data, size) : StateBytes(fd, size);
    if (!in.Take(magic, sizeof magic))
        return in.failure().ok() ? Damaged("too short") : in.failure();
    if (std::memcmp(magic, kMagic, sizeof kMagic - 1) != 0)
        return Status(StatusCode::kFailed, "not a night state file");
    if (magic[sizeof kMagic - 1] != kMagic[sizeof kMagic - 1])
        return Status(StatusCode::kFailed, "a night state file of another layout");
    // Any field that runs past the end, or a file that cannot be read.
    const auto cut = [&in]() { return in.failure().ok() ? Damaged("cut short") : in.failure(); };

    std::uint64_t mode = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t frames = 0;
    std::uint64_t count = 0;
    if (!in.Get(4, &mode) || !in.Get(4, &width) || !in.Get(4, &height) || !in.Get(8, &frames) ||
        !in.Get(4, &count))
        return cut();
    if (mode != static_cast<std::uint64_t>(ModeCode(mode_)))
        return Status(StatusCode::kFailed, "the night state file is of another mode");
    if (count > in.left() / kMemberBytes)
        return Damaged(std::to_string(count) + " members in " + std::to_string(in.left()) +
                       " bytes");

    std::vector<NightMember> members;
    std::set<std::string> names;
    // The night as Add builds it from the members in order: the first folded one sets its
    // size, and the frames of those folded add up.
    std::int64_t nightWidth = 0;
    std::int64_t nightHeight = 0;
    std::uint64_t nightFrames = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string which = "member " + std::to_string(i + 1);
        NightMember m;
        std::uint64_t length = 0;
        if (!in.Get(4, &length)) return cut();
        if (length > kLongestName || length > in.left())
            return Damaged(which + "'s name of " + std::to_string(length) + " bytes");
        m.name.resize(static_cast<std::size_t>(length));
        if (!in.Take(reinterpret_cast<unsigned char*>(&m.name[0]), m.name.size())) return cut();
        std::uint64_t w = 0;
        std::uint64_t h = 0;
        std::int64_t f = 0;
        std::uint64_t folded = 0;
        if (!in.GetSigned(8, &m.bytes) || !in.GetSigned(8, &m.mtimeNs) || !in.Get(4, &w) ||
            !in.Get(4, &h) || !in.GetSigned(8, &f) || !in.Get(1, &folded))
            return cut();
        if (!PlainFileName(m.name) || !names.insert(m.name).second)
            return Damaged(which + "'s name is no file name or is listed twice");
        // A recording's stack has the size of its frames, 2^30 samples at most, and its
        // frames lay in its file after the header.
        if (w < 1 || h < 1 || w > kMostSamples || h > kMostSamples || w * h > kMostSamples)
            return Damaged(which + "'s stack is " +
                           Size(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)));
        if (m.bytes < kRecordingHeaderBytes || f < 0 || f > INT32_MAX ||
            static_cast<std::uint64_t>(f) * w * h >
                static_cast<std::uint64_t>(m.bytes - kRecordingHeaderBytes))
            return Damaged(which + "'s " + std::to_string(f) + " frames of " +
                           Size(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)) +
                           " cannot lie in its " + std::to_string(m.bytes) + " bytes");
        if (folded > 1) return Damaged(which + "'s mark of folding is " + std::to_string(folded));
        std::uint64_t code = 0;
        if (!in.GetSigned(8, &m.startTicks) || !in.GetSigned(8, &m.endTicks) || !in.Get(1, &code))
            return cut();
        if (code >= sizeof kPatterns / sizeof kPatterns[0])
            return Damaged(which + "'s mosaic is " + std::to_string(code));
        m.pattern = kPatterns[code];
        for (std::string* text : {&m.bayerName, &m.instrument, &m.telescope, &m.observer}) {
            std::uint64_t textLength = 0;
            if (!in.Get(4, &textLength)) return cut();
            if (textLength > kLongestText || textLength > in.left())
                return Damaged(which + "'s text of " + std::to_string(textLength) + " bytes");
            text->resize(static_cast<std::size_t>(textLength));
            if (!in.Take(reinterpret_cast<unsigned char*>(&(*text)[0]), text->size())) return cut();
        }
        m.width = static_cast<int>(w);
        m.height = static_cast<int>(h);
        m.frames = f;
        m.folded = folded == 1;
        const bool fits = nightWidth == 0 || (m.width == nightWidth && m.height == nightHeight);
        if (m.folded != fits)
            return Damaged(which + " is " + (m.folded ? "folded" : "left out") +
                           " with a stack of " + Size(m.width, m.height) + " in a night of " +
                           Size(nightWidth, nightHeight));
        if (m.folded) {
            nightWidth = m.width;
            nightHeight = m.height;
            nightFrames += static_cast<std::uint64_t>(f);  // below 2^32 x 2^31: no overflow
        }
        members.push_back(std::move(m));
    }
    if (width != static_cast<std::uint64_t>(nightWidth) ||
        height != static_cast<std::uint64_t>(nightHeight))
        return Damaged("the night is " +
                       Size(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)) +
                       ", its members' stacks " + Size(nightWidth, nightHeight));
    if (frames != nightFrames)
        return Damaged("the night counts " + std::to_string(frames) + " frames, its members " +
                       std::to_string(nightFrames));

    const std::uint64_t samples = width * height;
    const std::uint64_t sampleBytes = mode_ == StackMode::kAverage ? 8 : 2;
    if (in.left() != samples * sampleBytes)
        return Damaged(std::to_string(in.left()) + " bytes for an accumulator of " +
                       std::to_string(samples * sampleBytes));
    std::vector<unsigned short> extreme;
    std::vector<std::uint64_t> sums;
    try {
        if (mode_ == StackMode::kAverage)
            sums.resize(static_cast<std::size_t>(samples));
        else
            extreme.resize(static_cast<std::size_t>(samples));
    } catch (const std::bad_alloc&) {
        return Status(StatusCode::kFailed, "cannot hold its accumulator of " +
                                               std::to_string(samples * sampleBytes) +
                                               " bytes in memory");
    }
    // Read in place as bytes, then put in the host's order.
    auto* raw = mode_ == StackMode::kAverage ? reinterpret_cast<unsigned char*>(sums.data())
                                             : reinterpret_cast<unsigned char*>(extreme.data());
    if (!in.Take(raw, static_cast<std::size_t>(samples * sampleBytes))) return cut();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::uint64_t& v : sums)
        v = __builtin_bswap64(v);
    for (unsigned short& v : extreme)
        v = __builtin_bswap16(v);
#endif
    // Each sum is of stacks of at most 65535 weighted by their frames.
    const std::uint64_t most = frames > UINT64_MAX / 65535 ? UINT64_MAX : 65535 * frames;
    for (const std::uint64_t v : sums) {
        if (v > most) return Damaged("a sum exceeds 65535 x the night's frames");
    }
    const std::uint64_t computed = in.checksum();
    std::uint64_t stored = 0;
    if (!in.Get(8, &stored)) return cut();
    if (stored != computed) return Damaged("its checksum does not match its bytes");

    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    frames_ = static_cast<std::int64_t>(frames);
    extreme_ = std::move(extreme);
    sums_ = std::move(sums);
    members_ = std::move(members);
    return Status();
}

Status NightStack::Save(const std::string& path, TemporaryFiles* temporaries) const {
    const std::vector<unsigned char> bytes = Encode();
    // serfold reads this file back: a FIFO or a device at its name is refused, never written.
    return WriteFileAtomically(path, bytes.data(), bytes.size(), temporaries,
                               SpecialFiles::kRefuse);
}

Status NightStack::Load(const std::string& path) {
    UniqueFd fd;
    std::int64_t size = 0;
    const Status opened = OpenRegularFile(path, &fd, &size);
    if (!opened.ok()) return opened;
    return DecodeFrom(nullptr, fd.get(), static_cast<std::uint64_t>(size));
}

WrittenOutputs WriteNightStack(const NightStack& night, const OutputSettings& settings,
                               const std::string& dir, const std::string& modeText, int depth,
                               TemporaryFiles* temporaries) {
    const std::vector<unsigned short> stack = night.Result();
    std::vector<unsigned short> balanced(stack.size());
    OutputSettings own = settings;
    own.preview = false;
    own.outputDir.clear();
    own.nameSuffix.clear();  // night_MODE names the mode already
    // The outputs are named after a recording; this one stands for the whole night.
    StackedRecording r;
    r.path = dir + "/night_" + modeText + ".ser";
    r.width = night.width();
    r.height = night.height();
    r.depth = depth;
    r.stack = stack.data();
    r.observation = night.Observation();
    r.pattern = night.Pattern();
    r.balanced = balanced.data();
    OutputStage stage;  // its video is never opened: the night is no frame of the run video
    stage.temporaries = temporaries;
    return WriteRecordingOutputs(own, stage, r);
}
