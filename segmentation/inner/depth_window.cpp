/*
 * Turns two outer surfaces into one depth range for the inner search, and provides the check that
 * they fit the volume's grid. The range runs from the minimum of the first surface to the maximum
 * of the second over a disc of columns, widened by a margin and clamped. The pass indexes both
 * surfaces without bounds checks, so the grid check belongs before it.
 */
#include "segmentation/inner/depth_window.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

const int kWindowMargin = 10;
// Larger than any depth, so that a window without columns comes out empty.
const int kNoShallowest = 2000;

}  // namespace

DepthWindow findInnerDepthWindow(const Surface& outerTop, const Surface& outerNext, int depth,
                                 const EnFaceCircle& disc) {
  int shallowest = kNoShallowest;
  int deepest = -1;
  const int rows = static_cast<int>(outerTop.size());
  for (int i = 0; i < rows; ++i) {
    const int cols = static_cast<int>(outerTop[i].size());
    for (int j = 0; j < cols; ++j) {
      if (!disc.onOrInside(j, i)) continue;
      shallowest = std::min(shallowest, outerTop[i][j]);
      deepest = std::max(deepest, outerNext[i][j]);
    }
  }
  // Depths from 6 to 120 in a volume of 128 give -4 to 130 here, which the clamps below turn into
  // 0 to 127.
  DepthWindow window{shallowest - kWindowMargin, deepest + kWindowMargin};
  if (window.first < 0) window.first = 0;
  if (window.last >= depth) window.last = depth - 1;
  return window;
}

void requireOuterSurfacesOnGrid(const SurfaceList& outer, int rows, int cols) {
  auto onGrid = [rows, cols](const Surface& surface) {
    if (surface.size() != static_cast<size_t>(rows)) return false;
    return std::all_of(surface.begin(), surface.end(),
                       [cols](const std::vector<int>& row) { return row.size() == static_cast<size_t>(cols); });
  };
  // The count is tested first because outer[0] and outer[1] exist only when it holds.
  if (outer.size() >= 2 && (outer[0].empty() || (onGrid(outer[0]) && onGrid(outer[1])))) return;
  std::ostringstream message;
  message << "the inner surfaces need the first two outer surfaces on the volume's grid of " << rows << " B-scans by "
          << cols << " A-scans; the outer segmentation delivered ";
  if (outer.size() < 2) {
    message << outer.size() << " surface(s)";
  } else {
    message << "surfaces of " << outer[0].size() << " and " << outer[1].size() << " rows";
  }
  throw std::invalid_argument(message.str());
}
