// Packing of cost volumes into the flat arrays of the surface search, and
// unpacking of its results.
#include "segmentation/common/search_adapters.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "segmentation/common/flat_buffers.h"
#include "segmentation/common/volume_grid.h"

namespace {

// The caller's name of surface k of a stage.
int nameOf(const StagePins& pins, std::size_t k) { return k < pins.names.size() ? pins.names[k] : -1; }

// Takes pin (k, x, y) out of the search: a coarse search drops it, a
// full-resolution one eases it (its surface takes it afterwards).
void letGoOrEase(StagePins& pins, std::size_t k, int x, int y) {
  if (!pins.letGoOfContradictions) pins.eased.push_back({k, x, y, pins.grids[k][y][x]});
  pins.grids[k][y][x] = -1;
}

// Pins outside the search's depths 0..Z-1 (above its window or below it).
void dealWithPinsOutside(StagePins& pins, int Z) {
  for (std::size_t k = 0; k < pins.grids.size(); ++k)
    for (std::size_t y = 0; y < pins.grids[k].size(); ++y)
      for (std::size_t x = 0; x < pins.grids[k][y].size(); ++x) {
        const int depth = pins.grids[k][y][x];
        if (depth == -1 || (depth >= 0 && depth < Z)) continue;
        letGoOrEase(pins, k, static_cast<int>(x), static_cast<int>(y));
      }
}

// Pins of two neighbouring surfaces that cross in a column: no search can
// hold them, and no search's surfaces should, so the user hears of it.
void refuseCrossingPins(const StagePins& pins, const std::string& step) {
  for (std::size_t k = 0; k + 1 < pins.grids.size(); ++k) {
    const PinGrid& upper = pins.grids[k];
    const PinGrid& lower = pins.grids[k + 1];
    for (std::size_t y = 0; y < upper.size() && y < lower.size(); ++y)
      for (std::size_t x = 0; x < upper[y].size() && x < lower[y].size(); ++x)
        if (upper[y][x] >= 0 && lower[y][x] >= 0 && lower[y][x] < upper[y][x])
          throw PinsCannotHold(step, nameOf(pins, k + 1), static_cast<int>(x), static_cast<int>(y), false,
                               "at A-scan " + std::to_string(x) + " of B-scan " + std::to_string(y) +
                                   " a pin lies above the pin of the surface above it");
  }
}

// Eases the pins of surface k that its own step limits cannot reach from
// the pin kept before them, first along each B-scan, then along each
// column: the fall from one pinned column to the next may be at most the
// sum of the limits' falls between them, the rise at most their rises.
void easeSteepPins(StagePins& pins, std::size_t k, const SurfaceLimits& limits) {
  PinGrid& grid = pins.grids[k];
  auto ease = [&](int x, int y) { letGoOrEase(pins, k, x, y); };
  const int Y = static_cast<int>(grid.size());
  const int X = Y > 0 ? static_cast<int>(grid[0].size()) : 0;
  for (int y = 0; y < Y; ++y) {
    int last = -1;
    long fall = 0, rise = 0;
    for (int x = 0; x < X; ++x) {
      if (x > 0 && last >= 0) {
        fall += limits.x[y][x - 1].first;
        rise += limits.x[y][x - 1].second;
      }
      if (grid[y][x] < 0) continue;
      if (last >= 0 && (grid[y][last] - grid[y][x] > fall || grid[y][x] - grid[y][last] > rise)) {
        ease(x, y);
        continue;
      }
      last = x;
      fall = rise = 0;
    }
  }
  for (int x = 0; x < X; ++x) {
    int last = -1;
    long fall = 0, rise = 0;
    for (int y = 0; y < Y; ++y) {
      if (y > 0 && last >= 0) {
        fall += limits.y[y - 1][x].first;
        rise += limits.y[y - 1][x].second;
      }
      if (grid[y][x] < 0) continue;
      if (last >= 0 && (grid[last][x] - grid[y][x] > fall || grid[y][x] - grid[last][x] > rise)) {
        ease(x, y);
        continue;
      }
      last = y;
      fall = rise = 0;
    }
  }
}

// A maximum separation of 0 stands for 2 (surface_search.h).
int effectiveMaximum(int maximum) { return maximum == 0 ? 2 : maximum; }

// Widens the separation between surfaces k and k + 1 where their pins show
// a distance it does not admit: in a column both are pinned in, and in the
// columns of the same A-scan that those B-scans speak for (rowsSpeakingFor:
// between two of them, the least and the most of the two; towards an edge,
// the nearer's), so that the surfaces can follow what the corrections show
// between the drawn B-scans. Elsewhere, and where the pins fit the
// separations, they stay as they are.
void admitPinnedSeparations(StagePins& pins, std::vector<Separation>& separations, const std::string& step) {
  const int reach = kStrokeReachBscans / pins.level;
  for (std::size_t k = 0; k + 1 < pins.grids.size() && k < separations.size(); ++k) {
    const PinGrid& upper = pins.grids[k];
    const PinGrid& lower = pins.grids[k + 1];
    if (!anyPin(upper) || !anyPin(lower)) continue;
    Separation& between = separations[k];
    const int Y = static_cast<int>(std::min(upper.size(), lower.size()));
    const int X = Y > 0 ? static_cast<int>(std::min(upper[0].size(), lower[0].size())) : 0;
    int widened = 0, least = 1 << 30, most = -(1 << 30);
    for (int x = 0; x < X; ++x) {
      // Crossing pins show no distance: a coarse search lets go of them.
      std::vector<int> shown;
      for (int y = 0; y < Y; ++y)
        if (upper[y][x] >= 0 && lower[y][x] >= upper[y][x]) shown.push_back(y);
      if (shown.empty()) continue;
      for (int y = 0; y < Y; ++y) {
        const SpeakingRows around = rowsSpeakingFor(shown, y, Y, reach);
        if (around.before < 0) continue;
        const int one = lower[around.before][x] - upper[around.before][x];
        const int other = lower[around.after][x] - upper[around.after][x];
        const int low = std::min(one, other), high = std::max(one, other);
        int& minimum = between.min[y][x];
        int& maximum = between.max[y][x];
        if (low < minimum) {
          minimum = low;
          ++widened;
        }
        if (high > effectiveMaximum(maximum)) {
          maximum = high;
          ++widened;
        }
        least = std::min(least, low);
        most = std::max(most, high);
      }
    }
    if (widened > 0 && pins.notes != nullptr)
      pins.notes->push_back(step + ": the separation between its surfaces " + std::to_string(k + 1) + " and " +
                            std::to_string(k + 2) + " admits " + std::to_string(least) + " to " + std::to_string(most) +
                            " voxels where the corrections show it");
  }
}

// A conflict the pins leave at (x, y): the pins of that column go; a column
// without pins gives up the pins of its B-scan within kConflictReach
// A-scans, then those of its whole B-scan. False when nothing was pinned
// there either.
constexpr int kConflictReach = 8;

bool takeOutAround(StagePins& pins, int x, int y) {
  auto takeOut = [&](int first, int last) {
    bool any = false;
    for (std::size_t k = 0; k < pins.grids.size(); ++k) {
      PinGrid& grid = pins.grids[k];
      if (y >= static_cast<int>(grid.size())) continue;
      const int X = static_cast<int>(grid[y].size());
      for (int column = std::max(first, 0); column <= std::min(last, X - 1); ++column)
        if (grid[y][column] != -1) {
          letGoOrEase(pins, k, column, y);
          any = true;
        }
    }
    return any;
  };
  return takeOut(x, x) || takeOut(x - kConflictReach, x + kConflictReach) || takeOut(0, 1 << 30);
}

// One note for the pins a full-resolution search eased: how many, and the
// first place.
void noteEasedPins(const StagePins& pins, const std::string& step) {
  if (pins.eased.empty() || pins.notes == nullptr) return;
  const StagePins::Eased& first = pins.eased.front();
  pins.notes->push_back(step + ": " + std::to_string(pins.eased.size()) +
                        " pinned depths lie beyond what the search can follow (the first at A-scan " +
                        std::to_string(first.x) + " of B-scan " + std::to_string(first.y) +
                        "); the surfaces take them there, and the search goes round them");
}

// The search, tried again without the pins of each place they contradict:
// a coarse search drops them, a full-resolution one eases them (crossing
// pins are refused first). Nothing is built while the pins are checked,
// and the costs are only read once they pass.
template <typename Cost>
void searchHoldingPins(int64_t* out, const Cost* cost, const Grid& grid, const std::vector<SurfaceLimits>& limits,
                       std::vector<Separation> separations, const std::function<void()>& costsRead, StagePins& pins,
                       const std::string& step) {
  if (!pins.letGoOfContradictions) refuseCrossingPins(pins, step);
  dealWithPinsOutside(pins, grid.Z);
  admitPinnedSeparations(pins, separations, step);
  for (std::size_t k = 0; k < pins.grids.size() && k < limits.size(); ++k)
    if (anyPin(pins.grids[k])) easeSteepPins(pins, k, limits[k]);
  for (;;) {
    try {
      searchSurfaces<Cost>(out, cost, nullptr, grid.X, grid.Y, grid.Z, limits, separations, costsRead,
                           pinMapOf(pins, grid.X, grid.Y));
      noteEasedPins(pins, step);
      return;
    } catch (const optnet::pin_conflict_error& error) {
      const optnet::pin_conflict& place = error.conflict();
      if (!takeOutAround(pins, static_cast<int>(place.x), static_cast<int>(place.y)))
        throw PinsCannotHold(step, nameOf(pins, place.s), static_cast<int>(place.x), static_cast<int>(place.y), false,
                             "at A-scan " + std::to_string(place.x) + " of B-scan " + std::to_string(place.y) +
                                 " the smoothness limits and separations leave no depth (" + error.what() + ")");
    }
  }
}

}  // namespace

