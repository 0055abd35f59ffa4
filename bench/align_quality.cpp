// align_quality: how well and how fast the aligned fold stacks synthetic planetary and lunar
// recordings (tools/scene.h), inside one process.
//
//   align_quality quality [--width W] [--height H] [--frames N] [--depth D] [--seed S]
//                         [--noise F] [--jitter PX] [--drift PX] [--seeing MIN MAX]
//                         [--serfold BIN] DIR
//   align_quality speed REC.ser REPS disc|surface
//   align_quality memory REC.ser plain|disc|surface
//
// quality writes a planet and a surface recording into DIR (jitter 5 pixels RMS, drift 40
// pixels), folds each as the plain average, as --best=25 with the alignment (disc for the
// planet, surface for the surface; with the cubic and, for comparison, the linear taps) and as
// the oracle (the truly sharpest quarter, each frame moved by its true shift onto the aligned
// fold's reference frame; also onto the truth's own place) and prints the PSNR of each
// white-balanced stack against the truth, drawn at the stack's place; the
// median and 90th percentile of the error of the measured shifts; and how often the frames
// kept are among the truly sharpest quarter. The PSNR is taken inside a border as wide as the
// frames' moves (where every frame folded covers the stack). With --serfold, the binary BIN
// stacks each recording with --best=25 --align too, and its FITS file must hold the aligned
// fold's balanced stack sample for sample (else the program fails): the figures are the
// command line's.
//
// speed folds REC.ser (warm in the page cache) in turns as the plain average (FoldFrames) and
// with --best=25 and the alignment (FoldAligned), REPS times, and prints the medians, their
// ratio and the peak resident memory. memory folds it once, plainly or aligned, and prints the
// process's peak resident memory, so that the two can be told apart.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fits/fits_image.h"
#include "imagelib/bayer.h"
#include "imagelib/cell_luminance.h"
#include "imagelib/imagelib.h"
#include "recording/aligned_fold.h"
#include "recording/fold_frames.h"
#include "recording/shifted_fold.h"
#include "recording/surface_shift.h"
#include "ser/ser_file.h"
#include "ser/ser_writer.h"
#include "tools/scene.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "align_quality: %s\n", what.c_str());
    std::exit(1);
}

using Samples = std::vector<unsigned short>;

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// PSNR of the balanced stack against the balanced truth inside `border`.
double Psnr(Samples stack, std::vector<std::uint16_t> truth, int width, int height, int border,
            int depth) {
    Samples t(truth.begin(), truth.end());
    WBImageBayer(stack.data(), width, height, BayerPattern::kRGGB);
    WBImageBayer(t.data(), width, height, BayerPattern::kRGGB);
    double sum = 0;
    long n = 0;
    for (int y = border; y < height - border; ++y)
        for (int x = border; x < width - border; ++x) {
            const double d = static_cast<double>(stack[static_cast<std::size_t>(y) * width + x]) -
                             t[static_cast<std::size_t>(y) * width + x];
            sum += d * d;
            ++n;
        }
    const double full = static_cast<double>((1u << depth) - 1);
    return 10 * std::log10(full * full / (sum / static_cast<double>(n)));
}

void WriteScene(const Scene& scene, const std::string& path) {
    SerRecordingLayout layout;
    layout.width = scene.options().width;
    layout.height = scene.options().height;
    layout.depth = scene.options().depth;
    layout.frames = scene.options().frames;
    std::vector<std::vector<std::uint16_t>> batch;
    int start = -1;
    const bool ok =
        WriteSerRecording(path, layout, [&](int index, std::vector<std::uint16_t>& frame) {
            if (start < 0 || index >= start + static_cast<int>(batch.size())) {
                start = index;
                batch.resize(static_cast<std::size_t>(std::min(32, layout.frames - index)));
#pragma omp parallel for schedule(dynamic)
                for (int k = 0; k < static_cast<int>(batch.size()); ++k)
                    scene.Render(start + k, batch[static_cast<std::size_t>(k)]);
            }
            frame = batch[static_cast<std::size_t>(index - start)];
        });
    if (!ok) Fail(path + ": " + std::strerror(errno));
}

