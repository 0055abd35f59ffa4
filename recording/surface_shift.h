// Where a frame of a surface that fills it (the Moon's or the Sun's) lies against a reference.
//
// Measured on the cell luminance (imagelib/cell_luminance.h) in a window at the middle of the
// frame, of at most 128 x 128 cells and about three quarters of the frame's smaller side: a
// phase correlation (OpenCV's DFT, both windows tapered by a Hann window) finds the whole-cell
// offset wherever it lies within half the window, then Gauss-Newton steps on the squared
// difference between the reference and the frame, interpolated bilinearly at the offset, with
// a gain and a level of the frame's own (thin cloud, a change of exposure), refine it to a
// small fraction of a cell. The frame is then taken only when its normalised cross-correlation
// with the reference at that offset reaches kMinCorrelation.
//
// The refinement and the correlation are plain double arithmetic in a fixed order, compiled
// without contraction, so they come out the same on every machine and at every thread count;
// only the whole-cell start comes from the DFT.
#ifndef SERFOLD_RECORDING_SURFACE_SHIFT_H
#define SERFOLD_RECORDING_SURFACE_SHIFT_H

#include <opencv2/core.hpp>
#include <vector>

// A frame is aligned only when the correlation with the reference reaches this. Frames of the
// same field correlate above 0.95 through ordinary seeing; a frame of another field finds an
// offset where its broad shading matches up to about 0.6.
constexpr double kMinCorrelation = 0.8;

// A rectangle of cells.
struct CellWindow {
    int x = 0, y = 0, width = 0, height = 0;
};

// The window at the middle of cellWidth x cellHeight cells; false when the cells are too few
// for one (fewer than 43 in either direction: the window would hold fewer than 32).
bool SurfaceWindowOf(int cellWidth, int cellHeight, CellWindow* window);

enum class SurfaceFinding {
    kFound,
    kLowCorrelation,  // the frame does not look like the reference at any offset
    kNoOverlap,       // the offset leaves less than half the window inside the frame
};

struct SurfaceOffset {
    SurfaceFinding finding = SurfaceFinding::kLowCorrelation;
    double dx = 0;  // the frame's content lies this far right and down of the reference's,
    double dy = 0;  // in cells
    double correlation = 0;
};

// The reference: the cells of the window, built from one or more frames, with what measuring
// against it needs (its spectrum, its gradients). Measure may be called from many threads.
class SurfaceReference {
public:
    // Starts the reference from the window of the base frame's cells.
    void Start(const CellWindow& window, const unsigned short* cells, int cellWidth);
    // The window of another frame's cells taken at its offset (dx, dy): each cell's value
    // interpolated bilinearly, and whether the frame covers it. Safe from many threads.
    struct Taken {
        std::vector<double> values;
        std::vector<char> present;
    };
    void Take(const unsigned short* cells, int cellWidth, int cellHeight, double dx, double dy,
              Taken* taken) const;
    // Adds a window taken; the reference becomes the mean of the frames added (where a frame
    // does not cover a cell, the mean so far stands for it).
    void Add(const Taken& taken);
    // Makes the reference ready to measure against.
    void Finish();

    const CellWindow& window() const { return window_; }

    // The rows of cells that Measure reads: the window's, and half its height above and below
    // (the farthest the phase correlation reaches), within 0 .. cellHeight - 1.
    void RowsRead(int cellHeight, int* first, int* count) const;

    // The offset of the frame with these cells, of which only the rows that RowsRead names
    // need to hold the frame's. `offsetOnly` stops after the phase correlation (its whole-cell
    // peak, refined by a parabola through its neighbours), for the benchmark that compares the
    // two.
    SurfaceOffset Measure(const unsigned short* cells, int cellWidth, int cellHeight,
                          bool offsetOnly = false) const;

private:
    CellWindow window_;
    int frames_ = 0;
    std::vector<double> sum_;     // the frames added, window size
    std::vector<double> values_;  // their mean
    std::vector<double> gradX_;   // its central differences
    std::vector<double> gradY_;
    cv::Mat taper_;     // the Hann window
    cv::Mat spectrum_;  // of the tapered reference less its mean
};

#endif
