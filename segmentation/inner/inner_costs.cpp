// Cost volumes of the two inner-surface stages.
//
// Every cost volume is walked as one flat buffer (x fastest, then y, then
// depth), so the per-column rules (band penalty, anchor, guidance) are first
// turned into per-column numbers and then applied in one sequential pass over
// the voxels. Each voxel ends exactly as if the columns had been walked one
// after the other: the rules of one voxel never depend on another voxel.

#include "segmentation/inner/inner_costs.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include "segmentation/common/volume_grid.h"

namespace {

const double kOffAnchorCost = 100.0;    // surface 0 anywhere but on the top outer surface
const double kAnchorCost = 0.0;         // surface 0 on the top outer surface
const double kOutsideBandCost = 100.0;  // surfaces 1-3 above the top or below the second outer surface
const double kGuidanceBonus = 30.0;     // surfaces 1-3 near twice their coarse depth
const int kGuidanceHalfWidth = 4;       // |depth - 2 * coarse depth| <= 4

// Edge-image weights: surfaces 1 and 3 share one edge image, surface 2 takes
// the opposite polarity.
const double kWeight1 = 9.0;
const double kWeight2 = 4.0;
const double kWeight3 = 64.9;

// The grid of a volume whose buffer covers its whole largest possible
// region, so that voxel (x, y, z) sits at x + X * (y + Y * z) of the buffer.
Grid wholeBufferGrid(const DoubleImage::Pointer& image) {
  const DoubleImage::RegionType whole = image->GetLargestPossibleRegion();
  if (image->GetBufferedRegion() != whole) {
    throw std::logic_error("inner costs: a cost volume does not hold its whole region in memory");
  }
  return gridOf(whole);
}

DoubleImage::Pointer filledLike(const DoubleImage::Pointer& like, double value) {
  DoubleImage::Pointer image = DoubleImage::New();
  image->SetRegions(like->GetLargestPossibleRegion());
  image->SetSpacing(like->GetSpacing());
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

// Per column of a stage grid: the band of depths [top, bottom) that surfaces
// 1 to 3 may take without penalty, in the stage's depth units. Depths below
// 0 or beyond the volume are kept as they are; the pass clips them.
struct ColumnBand {
  std::vector<int> top;
  std::vector<int> bottom;
};

// Per column: the depth the guidance band is centred on, and whether the
// column is guided at all.
struct ColumnGuide {
  std::vector<int> centre;
  std::vector<char> guided;
};

// Sets to 100 every voxel above its column's band top (0 <= k < top) and on
// or below its band bottom (k >= bottom).
void penaliseOutsideBand(const DoubleImage::Pointer& image, const Grid& grid, const ColumnBand& band) {
  double* voxel = image->GetBufferPointer();
  for (int k = 0; k < grid.Z; ++k) {
    for (std::size_t c = 0; c < grid.columns(); ++c, ++voxel) {
      if (k < band.top[c] || k >= band.bottom[c]) *voxel = kOutsideBandCost;
    }
  }
}

// Subtracts 30 from every voxel within 4 of its column's guidance centre,
// except at depth 0, which the guidance never changes.
void subtractGuidance(const DoubleImage::Pointer& image, const Grid& grid, const ColumnGuide& guide) {
  double* buffer = image->GetBufferPointer();
  for (std::size_t c = 0; c < grid.columns(); ++c) {
    if (!guide.guided[c]) continue;
    const int first = std::max(1, guide.centre[c] - kGuidanceHalfWidth);
    const int last = std::min(grid.Z - 1, guide.centre[c] + kGuidanceHalfWidth);
    for (int k = first; k <= last; ++k) buffer[c + grid.columns() * k] -= kGuidanceBonus;
  }
}

// Sets surface 0's cost to 0 at each column's anchor depth when it lies in
// the volume; columns whose anchor lies outside keep 100 at every depth.
void setAnchor(const DoubleImage::Pointer& c0, const Grid& grid, const std::vector<int>& anchor) {
  double* buffer = c0->GetBufferPointer();
  for (std::size_t c = 0; c < grid.columns(); ++c) {
    if (anchor[c] >= 0 && anchor[c] < grid.Z) buffer[c + grid.columns() * anchor[c]] = kAnchorCost;
  }
}

// Window depth of an outer surface in column (x, y) of a stage grid whose
// columns sit every `step` full-resolution columns; integer division
// truncates toward zero, so one voxel above the window gives depth 0 at the
// coarse stage.
std::vector<int> windowDepths(const Surface& surface, const Grid& grid, int step, int windowTop) {
  std::vector<int> depths(grid.columns());
  for (int y = 0; y < grid.Y; ++y) {
    const std::vector<int>& row = surface.at(static_cast<size_t>(step) * y);
    for (int x = 0; x < grid.X; ++x) {
      depths[grid.column(x, y)] = (row.at(static_cast<size_t>(step) * x) - windowTop) / step;
    }
  }
  return depths;
}

ColumnBand bandBetween(const Surface& outerTop, const Surface& outerNext, const Grid& grid, int step, int windowTop) {
  return ColumnBand{windowDepths(outerTop, grid, step, windowTop), windowDepths(outerNext, grid, step, windowTop)};
}

// Guidance of the fine column (x, y) by the coarse column (x/2, y/2), only
// where that coarse column exists: the last row or column of an odd-sized
// fine grid (and every column when the coarse search failed) is unguided.
ColumnGuide guideFromCoarse(const Surface& coarse, const Surface& shapeOf, const Grid& grid) {
  ColumnGuide guide{std::vector<int>(grid.columns(), 0), std::vector<char>(grid.columns(), 0)};
  const size_t rows = shapeOf.size();
  const size_t cols = rows > 0 ? shapeOf[0].size() : 0;
  for (int y = 0; y < grid.Y; ++y) {
    if (static_cast<size_t>(y / 2) >= rows) break;
    for (int x = 0; x < grid.X; ++x) {
      if (static_cast<size_t>(x / 2) >= cols) break;
      const std::size_t c = grid.column(x, y);
      guide.centre[c] = 2 * coarse.at(y / 2).at(x / 2);
      guide.guided[c] = 1;
    }
  }
  return guide;
}

// The four volumes of one stage from its two edge images: surface 1 takes a
// copy of `shared` weighted 9, surface 3 `shared` itself weighted 64.9 and
// surface 2 `opposite` itself weighted 4; surface 0 is 100 everywhere. The
// edge images are not used after this, so two of the three copies the
// volumes need are the edge images themselves.
FourCostVolumes weightEdgeImages(DoubleImage::Pointer shared, DoubleImage::Pointer opposite) {
  FourCostVolumes costs;
  costs[0] = filledLike(shared, kOffAnchorCost);
  costs[1] = duplicateImage(shared);
  scaleImage(costs[1], kWeight1);
  costs[2] = handOver(opposite);
  scaleImage(costs[2], kWeight2);
  costs[3] = handOver(shared);
  scaleImage(costs[3], kWeight3);
  return costs;
}

}  // namespace

DoubleImage::Pointer duplicateImage(DoubleImage::Pointer image) {
  const DoubleImage::RegionType whole = image->GetLargestPossibleRegion();
  DoubleImage::Pointer copy = DoubleImage::New();
  copy->SetRegions(whole);
  copy->SetSpacing(image->GetSpacing());
  copy->Allocate();
  itk::ImageRegionConstIterator<DoubleImage> from(image, whole);
  itk::ImageRegionIterator<DoubleImage> to(copy, whole);
  for (; !from.IsAtEnd(); ++from, ++to) to.Set(from.Get());
  return copy;
}

void scaleImage(DoubleImage::Pointer image, double factor) {
  itk::ImageRegionIterator<DoubleImage> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it) it.Set(it.Get() * factor);
}

