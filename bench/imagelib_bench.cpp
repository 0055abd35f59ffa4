// Throughput of the image operations beyond stacking, at three frame sizes.
//
//   build/bench/imagelib_bench [--benchmark_filter=BNR]
//
// The image is a sky: a dark noisy background below the threshold, sparse bright specks and
// one bright disc. Bytes per second count the samples of the image (or of the rectangle)
// once, two bytes each. Operations that change their image in place get a fresh copy before
// every timed call, outside the timing.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "imagelib/imagelib.h"

namespace {

// Sky draws its background as rng() % kThreshold, so those samples stay in 0..999, below the
// threshold, while the specks (3000) and the disc (4000) lie above it. A new value has to keep
// that order.
constexpr unsigned short kThreshold = 1000;

// The generator starts from a fixed seed, so the same width and height give the same pixels in
// each benchmark and each run, and timings stay comparable.
std::vector<unsigned short> Sky(int width, int height) {
    std::vector<unsigned short> image(static_cast<std::size_t>(width) * height);
    std::mt19937 rng(5);
    const int cx = width / 2;
    const int cy = height / 2;
    // The disc scales with the frame: radius 24 at 480 rows, 54 at 1080 and 150 at 3000.
    const int r = height / 20;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned short v = static_cast<unsigned short>(rng() % kThreshold);
            // About one pixel in a thousand, so some 307 specks at 640x480.
            if (rng() % 1000 == 0) v = 3000;
            // Tested last, so the disc overwrites background and specks alike. The squares fit an
            // int: at 4096x3000 the largest sum is 2048² + 1500² = 6444304.
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) v = 4000;
            image[static_cast<std::size_t>(y) * width + x] = v;
        }
    }
    return image;
}

int Width(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}
int Height(const benchmark::State& state) {
    return static_cast<int>(state.range(1));
}
// Call it after the timing loop, when iterations() holds the final count. `samples` is for one
// iteration: 640x480 gives 307200 samples, or 614400 bytes.
void CountBytes(benchmark::State& state, long long samples) {
    state.SetBytesProcessed(state.iterations() * samples * 2);
}

// The central quarter of the image, in the inclusive form of a bounding box.
struct Quarter {
    // Both corners belong to the rectangle, so its width is x1 - x0 + 1 and its height y1 - y0 +
    // 1.
    int x0, y0, x1, y1;
};
Quarter CentralQuarter(int width, int height) {
    // For 640x480 this is (160, 120) to (479, 359): 320x240 samples, a quarter of the area.
    return {width / 4, height / 4, width / 4 + width / 2 - 1, height / 4 + height / 2 - 1};
}

// The operation is a template argument, so each one registers under its own name; it must have
// exactly this signature.
template <void (*Op)(unsigned short*, unsigned short*, int, int, int)>
void TwoImages(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    std::vector<unsigned short> a = Sky(w, h);
    const std::vector<unsigned short> b(a.size(), 500);
    std::vector<unsigned short> src = b;
    for (auto _ : state) {
        Op(a.data(), src.data(), w, h, 0);
        // Makes the compiler assume the written samples are read, so the stores cannot be dropped
        // as unused.
        benchmark::ClobberMemory();
    }
    CountBytes(state, static_cast<long long>(w) * h);
}

// DifImage takes three images, so it does not fit the signature TwoImages expects.
void Dif(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    std::vector<unsigned short> a = Sky(w, h);
    std::vector<unsigned short> b(a.size(), 500);
    std::vector<unsigned short> dst(a.size());
    for (auto _ : state) {
        DifImage(dst.data(), a.data(), b.data(), w, h, 1);
        benchmark::ClobberMemory();
    }
    CountBytes(state, static_cast<long long>(w) * h);
}

void Count(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    std::vector<unsigned short> image = Sky(w, h);
    for (auto _ : state)
        benchmark::DoNotOptimize(CountImage(image.data(), kThreshold, w, h));
    CountBytes(state, static_cast<long long>(w) * h);
}

// In-place operations: each timed call starts from the same sky.
template <typename Call>
void InPlace(benchmark::State& state, long long samples, Call call) {
    // The untouched master copy. `samples` comes from the caller because the area operations cover
    // less than the whole image.
    const std::vector<unsigned short> sky = Sky(Width(state), Height(state));
    std::vector<unsigned short> image = sky;
    for (auto _ : state) {
        state.PauseTiming();
        // Both vectors have the same size, so this copies into the existing buffer without
        // allocating.
        image = sky;
        state.ResumeTiming();
        call(image.data());
        benchmark::ClobberMemory();
    }
    CountBytes(state, samples);
}

void Binz(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    InPlace(state, static_cast<long long>(w) * h, [=](unsigned short* image) {
        benchmark::DoNotOptimize(BinzImage(image, kThreshold, w, h));
    });
}

