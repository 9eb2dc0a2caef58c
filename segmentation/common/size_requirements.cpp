#include "segmentation/common/size_requirements.h"

#include <vector>

#include "segmentation/common/constraint_maps.h"
#include "segmentation/common/scan_geometry.h"

namespace {

// The rows of the one-eighth grid's top surface are smoothed over 5 entries
// before its columns are counted for the window at a quarter of the
// resolution.
constexpr int kCoarseRowSmoothing = 5;

// Distance along one axis from `centre` to the nearest of 0 .. count - 1.
long gapToIndices(int centre, int count) {
  if (centre < 0) return -static_cast<long>(centre);
  if (centre > count - 1) return static_cast<long>(centre) - (count - 1);
  return 0;
}

// Whether some entry of a grid of `rows` x `cols` lies on or inside `circle`.
bool gridReaches(int rows, int cols, const EnFaceCircle& circle) {
  if (rows <= 0 || cols <= 0) return false;
  const long dy = gapToIndices(circle.centreRow, rows);
  const long dx = gapToIndices(circle.centreColumn, cols);
  return dx * dx + dy * dy <= circle.radiusSquared;
}

// Entries per row of the one-eighth grid's surfaces once their rows are
// smoothed. Taken from the smoothing itself: a row shorter than the window
// comes back with 2 * (window / 2) entries, and the window above counts
// those too.
int smoothedCoarseRowLength(int cols) {
  const std::vector<std::vector<int>> row(1, std::vector<int>(static_cast<std::size_t>(cols)));
  return static_cast<int>(smoothSurfaceRows(row, kCoarseRowSmoothing).front().size());
}

// Whether both depth windows of the top surface find a column to take
// their depths from. Needs at least kLeastAScansPerBScan A-scans.
bool topSurfaceWindowsFindColumns(int ascans, int bscans) {
  const ScanGeometry geometry(ascans, bscans);
  return gridReaches(bscans / 8, smoothedCoarseRowLength(ascans / 8), geometry.topWindowAtLevel4()) &&
         gridReaches(bscans / 4, ascans / 4, geometry.topWindowAtLevel2());
}

}  // namespace

int leastAScansPerBScan(int bscans) {
  if (bscans < kLeastBScans) return 0;
  // Wider scans only add columns to both windows, so the first width that
  // fits is the least. Every scan fits once its one-eighth grid reaches
  // column 25 and its quarter grid column R/2.
  int ascans = kLeastAScansPerBScan;
  while (!topSurfaceWindowsFindColumns(ascans, bscans)) ascans += 4;
  return ascans;
}

std::string whyTooSmallToSegment(int ascansPerBScan, int bscans, int samplesPerAScan) {
  if (bscans < kLeastBScans) {
    return "too few B-scans to segment (" + std::to_string(bscans) + "); at least " + std::to_string(kLeastBScans) +
           " are needed";
  }
  const int leastAScans = leastAScansPerBScan(bscans);
  if (ascansPerBScan < leastAScans) {
    return "too few A-scans per B-scan to segment (" + std::to_string(ascansPerBScan) + ") for " +
           std::to_string(bscans) + " B-scans; at least " + std::to_string(leastAScans) + " are needed";
  }
  if (samplesPerAScan < kLeastSamplesPerAScan) {
    return "too few samples per A-scan to segment (" + std::to_string(samplesPerAScan) + "); at least " +
           std::to_string(kLeastSamplesPerAScan) + " are needed";
  }
  return std::string();
}
