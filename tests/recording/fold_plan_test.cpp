// FoldFramesPlanned against the straightforward loop over whole frames, for every part of a
// plan alone and together, at several team sizes; and its failures.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fileio/unique_fd.h"
#include "imagelib/imagelib.h"
#include "imagelib/sigma_clip.h"
#include "recording/fold_frames.h"
#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/with_threads.h"

namespace {

using Frames = std::vector<std::vector<std::uint16_t>>;
using Samples = std::vector<unsigned short>;

// A team of one has nobody to wait for, so its runs check the arithmetic alone; the larger teams
// add the sharing of rows and, for the smaller images, members left without a row.
const int kTeamSizes[] = {1, 3, 8};

// Frames of random samples with a bright frame every fifth, so that the means differ.
Frames MakeFrames(int count, std::size_t samples, int depth, unsigned seed) {
    // Holds for depths 1 to 16: 12 gives 4095, and 16 gives 65535, the most a 16-bit sample can
    // store.
    const std::uint32_t mask = (1u << depth) - 1;
    std::mt19937 rng(seed);
    Frames frames(static_cast<std::size_t>(count), std::vector<std::uint16_t>(samples));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (auto& v : frames[f]) {
            std::uint32_t r = rng() & mask;
            // Setting every bit but the top one leaves just two values, 32767 or 65535 at 16 bits,
            // so such a frame averages near 49151 where an ordinary one averages near 32767. The
            // first is frame 2, so any recording of three frames or more has one.
            if (f % 5 == 2) r = (r | (mask >> 1)) & mask;
            v = static_cast<std::uint16_t>(r);
        }
    }
    return frames;
}

// What the plan should make of the frames, computed over whole frames on one thread.
struct Expected {
    Samples acc;
    Samples minimum;
    std::vector<FrameStats> stats;
    std::int32_t used = 0;
};

// Works in separate passes: measure all frames, choose, subtract the dark, then stack. The order
// matters, because the means and extremes belong to the raw samples and the limit is compared with
// the raw mean, not with the one after the dark. plan.minimum is not looked at; the minimum is
// worked out for every plan.
Expected Reference(const Frames& frames, const FoldPlan& plan, std::size_t samples) {
    Expected e;
    for (const auto& f : frames) {
        FrameStats s;
        s.min = 65535;
        for (std::uint16_t v : f) {
            s.sum += v;
            s.min = v < s.min ? v : s.min;
            s.max = v > s.max ? v : s.max;
        }
        // The tests compare this mean for exact equality, so the fold has to divide the same
        // integer sum by the sample count in double. Means averaged from parts of a frame could
        // differ in the last bits.
        s.mean = static_cast<double>(s.sum) / static_cast<double>(samples);
        e.stats.push_back(s);
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bool used = true;
        // The known choice is the starting point and the limit can only take frames away from it:
        // a frame marked unused stays out however dark it is. A mean equal to the limit is still
        // used, since the comparison is strict.
        if (plan.known) used = (*plan.known)[i].used;
        if (plan.maxMean && e.stats[i].mean > *plan.maxMean) used = false;
        e.stats[i].used = used;
    }
    Frames chosen;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!e.stats[i].used) continue;
        // A copy, so the subtraction below leaves the caller's raw frames as they were for the
        // next plan.
        auto f = frames[i];
        if (plan.dark) {
            // The difference stops at zero instead of wrapping: a sample of 100 with a dark of 300
            // gives 0, not 65336.
            for (std::size_t k = 0; k < samples; ++k)
                f[k] = f[k] > plan.dark[k] ? static_cast<std::uint16_t>(f[k] - plan.dark[k]) : 0;
        }
        chosen.push_back(f);
    }
    e.used = static_cast<std::int32_t>(chosen.size());
    // With no frame chosen these starting values are the expected result: 65535 throughout the
    // minimum, and the mode's initial value throughout the stack, for a clip as well.
    e.minimum.assign(samples, 65535);
    e.acc.assign(samples, StackInitialValue(plan.mode));
    for (std::size_t n = 0; n < chosen.size(); ++n) {
        for (std::size_t k = 0; k < samples; ++k) {
            const unsigned v = chosen[n][k];
            e.minimum[k] = static_cast<unsigned short>(v < e.minimum[k] ? v : e.minimum[k]);
            // A clip needs the sums over all chosen frames before it can judge any sample, so its
            // stack is filled in after this loop; the minimum is still gathered here.
            if (plan.sigma) continue;
            unsigned short& a = e.acc[k];
            if (plan.mode == StackMode::kMax) a = static_cast<unsigned short>(v > a ? v : a);
            if (plan.mode == StackMode::kMin) a = static_cast<unsigned short>(v < a ? v : a);
            // Here n counts chosen frames, not positions in the recording, so a frame left out
            // does not weigh on the average. The quotient is cut down at every step, which makes
            // the result depend on order: samples 1, 2, 3 give 1, then 3/2 = 1, then 5/3 = 1,
            // although their plain mean is 2. At n = 0 the initial value is multiplied away.
            if (plan.mode == StackMode::kAverage)
                a = static_cast<unsigned short>((static_cast<std::uint64_t>(n) * a + v) / (n + 1));
        }
    }
    if (plan.sigma && !chosen.empty()) {
        const auto frameCount = static_cast<std::int64_t>(chosen.size());
        // Each sample position is clipped on its own in two passes over the chosen frames: first
        // the sum and the sum of squares, then the test of each value against them. The value
        // under test is part of those sums.
        for (std::size_t k = 0; k < samples; ++k) {
            std::uint64_t s = 0;
            std::uint64_t q = 0;
            for (const auto& f : chosen) {
                s += f[k];
                q += static_cast<std::uint64_t>(f[k]) * f[k];
            }
            std::uint64_t keptSum = 0;
            std::uint64_t kept = 0;
            for (const auto& f : chosen) {
                if (SigmaKeeps(f[k], s, q, frameCount, *plan.sigma)) {
                    keptSum += f[k];
                    ++kept;
                }
            }
            // The mean of the kept values needs at least two of them; with one or none the result
            // is the mean of all chosen frames. Both quotients are cut down to an integer.
            e.acc[k] = static_cast<unsigned short>(
                kept >= 2 ? keptSum / kept : s / static_cast<std::uint64_t>(frameCount));
        }
    }
    return e;
}

