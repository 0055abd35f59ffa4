// The aligned fold on synthetic planetary and lunar recordings (tools/scene.h) and on frames
// made of one scene moved by a table of shifts: the shifts it measures, the frames it keeps and
// leaves out, its stack against a straightforward fold of whole shifted frames, and the same
// result at every team size.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/hot_pixels.h"
#include "imagelib/imagelib.h"
#include "imagelib/mosaic_shift.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/sigma_clip.h"
#include "imagelib/stack_rules.h"
#include "recording/aligned_fold.h"
#include "recording/shifted_fold.h"
#include "recording/surface_shift.h"
#include "ser/ser_file.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"
#include "tools/scene.h"

namespace {

using Frame = std::vector<std::uint16_t>;
using Frames = std::vector<Frame>;
using Samples = std::vector<unsigned short>;

// Sets the OpenMP team size for one scope. The old maximum is read in the initialiser, before the
// body changes it, and the destructor puts it back, also when a failed ASSERT returns from the
// test early, so one test's team size does not leak into the next.
struct TeamSize {
    explicit TeamSize(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~TeamSize() { omp_set_num_threads(saved); }
    int saved;
};

// The first entry, a team of one, is the baseline in TheSameAtEveryTeamSize, where run 0 is
// compared with the others. Keep it in front.
const int kTeamSizes[] = {1, 3, 8};

// Options shared by the tests. Several tests rest on these numbers: 160 x 120 is written out again
// where recordings are opened and samples indexed, and the 24 frames give the expected counts,
// such as 12 used at 50 percent. Change them together.
SceneOptions Small(bool planet) {
    SceneOptions o;
    o.planet = planet;
    o.width = 160;
    o.height = 120;
    o.frames = 24;
    o.jitter = 2;
    o.drift = 8;
    o.seeingMin = 0.7;
    o.seeingMax = 2.0;
    return o;
}

// Draws the frames of the scene by index, so entry f of the result is frame f of the recording
// written from it, and scene.truth(f) describes the same frame.
Frames Render(const Scene& scene) {
    Frames frames(static_cast<std::size_t>(scene.options().frames));
    for (int f = 0; f < scene.options().frames; ++f)
        scene.Render(f, frames[static_cast<std::size_t>(f)]);
    return frames;
}

// A recording of the frames, open for the fold.
struct Recording {
    // Writes the frames to a SER file and opens it again, so the fold reads them from disk. A
    // constructor cannot use ASSERT, which returns from the function: a failure here is recorded,
    // and the test goes on with whatever layout the file then gives.
    Recording(const ScratchDir& dir, const std::string& name, const Frames& frames, int width,
              int height, int depth = 16) {
        SerRecordingLayout layout;
        layout.width = width;
        layout.height = height;
        layout.depth = depth;
        EXPECT_TRUE(WriteSerFrames(dir / name, layout, frames));
        EXPECT_TRUE(OpenSerFile(dir / name, &file).ok());
        layout_ = file.layout();
    }
    // The open file is held beside the layout taken from it, so both last through all the folds
    // made from one Recording.
    SerFile file;
    FrameLayout layout_;
};

// What one fold gave, kept by value so that runs at several team sizes can be held side by side
// and compared.
struct Folded {
    Status status;
    AlignResult result;
    Samples stack;
};

// Runs FoldAligned with buffers of its own, so that no run sees what an earlier one left behind.
// The status is handed back unchecked; callers assert it before they look at the rest.
Folded Fold(const Recording& r, const AlignPlan& plan) {
    Folded out;
    const std::size_t n = r.file.samples();
    Samples frame(n);
    // The stack starts at 7 and not at 0, so a sample that the fold fails to write shows up. The
    // all-sky case relies on it: its zeros must come from the fold itself.
    out.stack.assign(n, 7);
    out.status = FoldAligned(r.layout_, plan, frame.data(), out.stack.data(), &out.result);
    return out;
}

// The stack of whole frames shifted one after the other: InitImage, then ShiftImage of each
// frame (its dark subtracted first) and the average's operator, in the order given.
Samples ReferenceFold(const Frames& frames, const std::vector<ShiftedFrame>& shifts, int width,
                      int height, const Samples* dark, int period = 2) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    Samples acc(n), shifted(n);
    std::vector<std::int32_t> scratch(n);
    InitImage(acc.data(), width, height, 0);
    // Counts the frames folded so far, not their place in the recording: AvrImage gets 0 for the
    // first frame folded even when that is frame 5 of the file.
    int index = 0;
    for (const ShiftedFrame& s : shifts) {
        // A copy, because the dark is subtracted from src in place, while the caller compares the
        // same frames again at the next team size.
        Samples src(frames[static_cast<std::size_t>(s.index)].begin(),
                    frames[static_cast<std::size_t>(s.index)].end());
        if (dark) SubImage(src.data(), const_cast<unsigned short*>(dark->data()), width, height, 0);
        // The period must match the plan's, 2 for a mosaic and 1 for mono, or the reference would
        // interpolate between other samples than the fold does.
        MosaicShift m;
        m.period = period;
        m.x = s.x;
        m.y = s.y;
        ShiftImage(shifted.data(), src.data(), width, height, m, scratch.data());
        AvrImage(acc.data(), shifted.data(), width, height, index++);
    }
    return acc;
}

// Turns the measured shifts into the list that ReferenceFold takes. Frames with any other finding
// than kAligned are passed over, and the list runs in ascending frame index, not in order of
// sharpness.
std::vector<ShiftedFrame> ShiftsOf(const AlignResult& r) {
    std::vector<ShiftedFrame> shifts;
    for (std::size_t f = 0; f < r.alignment.size(); ++f) {
        if (r.alignment[f].finding != AlignFinding::kAligned) continue;
        // The result holds shifts as fractions of a pixel, while ShiftedFrame takes whole steps.
        // ShiftStepsOf does the conversion here so that the reference moves each frame by the
        // rounded amount.
        shifts.push_back({static_cast<std::int32_t>(f), ShiftStepsOf(r.alignment[f].shiftX),
                          ShiftStepsOf(r.alignment[f].shiftY)});
    }
    return shifts;
}

// Runs both ways of aligning, each with and without the clip, at the three team sizes. The results
// are compared exactly, floating-point values included, so a sum whose order hung on the number of
// threads would be caught.
TEST(AlignedFold, TheSameAtEveryTeamSize) {
    ScratchDir dir;
    for (const bool planet : {true, false}) {
        const Scene scene(Small(planet));
        const Frames frames = Render(scene);
        const Recording rec(dir, planet ? "planet.ser" : "moon.ser", frames, 160, 120);
        for (const bool sigma : {false, true}) {
            AlignPlan plan;
            plan.bestPercent = 50;
            plan.method = planet ? AlignMethod::kDisc : AlignMethod::kSurface;
            if (sigma) plan.sigma = Kappa{};
            std::vector<Folded> runs;
            for (const int t : kTeamSizes) {
                // Lives for one pass of the loop: the thread count is back at its old value before
                // the next size is set.
                TeamSize team(t);
                runs.push_back(Fold(rec, plan));
                ASSERT_TRUE(runs.back().status.ok());
            }
            // Half of 24 frames is 12. Used, and not just kept, must reach 12, so each frame
            // chosen has to be measured as well.
            EXPECT_EQ(runs[0].result.used, 12) << planet;
            for (std::size_t k = 1; k < runs.size(); ++k) {
                EXPECT_EQ(runs[k].stack, runs[0].stack) << "team " << kTeamSizes[k];
                for (std::size_t f = 0; f < frames.size(); ++f) {
                    const FrameAlignment& a = runs[k].result.alignment[f];
                    const FrameAlignment& b = runs[0].result.alignment[f];
                    EXPECT_EQ(a.sharpness, b.sharpness);
                    EXPECT_EQ(a.finding, b.finding);
                    EXPECT_EQ(a.shiftX, b.shiftX);
                    EXPECT_EQ(a.shiftY, b.shiftY);
                    EXPECT_EQ(a.correlation, b.correlation);
                }
            }
        }
    }
}

TEST(AlignedFold, TheStackIsThatOfWholeShiftedFramesInOrder) {
    // Odd sizes, and bands of a few rows with 8 members: every piece's source rows are right;
    // a mosaic, and a mono sensor whose samples all form one plane.
    ScratchDir dir;
    SceneOptions o = Small(true);
    o.width = 151;
    o.height = 97;
    const Samples dark(static_cast<std::size_t>(o.width) * o.height, 300);
    for (const bool withDark : {false, true}) {
        // Ties the two settings together: the pass without a dark is a mosaic with period 2, the
        // pass with one is mono with period 1.
        o.mosaic = !withDark;
        const Scene scene(o);
        const Frames frames = Render(scene);
        const Recording rec(dir, withDark ? "mono.ser" : "odd.ser", frames, o.width, o.height);
        AlignPlan plan;
        plan.bestPercent = 40;
        plan.method = AlignMethod::kDisc;
        plan.period = o.mosaic ? 2 : 1;
        if (withDark) plan.dark = dark.data();
        for (const int t : kTeamSizes) {
            TeamSize team(t);
            const Folded got = Fold(rec, plan);
            ASSERT_TRUE(got.status.ok());
            // The reference is built from the shifts the fold itself reported. This test therefore
            // checks how the frames are moved and averaged, not whether the shifts are right;
            // MeasuresATableOfShifts does that.
            const auto shifts = ShiftsOf(got.result);
            // Must hold before the stacks are compared: if the fold used a frame that it does not
            // report as aligned, the reference would average a different set.
            ASSERT_EQ(static_cast<std::int32_t>(shifts.size()), got.result.used);
            EXPECT_EQ(got.stack, ReferenceFold(frames, shifts, o.width, o.height,
                                               withDark ? &dark : nullptr, plan.period))
                << "team " << t << ", dark " << withDark;
        }
    }
}

// One scene drawn at each of a table of places: a frame moved by a whole number of pixels
// (odd and even), by halves and other fractions, either way; and one past the frame's edge.
struct Place {
    const char* name;
    // Pixels, as RenderTruth takes them; fractions are allowed.
    double x, y;
};
const Place kPlaces[] = {{"at rest", 0, 0},
                         {"one right", 1, 0},
                         {"odd", 3, -5},
                         {"even", -4, 2},
                         {"halves", 0.5, -1.5},
                         {"fractions", 2.3, 1.7},
                         {"negative", -6.25, -3.75},
                         {"a small step", 0.1, -0.05}};

TEST(AlignedFold, MeasuresATableOfShifts) {
    ScratchDir dir;
    for (const bool planet : {true, false}) {
        SceneOptions o = Small(planet);
        o.width = 192;
        o.height = 160;
        // Equal limits hold the seeing at one value, so the frames differ by their place and not
        // by a changing blur.
        o.seeingMin = o.seeingMax = 1.0;
        const Scene scene(o);
        Frames frames;
        for (const Place& p : kPlaces) {
            frames.emplace_back();
            scene.RenderTruth(p.x, p.y, frames.back());
        }
        const Recording rec(dir, planet ? "planet.ser" : "moon.ser", frames, o.width, o.height);
        AlignPlan plan;
        // The share to keep is left at the plan's default, which has to take in all the frames:
        // the check on used below expects the whole table.
        plan.method = planet ? AlignMethod::kDisc : AlignMethod::kSurface;
        const Folded got = Fold(rec, plan);
        ASSERT_TRUE(got.status.ok());
        ASSERT_EQ(got.result.used, static_cast<std::int32_t>(frames.size()));
        // Every frame moved onto the reference: its place plus its shift is the reference's.
        const Place& ref = kPlaces[got.result.reference];
        // The fold picks its own reference, so the places are compared relative to it. If the
        // reference is "at rest" at (0, 0), the frame "odd" at (3, -5) needs a shift near (-3, 5),
        // since 3 - 3 = 0 and -5 + 5 = 0. Each axis may be off by a tenth of a pixel.
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const FrameAlignment& a = got.result.alignment[f];
            EXPECT_NEAR(kPlaces[f].x + a.shiftX, ref.x, 0.1) << kPlaces[f].name << " " << planet;
            EXPECT_NEAR(kPlaces[f].y + a.shiftY, ref.y, 0.1) << kPlaces[f].name << " " << planet;
        }
    }
}

