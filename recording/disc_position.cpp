#include "recording/disc_position.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imagelib/bright_spot.h"
#include "imagelib/imagelib.h"

namespace {

// The object must stand out of the sky by this many of the sky's standard deviations between
// the means of the two sides of the threshold. Otsu's split of plain noise leaves about 3.
constexpr double kMinContrast = 8.0;

}  // namespace

DiscPosition LocateDisc(const unsigned short* cells, int cellWidth, int cellHeight) {
    DiscPosition p;
    if (cellWidth < 3 || cellHeight < 3) return p;
    const unsigned short threshold = OtsuThreshold(cells, cellWidth, cellHeight);
    if (threshold == 65535) return p;
    double meanx = 0, meany = 0, sdevx = 0, sdevy = 0;
    int minx = 0, miny = 0, maxx = 0, maxy = 0;
    SDeviMaxImage(const_cast<unsigned short*>(cells), threshold, cellWidth, cellHeight, &meanx,
                  &meany, &sdevx, &sdevy, &minx, &miny, &maxx, &maxy);
    if (minx > maxx) return p;
    // The sky: the samples at or below the threshold, exactly summed.
    const std::size_t n = static_cast<std::size_t>(cellWidth) * static_cast<std::size_t>(cellHeight);
    std::uint64_t skyCount = 0, skySum = 0;
    unsigned __int128 skySquares = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = cells[i];
        if (v > threshold) continue;
        ++skyCount;
        skySum += v;
        skySquares += v * v;
    }
    const WeightedCentroid c =
        WeightedCentroidArea(cells, threshold, cellWidth, cellHeight, minx, miny, maxx, maxy);
    if (skyCount == 0 || c.count == 0) return p;
    const double skyMean = static_cast<double>(skySum) / static_cast<double>(skyCount);
    const double skyVariance =
        static_cast<double>(skySquares) / static_cast<double>(skyCount) - skyMean * skyMean;
    const double objectMean =
        threshold + static_cast<double>(c.weight) / static_cast<double>(c.count);
    // A sky without noise (a synthetic frame) has variance 0: a quarter of a step then.
    const double skyDeviation = std::sqrt(skyVariance > 0.25 ? skyVariance : 0.25);
    if (objectMean - skyMean < kMinContrast * skyDeviation) return p;
    if (minx == 0 || miny == 0 || maxx == cellWidth - 1 || maxy == cellHeight - 1) {
        p.finding = DiscFinding::kAtEdge;
        return p;
    }
    p.finding = DiscFinding::kFound;
    p.x = c.x;
    p.y = c.y;
    return p;
}