class FoldPlanTest : public ::testing::Test {
protected:
    // Folds `frameCount` frames of the recording at path with exactly sized buffers.
    Status Fold(const std::string& path, const SerRecordingLayout& layout, std::int32_t frameCount,
                const FoldPlan& plan, Samples* acc, FoldResult* result,
                const FoldHooks& hooks = {}) {
        const std::size_t samples = static_cast<std::size_t>(layout.width) * layout.height;
        // Recognisable fill values in place of zeros, so that a sample the fold forgets to write
        // shows up in the comparison.
        acc->assign(samples, 12345);
        Samples frame(samples, 54321);
        const UniqueFd file(open(path.c_str(), O_RDONLY));
        // A fatal assertion cannot be used in a function that returns a value, so a failed open is
        // recorded here and the fold still runs on the bad descriptor.
        EXPECT_TRUE(file) << path;
        FrameLayout l;
        // The layout merely borrows the descriptor; the UniqueFd above owns it and has to outlive
        // the fold.
        l.fd = file.get();
        l.firstFrame = kSerHeaderBytes;
        l.width = layout.width;
        l.height = layout.height;
        l.oneByte = layout.depth <= 8;
        l.frameCount = frameCount;
        return FoldFramesPlanned(l, plan, frame.data(), acc->data(), result, hooks);
    }

    ScratchDir dir;
};

struct Size {
    const char* what;
    int width, height, depth, frames;
};
// Each entry has at least four frames, so the bright frame at index 2 is always present. The
// heights of 1, 2 and 3 are below the largest team size.
const Size kSizes[] = {
    {"one sample", 1, 1, 16, 7},
    {"odd size, 12-bit", 7, 3, 12, 9},
    {"fewer rows than members", 641, 2, 16, 6},
    {"one column", 1, 37, 14, 5},
    {"one byte a sample", 99, 31, 8, 8},
    {"several pieces a band", 333, 401, 16, 4},
};