struct Opened {
    SerFile file;
    FrameLayout layout;
};

Opened Open(const std::string& path) {
    Opened o;
    const Status s = OpenSerFile(path, &o.file);
    if (!s.ok()) Fail(path + ": " + s.message());
    o.layout = o.file.layout();
    return o;
}

// The cells of frame f of the scene.
Samples CellsOf(const Scene& scene, int f) {
    std::vector<std::uint16_t> frame;
    scene.Render(f, frame);
    const int w = scene.options().width, cw = w / 2, ch = scene.options().height / 2;
    Samples cells(static_cast<std::size_t>(cw) * ch);
    for (int j = 0; j < ch; ++j) {
        const Samples top(frame.begin() + static_cast<long>(2 * j) * w,
                          frame.begin() + static_cast<long>(2 * j + 2) * w);
        CellLuminanceRow(cells.data() + static_cast<std::size_t>(j) * cw, top.data(),
                         top.data() + w, cw, CellShiftOf(2));
    }
    return cells;
}

// The surface's offsets of the kept frames against the sharpest alone, three ways: the
// refinement, the phase correlation's peak with a parabola, and OpenCV's phaseCorrelate of
// the same windows (less their means, Hann-tapered); the median error of each in pixels.
void CompareSurfaceMeasures(const Scene& scene, const AlignResult& result) {
    const int cw = scene.options().width / 2, ch = scene.options().height / 2;
    CellWindow window;
    if (!SurfaceWindowOf(cw, ch, &window)) return;
    const Samples base = CellsOf(scene, result.reference);
    SurfaceReference ref;
    ref.Start(window, base.data(), cw);
    ref.Finish();
    const auto windowOf = [&](const Samples& cells) {
        cv::Mat m(window.height, window.width, CV_64F);
        for (int j = 0; j < window.height; ++j)
            for (int i = 0; i < window.width; ++i)
                m.at<double>(j, i) =
                    cells[static_cast<std::size_t>(window.y + j) * cw + window.x + i];
        return cv::Mat(m - cv::mean(m)[0]);
    };
    const cv::Mat baseWindow = windowOf(base);
    cv::Mat hann;
    cv::createHanningWindow(hann, baseWindow.size(), CV_64F);
    std::vector<double> refined, peak, opencv;
    const FrameTruth& rt = scene.truth(result.reference);
    for (std::size_t f = 0; f < result.alignment.size(); ++f) {
        if (result.alignment[f].finding != AlignFinding::kAligned) continue;
        const Samples cells = CellsOf(scene, static_cast<int>(f));
        const double tx = scene.truth(static_cast<int>(f)).dx - rt.dx;
        const double ty = scene.truth(static_cast<int>(f)).dy - rt.dy;
        const SurfaceOffset a = ref.Measure(cells.data(), cw, ch);
        const SurfaceOffset b = ref.Measure(cells.data(), cw, ch, true);
        const cv::Point2d c = cv::phaseCorrelate(baseWindow, windowOf(cells), hann);
        refined.push_back(std::hypot(2 * a.dx - tx, 2 * a.dy - ty));
        peak.push_back(std::hypot(2 * b.dx - tx, 2 * b.dy - ty));
        opencv.push_back(std::hypot(2 * c.x - tx, 2 * c.y - ty));
    }
    std::printf(
        "surface measures against the sharpest frame, median error: refined %.3f px, "
        "phase correlation's peak %.3f px, cv::phaseCorrelate %.3f px\n",
        Median(refined), Median(peak), Median(opencv));
}

