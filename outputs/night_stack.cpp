#include "outputs/night_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileio/atomic_file.h"
#include "fileio/unique_fd.h"

namespace {

// "SFNIGHT" and the layout's version: a file of another layout is refused, not misread.
constexpr unsigned char kMagic[8] = {'S', 'F', 'N', 'I', 'G', 'H', 'T', '1'};
// A name longer than any file name is a damaged file.
constexpr std::uint32_t kLongestName = 4096;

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

// FNV-1a: enough to tell a damaged file from a whole one; nobody forges these files.
std::uint64_t Checksum(const unsigned char* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

struct Writer {
    std::vector<unsigned char> bytes;
    void Put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
};

// Reads little-endian fields; once a read runs past the end, every later one fails too.
struct Reader {
    const unsigned char* data;
    std::size_t size;
    std::size_t at = 0;
    bool Get(int bytes, std::uint64_t* value) {
        if (size - at < static_cast<std::size_t>(bytes)) {
            at = size;
            return false;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<std::uint64_t>(data[at + i]) << (8 * i);
        at += bytes;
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
};

Status ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return SystemFailure(StatusCode::kFailed, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return SystemFailure(StatusCode::kFailed, errno);
    if (!S_ISREG(st.st_mode)) return Status(StatusCode::kFailed, "not a regular file");
    bytes->assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = read(fd.get(), bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemFailure(StatusCode::kFailed, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes->resize(done);
    return Status();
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
    member.width = width;
    member.height = height;
    member.folded = empty() || (width == width_ && height == height_);
    members_.push_back(std::move(member));
    if (!members_.back().folded) return false;

    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::uint64_t weight = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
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
        names += 29 + m.name.size();
    w.bytes.reserve(sizeof kMagic + 24 + names + extreme_.size() * 2 + sums_.size() * 8 + 8);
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
        w.Put(m.folded ? 1 : 0, 1);
    }
    if (mode_ == StackMode::kAverage) {
        for (const std::uint64_t s : sums_)
            w.Put(s, 8);
    } else {
        for (const unsigned short v : extreme_)
            w.Put(v, 2);
    }
    w.Put(Checksum(w.bytes.data(), w.bytes.size()), 8);
    return std::move(w.bytes);
}

Status NightStack::Decode(const std::vector<unsigned char>& bytes) {
    const Status damaged(StatusCode::kFailed, "not a whole night state file");
    if (bytes.size() < sizeof kMagic + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return Status(StatusCode::kFailed, "not a night state file of this version");
    std::uint64_t sum = 0;
    Reader tail{bytes.data() + bytes.size() - 8, 8};
    if (!tail.Get(8, &sum) || sum != Checksum(bytes.data(), bytes.size() - 8)) return damaged;

    Reader r{bytes.data(), bytes.size() - 8, sizeof kMagic};
    std::uint64_t mode = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frames = 0;
    std::uint64_t count = 0;
    if (!r.Get(4, &mode) || !r.GetSigned(4, &width) || !r.GetSigned(4, &height) ||
        !r.GetSigned(8, &frames) || !r.Get(4, &count))
        return damaged;
    if (mode != static_cast<std::uint64_t>(ModeCode(mode_)))
        return Status(StatusCode::kFailed, "the night state file is of another mode");
    if (width < 0 || height < 0 || (width == 0) != (height == 0) || frames < 0) return damaged;

    std::vector<NightMember> members;
    for (std::uint64_t i = 0; i < count; ++i) {
        NightMember m;
        std::uint64_t length = 0;
        if (!r.Get(4, &length) || length > kLongestName || r.size - r.at < length) return damaged;
        m.name.assign(reinterpret_cast<const char*>(r.data + r.at), length);
        r.at += length;
        std::int64_t w = 0;
        std::int64_t h = 0;
        std::uint64_t folded = 0;
        if (!r.GetSigned(8, &m.bytes) || !r.GetSigned(8, &m.mtimeNs) || !r.GetSigned(4, &w) ||
            !r.GetSigned(4, &h) || !r.Get(1, &folded) || folded > 1)
            return damaged;
        m.width = static_cast<int>(w);
        m.height = static_cast<int>(h);
        m.folded = folded == 1;
        members.push_back(std::move(m));
    }

    const std::uint64_t samples =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t sampleBytes = mode_ == StackMode::kAverage ? 8 : 2;
    if (samples > (r.size - r.at) / sampleBytes || r.size - r.at != samples * sampleBytes)
        return damaged;
    std::vector<unsigned short> extreme;
    std::vector<std::uint64_t> sums;
    if (mode_ == StackMode::kAverage) {
        sums.resize(samples);
        for (std::uint64_t& s : sums)
            r.Get(8, &s);
    } else {
        extreme.resize(samples);
        for (unsigned short& v : extreme) {
            std::uint64_t x = 0;
            r.Get(2, &x);
            v = static_cast<unsigned short>(x);
        }
    }
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    frames_ = frames;
    extreme_ = std::move(extreme);
    sums_ = std::move(sums);
    members_ = std::move(members);
    return Status();
}

Status NightStack::Save(const std::string& path, TemporaryFiles* temporaries) const {
    const std::vector<unsigned char> bytes = Encode();
    return WriteFileAtomically(path, bytes.data(), bytes.size(), temporaries);
}

Status NightStack::Load(const std::string& path) {
    std::vector<unsigned char> bytes;
    const Status read = ReadWholeFile(path, &bytes);
    if (!read.ok()) return read;
    return Decode(bytes);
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
    r.balanced = balanced.data();
    OutputStage stage;  // its video is never opened: the night is no frame of the run video
    stage.temporaries = temporaries;
    return WriteRecordingOutputs(own, stage, r);
}
