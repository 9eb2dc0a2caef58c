/*
 * Carries fixed depths into a search and back out. Grids can be shrunk, shifted and filled between
 * drawn rows, then travel in a StagePins that pinMapOf flattens for the graph search; afterwards
 * holdStagePins writes them back into the surface. Two negative values matter throughout: -1 is no
 * pin, kPinAboveFrame a pin without a usable depth, so testing for -1 and testing for >= 0 differ.
 */
#include "segmentation/common/pinned_depths.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

StagePins stagePinsOf(const SurfacePins& from, std::vector<PinGrid> grids, std::vector<int> names, int level) {
  StagePins stage;
  stage.grids = std::move(grids);
  stage.names = std::move(names);
  stage.letGoOfContradictions = level > 1;
  stage.level = level;
  // Points into `from`, which must therefore outlive the stage.
  stage.searching = &from.searching;
  stage.notes = from.notes;
  return stage;
}

// Counts kPinAboveFrame as a pin too, so a grid holding nothing else is not taken for an empty
// one.
bool anyPin(const PinGrid& pins) {
  for (const auto& row : pins)
    for (int depth : row)
      if (depth != -1) return true;
  return false;
}

bool SurfacePins::topPinned() const { return anyPin(top); }

bool SurfacePins::bandPinned() const {
  for (const PinGrid& grid : band)
    if (anyPin(grid)) return true;
  return false;
}

bool SurfacePins::innerPinned() const {
  for (const PinGrid& grid : inner)
    if (anyPin(grid)) return true;
  return false;
}

PinGrid pinsAtLevel(const PinGrid& pins, int level) {
  if (pins.empty()) return {};
  const int rows = static_cast<int>(pins.size()) / level;
  const int cols = static_cast<int>(pins[0].size()) / level;
  PinGrid coarse(rows, std::vector<int>(cols, -1));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Whole numbers: the mean is taken as sum / count, rounded half up.
      std::int64_t sum = 0;
      std::int64_t count = 0;
      bool above = false;
      for (int fy = level * y; fy < level * (y + 1); ++fy)
        for (int fx = level * x; fx < level * (x + 1); ++fx) {
          const int depth = pins[fy][fx];
          if (depth == -1) continue;
          above = above || depth == kPinAboveFrame;
          sum += depth;
          ++count;
        }
      if (count == 0) continue;
      // Averaging the large negative marker would give a meaningless depth, so it decides the
      // block alone.
      if (above) {
        coarse[y][x] = kPinAboveFrame;
        continue;
      }
      const double mean = static_cast<double>(sum) / static_cast<double>(count);
      // At level 2, pins 9 and 12 have mean 10.5 and give floor(5.25 + 0.5) = 5.
      coarse[y][x] = static_cast<int>(std::floor(mean / level + 0.5));
    }
  return coarse;
}

namespace {

int movedPin(int depth, int by) {
  if (depth == -1) return -1;
  // Depth 3 moved by -4 would become -1 and read as no pin. The marker survives later moves, even
  // downward, because the original depth is gone.
  if (depth == kPinAboveFrame || depth + by < 0) return kPinAboveFrame;
  return depth + by;
}

}  // namespace

PinGrid movedPins(PinGrid pins, int by) {
  for (auto& row : pins)
    for (int& depth : row) depth = movedPin(depth, by);
  return pins;
}

PinGrid movedPins(PinGrid pins, const std::vector<std::vector<int>>& by) {
  for (std::size_t y = 0; y < pins.size(); ++y)
    for (std::size_t x = 0; x < pins[y].size(); ++x) pins[y][x] = movedPin(pins[y][x], by[y][x]);
  return pins;
}

SpeakingRows rowsSpeakingFor(const std::vector<int>& rows, int y, int count, int reach) {
  if (rows.empty()) return {};
  const auto next = std::lower_bound(rows.begin(), rows.end(), y);
  if (next != rows.end() && *next == y) return {y, y};
  if (rows.size() < 2) return {};
  // For rows {10, 50}, count 100 and reach 64, row 5 gets {10, 10} since 10 <= 32, row 30 gets
  // {10, 50}, and row 70 gets none since 99 - 50 = 49 exceeds 32. The edge test measures from the
  // outermost pinned row, not from y.
  if (next == rows.begin())
    return rows.front() <= reach / 2 ? SpeakingRows{rows.front(), rows.front()} : SpeakingRows{};
  if (next == rows.end())
    return count - 1 - rows.back() <= reach / 2 ? SpeakingRows{rows.back(), rows.back()} : SpeakingRows{};
  const int before = *(next - 1), after = *next;
  return after - before <= reach ? SpeakingRows{before, after} : SpeakingRows{};
}

PinGrid pinsFilledAlongColumns(PinGrid pins, int reach) {
  const int Y = static_cast<int>(pins.size());
  const int X = Y > 0 ? static_cast<int>(pins[0].size()) : 0;
  for (int x = 0; x < X; ++x) {
    // Collected before the column is written, so filled depths never act as sources.
    std::vector<int> pinned;
    for (int y = 0; y < Y; ++y)
      if (pins[y][x] >= 0) pinned.push_back(y);
    for (int y = 0; y < Y; ++y) {
      if (pins[y][x] >= 0) continue;
      const SpeakingRows around = rowsSpeakingFor(pinned, y, Y, reach);
      if (around.before < 0) continue;
      const int from = pins[around.before][x], to = pins[around.after][x];
      const double t = around.after == around.before
                           ? 0.0
                           : static_cast<double>(y - around.before) / static_cast<double>(around.after - around.before);
      // Depth 10 at row 4 and 13 at row 8 give row 6 floor(10 + 0.5 * 3 + 0.5) = 12.
      pins[y][x] = static_cast<int>(std::floor(from + t * (to - from) + 0.5));
    }
  }
  return pins;
}

void holdPins(Surface& surface, const PinGrid& pins) {
  for (std::size_t y = 0; y < pins.size(); ++y)
    for (std::size_t x = 0; x < pins[y].size(); ++x)
      if (pins[y][x] >= 0) surface[y][x] = pins[y][x];
}

void holdStagePins(Surface& surface, const StagePins& stage, std::size_t k, int by) {
  if (k < stage.grids.size()) holdPins(surface, movedPins(stage.grids[k], by));
  // The depth is tested in the search's frame, before the move: a pin eased for lying above the
  // window has no depth to restore, one below it does.
  for (const StagePins::Eased& pin : stage.eased)
    if (pin.k == k && pin.depth >= 0) surface[pin.y][pin.x] = pin.depth + by;
}

optnet::PinMap pinMapOf(const StagePins& stage, int X, int Y) {
  bool any = false;
  for (const PinGrid& grid : stage.grids) any = any || anyPin(grid);
  if (!any) return {};
  const std::size_t columns = static_cast<std::size_t>(X) * static_cast<std::size_t>(Y);
  // An empty grid still occupies its block of -1 entries, which keeps later surfaces at their
  // offsets.
  optnet::PinMap map(columns * stage.grids.size(), -1);
  for (std::size_t k = 0; k < stage.grids.size(); ++k)
    for (std::size_t y = 0; y < stage.grids[k].size(); ++y)
      for (std::size_t x = 0; x < stage.grids[k][y].size(); ++x)
        if (stage.grids[k][y][x] >= 0) map[x + static_cast<std::size_t>(X) * y + columns * k] = stage.grids[k][y][x];
  return map;
}
