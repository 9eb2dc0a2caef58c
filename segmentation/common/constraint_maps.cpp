#include "segmentation/common/constraint_maps.h"

#include <utility>

namespace {

// Squared distance of cell (i, j) from the map centre (rows/2, cols/2).
int squaredDistanceFromCentre(int i, int j, int rows, int cols) {
  const int di = i - rows / 2;
  const int dj = j - cols / 2;
  return di * di + dj * dj;
}

}  // namespace

void makeSmoothnessMaps(SmoothnessMap& firstMap, SmoothnessMap& secondMap, int rows, int cols, int firstStep,
                        int secondStep, int radius, int divisor) {
  const int relax = 50 / divisor;
  firstMap.assign(rows, std::vector<std::pair<int, int>>(cols));
  secondMap.assign(rows, std::vector<std::pair<int, int>>(cols));
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const bool inside = squaredDistanceFromCentre(i, j, rows, cols) <= radius * radius;
      const int first = inside ? firstStep + relax : firstStep;
      const int second = inside ? secondStep + relax : secondStep;
      firstMap[i][j] = {first, first};
      secondMap[i][j] = {second, second};
    }
  }
}

void makeSeparationMaps(SeparationMap& minSep, SeparationMap& maxSep, int rows, int cols, int minDist, int maxDist,
                        int radius) {
  minSep.assign(rows, std::vector<int>(cols));
  maxSep.assign(rows, std::vector<int>(cols, maxDist));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      minSep[i][j] = squaredDistanceFromCentre(i, j, rows, cols) < radius * radius ? 0 : minDist;
}

std::vector<std::vector<int>> smoothSurfaceRows(std::vector<std::vector<int>> rows, int window) {
  const long h = window / 2;
  std::vector<std::vector<int>> smoothed;
  smoothed.reserve(rows.size());
  for (const std::vector<int>& row : rows) {
    const long n = long(row.size());
    std::vector<int> out;
    out.reserve(row.size());
    // The ends are copied with a bounds test: a row shorter than h
    // raises std::out_of_range.
    for (long k = 0; k < h; ++k) out.push_back(row.at(std::size_t(k)));
    for (long k = h; k < n - h; ++k) {
      double sum = 0;
      for (long m = k - h; m <= k + h; ++m) sum += row[std::size_t(m)];
      out.push_back(int(sum / double(2 * h + 1)));
    }
    for (long k = n - h; k < n; ++k) out.push_back(row.at(std::size_t(k)));
    smoothed.push_back(std::move(out));
  }
  return smoothed;
}

std::vector<std::vector<int>> smoothSurfaceRowsInsideDisc(std::vector<std::vector<int>> rows, int window, int radius) {
  const long h = window / 2;
  const int Y = int(rows.size());
  std::vector<std::vector<int>> smoothed = smoothSurfaceRows(rows, window);
  for (int y = 0; y < Y; ++y) {
    const std::vector<int>& row = rows[std::size_t(y)];
    const int X = int(row.size());
    auto inside = [&](long x) { return squaredDistanceFromCentre(y, int(x), Y, X) < radius * radius; };
    for (long k = h; k < X - h; ++k) {
      if (!inside(k) || (inside(k - h) && inside(k + h))) continue;  // a disc's chord: both ends suffice
      double sum = 0;
      long count = 0;
      for (long m = k - h; m <= k + h; ++m) {
        if (!inside(m)) continue;
        sum += row[std::size_t(m)];
        ++count;
      }
      smoothed[std::size_t(y)][std::size_t(k)] = int(sum / double(count));
    }
  }
  return smoothed;
}

std::vector<std::vector<int>> smoothFoundSurfaceRows(std::vector<std::vector<int>> rows, int window, bool discMasked,
                                                     int radius) {
  return discMasked ? smoothSurfaceRowsInsideDisc(std::move(rows), window, radius)
                    : smoothSurfaceRows(std::move(rows), window);
}
