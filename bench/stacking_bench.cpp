// Throughput of the per-frame work of a run: the fill and the stacking operators at
// 640 x 480, 1920 x 1080 and 4096 x 3000, with a team of one thread and with the runtime's
// default team (threads:0 in the name).
//
//   build/bench/stacking_bench [--benchmark_filter=Avr]
//
// The average is measured below and above frame index 32767, where its sum needs 64 bits.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <vector>

#include "imagelib/imagelib.h"

namespace {

// Runs the benchmark's calls with a team of `threads` members, 0 meaning the default.
struct Team {
    explicit Team(int threads) : saved(omp_get_max_threads()) {
        if (threads > 0) omp_set_num_threads(threads);
    }
    ~Team() { omp_set_num_threads(saved); }
    int saved;
};

void Sizes(benchmark::internal::Benchmark* b, const std::vector<long>& indices) {
    for (long index : indices)
        for (int threads : {1, 0})
            for (auto size : {std::pair{640, 480}, {1920, 1080}, {4096, 3000}})
                b->Args({size.first, size.second, threads, index});
    b->ArgNames({"w", "h", "threads", "index"})->UseRealTime();
}

template <void (*Op)(unsigned short*, unsigned short*, int, int, int)>
void Stack(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const Team team(static_cast<int>(state.range(2)));
    const int index = static_cast<int>(state.range(3));
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    std::vector<unsigned short> acc(samples, 1000);
    std::vector<unsigned short> frame(samples);
    std::mt19937 rng(3);
    for (auto& v : frame)
        v = static_cast<unsigned short>(rng());
    for (auto _ : state) {
        Op(acc.data(), frame.data(), width, height, index);
        benchmark::DoNotOptimize(acc.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples) * 2);
}

void Init(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const Team team(static_cast<int>(state.range(2)));
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    std::vector<unsigned short> buf(samples);
    for (auto _ : state) {
        InitImage(buf.data(), width, height, 65535);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples) * 2);
}

BENCHMARK(Init)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {0}); });
BENCHMARK(Stack<SLImage>)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {7}); });
BENCHMARK(Stack<SDImage>)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {7}); });
BENCHMARK(Stack<AvrImage>)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {7, 40000}); });

}  // namespace

BENCHMARK_MAIN();
