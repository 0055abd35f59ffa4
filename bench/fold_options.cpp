// fold_options: the fold of one recording with each quality option, timed inside one process.
//
//   fold_options REC.ser REPS plain|dark|max-mean|sigma|stats ...
//
// Folds the recording (warm in the page cache) in the running average with each plan in
// turn, REPS times round, and prints for each the median seconds, the throughput of frame
// bytes and the ratio to the first plan's median:
//   dark 0.0345 s 57.02 GB/s 0.95
// dark: a master dark of 100 everywhere; max-mean: a limit no frame exceeds, so every frame
// is measured and held but none left out; sigma: the kappa-sigma clip with K = 3; stats: the
// frame statistics alone. Timed in the process, without start-up and outputs, these medians
// scatter far less than whole runs do with the team's default size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording/fold_frames.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "fold_options: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) Fail("usage: fold_options REC.ser REPS plain|dark|max-mean|sigma|stats ...");
    SerFile file;
    const Status opened = OpenSerFile(argv[1], &file);
    if (!opened.ok()) Fail(std::string(argv[1]) + ": " + opened.message());
    const int reps = std::max(1, std::atoi(argv[2]));
    const std::vector<std::string> plans(argv + 3, argv + argc);
    const FrameLayout layout = file.layout();
    const std::size_t samples = file.samples();
    std::vector<unsigned short> frame(samples);
    std::vector<unsigned short> acc(samples);
    // As a run keeps them: the memory of --max-mean is obtained once, not for every fold.
    FoldScratch scratch;
    const std::vector<unsigned short> dark(samples, 100);
    std::vector<std::vector<double>> seconds(plans.size());
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t p = 0; p < plans.size(); ++p) {
            FoldPlan plan;
            plan.mode = StackMode::kAverage;
            if (plans[p] == "dark") {
                plan.dark = dark.data();
            } else if (plans[p] == "max-mean") {
                plan.maxMean = 1e9;
            } else if (plans[p] == "sigma") {
                plan.sigma = Kappa{};
            } else if (plans[p] == "stats") {
                plan.measure = true;
            } else if (plans[p] != "plain") {
                Fail("unknown plan " + plans[p]);
            }
            FoldResult result;
            const auto start = std::chrono::steady_clock::now();
            const Status folded =
                FoldFramesPlanned(layout, plan, frame.data(), acc.data(), &result, {}, &scratch);
            seconds[p].push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (!folded.ok()) Fail(plans[p] + ": " + folded.message());
        }
    }
    double first = 0;
    for (std::size_t p = 0; p < plans.size(); ++p) {
        std::sort(seconds[p].begin(), seconds[p].end());
        const double median = seconds[p][seconds[p].size() / 2];
        if (p == 0) first = median;
        const double bytes = static_cast<double>(layout.frameBytes()) * layout.frameCount;
        std::printf("%s %.4f s %.2f GB/s %.2f\n", plans[p].c_str(), median, bytes / median / 1e9,
                    first / median);
    }
    return 0;
}