TEST(AlignedFold, LeavesOutWhatItCannotMeasure) {
    ScratchDir dir;
    SceneOptions o = Small(true);
    o.noise = 0.02;
    const Scene planet(o);
    Frames frames = Render(planet);
    // Frame 3: sky alone; frame 5: the planet moved past the frame's edge.
    frames[3].assign(frames[3].size(), 0);
    // Fills the sky with scattered values from 600 to 999 that are the same on each run. Sample 0
    // is 600; for sample 1 the product shifted right by 20 is 2531, whose remainder by 400 is 131,
    // which gives 731.
    for (std::size_t i = 0; i < frames[3].size(); ++i)
        frames[3][i] = static_cast<std::uint16_t>(600 + (i * 2654435761u >> 20) % 400);
    planet.RenderTruth(70, 0, frames[5]);
    const Recording rec(dir, "planet.ser", frames, o.width, o.height);
    AlignPlan plan;
    plan.method = AlignMethod::kDisc;
    const Folded got = Fold(rec, plan);
    ASSERT_TRUE(got.status.ok());
    EXPECT_EQ(got.result.alignment[3].finding, AlignFinding::kNoDisc);
    EXPECT_EQ(got.result.alignment[5].finding, AlignFinding::kDiscAtEdge);
    // Kept counts the frames chosen before measuring, so the two that fail are still in it: 24
    // kept less 2 unmeasured leaves 22 used. A frame that cannot be measured does not fail the
    // fold; its used flag is just false.
    EXPECT_EQ(got.result.kept, 24);
    EXPECT_EQ(got.result.unmeasured, 2);
    EXPECT_EQ(got.result.used, 22);
    EXPECT_FALSE(got.result.frames[3].used);
    EXPECT_TRUE(got.result.frames[4].used);

    // A surface frame of another surface altogether does not correlate with the reference.
    SceneOptions m = Small(false);
    const Scene moon(m);
    Frames surface = Render(moon);
    SceneOptions other = m;
    other.seed = 99;
    const Scene elsewhere(other);
    // Frame 2 of the other scene takes the place of frame 2 here, so it has the right size and
    // plausible content but no detail in common with its neighbours.
    elsewhere.Render(2, surface[2]);
    // Frame 9: the surface moved past the reach of the window (48 x 40 cells here).
    moon.RenderTruth(70, -50, surface[9]);
    const Recording rec2(dir, "moon.ser", surface, m.width, m.height);
    plan.method = AlignMethod::kSurface;
    const Folded surf = Fold(rec2, plan);
    ASSERT_TRUE(surf.status.ok());
    EXPECT_EQ(surf.result.alignment[2].finding, AlignFinding::kLowCorrelation);
    EXPECT_LT(surf.result.alignment[2].correlation, kMinCorrelation);
    // The test does not fix which finding frame 9 gets. It must only have been kept and then
    // failed to align, so both kAligned and kNotKept are ruled out.
    EXPECT_NE(surf.result.alignment[9].finding, AlignFinding::kAligned);
    EXPECT_NE(surf.result.alignment[9].finding, AlignFinding::kNotKept);
    EXPECT_EQ(surf.result.unmeasured, 2);
    for (std::size_t f = 0; f < surface.size(); ++f) {
        // The two replaced frames are skipped; the remaining 22 must all reach the threshold, so a
        // fold that turned down good frames would fail here.
        if (f == 2 || f == 9) continue;
        EXPECT_GE(surf.result.alignment[f].correlation, kMinCorrelation) << f;
    }

    // None left: every frame sky.
    Frames skies(4, frames[3]);
    const Recording rec3(dir, "sky.ser", skies, o.width, o.height);
    plan.method = AlignMethod::kDisc;
    const Folded none = Fold(rec3, plan);
    // Having no frame to stack is not an error: the status is ok, and the counts tell what
    // happened.
    ASSERT_TRUE(none.status.ok());
    EXPECT_EQ(none.result.used, 0);
    EXPECT_EQ(none.result.unmeasured, 4);
    // Fold filled the stack with 7 beforehand, so zeros here mean that the fold cleared it
    // although it had no frame to add.
    EXPECT_EQ(none.stack, Samples(none.stack.size(), 0));
}

