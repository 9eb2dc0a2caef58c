// The inner-surface step: the three surfaces between the top outer surface
// and the second outer surface, found by a four-surface search at half
// resolution and then at full resolution. Surface 0 of both searches, the
// anchor, is held on the top outer surface by its cost volume.
//
// Memory: the full-resolution search is the largest graph of a run, so the
// working volume is released once the depth window has been cropped from it
// (nothing in a run reads it afterwards), every volume is handed on with
// handOver (std::move would copy ITK's pointer and keep the volume alive in
// the caller) and released as soon as the next one is made from it, and the
// cost volumes go to the search adapter without a copy left behind here (it
// releases each one once packed). At full size a volume left behind costs
// about 0.35 GB beside the largest graph.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "segmentation/common/constraint_maps.h"
#include "segmentation/common/search_adapters.h"
#include "segmentation/inner/depth_window.h"
#include "segmentation/inner/inner_costs.h"
#include "segmentation/inner/inner_surfaces.h"

namespace {

// Row smoothing of every found inner surface.
const int kRowSmoothingWindow = 15;

// Constants of one stage: its level (the grid is the volume's shrunk by
// it), smoothness step (x and y) and the smallest and largest separation
// from each surface to the next, in the stage's voxels.
struct StageLimits {
  int level;
  int smoothness;
  int minSep01, maxSep01;
  int minSep12, maxSep12;
  int minSep23, maxSep23;
};

const StageLimits kCoarseLimits{2, 3, 18, 30, 5, 18, 5, 18};
const StageLimits kFineLimits{1, 4, 30, 70, 10, 35, 10, 35};

// Builds the stage's maps on its grid (smoothness and separation maps with
// radius 0), masks the costs to the field of view where the geometry says
// so and runs the search. The cost volumes are taken from `costs` (left
// null) and released by the search as it packs them.
// Every surface has the same step limits.
SurfaceList searchStage(FourCostVolumes& costs, const StageLimits& limits, const ScanGeometry& geometry,
                        const char* step, StagePins* pins) {
  const int rows = geometry.bscans() / limits.level;
  const int cols = geometry.ascans() / limits.level;
  std::vector<Separation> separations(3);
  makeSeparationMaps(separations[0].min, separations[0].max, rows, cols, limits.minSep01, limits.maxSep01, 0);
  makeSeparationMaps(separations[1].min, separations[1].max, rows, cols, limits.minSep12, limits.maxSep12, 0);
  makeSeparationMaps(separations[2].min, separations[2].max, rows, cols, limits.minSep23, limits.maxSep23, 0);
  SurfaceLimits steps;
  makeSmoothnessMaps(steps.x, steps.y, rows, cols, limits.smoothness, limits.smoothness, 0, 1);

  const FieldOfView disc = geometry.fieldOfView(limits.level);
  if (disc.masksCosts) maskOutsideDisc({costs[0], costs[1], costs[2], costs[3]}, disc.radius);

  return searchSurfaceImages<double>({handOver(costs[0]), handOver(costs[1]), handOver(costs[2]), handOver(costs[3])},
                                     {steps, steps, steps, steps}, std::move(separations), step, pins);
}

// Surfaces 1 to 3 of a search (0 is the anchor), each smoothed along its
// B-scans; on masked costs, columns inside the disc average only columns
// inside it.
// Pinned columns take their pins again afterwards.
SurfaceList smoothInnerRows(SurfaceList found, const FieldOfView& disc, const StagePins* pins) {
  SurfaceList inner;
  for (std::size_t k = 1; k < found.size(); ++k) {
    inner.push_back(smoothFoundSurfaceRows(std::move(found[k]), kRowSmoothingWindow, disc.masksCosts, disc.radius));
    if (pins != nullptr) holdStagePins(inner.back(), *pins, k, 0);
  }
  return inner;
}

// The user's inner pins as a stage takes them: in the depth window's frame
// at the stage's level, none on the anchor; the coarse stage lets go of
// contradictions.
std::optional<StagePins> innerStagePins(const SurfacePins* pins, int windowTop, int level) {
  if (pins == nullptr) return std::nullopt;
  std::vector<PinGrid> grids(1);
  std::vector<int> names = {-1};
  for (int k = 0; k < 3; ++k) {
    grids.push_back(pinsAtLevel(movedPins(pins->inner[k], -windowTop), level));
    names.push_back(kInnerPinName + k);
  }
  return stagePinsOf(*pins, std::move(grids), std::move(names), level);
}

// An inner pin must lie between the two outer surfaces that bound the inner
// ones in its column (touching allowed): the step keeps them in that order.
void refusePinsOutsideOuter(const SurfacePins& pins, const Surface& outerTop, const Surface& outerNext) {
  for (int k = 0; k < 3; ++k)
    for (std::size_t y = 0; y < pins.inner[k].size(); ++y)
      for (std::size_t x = 0; x < pins.inner[k][y].size(); ++x) {
        const int depth = pins.inner[k][y][x];
        if (depth < 0 || (depth >= outerTop[y][x] && depth <= outerNext[y][x])) continue;
        const bool above = depth < outerTop[y][x];
        throw PinsCannotHold("the inner surfaces", kInnerPinName + k, static_cast<int>(x), static_cast<int>(y), true,
                             "a pin at A-scan " + std::to_string(x) + " of B-scan " + std::to_string(y) + " lies " +
                                 (above ? "above the top surface" : "below the first surface of the outer band") +
                                 " there");
      }
}

// Half-resolution stage on the depth window: the three inner surfaces in
// half-resolution window depths.
SurfaceList searchCoarseStage(DoubleImage::Pointer window, int windowTop, const Surface& outerTop,
                              const Surface& outerNext, const ScanGeometry& geometry, const SurfacePins* pins) {
  FourCostVolumes costs =
      makeCoarseInnerCosts(smoothAndShrink(handOver(window), kCoarseLimits.level), windowTop, outerTop, outerNext);
  std::optional<StagePins> stage = innerStagePins(pins, windowTop, kCoarseLimits.level);
  return smoothInnerRows(
      searchStage(costs, kCoarseLimits, geometry, "the inner surfaces at half resolution", orNull(stage)),
      geometry.fieldOfView(kCoarseLimits.level), orNull(stage));
}

// Full-resolution stage on the depth window, guided by the coarse surfaces:
// the three inner surfaces in window depths, smoothed along their B-scans.
SurfaceList searchFineStage(DoubleImage::Pointer window, int windowTop, const Surface& outerTop,
                            const Surface& outerNext, SurfaceList coarse, const ScanGeometry& geometry,
                            const SurfacePins* pins) {
  FourCostVolumes costs =
      makeFineInnerCosts(handOver(window), windowTop, outerTop, outerNext, coarse[0], coarse[1], coarse[2]);
  coarse.clear();
  std::optional<StagePins> stage = innerStagePins(pins, windowTop, kFineLimits.level);
  return smoothInnerRows(
      searchStage(costs, kFineLimits, geometry, "the inner surfaces at full resolution", orNull(stage)),
      geometry.fieldOfView(kFineLimits.level), orNull(stage));
}

// Window depths back to volume depths, over the rows and entries of the
// first inner surface.
void shiftToVolumeDepth(SurfaceList& inner, int windowTop) {
  const Surface& first = inner[0];
  for (size_t i = 0; i < first.size(); ++i) {
    for (size_t j = 0; j < first[i].size(); ++j) {
      for (Surface& surface : inner) surface[i][j] += windowTop;
    }
  }
}

}  // namespace