TEST_F(FoldPlanTest, EveryPartOfAPlanMatchesTheFrameLoop) {
    for (const Size& c : kSizes) {
        SerRecordingLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.depth = c.depth;
        const std::size_t samples = static_cast<std::size_t>(c.width) * c.height;
        const Frames frames = MakeFrames(c.frames, samples, c.depth, 17);
        const std::string path = dir / "rec.ser";
        ASSERT_TRUE(WriteSerFrames(path, layout, frames));
        Samples dark(samples);
        std::mt19937 rng(4);
        // The dark is held to the sample depth and to 1023 at most. At 8 bits it spans the whole
        // range and often exceeds the sample, which exercises the stop at zero; at 16 bits it
        // mostly just shifts the values.
        for (auto& v : dark)
            v = static_cast<unsigned short>(rng() & ((1u << c.depth) - 1) & 0x3ff);
        // A limit between the darkest frames and the bright ones; every other frame known.
        double limit = 0;
        {
            const Expected all = Reference(frames, FoldPlan{}, samples);
            double brightest = 0;
            for (const FrameStats& s : all.stats)
                brightest = s.mean > brightest ? s.mean : brightest;
            // Means of different frames differ by at least one part in the sample count, about
            // 0.0000075 for the largest size here, so stepping down by 1e-9 drops the brightest
            // frame and any equal to it but no darker one. The step is still large enough to
            // register in a double near 65535.
            limit = brightest - 1e-9;
        }
        std::vector<FrameStats> known = Reference(frames, FoldPlan{}, samples).stats;
        for (std::size_t i = 0; i < known.size(); ++i)
            known[i].used = i % 2 == 0;
        // And one that leaves out about half of them, the first frame among them.
        const double half = known[0].mean - 1e-9;

        // Each plan, and whether the fold also keeps the minimum of the frames.
        struct PlanCase {
            const char* what;
            FoldPlan plan;
            bool minimum;
        };
        std::vector<PlanCase> plans;
        for (const StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage}) {
            FoldPlan p;
            p.mode = mode;
            p.dark = dark.data();
            plans.push_back({"dark", p, false});
            p = FoldPlan{};
            p.mode = mode;
            p.measure = true;
            plans.push_back({"measure", p, false});
            // The plan builds up from here: measure stays set, and the next cases add to the same
            // p until it is reset.
            p.maxMean = limit;
            plans.push_back({"max mean", p, false});
            p.dark = dark.data();
            plans.push_back({"max mean, dark, minimum", p, true});
            p.maxMean = half;
            plans.push_back({"max mean leaving out the first", p, true});
            p = FoldPlan{};
            p.mode = mode;
            p.known = &known;
            plans.push_back({"known, minimum", p, true});
            p.maxMean = limit;
            plans.push_back({"known and max mean", p, false});
        }
        // The clip takes the place of the mode's operator, so these plans stand outside the loop
        // over modes.
        FoldPlan p;
        p.sigma = Kappa{1500, 1000};
        plans.push_back({"sigma", p, false});
        p.dark = dark.data();
        p.known = &known;
        plans.push_back({"sigma, dark, known, minimum", p, true});
        p = FoldPlan{};
        p.sigma = Kappa{};
        p.maxMean = limit;
        p.measure = true;
        plans.push_back({"sigma and max mean", p, false});

        for (const PlanCase& pc : plans) {
            Samples minimum;
            // Computed once for each plan, since the result must be identical for every team size.
            const Expected want = Reference(frames, pc.plan, samples);
            for (int team : kTeamSizes) {
                const std::string what = std::string(c.what) + ", " + pc.what + ", mode " +
                                         std::to_string(static_cast<int>(pc.plan.mode)) + ", " +
                                         std::to_string(team) + " threads";
                ThreadTeam size(team);
                // The plan is copied so that each run can point it at a freshly filled minimum;
                // otherwise values left by the previous team size could pass for this run's.
                FoldPlan plan = pc.plan;
                if (pc.minimum) {
                    minimum.assign(samples, 777);
                    plan.minimum = minimum.data();
                }
                Samples acc;
                FoldResult result;
                const Status status = Fold(path, layout, c.frames, plan, &acc, &result);
                ASSERT_TRUE(status.ok()) << what << ": " << status.message();
                EXPECT_EQ(acc, want.acc) << what;
                EXPECT_EQ(result.used, want.used) << what;
                if (pc.minimum) {
                    EXPECT_EQ(minimum, want.minimum) << what;
                }
                // Per-frame statistics are expected just when the plan measures, limits the mean
                // or brings known ones; otherwise the list must be empty. The size is asserted
                // fatally because the loop below indexes by it.
                const bool measured = plan.measure || plan.maxMean || plan.known;
                ASSERT_EQ(result.frames.size(), measured ? frames.size() : 0u) << what;
                for (std::size_t i = 0; i < result.frames.size(); ++i) {
                    EXPECT_EQ(result.frames[i].sum, want.stats[i].sum) << what << " frame " << i;
                    EXPECT_EQ(result.frames[i].mean, want.stats[i].mean) << what;
                    EXPECT_EQ(result.frames[i].min, want.stats[i].min) << what;
                    EXPECT_EQ(result.frames[i].max, want.stats[i].max) << what;
                    EXPECT_EQ(result.frames[i].used, want.stats[i].used) << what << " frame " << i;
                }
            }
        }
    }
}