// Edge images: the wide minus the narrow depth derivative is lowest where
// intensity rises with depth (surface 2, into the outer plexiform layer);
// the narrow minus the wide one is lowest where it falls (surfaces 1 and 3).
FourCostVolumes makeCoarseInnerCosts(DoubleImage::Pointer halfWindow, int windowTop, const Surface& outerTop,
                                     const Surface& outerNext) {
  DoubleImage::Pointer risingEdges = rescaleIntensity(axialDerivativeDifference(halfWindow, 8, 4), 0, 1);
  DoubleImage::Pointer fallingEdges = rescaleIntensity(axialDerivativeDifference(handOver(halfWindow), 4, 8), 0, 1);
  FourCostVolumes costs = weightEdgeImages(handOver(fallingEdges), handOver(risingEdges));

  const Grid grid = wholeBufferGrid(costs[0]);
  const ColumnBand band = bandBetween(outerTop, outerNext, grid, 2, windowTop);
  for (int m = 1; m <= 3; ++m) penaliseOutsideBand(costs[m], grid, band);
  setAnchor(costs[0], grid, band.top);
  return costs;
}

FourCostVolumes makeFineInnerCosts(DoubleImage::Pointer window, int windowTop, const Surface& outerTop,
                                   const Surface& outerNext, const Surface& coarse1, const Surface& coarse2,
                                   const Surface& coarse3) {
  DoubleImage::Pointer risingEdges = rescaleIntensity(axialDerivativeDifference(window, 6, 2), 0, 1);
  DoubleImage::Pointer fallingEdges = rescaleIntensity(axialDerivativeDifference(handOver(window), 2, 6), -1, 0);
  FourCostVolumes costs = weightEdgeImages(handOver(fallingEdges), handOver(risingEdges));

  const Grid grid = wholeBufferGrid(costs[0]);
  const ColumnBand band = bandBetween(outerTop, outerNext, grid, 1, windowTop);
  setAnchor(costs[0], grid, band.top);
  // The guidance of all three surfaces follows the shape of coarse1: the
  // coarse search delivers its surfaces together or not at all.
  const Surface* coarse[3] = {&coarse1, &coarse2, &coarse3};
  for (int m = 1; m <= 3; ++m) {
    penaliseOutsideBand(costs[m], grid, band);
    subtractGuidance(costs[m], grid, guideFromCoarse(*coarse[m - 1], coarse1, grid));
  }
  return costs;
}