// `word` in single quotes for the shell.
std::string ShellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs `serfold` with --best=25 --align=METHOD on the one recording in `recordings` and checks
// that its FITS file holds `stack` balanced.
void CheckSerfold(const std::string& serfold, const std::string& recordings,
                  const std::string& name, const char* method, const Samples& stack, int width,
                  int height) {
    const std::string out = recordings + "-out";
    const std::string command =
        ShellQuoted(serfold) + " --no-preview --quiet --best=25 --align=" + method +
        " --output-dir=" + ShellQuoted(out) + " " + std::to_string(width) + " " +
        std::to_string(height) + " " + ShellQuoted(recordings) + " avr >/dev/null";
    if (std::system(command.c_str()) != 0) Fail(command + " failed");
    FitsImage image;
    const Status read = ReadFitsImage(out + "/" + name + ".fts", &image);
    if (!read.ok()) Fail(out + "/" + name + ".fts: " + read.message());
    Samples balanced = stack;
    WBImageBayer(balanced.data(), width, height, BayerPattern::kRGGB);
    if (image.width != width || image.height != height ||
        !std::equal(balanced.begin(), balanced.end(), image.samples.begin()))
        Fail(command + ": its stack is not the aligned fold's");
    std::printf("%s --best=25 --align=%s: serfold's FITS file holds the aligned stack\n",
                name.c_str(), method);
}