TEST_F(FoldPlanTest, MembersReadTheRowsOfOneThatFallsBehind) {
    // The progress hook runs on member 0 after each frame; sleeping there holds member 0
    // back, so that the others read its rows for the means of the frames they wait for.
    SerRecordingLayout layout;
    layout.width = 45;
    layout.height = 23;
    const std::size_t samples = 45 * 23;
    const Frames frames = MakeFrames(12, samples, 16, 8);
    ASSERT_TRUE(WriteSerFrames(dir / "late.ser", layout, frames));
    FoldPlan plan;
    // Frame 2 is a bright one. The limit just under its mean drops it and any frame at least as
    // bright, so every member needs the whole frame's mean before it may stack its rows.
    plan.maxMean = Reference(frames, FoldPlan{}, samples).stats[2].mean - 1e-9;
    const Expected want = Reference(frames, plan, samples);
    ASSERT_LT(want.used, 12);
    for (const StackMode mode : {StackMode::kMax, StackMode::kAverage}) {
        plan.mode = mode;
        const Expected modeWant = Reference(frames, plan, samples);
        // A team of one is left out, as it has no other member to fall behind.
        for (int team : {3, 8}) {
            ThreadTeam size(team);
            FoldHooks hooks;
            hooks.progress = [](std::int64_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            };
            Samples acc;
            FoldResult result;
            ASSERT_TRUE(Fold(dir / "late.ser", layout, 12, plan, &acc, &result, hooks).ok());
            EXPECT_EQ(acc, modeWant.acc) << team << " threads";
            EXPECT_EQ(result.used, modeWant.used);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(result.frames[i].sum, modeWant.stats[i].sum) << i;
                EXPECT_EQ(result.frames[i].used, modeWant.stats[i].used) << i;
            }
        }
    }
}

// The clip keeps 32-bit sums up to kSigmaNarrowFrames frames used and 64-bit ones beyond:
// both sides of the limit, with a sample at full scale in every frame (its sum then ends at
// the 32-bit limit) and one at zero, on frames of 3 x 2 samples.
TEST_F(FoldPlanTest, SigmaOnEitherSideOfTheNarrowSums) {
    SerRecordingLayout layout;
    layout.width = 3;
    layout.height = 2;
    const std::size_t samples = 6;
    // At full scale, 65537 frames add up to exactly 4294967295, the largest 32-bit value, so 70000
    // frames go well past it.
    const int count = 70000;
    Frames frames = MakeFrames(count, samples, 16, 29);
    for (auto& f : frames) {
        f[0] = 65535;
        f[4] = 0;
    }
    ASSERT_TRUE(WriteSerFrames(dir / "long.ser", layout, frames));
    std::vector<FrameStats> known = Reference(frames, FoldPlan{}, samples).stats;
    const auto narrow = static_cast<int>(kSigmaNarrowFrames);
    for (const int used : {narrow, narrow + 1, count}) {
        // The used frames are the last ones of the recording, so for the two smaller counts the
        // number of frames used lags behind the frame index, and a sum width chosen by index
        // rather than by use would show.
        for (int i = 0; i < count; ++i)
            known[static_cast<std::size_t>(i)].used = i >= count - used;
        FoldPlan plan;
        plan.sigma = Kappa{2, 1};
        plan.known = &known;
        const Expected want = Reference(frames, plan, samples);
        // These two check the reference itself: the choice has the intended size, and the constant
        // full-scale sample comes out unchanged, which a wrapped sum would not give.
        ASSERT_EQ(want.used, used);
        ASSERT_EQ(want.acc[0], 65535);
        for (int team : {1, 3}) {
            ThreadTeam size(team);
            Samples acc;
            FoldResult result;
            ASSERT_TRUE(Fold(dir / "long.ser", layout, count, plan, &acc, &result).ok());
            EXPECT_EQ(acc, want.acc) << used << " frames used, " << team << " threads";
            EXPECT_EQ(result.used, used);
        }
    }
}

