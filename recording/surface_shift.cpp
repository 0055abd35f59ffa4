/*
 * Measures how far a frame's cells lie from a reference window, and builds that reference. Start
 * lays down the base frame, Take and Add bring in further frames at known offsets, and Finish
 * derives the mean, gradients, taper and spectrum that Measure needs, so it must run after the
 * last Add. Measure gets a coarse offset from the peak of a phase correlation, refines it by least
 * squares on interpolated cells, and accepts or rejects it by correlation. Take and both later
 * stages of Measure sample the frame through the same bilinear helper.
 */
#include "recording/surface_shift.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// Window sides whose DFTs are quick (products of 2, 3 and 5).
const int kSides[] = {32, 40, 48, 64, 80, 96, 128};

// Picks the largest listed side within three quarters of the cells: 100 cells give a target of 75
// and side 64, while 42 give 31 and so 0, meaning too few.
int SideOf(int cells) {
    const int target = cells * 3 / 4;
    int side = 0;
    for (const int s : kSides)
        if (s <= target) side = s;
    return side;
}

// Refinement: at most this many Gauss-Newton steps, ended once a step moves less than
// kSettled cells.
constexpr int kMaxSteps = 10;
constexpr double kSettled = 1e-3;

// The frame's cells at (x + dx, y + dy) for the window's cells, bilinearly: a fixed fraction
// for all of them, since the offset is the same. Calls take(i, j, value) for each window cell
// (i, j) whose four source cells lie in the frame, with i and j inside the window's border of
// one cell, and returns how many.
template <typename Take>
long ForEachInterpolated(const CellWindow& w, const unsigned short* cells, int cellWidth,
                         int firstRow, int endRow, double dx, double dy, Take take) {
    // Floor, not truncation, keeps the fractions in 0 to 1 for negative offsets: dx = -0.25 gives
    // a whole step of -1 and ax = 0.75.
    const double fx = std::floor(dx), fy = std::floor(dy);
    const double ax = dx - fx, ay = dy - fy;
    const double w00 = (1 - ax) * (1 - ay), w10 = ax * (1 - ay), w01 = (1 - ax) * ay, w11 = ax * ay;
    const long ox = static_cast<long>(fx), oy = static_cast<long>(fy);
    long taken = 0;
    for (int j = 1; j + 1 < w.height; ++j) {
        const long sy = w.y + j + oy;
        // The row below is read too, even when its weight is 0, so sy + 1 must also lie before
        // endRow; rows outside the range may not hold the frame's data.
        if (sy < firstRow || sy + 1 >= endRow) continue;
        const unsigned short* r0 = cells + static_cast<std::size_t>(sy) * cellWidth;
        const unsigned short* r1 = r0 + cellWidth;
        for (int i = 1; i + 1 < w.width; ++i) {
            const long sx = w.x + i + ox;
            if (sx < 0 || sx + 1 >= cellWidth) continue;
            const double v = w00 * r0[sx] + w10 * r0[sx + 1] + w01 * r1[sx] + w11 * r1[sx + 1];
            take(i, j, v);
            ++taken;
        }
    }
    return taken;
}

// Solves the 4 x 4 system a x = b by Gaussian elimination with partial pivoting; false when
// it is singular.
bool Solve4(double a[4][4], double b[4], double x[4]) {
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        // Written as a negated comparison so that a NaN pivot is refused along with a zero one.
        if (!(std::fabs(a[pivot][c]) > 0)) return false;
        for (int k = 0; k < 4; ++k)
            std::swap(a[c][k], a[pivot][k]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < 4; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 4; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    // The matrix is upper triangular by now, so the unknowns follow from the last to the first.
    for (int c = 3; c >= 0; --c) {
        double s = b[c];
        for (int k = c + 1; k < 4; ++k)
            s -= a[c][k] * x[k];
        x[c] = s / a[c][c];
    }
    return true;
}

}  // namespace

// Each direction gets its own side: 200 x 120 cells give a 128 x 80 window at (36, 20). On false
// the window is left untouched.
bool SurfaceWindowOf(int cellWidth, int cellHeight, CellWindow* window) {
    const int w = SideOf(cellWidth), h = SideOf(cellHeight);
    if (w == 0 || h == 0) return false;
    window->width = w;
    window->height = h;
    window->x = (cellWidth - w) / 2;
    window->y = (cellHeight - h) / 2;
    return true;
}

void SurfaceReference::Start(const CellWindow& window, const unsigned short* cells, int cellWidth) {
    window_ = window;
    frames_ = 1;
    sum_.assign(static_cast<std::size_t>(window.width) * window.height, 0.0);
    for (int j = 0; j < window.height; ++j)
        for (int i = 0; i < window.width; ++i)
            sum_[static_cast<std::size_t>(j) * window.width + i] =
                cells[static_cast<std::size_t>(window.y + j) * cellWidth + window.x + i];
}

