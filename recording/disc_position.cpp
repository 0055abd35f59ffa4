#include "recording/disc_position.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imagelib/bright_spot.h"
#include "imagelib/imagelib.h"

namespace {

// The object must stand out of the sky by this many of the sky's standard deviations between
// the means of the two sides of the threshold. Otsu's split of plain noise leaves about 3.
constexpr double kMinContrast = 8.0;

// From this many cells on, Otsu's split takes every second cell of every second row.
constexpr long kQuarterCells = 65536;

}  // namespace

DiscPosition LocateDisc(const unsigned short* cells, int cellWidth, int cellHeight) {
    DiscPosition p;
    if (cellWidth < 3 || cellHeight < 3) return p;
    // The levels of a large frame from a quarter of its cells.
    const int step = static_cast<long>(cellWidth) * cellHeight >= kQuarterCells ? 2 : 1;
    const OtsuSplit split = OtsuThreshold(cells, cellWidth, cellHeight, step);
    if (split.threshold == 65535) return p;
    // A sky without noise (a synthetic frame) has no variance: half a histogram bin then.
    const double bin = split.binWidth;
    const double skyDeviation = std::sqrt(std::max(split.belowVariance, bin * bin / 4));
    if (split.aboveMean - split.belowMean < kMinContrast * skyDeviation) return p;
    int minx = 0, miny = 0, maxx = 0, maxy = 0;
    MaxMinImage(const_cast<unsigned short*>(cells), split.threshold, cellWidth, cellHeight, &minx,
                &miny, &maxx, &maxy);
    if (minx > maxx) return p;
    if (minx == 0 || miny == 0 || maxx == cellWidth - 1 || maxy == cellHeight - 1) {
        p.finding = DiscFinding::kAtEdge;
        return p;
    }
    const WeightedCentroid c =
        WeightedCentroidArea(cells, split.threshold, cellWidth, cellHeight, minx, miny, maxx, maxy);
    if (c.weight == 0) return p;
    p.finding = DiscFinding::kFound;
    p.x = c.x;
    p.y = c.y;
    return p;
}
