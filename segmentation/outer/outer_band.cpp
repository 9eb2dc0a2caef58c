// The four surfaces of the outer band, refined in four stages inside the band
// between the middle and the bottom coarse surfaces:
//   1. quarter resolution, three surfaces, drawn towards the coarse guide;
//   2. half resolution, four surfaces (a new one between the first two),
//      drawn towards stage 1;
//   3. full resolution on the band flattened so that the first surface of
//      stage 2 lies at depth 60, four surfaces drawn towards stage 2;
//   4. full resolution, three surfaces of which the outer two are pinned to
//      surfaces 2 and 3 of stage 3: the boundary between them.
// The result is surfaces 0, 1 and 2 of stage 3 and the middle surface of
// stage 4, back in volume depth.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "segmentation/common/constraint_maps.h"
#include "segmentation/common/search_adapters.h"
#include "segmentation/outer/column_filters.h"
#include "segmentation/outer/outer_common.h"
#include "segmentation/outer/outer_surfaces.h"

using namespace outer_detail;

namespace {

using ShiftMap = std::vector<std::vector<int>>;

// ---- The user's pins at each stage ----------------------------------------------

// The stages' pins come from the user's pins on the band's four document
// surfaces: stage 1's surfaces guide stage 2's first, third and fourth, and
// stage 2's the four of stage 3, whose first three are the document's first
// three; stage 4's middle surface is the document's last. Nothing of the
// user's reaches the deepest surface of stages 1 to 3 (the one below the
// document's last).
struct BandStagePins {
  std::optional<StagePins> quarter, half, full, between;
};

// The user's pins in the band's frame (depth 0 at bandTop) at `level`.
PinGrid bandPinsAt(const SurfacePins& pins, int k, int bandTop, int level) {
  return pinsAtLevel(movedPins(pins.band[k], -bandTop), level);
}

struct QuarterSurfaces {
  Surface s0, s1, s2;
};

// The four surfaces of a four-surface stage, shallowest first.
struct FourSurfaces {
  Surface s0, s1, s2, s3;
};

FourSurfaces fourSurfacesOf(SurfaceList found) {
  return {std::move(found[0]), std::move(found[1]), std::move(found[2]), std::move(found[3])};
}

// Step limits of one surface: x step, y step and divisor, radius 0.
SurfaceLimits smoothness(int rows, int cols, int xStep, int yStep, int divisor) {
  SurfaceLimits limits;
  makeSmoothnessMaps(limits.x, limits.y, rows, cols, xStep, yStep, 0, divisor);
  return limits;
}

Separation separation(int rows, int cols, SeparationRange range) {
  Separation maps;
  makeSeparationMaps(maps.min, maps.max, rows, cols, range.minimum, range.maximum, 0);
  return maps;
}

// ---- Stage 1 -----------------------------------------------------------------

// Adds 34 to c0 wherever the quarter-grid depth lies more than `reach` from
// twice the eighth-grid guide (columns past the last full 2 x 2 block of the
// guide are left alone). bandTop/4 puts the band's origin on the quarter
// grid (truncated).
void penaliseFarFromGuide(const DoubleImage::Pointer& c0, const Surface& guide, int bandTop, int reach) {
  const VoxelView c(c0);
  const int guidedX = 2 * (c.X / 2);
  for (int y = 0; y < 2 * (c.Y / 2); ++y) {
    std::vector<int> offset(guidedX);
    for (int x = 0; x < guidedX; ++x) offset[x] = bandTop / 4 - 2 * guide[y / 2][x / 2];
    for (int z = 0; z < c.Z; ++z)
      for (int x = 0; x < guidedX; ++x)
        if (std::abs(offset[x] + z) > reach) c(x, y, z) += 34;
  }
}

QuarterSurfaces searchBandAtQuarter(DoubleImage::Pointer band, int bandTop, const Surface& guide,
                                    const FieldOfView& disc, const SeparationRange (&between)[2], int guideReach,
                                    StagePins* pins) {
  DoubleImage::Pointer shrunk4 = smoothAndShrink(handOver(band), 4);
  DoubleImage::Pointer E1 = rescaleIntensity(axialDerivativeDifference(shrunk4, 10, 4), 0, 1);
  DoubleImage::Pointer E2 = rescaleIntensity(axialDerivativeDifference(handOver(shrunk4), 4, 10), 0, 1);
  const VoxelView grid(E1);

  DoubleImage::Pointer c0 = rescaleIntensity(E1, 0, 20);
  DoubleImage::Pointer c1 = rescaleIntensity(handOver(E1), 0, 22);
  DoubleImage::Pointer c2 = rescaleIntensity(handOver(E2), -20, 0);
  penaliseFarFromGuide(c0, guide, bandTop, guideReach);
  if (disc.masksCosts) maskOutsideDisc({c0, c1, c2}, disc.radius);

  const SurfaceLimits s = smoothness(grid.Y, grid.X, 2, 7, 4);
  SurfaceList found =
      searchSurfaceImages<float>({handOver(c0), handOver(c1), handOver(c2)}, {s, s, s},
                                 {separation(grid.Y, grid.X, between[0]), separation(grid.Y, grid.X, between[1])},
                                 "the outer band at quarter resolution", pins);
  QuarterSurfaces q{std::move(found[0]), std::move(found[1]), std::move(found[2])};
  q.s0 = smoothFoundSurfaceRows(std::move(q.s0), 15, disc.masksCosts, disc.radius);
  q.s1 = smoothFoundSurfaceRows(std::move(q.s1), 15, disc.masksCosts, disc.radius);
  q.s2 = smoothFoundSurfaceRows(std::move(q.s2), 15, disc.masksCosts, disc.radius);
  if (pins != nullptr) {
    holdStagePins(q.s0, *pins, 0, 0);
    holdStagePins(q.s1, *pins, 1, 0);
    holdStagePins(q.s2, *pins, 2, 0);
  }
  return q;
}

// ---- Stage 2 -----------------------------------------------------------------

// Depth ranges [begin, end) of the bonus in the columns of one row, and the
// depths the bonus loops visit for that row (clipped to [0, Z)).
struct RowRanges {
  std::vector<int> begin, end;
  int zFirst, zEnd;
};

RowRanges rowRanges(int X) { return RowRanges{std::vector<int>(X), std::vector<int>(X), 0, 0}; }

void clipRowRanges(RowRanges& r, int Z) {
  r.zFirst = Z;
  r.zEnd = 0;
  for (std::size_t x = 0; x < r.begin.size(); ++x) {
    r.zFirst = std::min(r.zFirst, std::max(r.begin[x], 0));
    r.zEnd = std::max(r.zEnd, std::min(r.end[x], Z));
  }
}

// Subtracts 20 near twice the stage-1 surfaces a, r, b of each column, for
// the depths from a - 4 up to b + 4: from c0 within 4 of a, else from c2
// within 4 of r, else from c3 within 4 of b (first match wins). Voxels are
// visited row by row in memory order; each is changed on its own.
void rewardNearQuarterSurfaces(const DoubleImage::Pointer& c0, const DoubleImage::Pointer& c2,
                               const DoubleImage::Pointer& c3, const QuarterSurfaces& q) {
  const VoxelView v0(c0), v2(c2), v3(c3);
  std::vector<int> a(v0.X), r(v0.X), b(v0.X);
  RowRanges range = rowRanges(v0.X);
  for (int y = 0; y < v0.Y; ++y) {
    for (int x = 0; x < v0.X; ++x) {
      a[x] = 2 * q.s0[y / 2][x / 2];
      r[x] = 2 * q.s1[y / 2][x / 2];
      b[x] = 2 * q.s2[y / 2][x / 2];
      range.begin[x] = a[x] - 4;
      range.end[x] = b[x] + 4;
    }
    clipRowRanges(range, v0.Z);
    for (int z = range.zFirst; z < range.zEnd; ++z)
      for (int x = 0; x < v0.X; ++x) {
        if (z < range.begin[x] || z >= range.end[x]) continue;
        if (std::abs(z - a[x]) <= 4)
          v0(x, y, z) -= 20;
        else if (std::abs(z - r[x]) <= 4)
          v2(x, y, z) -= 20;
        else if (std::abs(z - b[x]) <= 4)
          v3(x, y, z) -= 20;
      }
  }
}

// Holds a stage's pins on its four surfaces (in the stage's frame).
void holdFourSurfaces(FourSurfaces& f, const StagePins* pins) {
  if (pins == nullptr) return;
  holdStagePins(f.s0, *pins, 0, 0);
  holdStagePins(f.s1, *pins, 1, 0);
  holdStagePins(f.s2, *pins, 2, 0);
  holdStagePins(f.s3, *pins, 3, 0);
}

FourSurfaces searchBandAtHalf(DoubleImage::Pointer band, const QuarterSurfaces& q, const FieldOfView& disc,
                              const SeparationRange (&between)[3], StagePins* pins) {
  DoubleImage::Pointer shrunk2 = smoothAndShrink(handOver(band), 2);
  DoubleImage::Pointer F1 = rescaleIntensity(axialDerivativeDifference(shrunk2, 10, 2), 0, 1);
  DoubleImage::Pointer F2 = rescaleIntensity(axialDerivativeDifference(handOver(shrunk2), 2, 10), 0, 1);
  const VoxelView grid(F1);

  DoubleImage::Pointer c0 = rescaleIntensity(F1, 0, 20);
  DoubleImage::Pointer c1 = rescaleIntensity(F2, -28, 0);
  DoubleImage::Pointer c2 = rescaleIntensity(handOver(F1), 0, 22);
  DoubleImage::Pointer c3 = rescaleIntensity(handOver(F2), -16, 0);
  rewardNearQuarterSurfaces(c0, c2, c3, q);
  if (disc.masksCosts) maskOutsideDisc({c0, c1, c2, c3}, disc.radius);

  const SurfaceLimits first = smoothness(grid.Y, grid.X, 2, 4, 2);
  const SurfaceLimits others = smoothness(grid.Y, grid.X, 2, 7, 2);
  FourSurfaces h = fourSurfacesOf(searchSurfaceImages<double>(
      {handOver(c0), handOver(c1), handOver(c2), handOver(c3)}, {first, others, others, others},
      {separation(grid.Y, grid.X, between[0]), separation(grid.Y, grid.X, between[1]),
       separation(grid.Y, grid.X, between[2])},
      "the outer band at half resolution", pins));
  h.s0 = smoothFoundSurfaceRows(std::move(h.s0), 15, disc.masksCosts, disc.radius);
  h.s1 = smoothFoundSurfaceRows(std::move(h.s1), 15, disc.masksCosts, disc.radius);
  h.s2 = smoothFoundSurfaceRows(std::move(h.s2), 15, disc.masksCosts, disc.radius);
  h.s3 = smoothFoundSurfaceRows(std::move(h.s3), 15, disc.masksCosts, disc.radius);
  holdFourSurfaces(h, pins);
  return h;
}

// ---- Stage 3 -----------------------------------------------------------------

// The shift that puts twice the first half-resolution surface at depth 60:
// each half-resolution value covers a 2 x 2 block of full-resolution columns.
ShiftMap flatteningShift(const Surface& half0) {
  ShiftMap shift;
  for (const auto& row : half0) {
    std::vector<int> shiftRow;
    for (int v : row) {
      shiftRow.push_back(60 - 2 * v);
      shiftRow.push_back(60 - 2 * v);
    }
    shift.push_back(shiftRow);
    shift.push_back(std::move(shiftRow));
  }
  return shift;
}

// Stage 2's surfaces in the flattened frame at half resolution: surface 0 at
// 30, the others moved with it.
void flattenHalfSurfaces(FourSurfaces& h) {
  for (std::size_t y = 0; y < h.s0.size(); ++y)
    for (std::size_t x = 0; x < h.s0[y].size(); ++x) {
      const int move = 30 - h.s0[y][x];
      h.s1[y][x] += move;
      h.s2[y][x] += move;
      h.s3[y][x] += move;
      h.s0[y][x] = 30;
    }
}

// Subtracts near twice the flattened stage-2 surfaces h0..h3 of each column,
// for the depths from h0 - 16 up to h3 + 16, first match wins: 20 from c0
// within 4 of h0, else 20 from c1 within 4 of h1, else 20 from c2 within 8
// of h2, else 10 from c3 within 8 of h3.
void rewardNearHalfSurfaces(const DoubleImage::Pointer& c0, const DoubleImage::Pointer& c1,
                            const DoubleImage::Pointer& c2, const DoubleImage::Pointer& c3, const FourSurfaces& h) {
  const VoxelView v0(c0), v1(c1), v2(c2), v3(c3);
  std::vector<int> h0(v0.X), h1(v0.X), h2(v0.X), h3(v0.X);
  RowRanges range = rowRanges(v0.X);
  for (int y = 0; y < v0.Y; ++y) {
    for (int x = 0; x < v0.X; ++x) {
      h0[x] = 2 * h.s0[y / 2][x / 2];
      h1[x] = 2 * h.s1[y / 2][x / 2];
      h2[x] = 2 * h.s2[y / 2][x / 2];
      h3[x] = 2 * h.s3[y / 2][x / 2];
      range.begin[x] = h0[x] - 16;
      range.end[x] = h3[x] + 16;
    }
    clipRowRanges(range, v0.Z);
    for (int z = range.zFirst; z < range.zEnd; ++z)
      for (int x = 0; x < v0.X; ++x) {
        if (z < range.begin[x] || z >= range.end[x]) continue;
        if (std::abs(z - h0[x]) <= 4)
          v0(x, y, z) -= 20;
        else if (std::abs(z - h1[x]) <= 4)
          v1(x, y, z) -= 20;
        else if (std::abs(z - h2[x]) <= 8)
          v2(x, y, z) -= 20;
        else if (std::abs(z - h3[x]) <= 8)
          v3(x, y, z) -= 10;
      }
  }
}

struct FlatBand {
  ShiftMap shift;           // depth in flat = depth in band + shift
  DoubleImage::Pointer G2;  // rising-edge response of the flat band, kept for stage 4
  FourSurfaces surfaces;    // flat depths
};

// Stage 3's and stage 4's pins, in the flattened frame of `shift`.
void flatStagePins(BandStagePins& stages, const SurfacePins& pins, int bandTop, const ShiftMap& shift) {
  auto flat = [&](int k) { return movedPins(movedPins(pins.band[k], -bandTop), shift); };
  stages.full = stagePinsOf(pins, {flat(0), flat(1), flat(2), PinGrid()},
                            {kBandPinName, kBandPinName + 1, kBandPinName + 2, -1}, 1);
  stages.between = stagePinsOf(pins, {PinGrid(), flat(3), PinGrid()}, {-1, kBandPinName + 3, -1}, 1);
}

FlatBand searchFlatBand(DoubleImage::Pointer band, FourSurfaces h, const FieldOfView& disc,
                        const SeparationRange (&between)[3], const SurfacePins* userPins, int bandTop,
                        BandStagePins& stages) {
  FlatBand result;
  result.shift = flatteningShift(h.s0);
  if (userPins != nullptr) flatStagePins(stages, *userPins, bandTop, result.shift);
  StagePins* pins = orNull(stages.full);
  DoubleImage::Pointer flat5 = averageAdjacentBScans(shiftColumnsInDepth(handOver(band), result.shift, 0), 5);
  flattenHalfSurfaces(h);

  DoubleImage::Pointer G1 = rescaleIntensity(axialBoxStepDown(flat5, 4, 2), 0, 1);
  result.G2 = rescaleIntensity(axialBoxStepUp(handOver(flat5), 4, 2), 0, 1);
  const VoxelView grid(G1);
  DoubleImage::Pointer c0 = rescaleIntensity(G1, 0, 22);
  DoubleImage::Pointer c1 = rescaleIntensity(result.G2, -26, 0);
  DoubleImage::Pointer c2 = rescaleIntensity(handOver(G1), 0, 20);
  DoubleImage::Pointer c3 = rescaleIntensity(result.G2, -6, 0);
  rewardNearHalfSurfaces(c0, c1, c2, c3, h);
  if (disc.masksCosts) maskOutsideDisc({c0, c1, c2, c3}, disc.radius);

  const SurfaceLimits s = smoothness(grid.Y, grid.X, 2, 7, 1);
  result.surfaces = fourSurfacesOf(
      searchSurfaceImages<double>({handOver(c0), handOver(c1), handOver(c2), handOver(c3)}, {s, s, s, s},
                                  {separation(grid.Y, grid.X, between[0]), separation(grid.Y, grid.X, between[1]),
                                   separation(grid.Y, grid.X, between[2])},
                                  "the outer band at full resolution", pins));
  FourSurfaces& f = result.surfaces;
  f.s0 = smoothFoundSurfaceRows(std::move(f.s0), 5, disc.masksCosts, disc.radius);
  f.s1 = smoothFoundSurfaceRows(std::move(f.s1), 5, disc.masksCosts, disc.radius);
  f.s2 = smoothFoundSurfaceRows(std::move(f.s2), 5, disc.masksCosts, disc.radius);
  f.s3 = smoothFoundSurfaceRows(std::move(f.s3), 5, disc.masksCosts, disc.radius);
  holdFourSurfaces(f, pins);
  return result;
}

// ---- Stage 4 -----------------------------------------------------------------

// The boundary between surfaces 2 and 3 of stage 3: surfaces 0 and 2 of the
// search are pinned there (cost 0 on them, 100 elsewhere), and the middle
// surface costs 300 outside them. Returns the middle surface, flat depths.
Surface searchBetweenPinnedSurfaces(DoubleImage::Pointer G2, const Surface& upper, const Surface& lower,
                                    const FieldOfView& disc, const SeparationRange (&between)[2], StagePins* pins) {
  DoubleImage::Pointer p1 = rescaleIntensity(handOver(G2), -200, 0);
  DoubleImage::Pointer p0 = newVolumeLike(p1);
  DoubleImage::Pointer p2 = newVolumeLike(p1);
  const VoxelView v0(p0), v1(p1), v2(p2);
  for (int y = 0; y < v1.Y; ++y)
    for (int z = 0; z < v1.Z; ++z)
      for (int x = 0; x < v1.X; ++x) {
        v0(x, y, z) = z == upper[y][x] ? 0 : 100;
        v2(x, y, z) = z == lower[y][x] ? 0 : 100;
        if (z < upper[y][x] || z > lower[y][x]) v1(x, y, z) = 300;
      }
  if (disc.masksCosts) maskOutsideDisc({p0, p1, p2}, disc.radius);

  const SurfaceLimits s = smoothness(v1.Y, v1.X, 2, 7, 1);
  SurfaceList found =
      searchSurfaceImages<float>({handOver(p0), handOver(p1), handOver(p2)}, {s, s, s},
                                 {separation(v1.Y, v1.X, between[0]), separation(v1.Y, v1.X, between[1])},
                                 "the outer band between its two deepest surfaces", pins);
  return std::move(found[1]);
}

// ---- Back to volume depth ------------------------------------------------------

void unflattenToVolumeDepth(FourSurfaces& f, Surface& middle, const ShiftMap& shift, int bandTop) {
  for (std::size_t y = 0; y < f.s0.size(); ++y)
    for (std::size_t x = 0; x < f.s0[y].size(); ++x) {
      const int move = bandTop - shift[y][x];
      f.s0[y][x] += move;
      f.s1[y][x] += move;
      f.s2[y][x] += move;
      middle[y][x] += move;
    }
}

}  // namespace