void Quality(const SceneOptions& base, const std::string& dir, const std::string& serfold) {
    for (const bool planet : {true, false}) {
        SceneOptions so = base;
        so.planet = planet;
        const Scene scene(so);
        const std::string name = planet ? "planet" : "surface";
        const std::string recordings = dir + "/" + name;
        mkdir(recordings.c_str(), 0777);
        const std::string path = recordings + "/" + name + ".ser";
        WriteScene(scene, path);
        const Opened rec = Open(path);
        const int w = so.width, h = so.height;
        const std::size_t samples = static_cast<std::size_t>(w) * h;
        Samples frame(samples), plain(samples), aligned(samples), linear(samples), oracle(samples);
        // The plain average, against the truth at the frames' mean place.
        if (!FoldFrames(rec.layout, StackMode::kAverage, frame.data(), plain.data()).ok())
            Fail("plain fold");
        double mx = 0, my = 0, reach = 0;
        for (int f = 0; f < so.frames; ++f) {
            mx += scene.truth(f).dx / so.frames;
            my += scene.truth(f).dy / so.frames;
        }
        for (int f = 0; f < so.frames; ++f)
            reach = std::max({reach, std::fabs(scene.truth(f).dx), std::fabs(scene.truth(f).dy)});
        const int border = static_cast<int>(std::ceil(2 * reach)) + 8;
        std::vector<std::uint16_t> truth;
        scene.RenderTruth(mx, my, truth);
        const double plainPsnr = Psnr(plain, truth, w, h, border, so.depth);
        // The aligned folds.
        AlignPlan plan;
        plan.bestPercent = 25;
        plan.method = planet ? AlignMethod::kDisc : AlignMethod::kSurface;
        AlignResult result;
        if (!FoldAligned(rec.layout, plan, frame.data(), aligned.data(), &result).ok())
            Fail("aligned fold");
        plan.kernel = ShiftKernel::kLinear;
        AlignResult linearResult;
        if (!FoldAligned(rec.layout, plan, frame.data(), linear.data(), &linearResult).ok())
            Fail("aligned fold, linear");
        // Where the aligned stack lies: the median of each frame's true move plus its shift.
        std::vector<double> px, py;
        for (int f = 0; f < so.frames; ++f) {
            const FrameAlignment& a = result.alignment[static_cast<std::size_t>(f)];
            if (a.finding != AlignFinding::kAligned) continue;
            px.push_back(scene.truth(f).dx + a.shiftX);
            py.push_back(scene.truth(f).dy + a.shiftY);
        }
        const double cx = Median(px), cy = Median(py);
        std::vector<double> errors;
        for (std::size_t k = 0; k < px.size(); ++k)
            errors.push_back(std::hypot(px[k] - cx, py[k] - cy));
        scene.RenderTruth(cx, cy, truth);
        const double alignedPsnr = Psnr(aligned, truth, w, h, border, so.depth);
        const double linearPsnr = Psnr(linear, truth, w, h, border, so.depth);
        // The oracle: the truly sharpest quarter, moved by their true shifts onto the truth.
        std::vector<int> byBlur(static_cast<std::size_t>(so.frames));
        for (int f = 0; f < so.frames; ++f)
            byBlur[static_cast<std::size_t>(f)] = f;
        std::stable_sort(byBlur.begin(), byBlur.end(),
                         [&](int a, int b) { return scene.truth(a).blur < scene.truth(b).blur; });
        byBlur.resize(std::max<std::size_t>(1, byBlur.size() / 4));
        int agree = 0;
        for (const int f : byBlur)
            agree +=
                result.alignment[static_cast<std::size_t>(f)].finding != AlignFinding::kNotKept;
        std::sort(byBlur.begin(), byBlur.end());
        std::vector<ShiftedFrame> truly;
        for (const int f : byBlur)
            truly.push_back(
                {f, ShiftStepsOf(-scene.truth(f).dx), ShiftStepsOf(-scene.truth(f).dy)});
        ShiftedFoldPlan oplan;
        if (!FoldShiftedFrames(rec.layout, oplan, truly, oracle.data()).ok()) Fail("oracle fold");
        scene.RenderTruth(0, 0, truth);
        const double oraclePsnr = Psnr(oracle, truth, w, h, border, so.depth);
        // The same frames onto the aligned fold's reference frame instead of the truth's place.
        const FrameTruth& rt = scene.truth(result.reference);
        for (ShiftedFrame& s : truly) {
            s.x = ShiftStepsOf(rt.dx - scene.truth(s.index).dx);
            s.y = ShiftStepsOf(rt.dy - scene.truth(s.index).dy);
        }
        if (!FoldShiftedFrames(rec.layout, oplan, truly, oracle.data()).ok()) Fail("oracle fold");
        scene.RenderTruth(rt.dx, rt.dy, truth);
        const double oracleRefPsnr = Psnr(oracle, truth, w, h, border, so.depth);

        std::printf(
            "%s %dx%dx%d depth %d: PSNR plain %.2f dB, aligned %.2f dB (linear taps %.2f),"
            " oracle %.2f dB (onto the truth's own place %.2f dB); aligned - oracle %.2f dB,"
            " aligned - plain %.2f dB\n",
            planet ? "disc" : "surface", w, h, so.frames, so.depth, plainPsnr, alignedPsnr,
            linearPsnr, oracleRefPsnr, oraclePsnr, alignedPsnr - oracleRefPsnr,
            alignedPsnr - plainPsnr);
        std::printf(
            "%s shifts: %d of %d kept aligned, error median %.3f px, 90th percentile %.3f"
            " px; %d of the %zu truly sharpest kept\n",
            planet ? "disc" : "surface", result.used, result.kept, Median(errors),
            Percentile(errors, 0.9), agree, byBlur.size());
        if (!planet) CompareSurfaceMeasures(scene, result);
        if (!serfold.empty())
            CheckSerfold(serfold, recordings, name, planet ? "disc" : "surface", aligned, w, h);
        std::fflush(stdout);
    }
}