TEST(AlignedFold, KeepsTheSharpestShareAfterTheBrightFramesAreLeftOut) {
    ScratchDir dir;
    const Scene scene(Small(true));
    Frames frames = Render(scene);
    // Adds 20000 to each sample, limited at full scale: 50000 becomes 65535. The sum is made in
    // int, so it cannot wrap round at 65536 before the limit applies.
    for (auto& v : frames[7])
        v = static_cast<std::uint16_t>(std::min(65535, v + 20000));  // headlights
    const Recording rec(dir, "planet.ser", frames, 160, 120);
    for (const int percent : {1, 25, 100}) {
        AlignPlan plan;
        plan.bestPercent = percent;
        // Each sample of frame 7 is now at least 20000, so its mean lies above this limit whatever
        // the scene shows. The other 23 frames must stay below it for the counts to hold.
        plan.maxMean = 15000;
        const Folded got = Fold(rec, plan);
        ASSERT_TRUE(got.status.ok());
        EXPECT_FALSE(got.result.frames[7].used);
        // The share is taken of the 23 frames left after the bright one, rounded down, but at
        // least one: 1 percent gives 0 and so 1, 25 percent gives 575 / 100 = 5, and 100 percent
        // gives 23.
        const std::int32_t want = std::max(1, 23 * percent / 100);
        EXPECT_EQ(got.result.kept, want);
        EXPECT_EQ(got.result.used, want);
        // Every frame kept is at least as sharp as every other frame not left out.
        for (std::size_t a = 0; a < frames.size(); ++a) {
            // Compares each used frame with each unused one. Frame 7 is exempt on both sides,
            // because it was left out for its brightness and may well be the sharper one. Equal
            // sharpness passes.
            for (std::size_t b = 0; b < frames.size(); ++b) {
                if (a != 7 && b != 7 && got.result.frames[a].used && !got.result.frames[b].used) {
                    EXPECT_GE(got.result.alignment[a].sharpness, got.result.alignment[b].sharpness);
                }
            }
        }
        // The frames kept and folded in place are the plain fold of those frames alone.
        Frames keptFrames;
        for (std::size_t f = 0; f < frames.size(); ++f)
            if (got.result.frames[f].used) keptFrames.push_back(frames[f]);
        // The indices count within keptFrames, not within the recording, because ReferenceFold
        // looks them up in the list it is given. The shifts are zero, as the plan names no method
        // and the frames are folded in place.
        std::vector<ShiftedFrame> still;
        for (std::size_t k = 0; k < keptFrames.size(); ++k)
            still.push_back({static_cast<std::int32_t>(k), 0, 0});
        EXPECT_EQ(got.stack, ReferenceFold(keptFrames, still, 160, 120, nullptr)) << percent;
    }
}

