// Where a bright object on a dark sky (a planet, the whole Moon or Sun) lies in a frame.
//
// Measured on the frame's cell luminance (imagelib/cell_luminance.h) by the image library's
// spot statistics: Otsu's threshold splits the object from the sky, the bounding box of the
// samples above it (MaxMinImage) says where the object is and whether it touches the
// frame's edge, and the centroid of those samples, each weighted by how far it stands above
// the threshold (imagelib/bright_spot.h), gives its position to a small fraction of a cell.
// Integer sums throughout, so every machine and thread count finds the same position.
#ifndef SERFOLD_RECORDING_DISC_POSITION_H
#define SERFOLD_RECORDING_DISC_POSITION_H

enum class DiscFinding {
    kFound,
    kNoDisc,  // nothing stands out of the sky: no sample above the threshold, or no more
              // contrast between the two sides of it than noise gives
    kAtEdge,  // the object reaches the frame's edge, where part of it may be cut off
};

struct DiscPosition {
    DiscFinding finding = DiscFinding::kNoDisc;
    double x = 0;  // the centroid in cells (cell i covers columns 2i and 2i + 1), when found
    double y = 0;
};

// The object in the cellWidth x cellHeight cells. Runs on the calling thread (the spot
// statistics' teams open with the calling thread's team size: give it 1 inside a parallel
// region).
DiscPosition LocateDisc(const unsigned short* cells, int cellWidth, int cellHeight);

#endif