void BinzArea(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    const Quarter q = CentralQuarter(w, h);
    // Here the ends are passed one past the last sample, hence the + 1 and the plain differences
    // in the count below: 480 - 160 = 320 columns at 640x480.
    int x0 = q.x0, y0 = q.y0, x1 = q.x1 + 1, y1 = q.y1 + 1;
    InPlace(state, static_cast<long long>(x1 - x0) * (y1 - y0), [&](unsigned short* image) {
        BinzImageArea(image, kThreshold, w, h, &x0, &y0, &x1, &y1);
    });
}

void NR(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    InPlace(state, static_cast<long long>(w) * h,
            [=](unsigned short* image) { NRImage(image, kThreshold, w, h); });
}

void BNR(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    // The third argument exists only under SizesAndTiles, so this benchmark cannot be registered
    // with Sizes.
    const int size = static_cast<int>(state.range(2));
    InPlace(state, static_cast<long long>(w) * h,
            [=](unsigned short* image) { BNRImage(image, kThreshold, w, h, size); });
}

void BNRArea(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    const int size = static_cast<int>(state.range(2));
    const Quarter q = CentralQuarter(w, h);
    InPlace(state, static_cast<long long>(q.x1 - q.x0 + 1) * (q.y1 - q.y0 + 1),
            [&](unsigned short* image) {
                // The call takes pointers to the corners; a copy for each call keeps q, and with
                // it the rectangle measured, the same in every iteration.
                Quarter area = q;
                BNRImageArea(image, kThreshold, w, h, size, &area.x0, &area.y0, &area.x1, &area.y1);
            });
}

// A statistic of the whole sky image: `measure(image, results)` each iteration.
template <typename Measure>
void OnSky(benchmark::State& state, Measure measure) {
    // The sky is built once and not restored, so this suits only measures that leave the image as
    // it is. Each measure uses the result arrays it needs: MaxMin only `box`, SDevi only `s`.
    const int w = Width(state);
    const int h = Height(state);
    std::vector<unsigned short> image = Sky(w, h);
    double s[4];
    int box[4];
    for (auto _ : state) {
        measure(image.data(), w, h, s, box);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(box);
    }
    CountBytes(state, static_cast<long long>(w) * h);
}

void MaxMin(benchmark::State& state) {
    OnSky(state, [](unsigned short* image, int w, int h, double*, int* box) {
        MaxMinImage(image, kThreshold, w, h, &box[0], &box[1], &box[2], &box[3]);
    });
}

void SDevi(benchmark::State& state) {
    OnSky(state, [](unsigned short* image, int w, int h, double* s, int*) {
        SDeviImage(image, kThreshold, w, h, &s[0], &s[1], &s[2], &s[3]);
    });
}

void SDeviMax(benchmark::State& state) {
    OnSky(state, [](unsigned short* image, int w, int h, double* s, int* box) {
        SDeviMaxImage(image, kThreshold, w, h, &s[0], &s[1], &s[2], &s[3], &box[0], &box[1],
                      &box[2], &box[3]);
    });
}

void SDeviMaxArea(benchmark::State& state) {
    const int w = Width(state);
    const int h = Height(state);
    std::vector<unsigned short> image = Sky(w, h);
    const Quarter q = CentralQuarter(w, h);
    double s[4];
    for (auto _ : state) {
        // The corners go in by pointer, so they are set again before each call.
        Quarter area = q;
        SDeviMaxImageArea(image.data(), kThreshold, w, h, &s[0], &s[1], &s[2], &s[3], &area.x0,
                          &area.y0, &area.x1, &area.y1);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(area);
    }
    CountBytes(state, static_cast<long long>(q.x1 - q.x0 + 1) * (q.y1 - q.y0 + 1));
}

void Sizes(benchmark::internal::Benchmark* b) {
    // The order matters: Width reads range(0) and Height range(1).
    b->ArgNames({"w", "h"})->Args({640, 480})->Args({1920, 1080})->Args({4096, 3000});
    // Rates come from wall-clock time; the default, the main thread's CPU time, would miss work
    // done on other threads.
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void SizesAndTiles(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "size"});
    // Two tile sizes at three frame sizes make six runs of each benchmark.
    for (const int size : {5, 16})
        b->Args({640, 480, size})->Args({1920, 1080, size})->Args({4096, 3000, size});
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(TwoImages<SubImage>)->Apply(Sizes);
BENCHMARK(TwoImages<AbsImage>)->Apply(Sizes);
BENCHMARK(TwoImages<CopyImage>)->Apply(Sizes);
BENCHMARK(Dif)->Apply(Sizes);
BENCHMARK(Binz)->Apply(Sizes);
BENCHMARK(BinzArea)->Apply(Sizes);
BENCHMARK(Count)->Apply(Sizes);
BENCHMARK(MaxMin)->Apply(Sizes);
BENCHMARK(SDevi)->Apply(Sizes);
BENCHMARK(SDeviMax)->Apply(Sizes);
BENCHMARK(SDeviMaxArea)->Apply(Sizes);
BENCHMARK(NR)->Apply(Sizes);
// The filter is a regular expression matched anywhere in the name, so BNR selects BNRArea as well.
BENCHMARK(BNR)->Apply(SizesAndTiles);
BENCHMARK(BNRArea)->Apply(SizesAndTiles);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