SurfaceList findOuterBand(const DoubleImage::Pointer& image, const ScanGeometry& geometry, int bandTop, int bandBottom,
                          Surface guide, const OuterSeparations& separations, const SurfacePins* pins) {
  const FieldOfView fullDisc = geometry.fieldOfView(1);
  BandStagePins stages;
  if (pins != nullptr) {
    stages.quarter = stagePinsOf(*pins, {bandPinsAt(*pins, 0, bandTop, 4), bandPinsAt(*pins, 2, bandTop, 4), PinGrid()},
                                 {kBandPinName, kBandPinName + 2, -1}, 4);
    stages.half = stagePinsOf(*pins,
                              {bandPinsAt(*pins, 0, bandTop, 2), bandPinsAt(*pins, 1, bandTop, 2),
                               bandPinsAt(*pins, 2, bandTop, 2), PinGrid()},
                              {kBandPinName, kBandPinName + 1, kBandPinName + 2, -1}, 2);
  }
  const QuarterSurfaces quarter =
      searchBandAtQuarter(cropDepthRange(image, bandTop, bandBottom), bandTop, guide, geometry.fieldOfView(4),
                          separations.quarter, separations.quarterGuideReach, orNull(stages.quarter));
  FourSurfaces half = searchBandAtHalf(cropDepthRange(image, bandTop, bandBottom), quarter, geometry.fieldOfView(2),
                                       separations.half, orNull(stages.half));
  FlatBand flat = searchFlatBand(cropDepthRange(image, bandTop, bandBottom), std::move(half), fullDisc,
                                 separations.full, pins, bandTop, stages);
  Surface middle = searchBetweenPinnedSurfaces(handOver(flat.G2), flat.surfaces.s2, flat.surfaces.s3, fullDisc,
                                               separations.pinned, orNull(stages.between));

  FourSurfaces& f = flat.surfaces;
  unflattenToVolumeDepth(f, middle, flat.shift, bandTop);
  middle = smoothFoundSurfaceRows(std::move(middle), 5, fullDisc.masksCosts, fullDisc.radius);
  // Every pin of the user's, also those the searches had to go round.
  if (pins != nullptr) {
    holdPins(f.s0, pins->band[0]);
    holdPins(f.s1, pins->band[1]);
    holdPins(f.s2, pins->band[2]);
    holdPins(middle, pins->band[3]);
  }
  return {std::move(f.s0), std::move(f.s1), std::move(f.s2), std::move(middle)};
}
