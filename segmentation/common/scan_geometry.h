#pragma once
// The en-face geometry of one scan: where the rules of the field-of-view
// disc are in force, and where their circles lie. Every step of the
// segmentation and the choice of the writer ask this one type instead of
// testing a size against 400 themselves.
//
// The rules were made for scans of 400 x 400 A-scans, whose field of view is
// the disc of radius 210 around their centre, and are kept as they are:
// - Scans of exactly 400 B-scans: before every search the costs are zeroed
//   on and outside the field-of-view disc of the search's level, and the
//   rows of the surfaces found are smoothed over the columns strictly
//   inside it (the circle counts as outside).
// - Scans exactly 400 A-scans wide: the surfaces file lists as undefined the
//   points on or outside the circle of radius 210 around (200, 200) of a
//   400 x 400 grid, whatever the scan's size; and the outer band's depth
//   range is taken over the columns of the one-eighth grid on or inside the
//   circle of squared radius 689 around (25, 25).
// - Whatever the scan's size, the depth windows of the top surface and of
//   the inner surfaces are taken over the columns on or inside a circle (the
//   circle counts as inside) of the grid they search from: see the windows
//   below.
//
// Levels: level f is the volume shrunk by f (f = 1, 2, 4 or 8), a grid of
// X/f columns (A-scans) by Y/f rows (B-scans), integer division.

// A circle on the en-face grid of one level: the column and row of its
// centre and its squared radius. Which side the circle itself belongs to is
// the rule's own: hence the two tests.
struct EnFaceCircle {
  int centreColumn;
  int centreRow;
  long radiusSquared;

  long squaredDistance(int column, int row) const {
    const long dx = static_cast<long>(column) - centreColumn;
    const long dy = static_cast<long>(row) - centreRow;
    return dx * dx + dy * dy;
  }
  bool onOrInside(int column, int row) const { return squaredDistance(column, row) <= radiusSquared; }
  bool strictlyInside(int column, int row) const { return squaredDistance(column, row) < radiusSquared; }
};

// The field-of-view disc on the grid of one level.
struct FieldOfView {
  bool masksCosts;      // the scan has 400 B-scans: costs are zeroed on and outside the circle
  int radius;           // 210 / f: 210, 105, 52, 26
  EnFaceCircle circle;  // around the centre of the level's grid, ((X/f)/2, (Y/f)/2)
};

class ScanGeometry {
public:
  // A scan of 0 x 0 A-scans: no rule in force.
  ScanGeometry() = default;
  // A scan of `ascans` A-scans per B-scan and `bscans` B-scans.
  ScanGeometry(int ascans, int bscans) : m_AScans(ascans), m_BScans(bscans) {}

  int ascans() const { return m_AScans; }
  int bscans() const { return m_BScans; }

  // The field-of-view disc at `level` (1, 2, 4 or 8).
  FieldOfView fieldOfView(int level) const;

  // Scans 400 A-scans wide are written with an undefined region: the points
  // of a 400 x 400 grid on or outside undefinedRegionCircle of the
  // full-resolution field of view's radius (210), whatever the scan's size.
  bool writesUndefinedRegion() const { return m_AScans == kDiscScanSize; }
  int undefinedRegionRadius() const { return fieldOfView(1).radius; }
  static constexpr int kUndefinedRegionGridSize = 400;
  // The circle of `radius` around (200, 200), the centre of that grid.
  static EnFaceCircle undefinedRegionCircle(int radius);

  // Depth windows of the top surface: at level 4 over the entries of the
  // one-eighth grid's top surface within 27 of column 25 of row 25 (the
  // centre of a 400 x 400 scan at that level); at level 2 over the entries
  // of the quarter grid's top surface within 105 of (R/2, R/2), R = Y/4 its
  // number of rows, for both coordinates. Level 1 takes every entry.
  EnFaceCircle topWindowAtLevel4() const;
  EnFaceCircle topWindowAtLevel2() const;

  // The outer band's depth range is taken over the entries of the
  // one-eighth grid's surfaces on or inside bandWindow() when this is true
  // (scans 400 A-scans wide), over every entry otherwise.
  bool bandWindowInDisc() const { return m_AScans == kDiscScanSize; }
  EnFaceCircle bandWindow() const;

  // The inner surfaces' depth window: over the full-resolution columns
  // within 210 of the grid's centre, (X/2, Y/2).
  EnFaceCircle innerWindow() const;

private:
  static constexpr int kDiscScanSize = 400;
  int m_AScans = 0;
  int m_BScans = 0;
};
