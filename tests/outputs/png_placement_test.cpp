// The PNG encoder's bytes do not depend on where its deflate streams lie in memory: the same
// image, encoded by fresh encoders whose every allocation (the ISA-L streams among them) is
// placed at thousands of addresses 64 KiB apart, gives one file.
//
// This program replaces the global operator new and delete. While a placement is active on
// the calling thread, every allocation there comes from a bump arena whose start moves by
// 64 KiB from one placement to the next, so that the streams move by as much, across the
// address bits that address-space randomisation changes between runs; deletes into the
// arena are no-ops. Everything else goes to malloc and free. The team is one thread, so that
// the whole encoder allocates on the calling thread.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "outputs/png_encoder.h"

namespace {

constexpr std::size_t kStep = 64 * 1024;
constexpr std::size_t kPlacements = 4096;
// Room for one encoder's allocations on the images below, reserved but only touched as used.
constexpr std::size_t kArenaRoom = 64u << 20;

struct Arena {
    unsigned char* begin = nullptr;  // the whole reservation
    std::size_t size = 0;
    unsigned char* next = nullptr;  // null while no placement is active
    unsigned char* end = nullptr;
};

Arena arena;  // touched only by the test's own thread while a placement is active
thread_local bool placing = false;

bool InArena(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return arena.begin && b >= arena.begin && b < arena.begin + arena.size;
}

void* Allocate(std::size_t size, std::size_t alignment) {
    if (placing && arena.next) {
        const auto at = reinterpret_cast<std::uintptr_t>(arena.next);
        auto* p = reinterpret_cast<unsigned char*>((at + alignment - 1) & ~(alignment - 1));
        if (p <= arena.end && size <= static_cast<std::size_t>(arena.end - p)) {
            arena.next = p + size;
            return p;
        }
        return nullptr;
    }
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size ? size : 1);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

// What the replaced operator new took from malloc goes back to free, which g++ cannot see
// through the replacement and would report as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void Release(void* p) {
    if (!InArena(p)) std::free(p);
}
#pragma GCC diagnostic pop

// Makes the allocations of this thread come from the arena, starting `offset` bytes in, until
// the placement ends. The next placement starts kStep further on, so the pages before that
// are given back at once.
class Placement {
public:
    explicit Placement(std::size_t offset) : start_(arena.begin + offset) {
        arena.next = start_;
        arena.end = arena.begin + arena.size;
        placing = true;
    }
    ~Placement() {
        placing = false;
        madvise(start_, kStep, MADV_DONTNEED);
        arena.next = nullptr;
    }
    std::size_t Used() const { return static_cast<std::size_t>(arena.next - start_); }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

private:
    unsigned char* start_;
};

cv::Mat NoisySky(int width, int height, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(40.0f, 6.0f);
    cv::Mat image(height, width, CV_MAKETYPE(CV_8U, channels));
    for (int y = 0; y < height; ++y) {
        auto* row = image.ptr<unsigned char>(y);
        for (int x = 0; x < width * channels; ++x)
            row[x] = cv::saturate_cast<unsigned char>(noise(rng));
    }
    return image;
}

// One row repeated down the image, each channel a random walk of small steps from a random
// start, which the Sub filter turns into the same bytes in every row: each row but the first
// starts with the bytes that the stream starts with, and deflate finds the row before through
// the hash buckets of the stream's first bytes. Each seed gives other first bytes, so other
// buckets.
cv::Mat RepeatedRow(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> start(0, 255), step(-2, 2);
    cv::Mat row(1, width, CV_8UC3);
    auto* p = row.ptr<unsigned char>(0);
    for (int c = 0; c < 3; ++c) {
        int value = start(rng);
        for (int x = 0; x < width; ++x) {
            value = std::clamp(value + step(rng), 0, 255);
            p[3 * x + c] = static_cast<unsigned char>(value);
        }
    }
    return cv::repeat(row, height, 1);
}

struct Case {
    std::string name;
    cv::Mat image;
};

TEST(PngPlacement, EveryStreamAddressGivesTheSameFile) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<Case> cases = {
        {"noisy colour sky", NoisySky(160, 120, 3, 1)},
        {"noisy grey sky", NoisySky(512, 256, 1, 2)},  // several bands
    };
    for (unsigned seed = 1; seed <= 32; ++seed)
        cases.push_back({"repeated row " + std::to_string(seed), RepeatedRow(40, 8, seed)});

    // Each case's files and how many placements gave each.
    std::vector<std::map<std::vector<unsigned char>, std::size_t>> files(cases.size());
    std::size_t used = 0;
    std::vector<unsigned char> file;
    std::string reason(256, ' ');  // room for a reason, so that none is allocated in the arena
    for (std::size_t i = 0; i < kPlacements; ++i) {
        // Nothing in the placement but the encoder: the test's own allocations, its failure
        // messages among them, stay on the ordinary heap.
        std::size_t failed = cases.size();
        std::size_t placedBytes;
        {
            Placement placement(i * kStep);
            PngEncoder encoder;
            std::vector<unsigned char> placed;
            for (std::size_t c = 0; c < cases.size(); ++c) {
                if (!encoder.Encode(cases[c].image, &placed, &reason)) {
                    failed = c;
                    break;
                }
                placing = false;
                file = placed;
                ++files[c][file];
                placing = true;
            }
            placedBytes = placement.Used();
        }
        ASSERT_EQ(failed, cases.size()) << cases[failed].name << ": " << reason;
        if (i == 0) used = placedBytes;
        ASSERT_EQ(placedBytes, used) << "the encoder allocated otherwise at placement " << i;
    }
    // The streams were among the placed allocations.
    EXPECT_GE(used, sizeof(isal_zstream));

    std::size_t differing = 0;  // placements that gave a file other than the most common
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        std::size_t most = 0;
        for (const auto& [bytes, count] : files[c]) {
            most = std::max(most, count);
            const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(decoded.size(), cases[c].image.size());
            EXPECT_EQ(cv::norm(decoded, cases[c].image, cv::NORM_INF), 0);
        }
        EXPECT_EQ(files[c].size(), 1u)
            << kPlacements - most << " of " << kPlacements << " placements gave other bytes";
        differing += kPlacements - most;
    }
    EXPECT_EQ(differing, 0u) << "files that differ from the most common, over all cases";
    omp_set_num_threads(saved);
}

}  // namespace

int main(int argc, char** argv) {
    arena.size = kPlacements * kStep + kArenaRoom;
    void* p = mmap(nullptr, arena.size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "cannot reserve %zu bytes of address space for the placements\n",
                     arena.size);
        return 1;
    }
    arena.begin = static_cast<unsigned char*>(p);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The replaced allocation functions.
void* operator new(std::size_t size) {
    if (void* p = Allocate(size, alignof(std::max_align_t))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = Allocate(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    Release(p);
}