SurfaceList findInnerSurfaces(DoubleImage::Pointer image, const ScanGeometry& geometry, const SurfaceList& outer,
                              const SurfacePins* pins) {
  std::cout << "BEGINNING SEGMENTATION OF INNER SURFACES..." << std::endl;
  const DoubleImage::SizeType size = image->GetLargestPossibleRegion().GetSize();
  const int cols = static_cast<int>(size[0]);
  const int rows = static_cast<int>(size[1]);
  const int depth = static_cast<int>(size[2]);

  requireOuterSurfacesOnGrid(outer, rows, cols);
  const Surface& outerTop = outer[0];
  const Surface& outerNext = outer[1];
  const DepthWindow window = findInnerDepthWindow(outerTop, outerNext, depth, geometry.innerWindow());
  if (pins != nullptr) refusePinsOutsideOuter(*pins, outerTop, outerNext);

  // Both stages read the same depth window (the coarse one shrunk by 2), so
  // it is cropped once. The working volume is not read again in a run, so
  // it is released here: the full-resolution search below builds the
  // largest graph of the run, and the volume would otherwise stay in memory
  // beside it (about 1.3 GB for a 400 x 400 x 1024 scan).
  DoubleImage::Pointer depthWindow = cropDepthRange(image, window.first, window.last);
  image = nullptr;

  SurfaceList coarse = searchCoarseStage(depthWindow, window.first, outerTop, outerNext, geometry, pins);
  SurfaceList inner =
      searchFineStage(handOver(depthWindow), window.first, outerTop, outerNext, std::move(coarse), geometry, pins);
  shiftToVolumeDepth(inner, window.first);
  // Every pin of the user's, also those the searches had to go round.
  if (pins != nullptr)
    for (int k = 0; k < 3; ++k) holdPins(inner[k], pins->inner[k]);
  const EnFaceCircle written = ScanGeometry::undefinedRegionCircle(geometry.undefinedRegionRadius());
  keepInnerSurfacesInOrder(inner, outerTop, outerNext, geometry.writesUndefinedRegion() ? &written : nullptr);
  return inner;
}

void keepInnerSurfacesInOrder(SurfaceList& inner, const Surface& top, const Surface& bottom,
                              const EnFaceCircle* within) {
  if (inner.empty()) return;
  for (size_t i = 0; i < inner[0].size(); ++i) {
    for (size_t j = 0; j < inner[0][i].size(); ++j) {
      if (within && !within->strictlyInside(static_cast<int>(j), static_cast<int>(i))) continue;
      int above = top[i][j];
      for (Surface& surface : inner) {
        int& depth = surface[i][j];
        if (depth < 0) continue;
        if (above >= 0 && depth < above) depth = above;
        above = depth;
      }
      int below = bottom[i][j];
      for (auto surface = inner.rbegin(); surface != inner.rend(); ++surface) {
        int& depth = (*surface)[i][j];
        if (depth < 0) continue;
        if (below >= 0 && depth > below) depth = below;
        below = depth;
      }
    }
  }
}
