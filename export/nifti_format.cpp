#include "export/nifti_format.h"

#include <algorithm>

namespace nifti_detail {

std::array<double, 3> axisSpacing(const VoxelSize& um) { return {um.x / 1000, um.z / 1000, um.y / 1000}; }

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The depths the column (x, y) is drawn at, in `drawn`: never decreasing
// (see the header). False when nothing is drawn: no depth, or all at one.
bool drawnDepths(const LayerDocument& document, int x, int y, std::vector<int>& drawn) {
  const int count = static_cast<int>(document.surfaces.size());
  int first = kMissingDepth;
  for (int s = 0; s < count && first == kMissingDepth; ++s) first = document.depth(s, x, y);
  if (first == kMissingDepth) return false;
  int deepest = first;
  for (int s = 0; s < count; ++s) {
    deepest = std::max(deepest, document.depth(s, x, y));
    drawn[s] = deepest;
  }
  return drawn.front() < drawn.back();
}

// The labels of B-scan `y` of `document`, row after row of depth: labels[z *
// width + x].
void drawBScan(const LayerDocument& document, int y, int depth, std::vector<uint16_t>& labels) {
  const int width = document.width;
  labels.assign(static_cast<size_t>(width) * depth, 0);
  std::vector<int> drawn(document.surfaces.size());
  for (int x = 0; x < width; ++x) {
    if (!drawnDepths(document, x, y, drawn)) continue;
    for (size_t s = 0; s + 1 < drawn.size(); ++s) {
      for (int z = drawn[s]; z < drawn[s + 1]; ++z)
        labels[static_cast<size_t>(z) * width + x] = static_cast<uint16_t>(s + 1);
    }
  }
}

}  // namespace nifti_detail
