// Throughput of the per-frame work of a run: the stacking operators on a 1920 x 1080 frame.
//
//   build/bench/stacking_bench [--benchmark_filter=Avr]
//
// The average is measured below and above frame index 32767, where its sum needs 64 bits.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "imagelib/imagelib.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

template <void (*Op)(unsigned short*, unsigned short*, int, int, int)>
void Stack(benchmark::State& state) {
    std::vector<unsigned short> acc(kWidth * kHeight, 1000);
    std::vector<unsigned short> frame(kWidth * kHeight);
    std::mt19937 rng(3);
    for (auto& v : frame)
        v = static_cast<unsigned short>(rng());
    const int index = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Op(acc.data(), frame.data(), kWidth, kHeight, index);
        benchmark::DoNotOptimize(acc.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 2LL);
}

void Init(benchmark::State& state) {
    std::vector<unsigned short> buf(kWidth * kHeight);
    for (auto _ : state) {
        InitImage(buf.data(), kWidth, kHeight, 65535);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 2LL);
}

BENCHMARK(Init)->UseRealTime();
BENCHMARK(Stack<SLImage>)->Arg(7)->UseRealTime();
BENCHMARK(Stack<SDImage>)->Arg(7)->UseRealTime();
BENCHMARK(Stack<AvrImage>)->Arg(7)->Arg(40000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
