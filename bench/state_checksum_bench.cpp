// The night state file's checksum and its whole round trip.
//
//   build/bench/state_checksum_bench [--benchmark_filter=Checksum]
//
// Checksum/<kind>/<bytes>: the checksum of a state file's bytes, for the size of a 640 x 480
// and a 4096 x 3000 average night (8 bytes a sample): the 64-bit FNV-1a of the earlier layout
// (one byte at a time, the project's own code), zlib's crc32 (32 bits) and ISA-L's CRC-64
// (ECMA-182, reflected, as xz's), which the state file uses. StateFile/<samples>: Save of a
// night of the average of that many samples and its Load back (the file in $TMPDIR or /tmp,
// so mostly the page cache), which is what a resumed run pays once and a run after each
// recording. Bytes per second count the state file's bytes.
#include <benchmark/benchmark.h>
#include <isa-l/crc64.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "outputs/night_stack.h"

namespace {

std::vector<unsigned char> Bytes(std::size_t n) {
    std::vector<unsigned char> b(n);
    std::uint32_t x = 12345;
    for (unsigned char& c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

std::uint64_t Fnv1a(const unsigned char* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

template <int kKind>
void Checksum(benchmark::State& state) {
    const std::vector<unsigned char> b = Bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        if (kKind == 0) sum = Fnv1a(b.data(), b.size());
        if (kKind == 1) sum = crc32(0, b.data(), static_cast<uInt>(b.size()));
        if (kKind == 2) sum = crc64_ecma_refl(0, b.data(), b.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void StateFile(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const int width = samples == 640u * 480u ? 640 : 4096;
    const int height = static_cast<int>(samples / static_cast<std::size_t>(width));
    std::vector<unsigned short> stack(samples);
    for (std::size_t i = 0; i < samples; ++i)
        stack[i] = static_cast<unsigned short>(i * 40503u);
    NightStack night(StackMode::kAverage);
    for (int r = 0; r < 3; ++r) {
        NightMember m;
        m.name = "field" + std::to_string(r) + ".ser";
        m.bytes = 178 + static_cast<std::int64_t>(samples) * 2 * 100;
        night.Add(stack.data(), width, height, 100, m);
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/state_bench_" +
                             std::to_string(getpid()) + ".state";
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!night.Save(path).ok()) state.SkipWithError("cannot save");
        NightStack back(StackMode::kAverage);
        if (!back.Load(path).ok()) state.SkipWithError("cannot load");
        bytes = static_cast<std::size_t>(back.width()) * back.height() * 8;
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr std::int64_t kSmall = 640 * 480 * 8;
constexpr std::int64_t kLarge = 4096 * 3000 * 8;

}  // namespace

BENCHMARK_TEMPLATE(Checksum, 0)->Name("Checksum/fnv1a")->Arg(kSmall)->Arg(kLarge);
BENCHMARK_TEMPLATE(Checksum, 1)->Name("Checksum/zlib_crc32")->Arg(kSmall)->Arg(kLarge);
BENCHMARK_TEMPLATE(Checksum, 2)->Name("Checksum/isal_crc64")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(StateFile)->Arg(640 * 480)->Arg(4096 * 3000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
