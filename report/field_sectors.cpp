#include "report/field_sectors.h"

#include <algorithm>
#include <cmath>

const char* quadrantName(Quadrant quadrant) {
  switch (quadrant) {
    case Quadrant::XPlus:
      return "x+";
    case Quadrant::YPlus:
      return "y+";
    case Quadrant::XMinus:
      return "x-";
    case Quadrant::YMinus:
      return "y-";
    case Quadrant::None:
      break;
  }
  return "";
}

const char* ringName(int ring) {
  static const char* const kNames[kRingCount] = {"inner", "middle", "outer"};
  return ring >= 0 && ring < kRingCount ? kNames[ring] : "";
}

FieldSectors::FieldSectors(const LayerDocument& document, const VoxelSize& voxel, double discRadius)
    : width_(document.width), height_(document.height), voxel_(voxel), discRadius_(discRadius) {
  // The nearest columns outside the grid are x = width and y = height.
  edgeRadius_ = std::min(0.5 * width_ * voxel_.x, 0.5 * height_ * voxel_.y);
  valid_.assign(static_cast<size_t>(width_) * height_, 0);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      valid_[static_cast<size_t>(y) * width_ + x] = !document.isUndefined(x, y) && !insideDisc(x, y);
    }
  }
}

double FieldSectors::distance(int x, int y) const { return std::hypot(offsetX(x), offsetY(y)); }

int FieldSectors::ring(int x, int y) const {
  if (!isValid(x, y)) return -1;
  const double r = distance(x, y);
  if (r >= edgeRadius_ || edgeRadius_ <= discRadius_) return -1;
  // Compared with the documented radii themselves, so that a column exactly
  // on a boundary falls in the outer of the two rings.
  int ring = 0;
  while (ring + 1 < kRingCount && r >= ringRadius(ring + 1)) ++ring;
  return ring;
}

Quadrant FieldSectors::quadrant(int x, int y) const {
  const double a = offsetX(x), b = offsetY(y);
  if (a > 0 && -a <= b && b < a) return Quadrant::XPlus;
  if (b > 0 && -b < a && a <= b) return Quadrant::YPlus;
  if (a < 0 && a < b && b <= -a) return Quadrant::XMinus;
  if (b < 0 && b <= a && a < -b) return Quadrant::YMinus;
  return Quadrant::None;  // the centre itself
}

std::vector<Sector> reportSectors() {
  std::vector<Sector> sectors{{"all", -1, Quadrant::None}};
  for (int ring = 0; ring < kRingCount; ++ring) sectors.push_back({ringName(ring), ring, Quadrant::None});
  for (int ring = 0; ring < kRingCount; ++ring) {
    for (Quadrant q : {Quadrant::XPlus, Quadrant::YPlus, Quadrant::XMinus, Quadrant::YMinus}) {
      sectors.push_back({std::string(ringName(ring)) + " " + quadrantName(q), ring, q});
    }
  }
  return sectors;
}

bool inSector(const FieldSectors& field, const Sector& sector, int x, int y) {
  if (!field.isValid(x, y)) return false;
  if (sector.ring < 0) return true;
  if (field.ring(x, y) != sector.ring) return false;
  return sector.quadrant == Quadrant::None || field.quadrant(x, y) == sector.quadrant;
}
