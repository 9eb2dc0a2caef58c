// The outer-surface step: the top surface of the retina and the four surfaces
// of the outer band, coarse to fine.
//
// Level 8 (the volume shrunk by 8) locates the retina as a whole with three
// coupled surfaces. The top surface is then searched again alone at levels 4,
// 2 and 1, each in a depth window around the coarser result and with every
// voxel far from it penalised. The band between the middle and the bottom
// coarse surfaces goes to findOuterBand.
#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "segmentation/common/constraint_maps.h"
#include "segmentation/common/search_adapters.h"
#include "segmentation/common/volume_grid.h"
#include "segmentation/outer/outer_anatomy.h"
#include "segmentation/outer/outer_common.h"
#include "segmentation/outer/outer_surfaces.h"

using namespace outer_detail;

namespace {

// The three level-8 surfaces, level-8 depths of the whole shrunk volume.
struct CoarseRetina {
  Surface top;
  Surface middle;
  Surface bottom;
};

// Every level halves the grid of the next finer one, down to an eighth, and
// a fine column looks up the coarse column (x/2, y/2): the grids only nest
// when both en-face sizes are multiples of 4.
void refuseUnlessMultiplesOfFour(const DoubleImage::Pointer& image) {
  const DoubleImage::SizeType size = image->GetLargestPossibleRegion().GetSize();
  if (size[0] % 4 != 0 || size[1] % 4 != 0) {
    throw std::invalid_argument("the volume has " + std::to_string(size[0]) + " A-scans per B-scan and " +
                                std::to_string(size[1]) + " B-scans; both must be multiples of 4.");
  }
}

// ---- Level 8 -------------------------------------------------------------

// The shallowest depth where the rising-edge response P falls below 0.2 and
// the deepest where it exceeds 0.75, both above the ten deepest samples,
// widened into the level-8 search window.
DepthWindow retinaWindowAtLevel8(const DoubleImage::Pointer& P) {
  const VoxelView p(P);
  int n = 2000;
  int l = -1;
  for (int x = 0; x < p.X; ++x)
    for (int y = 0; y < p.Y; ++y)
      for (int z = 0; z < p.Z - 10; ++z) {
        const double value = p(x, y, z);
        if (value < 0.2 && z < n) n = z;
        if (value > 0.75 && z > l) l = z;
      }
  DepthWindow window;
  window.first = n - 20 <= 0 ? 0 : n - 20;
  window.last = std::max(l, window.first + 40) + 2;
  if (window.last >= p.Z) window.last = p.Z - 1;
  return window;
}

// The adaptive mode's first level-8 search lets the middle surface lie this
// close below the top (level-8 voxels: 40 voxels, 61 um), the least that
// the thinnest plausible layers from the ILM to the ellipsoid band add up
// to (NFL to IPL 30, INL 12, OPL 5, ONL 10 and IS 4 um), so that the top
// surface is not pulled away from the ILM of a thin retina.
constexpr int kPermissiveTopToMiddle = 5;

// The cost volumes of the three level-8 surfaces, cropped to the window
// they cover and masked to the field of view. The search only reads them,
// so the adaptive mode searches them twice without making them again.
struct Level8Costs {
  DoubleImage::Pointer top, middle, bottom;
  DepthWindow window;
};

Level8Costs level8Costs(const DoubleImage::Pointer& image, const FieldOfView& disc) {
  DoubleImage::Pointer D8 = smoothAndShrink(image, 8);
  DoubleImage::Pointer P = rescaleIntensity(axialDerivativeDifference(D8, 16, 8), 0, 1);
  DoubleImage::Pointer N = rescaleIntensity(axialDerivativeDifference(handOver(D8), 8, 16), -1, 0);
  Level8Costs costs;
  costs.window = retinaWindowAtLevel8(P);
  costs.top = rescaleIntensity(cropDepthRange(P, costs.window.first, costs.window.last), 0, 22);
  costs.middle = rescaleIntensity(cropDepthRange(handOver(P), costs.window.first, costs.window.last), 0, 12);
  costs.bottom = rescaleIntensity(cropDepthRange(handOver(N), costs.window.first, costs.window.last), -18, 0);
  if (disc.masksCosts) maskOutsideDisc({costs.top, costs.middle, costs.bottom}, disc.radius);
  return costs;
}

// With `pins` (window frame, one grid per surface) the search holds them,
// and so do the surfaces after their row smoothing.
CoarseRetina locateRetinaAtLevel8(const Level8Costs& costs, const FieldOfView& disc, SeparationRange topToMiddleRange,
                                  SeparationRange middleToBottomRange, StagePins* pins = nullptr) {
  const VoxelView grid(costs.top);
  SurfaceLimits limits;
  makeSmoothnessMaps(limits.x, limits.y, grid.Y, grid.X, 3, 8, 0, 8);
  const Separation topToMiddle{constantSeparationMap(grid.Y, grid.X, topToMiddleRange.minimum),
                               constantSeparationMap(grid.Y, grid.X, topToMiddleRange.maximum)};
  const Separation middleToBottom{constantSeparationMap(grid.Y, grid.X, middleToBottomRange.minimum),
                                  constantSeparationMap(grid.Y, grid.X, middleToBottomRange.maximum)};
  SurfaceList found = searchSurfaceImages<float>(
      {DoubleImage::Pointer(costs.top), DoubleImage::Pointer(costs.middle), DoubleImage::Pointer(costs.bottom)},
      {limits, limits, limits}, {topToMiddle, middleToBottom}, "the retina at one-eighth resolution", pins);
  CoarseRetina retina{std::move(found[0]), std::move(found[1]), std::move(found[2])};
  const DepthWindow window = costs.window;

  for (std::size_t y = 0; y < retina.middle.size(); ++y)
    for (std::size_t x = 0; x < retina.middle[y].size(); ++x) {
      retina.top[y][x] += window.first;
      retina.middle[y][x] += window.first;
      retina.bottom[y][x] += window.first;
    }
  retina.top = smoothFoundSurfaceRows(std::move(retina.top), 5, disc.masksCosts, disc.radius);
  retina.middle = smoothFoundSurfaceRows(std::move(retina.middle), 5, disc.masksCosts, disc.radius);
  retina.bottom = smoothFoundSurfaceRows(std::move(retina.bottom), 5, disc.masksCosts, disc.radius);
  if (pins != nullptr) {
    holdStagePins(retina.top, *pins, 0, window.first);
    holdStagePins(retina.middle, *pins, 1, window.first);
    holdStagePins(retina.bottom, *pins, 2, window.first);
  }
  return retina;
}

// ---- Levels 4, 2 and 1: the top surface ------------------------------------

// Level 4 keeps the edge response only within 4 voxels of twice the coarse
// top surface and sets every other voxel to 20 (columns past the last full
// 2 x 2 block of the coarse grid are left alone). Voxels are visited in
// memory order; each is changed on its own, so the order does not matter.
void replaceFarFromCoarseTop(const DoubleImage::Pointer& T4, const Surface& coarseTop) {
  const VoxelView t(T4);
  const int guidedX = 2 * (t.X / 2);
  for (int y = 0; y < 2 * (t.Y / 2); ++y) {
    std::vector<int> guide(guidedX);
    for (int x = 0; x < guidedX; ++x) guide[x] = 2 * coarseTop[y / 2][x / 2];
    for (int z = 0; z < t.Z; ++z)
      for (int x = 0; x < guidedX; ++x)
        if (std::abs(z - guide[x]) > 4) t(x, y, z) = 20;
  }
}

// Levels 2 and 1 add 34 to every voxel farther than 9 from twice the top
// surface of the coarser level (the lookup tests its indices).
void penaliseFarFromCoarserTop(const DoubleImage::Pointer& T, const Surface& coarserTop) {
  const VoxelView t(T);
  for (int y = 0; y < t.Y; ++y) {
    std::vector<int> guide(t.X);
    for (int x = 0; x < t.X; ++x) guide[x] = 2 * coarserTop.at(y / 2).at(x / 2);
    for (int z = 0; z < t.Z; ++z)
      for (int x = 0; x < t.X; ++x)
        if (std::abs(z - guide[x]) > 9) t(x, y, z) += 34;
  }
}

// Smallest and largest entry of `surface` among the entries (row i, column
// j) on or inside `window` (every entry without one); 2000 and -1 when none
// counts.
std::pair<int, int> surfaceExtremes(const Surface& surface, const std::optional<EnFaceCircle>& window) {
  int lowest = 2000;
  int highest = -1;
  for (int i = 0; i < static_cast<int>(surface.size()); ++i)
    for (int j = 0; j < static_cast<int>(surface[i].size()); ++j) {
      if (window && !window->onOrInside(j, i)) continue;
      lowest = std::min(lowest, surface[i][j]);
      highest = std::max(highest, surface[i][j]);
    }
  return {lowest, highest};
}

// The coarser depths doubled, widened by `margin` and clamped to [0, Z - 1].
DepthWindow doubledWindow(std::pair<int, int> extremes, int margin, int Z) {
  DepthWindow window;
  window.first = std::max(2 * extremes.first - margin, 0);
  window.last = 2 * extremes.second + margin;
  if (window.last >= Z) window.last = Z - 1;
  return window;
}

// Searches the top surface alone in the depth window of T and returns it in
// the depths of T's whole volume (rows not yet smoothed).
Surface searchTopInWindow(DoubleImage::Pointer T, DepthWindow window, int divisor, const FieldOfView& disc,
                          const char* step, StagePins* pins) {
  const int X = VoxelView(T).X;
  const int Y = VoxelView(T).Y;
  DoubleImage::Pointer V = cropDepthRange(handOver(T), window.first, window.last);
  SurfaceLimits limits;
  makeSmoothnessMaps(limits.x, limits.y, Y, X, 5, 10, 0, divisor);
  if (disc.masksCosts) maskOutsideDisc({V}, disc.radius);
  return std::move(searchSurfaceImages<float>({handOver(V)}, {std::move(limits)}, {}, step, pins)[0]);
}

// The user's pins on the top surface as a search at `level` takes them: in
// the frame of its depth window; a coarse level lets go of contradictions.
std::optional<StagePins> topPins(const SurfacePins* pins, int level, DepthWindow window) {
  if (pins == nullptr) return std::nullopt;
  return stagePinsOf(*pins, {movedPins(pinsAtLevel(pins->top, level), -window.first)}, {kTopPinName}, level);
}

Surface findTopAtLevel4(const DoubleImage::Pointer& image, const Surface& coarseTop, const ScanGeometry& geometry,
                        const SurfacePins* pins = nullptr) {
  DoubleImage::Pointer T4 = rescaleIntensity(axialDerivativeDifference(smoothAndShrink(image, 4), 16, 4), 0, 1);
  replaceFarFromCoarseTop(T4, coarseTop);
  const DepthWindow window =
      doubledWindow(surfaceExtremes(coarseTop, geometry.topWindowAtLevel4()), 5, VoxelView(T4).Z);
  std::optional<StagePins> stage = topPins(pins, 4, window);
  Surface topAt4 = searchTopInWindow(handOver(T4), window, 4, geometry.fieldOfView(4),
                                     "the top surface at quarter resolution", orNull(stage));
  addToSurface(topAt4, window.first);
  if (stage) holdStagePins(topAt4, *stage, 0, window.first);
  return topAt4;
}

Surface findTopAtLevel2(const DoubleImage::Pointer& image, const Surface& topAt4, const ScanGeometry& geometry,
                        const SurfacePins* pins = nullptr) {
  DoubleImage::Pointer T2 =
      rescaleIntensity(rescaleIntensity(axialDerivativeDifference(smoothAndShrink(image, 2), 16, 4), 0, 1), 0, 42);
  penaliseFarFromCoarserTop(T2, topAt4);
  const DepthWindow window = doubledWindow(surfaceExtremes(topAt4, geometry.topWindowAtLevel2()), 5, VoxelView(T2).Z);
  const FieldOfView disc = geometry.fieldOfView(2);
  std::optional<StagePins> stage = topPins(pins, 2, window);
  Surface topAt2 =
      searchTopInWindow(handOver(T2), window, 2, disc, "the top surface at half resolution", orNull(stage));
  addToSurface(topAt2, window.first);
  topAt2 = smoothFoundSurfaceRows(std::move(topAt2), 15, disc.masksCosts, disc.radius);
  if (stage) holdStagePins(topAt2, *stage, 0, window.first);
  return topAt2;
}

Surface findTopAtLevel1(const DoubleImage::Pointer& image, const Surface& topAt2, const ScanGeometry& geometry,
                        const SurfacePins* pins = nullptr) {
  DoubleImage::Pointer T1 = rescaleIntensity(rescaleIntensity(axialDerivativeDifference(image, 16, 4), 0, 1), 0, 42);
  penaliseFarFromCoarserTop(T1, topAt2);
  const DepthWindow window = doubledWindow(surfaceExtremes(topAt2, std::nullopt), 10, VoxelView(T1).Z);
  const FieldOfView disc = geometry.fieldOfView(1);
  std::optional<StagePins> stage = topPins(pins, 1, window);
  Surface topAt1 =
      searchTopInWindow(handOver(T1), window, 1, disc, "the top surface at full resolution", orNull(stage));
  topAt1 = smoothFoundSurfaceRows(std::move(topAt1), 21, disc.masksCosts, disc.radius);
  addToSurface(topAt1, window.first);
  // Every pin of the user's, also those the search had to go round.
  if (pins != nullptr) holdPins(topAt1, pins->top);
  return topAt1;
}

// ---- The outer band --------------------------------------------------------

// From just above the middle to just below the bottom coarse surface, in
// volume depth, over the coarse columns the geometry's band window holds.
DepthWindow outerBandWindow(const CoarseRetina& retina, const ScanGeometry& geometry, int Z) {
  int lowest = 2000;
  int highest = -1;
  for (int i = 0; i < static_cast<int>(retina.middle.size()); ++i)
    for (int j = 0; j < static_cast<int>(retina.middle[i].size()); ++j) {
      if (geometry.bandWindowInDisc() && !geometry.bandWindow().onOrInside(j, i)) continue;
      lowest = std::min(lowest, retina.middle[i][j]);
      highest = std::max(highest, retina.bottom[i][j]);
    }
  DepthWindow band;
  band.first = 8 * lowest - 20 <= 0 ? 0 : 8 * lowest - 20;
  band.last = 8 * highest + 10 >= Z - 1 ? Z - 1 : 8 * highest + 10;
  return band;
}

// The level-8 search's pins on one of its surfaces (0 the top, 1 the middle,
// which guides the band's first surface and takes that surface's pins), in
// the frame of the costs' window. The top surface and the band each take
// the level-8 surfaces of a search pinned on their own surface only: the
// coarse grid rounds a pin by up to half an eighth, and through the
// level-8 separations a rounded pin of one would move the other's guide
// by a whole coarse voxel where nothing of the user's says so.
StagePins level8Pins(const SurfacePins& pins, DepthWindow window, int surface) {
  std::vector<PinGrid> grids(3);
  grids[surface] = movedPins(pinsAtLevel(surface == 0 ? pins.top : pins.band[0], 8), -window.first);
  return stagePinsOf(pins, std::move(grids), {kTopPinName, kBandPinName, -1}, 8);
}

Surface findTopHoldingPins(const DoubleImage::Pointer& image, const Surface& coarseTop, const ScanGeometry& geometry,
                           const SurfacePins& pins) {
  Surface top = findTopAtLevel4(image, coarseTop, geometry, &pins);
  top = findTopAtLevel2(image, top, geometry, &pins);
  return findTopAtLevel1(image, top, geometry, &pins);
}

// The level-8 surfaces guide the finer levels from a distance of their
// own: the middle surface lies some coarse voxels below the band's first
// surface, as the edges at that scale fall. That distance is the median,
// over the grid, from the document's fine surface (which the finer levels
// found from this guide) shrunk to level 8, to the unpinned level-8
// surface; a level-8 pin is the user's depth shrunk and moved by it, and
// only where the unpinned surface lies farther than kLevel8Agreement from
// that: elsewhere the search already agrees with the user, and a pin would
// only move it by its rounding. Between drawn B-scans not too far apart
// the pins are filled in along the A-scans, so that a guide lost over many
// B-scans follows the user's from one drawn B-scan to the next.
constexpr int kLevel8Agreement = 1;

int medianDistance(const Surface& from, const Surface& to) {
  std::vector<int> distances;
  for (std::size_t y = 0; y < from.size() && y < to.size(); ++y)
    for (std::size_t x = 0; x < from[y].size() && x < to[y].size(); ++x) distances.push_back(to[y][x] - from[y][x]);
  if (distances.empty()) return 0;
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  return distances[distances.size() / 2];
}

// The level-8 surfaces with the pins of one of them (level8Pins), kept and
// moved as above against `unpinned`, the same search's surfaces without
// pins (returned when no pin is left), and `fine`, the document's surface
// that the pinned one guides.
CoarseRetina locateHoldingPins(const Level8Costs& costs, const FieldOfView& disc, SeparationRange topToMiddle,
                               SeparationRange middleToBottom, const SurfacePins& pins, int surface,
                               const CoarseRetina& unpinned, const Surface& fine) {
  StagePins stage = level8Pins(pins, costs.window, surface);
  PinGrid& grid = stage.grids[surface];
  if (!anyPin(grid)) return unpinned;
  const Surface& found = surface == 0 ? unpinned.top : unpinned.middle;
  const int distance = medianDistance(pinsAtLevel(fine, 8), found);
  grid = pinsFilledAlongColumns(std::move(grid), kStrokeReachBscans / 8);
  for (std::size_t y = 0; y < grid.size(); ++y)
    for (std::size_t x = 0; x < grid[y].size(); ++x) {
      if (grid[y][x] < 0) continue;
      grid[y][x] += distance;
      if (std::abs(grid[y][x] + costs.window.first - found[y][x]) <= kLevel8Agreement) grid[y][x] = -1;
    }
  if (!anyPin(grid)) return unpinned;
  return locateRetinaAtLevel8(costs, disc, topToMiddle, middleToBottom, &stage);
}

// findOuterSurfaces under the user's pins. The top surface is searched
// again when it holds pins, the band when it holds pins (or, in the
// adaptive mode, when the top surface it measures the eye below moved);
// otherwise their surfaces are those found before (options.found).
SurfaceList findOuterSurfacesHoldingPins(const DoubleImage::Pointer& image, const ScanGeometry& geometry,
                                         const OuterStepOptions& options, OuterBandChoice* choice) {
  const SurfacePins& pins = *options.pins;
  const SurfaceList& found = *options.found;
  const bool adaptive = options.band == OuterBandMode::Adaptive;
  const bool topMoves = pins.topPinned();
  const bool bandMoves = pins.bandPinned() || (adaptive && topMoves);
  const FieldOfView disc8 = geometry.fieldOfView(8);
  OuterSeparations separations;
  SeparationRange firstTopToMiddle = separations.level8TopToMiddle;
  if (adaptive) firstTopToMiddle.minimum = kPermissiveTopToMiddle;
  const Level8Costs coarseCosts = level8Costs(image, disc8);

  // The unpinned level-8 search with the first separations, which the
  // default band's guide takes too: made once.
  std::optional<CoarseRetina> firstUnpinned;
  auto unpinnedFirst = [&]() -> const CoarseRetina& {
    if (!firstUnpinned)
      firstUnpinned = locateRetinaAtLevel8(coarseCosts, disc8, firstTopToMiddle, separations.level8MiddleToBottom);
    return *firstUnpinned;
  };

  SurfaceList outer;
  if (topMoves) {
    const CoarseRetina forTop = locateHoldingPins(coarseCosts, disc8, firstTopToMiddle,
                                                  separations.level8MiddleToBottom, pins, 0, unpinnedFirst(), found[0]);
    outer.push_back(findTopHoldingPins(image, forTop.top, geometry, pins));
  } else {
    outer.push_back(found[0]);
  }

  OuterAnatomy anatomy;
  if (adaptive) {
    anatomy = estimateOuterAnatomy(image, outer[0]);
    separations = deriveSeparations(anatomy);
  }
  if (bandMoves) {
    const SeparationRange topToMiddle = adaptive ? separations.level8TopToMiddle : firstTopToMiddle;
    const CoarseRetina unpinned =
        adaptive ? locateRetinaAtLevel8(coarseCosts, disc8, topToMiddle, separations.level8MiddleToBottom)
                 : unpinnedFirst();
    CoarseRetina forBand = locateHoldingPins(coarseCosts, disc8, topToMiddle, separations.level8MiddleToBottom, pins, 1,
                                             unpinned, found[1]);
    const DepthWindow band = outerBandWindow(forBand, geometry, VoxelView(image).Z);
    SurfaceList bandSurfaces =
        findOuterBand(image, geometry, band.first, band.last, std::move(forBand.middle), separations, &pins);
    for (Surface& surface : bandSurfaces) outer.push_back(std::move(surface));
  } else {
    outer.insert(outer.end(), found.begin() + 1, found.end());
  }
  if (adaptive) std::cout << describeAdaptiveBand(anatomy, separations) << std::flush;
  if (choice != nullptr) *choice = OuterBandChoice{options.band, std::move(anatomy), separations};
  return outer;
}

}  // namespace