double Seconds(const std::function<Status()>& fold) {
    const auto start = std::chrono::steady_clock::now();
    const Status s = fold();
    if (!s.ok()) Fail(s.message());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Speed(const std::string& path, int reps, AlignMethod method) {
    const Opened rec = Open(path);
    const std::size_t samples = rec.file.samples();
    Samples frame(samples), acc(samples);
    AlignPlan plan;
    plan.bestPercent = 25;
    plan.method = method;
    std::vector<double> plain, aligned;
    AlignResult result;
    for (int r = 0; r < reps; ++r) {
        plain.push_back(Seconds(
            [&] { return FoldFrames(rec.layout, StackMode::kAverage, frame.data(), acc.data()); }));
        aligned.push_back(Seconds(
            [&] { return FoldAligned(rec.layout, plan, frame.data(), acc.data(), &result); }));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double p = Median(plain), a = Median(aligned);
    std::printf(
        "%s %dx%dx%d: plain fold %.4f s, --best=25 --align=%s %.4f s, ratio %.2f; "
        "%d of %d kept aligned; peak resident %.1f MB (frame %.1f MB)\n",
        path.c_str(), rec.layout.width, rec.layout.height, rec.layout.frameCount, p,
        method == AlignMethod::kDisc ? "disc" : "surface", a, a / p, result.used, result.kept,
        usage.ru_maxrss / 1024.0, samples * 2 / 1e6);
}

// One fold of REC.ser, plain or aligned, and the peak resident memory of the process.
void Memory(const std::string& path, const std::string& kind) {
    const Opened rec = Open(path);
    const std::size_t samples = rec.file.samples();
    Samples frame(samples), acc(samples);
    Status s;
    if (kind == "plain") {
        s = FoldFrames(rec.layout, StackMode::kAverage, frame.data(), acc.data());
    } else {
        AlignPlan plan;
        plan.bestPercent = 25;
        plan.method = kind == "disc" ? AlignMethod::kDisc : AlignMethod::kSurface;
        AlignResult result;
        s = FoldAligned(rec.layout, plan, frame.data(), acc.data(), &result);
    }
    if (!s.ok()) Fail(s.message());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %s: peak resident %.1f MB\n", path.c_str(), kind.c_str(),
                usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "memory") {
        Memory(argv[2], argv[3]);
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "quality") {
        SceneOptions so;
        so.frames = 200;
        std::string dir, serfold;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (i + 1 < argc && a == "--width")
                so.width = std::atoi(argv[++i]);
            else if (i + 1 < argc && a == "--height")
                so.height = std::atoi(argv[++i]);
            else if (i + 1 < argc && a == "--frames")
                so.frames = std::atoi(argv[++i]);
            else if (i + 1 < argc && a == "--depth")
                so.depth = std::atoi(argv[++i]);
            else if (i + 1 < argc && a == "--seed")
                so.seed = static_cast<unsigned>(std::atoi(argv[++i]));
            else if (i + 1 < argc && a == "--noise")
                so.noise = std::atof(argv[++i]);
            else if (i + 1 < argc && a == "--jitter")
                so.jitter = std::atof(argv[++i]);
            else if (i + 1 < argc && a == "--drift")
                so.drift = std::atof(argv[++i]);
            else if (i + 2 < argc && a == "--seeing") {
                so.seeingMin = std::atof(argv[++i]);
                so.seeingMax = std::atof(argv[++i]);
            } else if (i + 1 < argc && a == "--serfold") {
                serfold = argv[++i];
            } else
                dir = a;
        }
        if (dir.empty()) Fail("quality needs a directory");
        Quality(so, dir, serfold);
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "speed") {
        const std::string m = argv[4];
        if (m != "disc" && m != "surface") Fail("speed: disc or surface");
        Speed(argv[2], std::max(1, std::atoi(argv[3])),
              m == "disc" ? AlignMethod::kDisc : AlignMethod::kSurface);
        return 0;
    }
    Fail(
        "usage: align_quality quality [--width W] [--height H] [--frames N] [--depth D] [--seed "
        "S]\n"
        "                             [--noise F] [--jitter PX] [--drift PX] [--seeing MIN MAX] "
        "[--serfold BIN] DIR\n"
        "       align_quality speed REC.ser REPS disc|surface\n"
        "       align_quality memory REC.ser plain|disc|surface");
}