// Cells that the helper skips, which include the window's one-cell border, keep present at 0. The
// row range passed is 0 to cellHeight, so all the frame's rows must be valid here, unlike in
// Measure.
void SurfaceReference::Take(const unsigned short* cells, int cellWidth, int cellHeight, double dx,
                            double dy, Taken* taken) const {
    taken->values.assign(sum_.size(), 0.0);
    taken->present.assign(sum_.size(), 0);
    ForEachInterpolated(window_, cells, cellWidth, 0, cellHeight, dx, dy,
                        [&](int i, int j, double v) {
                            const std::size_t k = static_cast<std::size_t>(j) * window_.width + i;
                            taken->values[k] = v;
                            taken->present[k] = 1;
                        });
}

void SurfaceReference::Add(const Taken& taken) {
    // An absent cell adds the current mean, which leaves that mean unchanged: a sum of 30 over 3
    // frames gains 10 and becomes 40 over 4. The count must therefore be raised only after the
    // loop.
    for (std::size_t k = 0; k < sum_.size(); ++k)
        sum_[k] += taken.present[k] ? taken.values[k] : sum_[k] / frames_;
    ++frames_;
}

// Everything is recomputed from the sums, which stay as they are, so more frames can be added and
// this called again. Gradients on the border stay 0, and the interpolation never visits it.
void SurfaceReference::Finish() {
    const int w = window_.width, h = window_.height;
    values_.resize(sum_.size());
    for (std::size_t k = 0; k < sum_.size(); ++k)
        values_[k] = sum_[k] / frames_;
    gradX_.assign(values_.size(), 0.0);
    gradY_.assign(values_.size(), 0.0);
    for (int j = 1; j + 1 < h; ++j) {
        for (int i = 1; i + 1 < w; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * w + i;
            gradX_[k] = 0.5 * (values_[k + 1] - values_[k - 1]);
            gradY_[k] = 0.5 * (values_[k + w] - values_[k - w]);
        }
    }
    cv::createHanningWindow(taper_, cv::Size(w, h), CV_64F);
    double mean = 0;
    for (const double v : values_)
        mean += v;
    // The mean is taken off before tapering; otherwise the overall brightness would carry the
    // taper's own shape into the spectrum.
    mean /= static_cast<double>(values_.size());
    cv::Mat tapered(h, w, CV_64F);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            tapered.at<double>(j, i) =
                (values_[static_cast<std::size_t>(j) * w + i] - mean) * taper_.at<double>(j, i);
    // The full complex layout gives w entries in each row, which Measure multiplies one by one
    // with the frame's.
    cv::dft(tapered, spectrum_, cv::DFT_COMPLEX_OUTPUT);
}

// For a window of height 128 at y = 136 in 400 rows this gives rows 72 to 327, a count of 256;
// near an edge the range is clipped to the frame.
void SurfaceReference::RowsRead(int cellHeight, int* first, int* count) const {
    const int from = std::max(0, window_.y - window_.height / 2);
    const int to = std::min(cellHeight, window_.y + window_.height + window_.height / 2);
    *first = from;
    *count = to - from;
}