TEST(AlignedFold, TheSharpestFramesComeFirst) {
    // The sharpness follows the seeing: the truly sharpest quarter is kept, almost whole.
    ScratchDir dir;
    SceneOptions o = Small(true);
    // With 40 frames, the 25 percent kept below are 10 frames, which is why blurs[9], the tenth
    // smallest, is the limit further down. Change these three together.
    o.frames = 40;
    const Scene scene(o);
    const Recording rec(dir, "planet.ser", Render(scene), o.width, o.height);
    AlignPlan plan;
    plan.bestPercent = 25;
    const Folded got = Fold(rec, plan);
    ASSERT_TRUE(got.status.ok());
    std::vector<double> blurs;
    for (int f = 0; f < o.frames; ++f)
        blurs.push_back(scene.truth(f).blur);
    // Ascending, so the least blurred frames come first and blurs[9] closes the truly sharpest
    // quarter.
    std::sort(blurs.begin(), blurs.end());
    int sharp = 0;
    for (int f = 0; f < o.frames; ++f)
        sharp +=
            got.result.frames[static_cast<std::size_t>(f)].used && scene.truth(f).blur <= blurs[9];
    // Of the 10 frames kept, at least 8 must belong to the 10 with the least true blur. The
    // sharpness is measured on noisy samples, so a swap or two near the limit is allowed.
    EXPECT_GE(sharp, 8);
}

