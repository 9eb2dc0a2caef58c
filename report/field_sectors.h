#pragma once
// Where a column lies on the field of a scan centred on the optic nerve
// head, in micrometres from the grid centre, and which sector of the
// report it falls in.
//
// The centre is column (width / 2, height / 2), the centre of Strativo's
// field-of-view disc ((200, 200) on a 400 x 400 grid). The nerve-head disc
// (radius `discRadius`) is left out of everything. The valid area is every
// column of the grid outside that disc and not declared undefined. Its edge
// is the largest circle around the centre inside the grid: half the grid's
// width or height, whichever is shorter in um (700 um on Strativo's 400 x
// 400 scans of 3.5 um, whose own field-of-view disc reaches 735 um). Three
// rings of equal width divide the annulus from the nerve-head disc to that
// edge ("inner", "middle", "outer"), a column exactly on a boundary going
// to the outer ring; columns beyond the edge (the grid's corners) belong to
// the whole area ("all") only. Undefined columns are left out wherever they
// lie, without moving the rings. Each ring has four quadrants named by grid
// direction: "x+" holds the columns whose direction from the centre lies
// within 45 degrees of increasing x (A-scan number), "y+" of increasing y
// (B-scan number), and so on; a column exactly on a diagonal goes to the
// quadrant counter-clockwise of it (x+ to y+ to x- to y-), so that the
// four quadrants are turns of one another.
//
// Cost: constant per column after one pass over the grid.

#include <string>
#include <vector>

#include "report/layer_document.h"

enum class Quadrant { XPlus = 0, YPlus = 1, XMinus = 2, YMinus = 3, None = 4 };

// "x+", "y+", "x-", "y-" (empty for None).
const char* quadrantName(Quadrant quadrant);

constexpr int kRingCount = 3;
// "inner", "middle", "outer".
const char* ringName(int ring);

class FieldSectors {
public:
  // The field of `document`'s grid with voxel size `voxel` (um) and a
  // nerve-head disc of `discRadius` um.
  FieldSectors(const LayerDocument& document, const VoxelSize& voxel, double discRadius);

  int width() const { return width_; }
  int height() const { return height_; }
  const VoxelSize& voxelSize() const { return voxel_; }
  double discRadius() const { return discRadius_; }
  double edgeRadius() const { return edgeRadius_; }
  // Inner radius of ring `ring` (0 to 2), and of ring 3 = the edge.
  double ringRadius(int ring) const { return discRadius_ + ring * (edgeRadius_ - discRadius_) / kRingCount; }

  // Offsets from the centre in um along x and y, and their length.
  double offsetX(int x) const { return (x - 0.5 * width_) * voxel_.x; }
  double offsetY(int y) const { return (y - 0.5 * height_) * voxel_.y; }
  double distance(int x, int y) const;

  // True for a column of the valid area (inside the grid).
  bool isValid(int x, int y) const { return valid_[static_cast<size_t>(y) * width_ + x] != 0; }
  bool insideDisc(int x, int y) const { return distance(x, y) < discRadius_; }
  // Ring 0 to 2 of a valid column, or -1 (disc, undefined, beyond the edge).
  int ring(int x, int y) const;
  Quadrant quadrant(int x, int y) const;

private:
  int width_, height_;
  VoxelSize voxel_;
  double discRadius_;
  double edgeRadius_ = 0;
  std::vector<unsigned char> valid_;
};

// The report's sectors: "all", the three rings, then the twelve ring
// quadrants ("inner x+", "inner y+", ...), in that order.
struct Sector {
  std::string name;
  int ring;           // -1 for "all"
  Quadrant quadrant;  // None for "all" and whole rings
};
std::vector<Sector> reportSectors();

// True when a valid column (x, y) of `field` lies in `sector`.
bool inSector(const FieldSectors& field, const Sector& sector, int x, int y);