TEST_F(FoldPlanTest, MembersFarAheadKeepSeveralFramesWaiting) {
    // Member 0 sleeps after every frame, so that the others run as many frames ahead as
    // their rows of waiting frames hold, and then read its rows; with a dark and the
    // minimum, whose second buffer moves with the stack.
    SerRecordingLayout layout;
    layout.width = 37;
    layout.height = 41;
    const std::size_t samples = 37 * 41;
    const int count = 40;
    const Frames frames = MakeFrames(count, samples, 16, 12);
    ASSERT_TRUE(WriteSerFrames(dir / "ahead.ser", layout, frames));
    Samples dark(samples, 300);
    FoldPlan plan;
    plan.dark = dark.data();
    // Frame 1 is an ordinary one, so the limit under its mean removes the bright frames and also
    // the ordinary ones that are at least as bright. The two assertions below make sure that some
    // frames are dropped and some remain.
    plan.maxMean = Reference(frames, FoldPlan{}, samples).stats[1].mean - 1e-9;
    for (const StackMode mode : {StackMode::kMin, StackMode::kAverage}) {
        plan.mode = mode;
        const Expected want = Reference(frames, plan, samples);
        ASSERT_GT(want.used, 0);
        ASSERT_LT(want.used, count);
        for (int team : {3, 8}) {
            ThreadTeam size(team);
            // Plain variables are enough because the hook runs on member 0 alone; they are
            // declared inside the loop so that each run starts from zero.
            std::int64_t last = 0;
            bool ordered = true;
            FoldHooks hooks;
            hooks.progress = [&](std::int64_t done) {
                ordered = ordered && done > last;
                last = done;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            Samples minimum(samples, 777);
            FoldPlan withMinimum = plan;
            withMinimum.minimum = minimum.data();
            Samples acc;
            FoldResult result;
            ASSERT_TRUE(
                Fold(dir / "ahead.ser", layout, count, withMinimum, &acc, &result, hooks).ok());
            EXPECT_EQ(acc, want.acc) << team << " threads";
            EXPECT_EQ(minimum, want.minimum) << team << " threads";
            EXPECT_EQ(result.used, want.used);
            EXPECT_TRUE(ordered);
            // Progress counts frames passed, not frames used: it must reach all 40 although some
            // were left out.
            EXPECT_EQ(last, count);
        }
    }
}

TEST_F(FoldPlanTest, APlanOfNothingIsThePlainFold) {
    SerRecordingLayout layout;
    layout.width = 29;
    layout.height = 13;
    const Frames frames = MakeFrames(6, 29 * 13, 16, 2);
    ASSERT_TRUE(WriteSerFrames(dir / "plain.ser", layout, frames));
    FoldPlan plan;
    // Checked while the mode is still the default; the fold below then uses kMin and asks for
    // nothing else, so all six frames count and no statistics come back.
    EXPECT_TRUE(IsPlainFold(plan));
    plan.mode = StackMode::kMin;
    Samples acc;
    FoldResult result;
    ASSERT_TRUE(Fold(dir / "plain.ser", layout, 6, plan, &acc, &result).ok());
    EXPECT_EQ(acc, Reference(frames, plan, 29 * 13).acc);
    EXPECT_EQ(result.used, 6);
    EXPECT_TRUE(result.frames.empty());
}

TEST_F(FoldPlanTest, AFrameCutShortFailsWithoutHangingAndAStopStops) {
    SerRecordingLayout layout;
    layout.width = 64;
    layout.height = 40;
    layout.trailer = false;
    // A row is 64 samples of two bytes, so 640 bytes go and the last frame keeps 35 of its 40
    // rows. With eight members the cut falls in the rows of the last one, and the others must not
    // wait forever for a mean that cannot be completed.
    layout.cutBytes = 5 * 128;  // the last rows of the last frame
    ASSERT_TRUE(WriteSerFrames(dir / "cut.ser", layout, MakeFrames(4, 64 * 40, 16, 3)));
    std::vector<FrameStats> known(4);
    std::vector<FoldPlan> plans(5);
    plans[0].measure = true;
    // No 16-bit mean can reach this limit, so no frame is dropped, yet the members still have to
    // wait for each frame's mean.
    plans[1].maxMean = 1e9;
    plans[2].sigma = Kappa{};
    plans[3].known = &known;
    plans[4].sigma = Kappa{};
    plans[4].maxMean = 1e9;
    for (const FoldPlan& plan : plans) {
        for (int team : kTeamSizes) {
            ThreadTeam size(team);
            Samples acc;
            FoldResult result;
            const Status status = Fold(dir / "cut.ser", layout, 4, plan, &acc, &result);
            EXPECT_EQ(status.code(), StatusCode::kReadError) << team << " threads";
            EXPECT_EQ(status.message(), "image read error");
            // The stop is already set when the fold starts. Folding three frames ends before the
            // cut, so the interruption cannot be mistaken for the read error.
            const std::atomic<int> stop{15};
            FoldHooks hooks;
            hooks.stop = &stop;
            EXPECT_EQ(Fold(dir / "cut.ser", layout, 3, plan, &acc, &result, hooks).code(),
                      StatusCode::kInterrupted)
                << team << " threads";
        }
    }
}

}  // namespace