TEST(AlignedFold, HotPixelsAreMendedWhereTheSensorHasThem) {
    // A hot pixel in every frame at one place of the sensor: mended before each frame moves,
    // the stack is that of the frames mended beforehand, with no trail of it.
    ScratchDir dir;
    const Scene scene(Small(true));
    Frames frames = Render(scene);
    // Two pixels side by side in one row and one on its own, so that a repair next to another hot
    // pixel is covered too.
    const std::vector<PixelPosition> hot = {{40, 30}, {41, 30}, {100, 90}};
    // Only gives the vector its shape: each entry is overwritten below by the repaired copy of its
    // frame.
    Frames mended = frames;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (const PixelPosition& p : hot)
            frames[f][static_cast<std::size_t>(p.y) * 160 + p.x] = 65535;
        // The repair works on a copy, so that frames goes to the file with its hot pixels still
        // in.
        Samples m(frames[f].begin(), frames[f].end());
        RepairHotPixels(m.data(), 160, 120, 2, hot);
        mended[f].assign(m.begin(), m.end());
    }
    const Recording rec(dir, "hot.ser", frames, 160, 120);
    const Recording clean(dir, "clean.ser", mended, 160, 120);
    AlignPlan plan;
    plan.bestPercent = 50;
    plan.method = AlignMethod::kDisc;
    // The plan holds a pointer, so the list has to outlive the folds made with it.
    plan.hotPixels = &hot;
    for (const int t : kTeamSizes) {
        TeamSize team(t);
        const Folded got = Fold(rec, plan);
        ASSERT_TRUE(got.status.ok());
        AlignPlan none = plan;
        none.hotPixels = nullptr;
        // This fold ranks and measures the clean recording by itself. Hot pixels that swayed the
        // choice of frames or their shifts in the other fold would thus show as a difference, not
        // only those left in the samples.
        const Folded want = Fold(clean, none);
        EXPECT_EQ(got.stack, want.stack) << "team " << t;
    }
}

