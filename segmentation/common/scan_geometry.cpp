#include "segmentation/common/scan_geometry.h"

namespace {

// The field of view of a 400 x 400 scan: the disc of radius 210 around its
// centre, at full resolution.
constexpr int kFieldOfViewRadius = 210;
// The centre of a 400 x 400 scan on the grid of the undefined region and on
// the one-eighth grid.
constexpr int kUndefinedRegionCentre = 200;
constexpr int kCoarseCentre = 25;
// Radii of the top surface's windows at levels 4 and 2, on the grids they
// search from, and the squared radius of the outer band's window: 26.25^2
// (the full-resolution radius at an eighth) rounded down.
constexpr int kTopWindowRadiusAtLevel4 = 27;
constexpr int kTopWindowRadiusAtLevel2 = 105;
constexpr long kBandWindowRadiusSquared = 689;

constexpr long squared(long value) { return value * value; }

}  // namespace

FieldOfView ScanGeometry::fieldOfView(int level) const {
  const int radius = kFieldOfViewRadius / level;
  const EnFaceCircle circle{m_AScans / level / 2, m_BScans / level / 2, squared(radius)};
  return FieldOfView{m_BScans == kDiscScanSize, radius, circle};
}

EnFaceCircle ScanGeometry::undefinedRegionCircle(int radius) {
  return EnFaceCircle{kUndefinedRegionCentre, kUndefinedRegionCentre, squared(radius)};
}

EnFaceCircle ScanGeometry::topWindowAtLevel4() const {
  return EnFaceCircle{kCoarseCentre, kCoarseCentre, squared(kTopWindowRadiusAtLevel4)};
}

EnFaceCircle ScanGeometry::topWindowAtLevel2() const {
  const int rows = m_BScans / 4;
  return EnFaceCircle{rows / 2, rows / 2, squared(kTopWindowRadiusAtLevel2)};
}

EnFaceCircle ScanGeometry::bandWindow() const {
  return EnFaceCircle{kCoarseCentre, kCoarseCentre, kBandWindowRadiusSquared};
}

EnFaceCircle ScanGeometry::innerWindow() const {
  return EnFaceCircle{m_AScans / 2, m_BScans / 2, squared(kFieldOfViewRadius)};
}
