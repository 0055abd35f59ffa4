// fread_ceiling: the speed limit of a run's frame loop, to measure serfold against.
//
//   fread_ceiling REC.ser [REC.ser ...]
//
// Reads each recording's frames one at a time with fread into one frame buffer and does
// nothing else with them: the header gives the frame size and count, as it does for serfold.
// Exit status 0, or 1 with one line on standard error when a file cannot be read whole.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::int32_t Int32At(const unsigned char* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool ReadFrames(const char* path, std::vector<unsigned char>* buffer) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path, "rb"));
    unsigned char header[178];
    if (!f || std::fread(header, 1, sizeof header, f.get()) != sizeof header) return false;
    const std::int64_t width = Int32At(header + 26);
    const std::int64_t height = Int32At(header + 30);
    const std::int32_t depth = Int32At(header + 34);
    const std::int32_t frames = Int32At(header + 38);
    if (width <= 0 || height <= 0) return false;
    const auto frameBytes = static_cast<std::size_t>(width * height * (depth <= 8 ? 1 : 2));
    if (buffer->size() < frameBytes) buffer->resize(frameBytes);
    for (std::int32_t i = 0; i < frames; ++i)
        if (std::fread(buffer->data(), 1, frameBytes, f.get()) != frameBytes) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> buffer;
    for (int i = 1; i < argc; ++i) {
        if (!ReadFrames(argv[i], &buffer)) {
            std::fprintf(stderr, "fread_ceiling: %s: cannot read its frames\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
