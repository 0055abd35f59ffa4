// PNG encoding of a stack's 8-bit colour rendering: the banded encoder against cv::imencode.
//
//   build/bench/png_bench [--benchmark_filter=Banded]
//
// The image is what serfold writes: a star field with sky noise on an RGGB mosaic,
// demosaiced with COLOR_BayerBG2BGR. Bytes per second count the image's bytes (three a
// pixel); `size_vs_opencv` is the encoder's file size over cv::imencode's for the same image.
// The encoder runs with the runtime's default team (threads 0) or with one thread; "reused"
// passes the same output vector every time, "new" a fresh one, as a caller that keeps
// nothing between files does. Time it on a machine at rest: a team of every core waits at
// its barriers for the thread of any core that another process holds, a scheduler time
// slice (some 20 ms) on every call.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "outputs/png_encoder.h"

namespace {

cv::Mat StarField(int width, int height) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    cv::Mat sky(height, width, CV_32F);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            sky.at<float>(y, x) = 40.0f + noise(rng);
    for (int s = width * height / 2000 + 3; s > 0; --s) {
        const float cx = unit(rng) * width, cy = unit(rng) * height;
        const float peak = 20.0f + 400.0f * unit(rng) * unit(rng);
        const float sigma = 1.0f + 2.5f * unit(rng);
        const int r = static_cast<int>(4 * sigma) + 1;
        for (int y = std::max(0, static_cast<int>(cy) - r); y < std::min(height, int(cy) + r); ++y)
            for (int x = std::max(0, static_cast<int>(cx) - r); x < std::min(width, int(cx) + r);
                 ++x) {
                const float d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                sky.at<float>(y, x) += peak * std::exp(-d2 / (2 * sigma * sigma));
            }
    }
    cv::Mat bayer(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Green sites full, red and blue dimmer, as after serfold's white balance.
            const float gain = (x & 1) == (y & 1) ? 1.0f : ((y & 1) ? 0.7f : 0.55f);
            bayer.at<unsigned char>(y, x) =
                cv::saturate_cast<unsigned char>(sky.at<float>(y, x) * gain);
        }
    cv::Mat colour;
    cv::cvtColor(bayer, colour, cv::COLOR_BayerBG2BGR);
    return colour;
}

// The image of each size and the size of OpenCV's file of it, made once.
const std::pair<cv::Mat, std::size_t>& Image(int width, int height) {
    static std::map<std::pair<int, int>, std::pair<cv::Mat, std::size_t>> images;
    auto found = images.find({width, height});
    if (found == images.end()) {
        cv::Mat image = StarField(width, height);
        std::vector<unsigned char> file;
        cv::imencode(".png", image, file);
        found =
            images.emplace(std::make_pair(width, height), std::make_pair(image, file.size())).first;
    }
    return found->second;
}

void Count(benchmark::State& state, const cv::Mat& image, std::size_t bytes,
           std::size_t opencvBytes) {
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(image.total() * 3));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["size_vs_opencv"] = static_cast<double>(bytes) / opencvBytes;
}

template <bool kReused>
void Banded(benchmark::State& state) {
    const auto& [image, opencvBytes] =
        Image(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int saved = omp_get_max_threads();
    if (state.range(2) > 0) omp_set_num_threads(static_cast<int>(state.range(2)));
    PngEncoder encoder;
    std::vector<unsigned char> file;
    std::string reason;
    for (auto _ : state) {
        if (!kReused) std::vector<unsigned char>().swap(file);
        if (!encoder.Encode(image, &file, &reason)) {
            state.SkipWithError(reason.c_str());
            break;
        }
        benchmark::DoNotOptimize(file.data());
    }
    omp_set_num_threads(saved);
    Count(state, image, file.size(), opencvBytes);
}

void OpenCv(benchmark::State& state) {
    const auto& [image, opencvBytes] =
        Image(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<unsigned char> file;
    for (auto _ : state) {
        cv::imencode(".png", image, file);
        benchmark::DoNotOptimize(file.data());
    }
    Count(state, image, file.size(), opencvBytes);
}

constexpr std::pair<int, int> kSizes[] = {{640, 480}, {1920, 1080}, {4096, 3000}};

void EncoderArgs(benchmark::internal::Benchmark* b, bool oneThreadToo) {
    b->ArgNames({"w", "h", "threads"});
    for (auto [w, h] : kSizes) {
        b->Args({w, h, 0});
        if (oneThreadToo) b->Args({w, h, 1});
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(Banded, true)->Name("Banded/reused")->Apply([](auto* b) {
    EncoderArgs(b, true);
});
BENCHMARK_TEMPLATE(Banded, false)->Name("Banded/new")->Apply([](auto* b) {
    EncoderArgs(b, false);
});
BENCHMARK(OpenCv)->Name("OpenCvImencode")->Apply([](auto* b) {
    b->ArgNames({"w", "h"});
    for (auto [w, h] : kSizes)
        b->Args({w, h});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
});

}  // namespace

BENCHMARK_MAIN();