SurfaceOffset SurfaceReference::Measure(const unsigned short* cells, int cellWidth, int cellHeight,
                                        bool offsetOnly) const {
    const int w = window_.width, h = window_.height;
    int firstRow = 0, rowCount = 0;
    RowsRead(cellHeight, &firstRow, &rowCount);
    const int endRow = firstRow + rowCount;
    // Each thread keeps its buffers from one frame to the next.
    thread_local cv::Mat tapered, spectrum, peaks;
    tapered.create(h, w, CV_64F);
    double mean = 0;
    for (int j = 0; j < h; ++j) {
        const unsigned short* row = cells + static_cast<std::size_t>(window_.y + j) * cellWidth;
        for (int i = 0; i < w; ++i)
            mean += row[window_.x + i];
    }
    mean /= static_cast<double>(w) * h;
    for (int j = 0; j < h; ++j) {
        const unsigned short* row = cells + static_cast<std::size_t>(window_.y + j) * cellWidth;
        for (int i = 0; i < w; ++i)
            tapered.at<double>(j, i) = (row[window_.x + i] - mean) * taper_.at<double>(j, i);
    }
    cv::dft(tapered, spectrum, cv::DFT_COMPLEX_OUTPUT);
    // The normalised cross-power spectrum: frame times the reference's conjugate.
    for (int j = 0; j < h; ++j) {
        cv::Vec2d* f = spectrum.ptr<cv::Vec2d>(j);
        const cv::Vec2d* r = spectrum_.ptr<cv::Vec2d>(j);
        for (int i = 0; i < w; ++i) {
            const double re = f[i][0] * r[i][0] + f[i][1] * r[i][1];
            const double im = f[i][1] * r[i][0] - f[i][0] * r[i][1];
            const double m = std::sqrt(re * re + im * im);
            // Dividing by the magnitude keeps only the phase, so the peak's place depends on the
            // shift and not on contrast. Empty bins stay 0 instead of becoming 0 / 0.
            f[i] = m > 0 ? cv::Vec2d(re / m, im / m) : cv::Vec2d(0, 0);
        }
    }
    cv::idft(spectrum, peaks, cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    int px = 0, py = 0;
    double best = peaks.at<double>(0, 0);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            if (peaks.at<double>(j, i) > best) {
                best = peaks.at<double>(j, i);
                px = i;
                py = j;
            }
    SurfaceOffset out;
    // The correlation is cyclic, so indices past the middle stand for negative offsets: with w =
    // 64, px = 60 means -4, while px = 32 stays +32.
    double dx = px > w / 2 ? px - w : px;
    double dy = py > h / 2 ? py - h : py;
    if (offsetOnly) {
        // Neighbours wrap round as well: left of column 0 is column w - 1.
        const auto at = [&](int i, int j) { return peaks.at<double>((j + h) % h, (i + w) % w); };
        const double l = at(px - 1, py), c = at(px, py), r = at(px + 1, py);
        const double u = at(px, py - 1), d = at(px, py + 1);
        // Vertex of the parabola through three samples: l = 0.2, c = 0.8, r = 0.4 give a curvature
        // of -1 and a move of +0.1, towards the larger neighbour. Without a downward curvature the
        // whole-cell value stands.
        if (l - 2 * c + r < 0) dx += 0.5 * (l - r) / (l - 2 * c + r);
        if (u - 2 * c + d < 0) dy += 0.5 * (u - d) / (u - 2 * c + d);
    }
    // Gauss-Newton on sum (R - a F(x + d) - b)^2 over (d, a, b), with the frame's gradient
    // taken as the reference's, which it is once the two are aligned.
    double gain = 1, level = 0;
    // Half of the cells inside the border: 1922 for a 64 x 64 window.
    const long needed = static_cast<long>(w - 2) * (h - 2) / 2;
    for (int step = 0; step < kMaxSteps && !offsetOnly; ++step) {
        double a[4][4] = {};
        double b[4] = {};
        const long taken = ForEachInterpolated(
            window_, cells, cellWidth, firstRow, endRow, dx, dy, [&](int i, int j, double f) {
                const std::size_t k = static_cast<std::size_t>(j) * w + i;
                // Derivatives of the model by dx, dy, gain and level. The reference's gradient
                // already includes the gain, so the first two need no factor.
                const double g[4] = {gradX_[k], gradY_[k], f, 1.0};
                const double e = values_[k] - gain * f - level;
                for (int r = 0; r < 4; ++r) {
                    // Only the upper triangle is summed, since the matrix is symmetric; it is
                    // mirrored before solving.
                    for (int c = r; c < 4; ++c)
                        a[r][c] += g[r] * g[c];
                    b[r] += g[r] * e;
                }
            });
        if (taken < needed) {
            out.finding = SurfaceFinding::kNoOverlap;
            out.dx = dx;
            out.dy = dy;
            return out;
        }
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < r; ++c)
                a[r][c] = a[c][r];
        double delta[4];
        // An all-zero frame, for example, makes the system singular. The offset reached so far is
        // kept, and the correlation below then comes out as 0 and rejects the frame.
        if (!Solve4(a, b, delta)) break;
        // R - a F(x + d + s) - b is about e - a grad F s, and a grad F(x + d) is grad R.
        dx += delta[0];
        dy += delta[1];
        gain += delta[2];
        level += delta[3];
        // A run that has wandered past the window's size ends here, and the overlap and
        // correlation below judge where it got to.
        if (std::fabs(dx) > w || std::fabs(dy) > h) break;
        // Only the offset has to settle, because the correlation does not change with a positive
        // gain or a level.
        if (std::fabs(delta[0]) < kSettled && std::fabs(delta[1]) < kSettled) break;
    }
    // The normalised cross-correlation at the offset found.
    double sr = 0, sf = 0, srr = 0, sff = 0, srf = 0;
    // Sampled afresh, since the last step moved the offset after its sums were taken, and the
    // overlap may have shrunk with it.
    const long taken = ForEachInterpolated(
        window_, cells, cellWidth, firstRow, endRow, dx, dy, [&](int i, int j, double f) {
            const double r = values_[static_cast<std::size_t>(j) * w + i];
            sr += r;
            sf += f;
            srr += r * r;
            sff += f * f;
            srf += r * f;
        });
    out.dx = dx;
    out.dy = dy;
    if (taken < needed) {
        out.finding = SurfaceFinding::kNoOverlap;
        return out;
    }
    const double n = static_cast<double>(taken);
    // These are n times the variances and the covariance; the factor cancels in the quotient. A
    // flat window has no variance and gets 0.
    const double vr = srr - sr * sr / n, vf = sff - sf * sf / n, c = srf - sr * sf / n;
    out.correlation = vr > 0 && vf > 0 ? c / std::sqrt(vr * vf) : 0.0;
    out.finding = out.correlation >= kMinCorrelation ? SurfaceFinding::kFound
                                                     : SurfaceFinding::kLowCorrelation;
    return out;
}