TEST(ShiftedFold, TheClippedAverageOfTheShiftedValues) {
    // A streak in one frame: the kappa-sigma clip of the shifted values takes it out, sample by
    // sample as SigmaKeeps decides.
    ScratchDir dir;
    const int w = 64, h = 48;
    // The lambda builds the options in place so that the scene can be const. Nine frames match the
    // shifts, the reference and the divisor 9 below.
    const Scene scene([] {
        SceneOptions o = Small(false);
        o.width = 64;
        o.height = 48;
        o.frames = 9;
        return o;
    }());
    Frames frames = Render(scene);
    // Sets the whole of row 20 in frame 4. That frame's shift below is (4 - 4) * 37 = 0, so the
    // streak stays on its row, while the other frames move under it.
    for (int x = 0; x < w; ++x)
        frames[4][static_cast<std::size_t>(20) * w + x] = 60000;
    const Recording rec(dir, "streak.ser", frames, w, h);
    std::vector<ShiftedFrame> shifts;
    // Shifts on either side of zero that run opposite ways on the two axes: frame 0 gets (-148,
    // 92) and frame 8 gets (148, -92), in the steps of ShiftedFrame.
    for (int f = 0; f < 9; ++f)
        shifts.push_back({f, (f - 4) * 37, (4 - f) * 23});
    ShiftedFoldPlan plan;
    plan.sigma = Kappa{};
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<Samples> moved(9, Samples(n));
    std::vector<std::int32_t> scratch(n);
    for (int f = 0; f < 9; ++f) {
        MosaicShift m;
        m.x = shifts[static_cast<std::size_t>(f)].x;
        m.y = shifts[static_cast<std::size_t>(f)].y;
        const Samples src(frames[static_cast<std::size_t>(f)].begin(),
                          frames[static_cast<std::size_t>(f)].end());
        ShiftImage(moved[static_cast<std::size_t>(f)].data(), src.data(), w, h, m, scratch.data());
    }
    Samples want(n);
    // Two passes for each sample: the first sums the values and their squares over all nine
    // frames, the second averages those that SigmaKeeps accepts. The decision needs the full sums,
    // so the passes cannot be merged.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t s = 0, q = 0, ks = 0, kc = 0;
        for (const Samples& m : moved) {
            s += m[i];
            // Widened before the multiplication: unsigned short is promoted to int, and 60000 *
            // 60000 = 3600000000 would overflow it.
            q += static_cast<std::uint64_t>(m[i]) * m[i];
        }
        for (const Samples& m : moved)
            if (SigmaKeeps(m[i], s, q, 9, Kappa{})) {
                ks += m[i];
                ++kc;
            }
        // With fewer than two values kept, the plain average of all nine stands in, which also
        // rules out a division by zero. Both divisions round down, and the fold must do the same
        // to match.
        want[i] = static_cast<unsigned short>(kc >= 2 ? ks / kc : s / 9);
    }
    for (const int t : kTeamSizes) {
        TeamSize team(t);
        Samples got(n, 1);
        ASSERT_TRUE(FoldShiftedFrames(rec.layout_, plan, shifts, got.data()).ok());
        EXPECT_EQ(got, want) << "team " << t;
    }
}