template <typename Cost>
SurfaceList searchSurfaceVolumes(DoubleImage::Pointer* costs, std::vector<SurfaceLimits> limits,
                                 std::vector<Separation> separations, const std::string& step, StagePins* pins) {
  const std::size_t S = limits.size();
  const DoubleImage::RegionType region = costs[0]->GetRequestedRegion();
  const Grid grid = gridOf(region);
  FlatArray<Cost> costArray = allocateFlat<Cost>(S * grid.voxels());
  for (std::size_t k = 0; k < S; ++k) packSlice(handOver(costs[k]), region, costArray.get() + k * grid.voxels());

  std::vector<int64_t> result(S * grid.columns());
  try {
    if (pins == nullptr) {
      searchSurfaces<Cost>(result.data(), costArray.get(), nullptr, grid.X, grid.Y, grid.Z, std::move(limits),
                           std::move(separations), releasing(costArray));
    } else {
      if (pins->searching && *pins->searching) (*pins->searching)(step);
      searchHoldingPins<Cost>(result.data(), costArray.get(), grid, limits, separations, releasing(costArray), *pins,
                              step);
    }
  } catch (const GraphMemoryRefusal& refusal) {
    throw SearchMemoryRefusal(step, refusal.need(), refusal.limit(), refusal.limitName());
  } catch (const PinsCannotHold&) {
    throw;
  } catch (const std::exception& error) {
    throw SearchFailure(step, error.what());
  }
  costArray.reset();
  SurfaceList surfaces;
  for (std::size_t k = 0; k < S; ++k) surfaces.push_back(unpackSurface(result, grid.X, grid.Y, static_cast<int>(k)));
  return surfaces;
}

template SurfaceList searchSurfaceVolumes<float>(DoubleImage::Pointer*, std::vector<SurfaceLimits>,
                                                 std::vector<Separation>, const std::string&, StagePins*);
template SurfaceList searchSurfaceVolumes<double>(DoubleImage::Pointer*, std::vector<SurfaceLimits>,
                                                  std::vector<Separation>, const std::string&, StagePins*);