SurfaceList findOuterSurfaces(const DoubleImage::Pointer& image, const ScanGeometry& geometry,
                              const OuterStepOptions& options, OuterBandChoice* choice) {
  refuseUnlessMultiplesOfFour(image);
  std::cout << "SEGMENTING OUTER SURFACES OF MOUSE BIOPTOGEN SCAN..." << std::endl;
  if (options.pins != nullptr) return findOuterSurfacesHoldingPins(image, geometry, options, choice);

  const bool adaptive = options.band == OuterBandMode::Adaptive;
  OuterSeparations separations;
  SeparationRange firstTopToMiddle = separations.level8TopToMiddle;
  if (adaptive) firstTopToMiddle.minimum = kPermissiveTopToMiddle;
  const Level8Costs coarseCosts = level8Costs(image, geometry.fieldOfView(8));
  CoarseRetina retina =
      locateRetinaAtLevel8(coarseCosts, geometry.fieldOfView(8), firstTopToMiddle, separations.level8MiddleToBottom);
  Surface top = findTopAtLevel4(image, retina.top, geometry);
  top = findTopAtLevel2(image, top, geometry);
  top = findTopAtLevel1(image, top, geometry);

  OuterAnatomy anatomy;
  if (adaptive) {
    // The band is located again with the gaps of the eye at hand; the top
    // surface found above stays.
    anatomy = estimateOuterAnatomy(image, top);
    separations = deriveSeparations(anatomy);
    CoarseRetina located = locateRetinaAtLevel8(coarseCosts, geometry.fieldOfView(8), separations.level8TopToMiddle,
                                                separations.level8MiddleToBottom);
    retina.middle = std::move(located.middle);
    retina.bottom = std::move(located.bottom);
  }
  const DepthWindow band = outerBandWindow(retina, geometry, VoxelView(image).Z);

  SurfaceList outer;
  outer.push_back(std::move(top));
  SurfaceList bandSurfaces =
      findOuterBand(image, geometry, band.first, band.last, std::move(retina.middle), separations);
  for (Surface& surface : bandSurfaces) outer.push_back(std::move(surface));
  if (adaptive) std::cout << describeAdaptiveBand(anatomy, separations) << std::flush;
  if (choice != nullptr) *choice = OuterBandChoice{options.band, std::move(anatomy), separations};
  return outer;
}