TEST(AlignedFold, ReportsItsProgressAndStopsWhenAsked) {
    ScratchDir dir;
    const Scene scene(Small(false));
    const Recording rec(dir, "moon.ser", Render(scene), 160, 120);
    AlignPlan plan;
    plan.bestPercent = 50;
    plan.method = AlignMethod::kSurface;
    std::vector<std::int64_t> seen;
    FoldHooks hooks;
    hooks.progress = [&](std::int64_t done) { seen.push_back(done); };
    Samples frame(160 * 120), acc(160 * 120);
    AlignResult result;
    ASSERT_TRUE(FoldAligned(rec.layout_, plan, frame.data(), acc.data(), &result, hooks).ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Progress is counted over all 24 frames of the recording, although the plan keeps only half
    // of them. The values before it may repeat but must not fall.
    EXPECT_EQ(seen.back(), 24);
    std::atomic<int> stop{15};
    // The flag is set before the fold starts, so this run must end with kInterrupted and not with
    // a finished stack. The progress hook from above is still in place and goes on writing to
    // seen.
    hooks.stop = &stop;
    EXPECT_EQ(FoldAligned(rec.layout_, plan, frame.data(), acc.data(), &result, hooks).code(),
              StatusCode::kInterrupted);
}

TEST(ShiftedFold, ACutFrameIsAReadError) {
    ScratchDir dir;
    SerRecordingLayout layout;
    layout.width = 32;
    layout.height = 16;
    layout.frames = 3;
    // Takes 100 bytes off the end, which leaves the last of the three frames incomplete.
    layout.cutBytes = 100;
    ASSERT_TRUE(WriteSerRecording(dir / "cut.ser", layout,
                                  [](int, Frame& f) { std::fill(f.begin(), f.end(), 500); }));
    SerFile file;
    // Opening the cut file still succeeds; the damage comes to light only when the frame is read.
    ASSERT_TRUE(OpenSerFile(dir / "cut.ser", &file).ok());
    Samples acc(512);
    // Frame 0 is whole and frame 2 is the cut one. The error must come back although another frame
    // in the list could be read.
    const Status s = FoldShiftedFrames(file.layout(), {}, {{0, 10, 10}, {2, 0, 0}}, acc.data());
    EXPECT_EQ(s.code(), StatusCode::kReadError);
}

}  // namespace
