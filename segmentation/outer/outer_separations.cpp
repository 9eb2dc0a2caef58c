#include "segmentation/outer/outer_separations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

// The least margin, full-resolution voxels, and the share of the distance
// that the margin grows to on larger distances.
constexpr double kLeastMargin = 2;
constexpr double kMarginShare = 0.25;
// The tiles' spread the interval holds at least: the 10th to 90th
// percentile of the tiles that measured the distance.
constexpr double kLowPercentile = 0.10;
constexpr double kHighPercentile = 0.90;

// A distance's range in full-resolution voxels; `measured` is false when
// every distance it is made of kept its default.
struct Interval {
  double low;
  double high;
  bool measured;
};

Interval operator+(const Interval& a, const Interval& b) {
  return {a.low + b.low, a.high + b.high, a.measured || b.measured};
}

Interval operator-(const Interval& a, const Interval& b) {
  return {a.low - b.high, a.high - b.low, a.measured || b.measured};
}

// The value at share p of the sorted values, interpolating linearly
// between neighbouring ranks.
double percentile(const std::vector<double>& sorted, double p) {
  const double rank = p * static_cast<double>(sorted.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(rank));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (rank - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

std::vector<double> decidedTileValues(const OuterAnatomy& anatomy, AnatomyQuantity q) {
  std::vector<double> values;
  for (const AnatomyTile& tile : anatomy.tiles) {
    const AnatomyValue& value = tile.values[static_cast<int>(q)];
    if (value.decided) values.push_back(value.voxels);
  }
  std::sort(values.begin(), values.end());
  return values;
}

Interval intervalOf(const OuterAnatomy& anatomy, AnatomyQuantity q) {
  const AnatomyValue& value = anatomy.of(q);
  if (!value.decided) {
    const AnatomyDefault& fallback = kAnatomyDefaults[static_cast<int>(q)];
    return {static_cast<double>(fallback.minimum), static_cast<double>(fallback.maximum), false};
  }
  const double margin = std::max(kLeastMargin, kMarginShare * value.voxels);
  Interval interval{value.voxels - margin, value.voxels + margin, true};
  const std::vector<double> tiles = decidedTileValues(anatomy, q);
  if (!tiles.empty()) {
    interval.low = std::min(interval.low, percentile(tiles, kLowPercentile));
    interval.high = std::max(interval.high, percentile(tiles, kHighPercentile));
  }
  return interval;
}

// The separation at a stage of resolution factor `factor`; an interval
// made of defaults only keeps the stage's default separation.
SeparationRange atStage(const Interval& interval, int factor, SeparationRange fallback) {
  if (!interval.measured) return fallback;
  const int minimum = std::max(1, static_cast<int>(std::floor(interval.low / factor)));
  const int maximum = std::max(minimum, static_cast<int>(std::ceil(interval.high / factor)));
  return {minimum, maximum};
}

std::string rangeText(const SeparationRange& range) {
  return std::to_string(range.minimum) + ".." + std::to_string(range.maximum);
}

std::string quantityLine(const AnatomyValue& value, AnatomyQuantity q) {
  char line[160];
  std::snprintf(line, sizeof line, "  %-40s %6.1f um %6.1f voxels  %s\n", anatomyQuantityName(q), value.microns,
                value.voxels, value.decided ? "measured" : "default");
  std::string text = line;
  if (!value.decided) text.insert(text.size() - 1, std::string(" (") + anatomyFallbackName(value.reason) + ")");
  return text;
}

}  // namespace

OuterSeparations deriveSeparations(const OuterAnatomy& anatomy) {
  const Interval depth = intervalOf(anatomy, AnatomyQuantity::EllipsoidDepth);
  const Interval ellipsoid = intervalOf(anatomy, AnatomyQuantity::EllipsoidThickness);
  const Interval segments = intervalOf(anatomy, AnatomyQuantity::OuterSegments);
  const Interval rpe = intervalOf(anatomy, AnatomyQuantity::RpeThickness);
  const Interval choroid = intervalOf(anatomy, AnatomyQuantity::RpeToChoroidEdge);

  const OuterSeparations fixed;
  OuterSeparations s;
  s.level8TopToMiddle = atStage(depth, 8, fixed.level8TopToMiddle);
  s.level8MiddleToBottom = atStage(ellipsoid + segments + choroid, 8, fixed.level8MiddleToBottom);
  s.quarter[0] = atStage(ellipsoid + segments, 4, fixed.quarter[0]);
  s.quarter[1] = atStage(choroid, 4, fixed.quarter[1]);
  const Interval bandPairs[3] = {ellipsoid, segments, choroid};
  for (int k = 0; k < 3; ++k) {
    s.half[k] = atStage(bandPairs[k], 2, fixed.half[k]);
    s.full[k] = atStage(bandPairs[k], 1, fixed.full[k]);
  }
  s.pinned[0] = atStage(rpe, 1, fixed.pinned[0]);
  s.pinned[1] = atStage(choroid - rpe, 1, fixed.pinned[1]);
  return s;
}

std::string describeAdaptiveBand(const OuterAnatomy& anatomy, const OuterSeparations& s) {
  std::string text = "ADAPTIVE OUTER BAND: anatomy below the top surface (" + std::to_string(anatomy.tilesX) + " x " +
                     std::to_string(anatomy.tilesY) + " tiles)\n";
  for (int q = 0; q < kAnatomyQuantities; ++q) text += quantityLine(anatomy.volume[q], static_cast<AnatomyQuantity>(q));
  text += "  separations, min..max in each stage's voxels:\n";
  text += "  level 8  top-middle " + rangeText(s.level8TopToMiddle) + "  middle-bottom " +
          rangeText(s.level8MiddleToBottom) + "\n";
  text += "  quarter  BMEIS-IB_RPE " + rangeText(s.quarter[0]) + "  IB_RPE-choroid " + rangeText(s.quarter[1]) + "\n";
  const char* names[2] = {"half   ", "full   "};
  const SeparationRange* stages[2] = {s.half, s.full};
  for (int k = 0; k < 2; ++k)
    text += std::string("  ") + names[k] + "  BMEIS-IS/OSJ " + rangeText(stages[k][0]) + "  IS/OSJ-IB_RPE " +
            rangeText(stages[k][1]) + "  IB_RPE-choroid " + rangeText(stages[k][2]) + "\n";
  text += "  pinned   IB_RPE-OB_RPE " + rangeText(s.pinned[0]) + "  OB_RPE-choroid " + rangeText(s.pinned[1]) + "\n";
  return text;
}
