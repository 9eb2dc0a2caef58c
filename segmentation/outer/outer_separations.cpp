#include "segmentation/outer/outer_separations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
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
// A fixed maximum still admits a distance measured this far past it
// (full-resolution voxels, the estimator's accuracy on drawn eyes) where
// the pair's deeper surface only guides: a coarser stage's, or the full
// stage's deepest (the choroid's edge, which gives way). A pair of two
// result surfaces gets no such allowance: held at its maximum, the deeper
// one stays off its edge by what the maximum is short (an RPE measured at
// 10.6 voxels against a maximum of 10 left OB_RPE 1.8 voxels shallow). A
// fixed minimum does not admit a distance that comes within kLeastMargin
// of it: there it forces its surface off the edge onto the next one, a
// layer away.
constexpr double kAdmittedPastGuideMaximum = 1;
// The level-8 middle surface's accuracy, two level-8 voxels, in quarter-
// resolution voxels.
constexpr int kGuideAccuracyAtQuarter = 4;

// A pair's distance: its estimate and range in full-resolution voxels, and
// `nearLow`, the shallower of its tiles' 10th percentile and the estimate
// less the least margin; `measured` is false when every quantity it is made
// of kept its default.
struct Interval {
  double estimate;
  double low;
  double high;
  double nearLow;
  bool measured;
};

// The quantities a pair's distance adds up (sign +1) or takes away (-1).
struct Term {
  AnatomyQuantity quantity;
  int sign;
};
using Terms = std::vector<Term>;

bool operator==(SeparationRange a, SeparationRange b) { return a.minimum == b.minimum && a.maximum == b.maximum; }

// The value at share p of the sorted values, interpolating linearly
// between neighbouring ranks.
double percentile(const std::vector<double>& sorted, double p) {
  const double rank = p * static_cast<double>(sorted.size() - 1);
  const std::size_t below = static_cast<std::size_t>(std::floor(rank));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (rank - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

const AnatomyValue& valueOf(const AnatomyValues& values, AnatomyQuantity q) { return values[static_cast<int>(q)]; }

// The measured terms' distance in every tile that decided all of them,
// sorted.
std::vector<double> tileDistances(const OuterAnatomy& anatomy, const Terms& measured) {
  std::vector<double> distances;
  for (const AnatomyTile& tile : anatomy.tiles) {
    double distance = 0;
    bool decided = true;
    for (const Term& term : measured) {
      const AnatomyValue& value = valueOf(tile.values, term.quantity);
      decided = decided && value.decided;
      distance += term.sign * value.voxels;
    }
    if (decided) distances.push_back(distance);
  }
  std::sort(distances.begin(), distances.end());
  return distances;
}

// The pair's distance made of `terms`. The measured terms, taken together
// as one distance d, get [d - m, d + m] with m = max(least margin, share
// of d), widened to the tiles' 10th to 90th percentile of d; each term the
// volume did not measure adds its default range.
Interval intervalOf(const OuterAnatomy& anatomy, const Terms& terms) {
  Terms measured;
  Interval defaults{0, 0, 0, 0, false};
  for (const Term& term : terms) {
    if (valueOf(anatomy.volume, term.quantity).decided) {
      measured.push_back(term);
      continue;
    }
    const AnatomyDefault& fallback = kAnatomyDefaults[static_cast<int>(term.quantity)];
    const double lowest = term.sign > 0 ? fallback.minimum : -fallback.maximum;
    const double highest = term.sign > 0 ? fallback.maximum : -fallback.minimum;
    defaults.estimate += term.sign * fallback.nominal();
    defaults.low += lowest;
    defaults.high += highest;
    defaults.nearLow += lowest;
  }
  if (measured.empty()) return defaults;

  double d = 0;
  for (const Term& term : measured) d += term.sign * valueOf(anatomy.volume, term.quantity).voxels;
  const double margin = std::max(kLeastMargin, kMarginShare * std::fabs(d));
  Interval interval{d, d - margin, d + margin, d - kLeastMargin, true};
  const std::vector<double> tiles = tileDistances(anatomy, measured);
  if (!tiles.empty()) {
    interval.low = std::min(interval.low, percentile(tiles, kLowPercentile));
    interval.high = std::max(interval.high, percentile(tiles, kHighPercentile));
    interval.nearLow = std::min(interval.nearLow, percentile(tiles, kLowPercentile));
  }
  return {interval.estimate + defaults.estimate, interval.low + defaults.low, interval.high + defaults.high,
          interval.nearLow + defaults.nearLow, true};
}

SeparationRange derived(const Interval& interval, int factor) {
  const int minimum = std::max(1, static_cast<int>(std::floor(interval.low / factor)));
  const int maximum = std::max(minimum, static_cast<int>(std::ceil(interval.high / factor)));
  return {minimum, maximum};
}

bool admits(SeparationRange fixed, int factor, const Interval& distance, double pastMaximum) {
  return fixed.minimum * factor <= distance.nearLow && distance.estimate <= fixed.maximum * factor + pastMaximum;
}

// The separation at a stage of resolution factor `factor`: the fixed one
// while it admits the measured distance (or nothing was measured), else
// the one derived from the distance's range.
SeparationRange atStage(const Interval& interval, int factor, SeparationRange fixed,
                        double pastMaximum = kAdmittedPastGuideMaximum) {
  if (!interval.measured || admits(fixed, factor, interval, pastMaximum)) return fixed;
  return derived(interval, factor);
}

// The pinned stage places OB_RPE between IB_RPE and the full stage's
// deepest surface, whose distance the full stage allows in `outer`: the two
// pairs must add up to every distance it allows, or some columns have no
// place for OB_RPE.
void fitPinnedPairs(SeparationRange& outer, SeparationRange& upper, SeparationRange& lower) {
  outer.minimum = std::max(outer.minimum, 2);  // one voxel for each pinned pair at least
  outer.maximum = std::max(outer.maximum, outer.minimum);
  upper.minimum = std::min(upper.minimum, std::max(1, outer.minimum - 1));
  lower.minimum = std::max(1, std::min(lower.minimum, outer.minimum - upper.minimum));
  lower.maximum = std::max({lower.maximum, lower.minimum, outer.maximum - upper.maximum});
  upper.maximum = std::max(upper.maximum, upper.minimum);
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

namespace {

const Term kDepth{AnatomyQuantity::EllipsoidDepth, 1};
const Term kEllipsoid{AnatomyQuantity::EllipsoidThickness, 1};
const Term kSegments{AnatomyQuantity::OuterSegments, 1};
const Term kRpe{AnatomyQuantity::RpeThickness, 1};
const Term kBelowRpe{AnatomyQuantity::RpeThickness, -1};
const Term kChoroid{AnatomyQuantity::RpeToChoroidEdge, 1};

// Level 8 and the quarter stage.
void deriveCoarseStages(const OuterAnatomy& anatomy, const OuterSeparations& fixed, OuterSeparations& s) {
  s.level8TopToMiddle = atStage(intervalOf(anatomy, {kDepth}), 8, fixed.level8TopToMiddle);
  // An eye shallower than the level-8 design brings the bright OPL within
  // the quarter stage's reach of the guide, where the band can climb onto
  // it in a row of B-scans: the reach shrinks to the guide's own accuracy,
  // two level-8 voxels.
  if (!(s.level8TopToMiddle == fixed.level8TopToMiddle)) s.quarterGuideReach = kGuideAccuracyAtQuarter;
  s.level8MiddleToBottom =
      atStage(intervalOf(anatomy, {kEllipsoid, kSegments, kChoroid}), 8, fixed.level8MiddleToBottom);
  s.quarter[0] = atStage(intervalOf(anatomy, {kEllipsoid, kSegments}), 4, fixed.quarter[0]);
  s.quarter[1] = atStage(intervalOf(anatomy, {kChoroid}), 4, fixed.quarter[1]);
}

// The half and full stages' three pairs.
void deriveFourSurfaceStages(const OuterAnatomy& anatomy, const OuterSeparations& fixed, OuterSeparations& s) {
  // The full stage's deepest surface only guides: where the choroid's edge
  // lies beyond its maximum it settles on the strongest falling step in
  // reach, which is harmless while the fixed minimum keeps it clear of the
  // RPE's own lower edge (a thick RPE's edge in reach takes it, and OB_RPE
  // with it); then only the minimum must admit the eye.
  const Interval rpeThickness = intervalOf(anatomy, {kRpe});
  const bool deepestClearOfOuterRpe =
      !rpeThickness.measured || fixed.full[2].minimum >= rpeThickness.estimate + kLeastMargin;
  const double pastMaximum[3] = {
      0, 0, deepestClearOfOuterRpe ? std::numeric_limits<double>::infinity() : kAdmittedPastGuideMaximum};
  const Term bandPairs[3] = {kEllipsoid, kSegments, kChoroid};
  for (int k = 0; k < 3; ++k) {
    const Interval distance = intervalOf(anatomy, {bandPairs[k]});
    s.half[k] = atStage(distance, 2, fixed.half[k]);
    s.full[k] = atStage(distance, 1, fixed.full[k], pastMaximum[k]);
  }
}

// The pinned stage's two pairs, around OB_RPE.
void derivePinnedStage(const OuterAnatomy& anatomy, const OuterSeparations& fixed, OuterSeparations& s) {
  // OB_RPE to the deepest surface follows the two pairs it lies between,
  // and its fixed minimum must leave room for the eye's own distance: one
  // the eye comes near holds OB_RPE above its edge (a thin choroid). Its
  // maximum is no limit of its own: on a healthy eye the distance passes it
  // and the full stage's deepest surface gives way instead.
  s.pinned[0] = atStage(intervalOf(anatomy, {kRpe}), 1, fixed.pinned[0], 0);
  const Interval belowOuterRpe = intervalOf(anatomy, {kChoroid, kBelowRpe});
  const bool roomBelowOuterRpe = !belowOuterRpe.measured || fixed.pinned[1].minimum <= belowOuterRpe.nearLow;
  if (s.pinned[0] == fixed.pinned[0] && s.full[2] == fixed.full[2] && roomBelowOuterRpe) return;
  s.pinned[1] = belowOuterRpe.measured ? derived(belowOuterRpe, 1) : fixed.pinned[1];
  fitPinnedPairs(s.full[2], s.pinned[0], s.pinned[1]);
}

}  // namespace

OuterSeparations deriveSeparations(const OuterAnatomy& anatomy) {
  const OuterSeparations fixed;
  OuterSeparations s;
  deriveCoarseStages(anatomy, fixed, s);
  deriveFourSurfaceStages(anatomy, fixed, s);
  derivePinnedStage(anatomy, fixed, s);
  return s;
}

std::string describeAdaptiveBand(const OuterAnatomy& anatomy, const OuterSeparations& s) {
  std::string text = "ADAPTIVE OUTER BAND: anatomy below the top surface (" + std::to_string(anatomy.tilesX) + " x " +
                     std::to_string(anatomy.tilesY) + " tiles)\n";
  for (int q = 0; q < kAnatomyQuantities; ++q) text += quantityLine(anatomy.volume[q], static_cast<AnatomyQuantity>(q));
  text += "  separations, min..max in each stage's voxels:\n";
  text += "  level 8  top-middle " + rangeText(s.level8TopToMiddle) + "  middle-bottom " +
          rangeText(s.level8MiddleToBottom) + "\n";
  text += "  quarter  BMEIS-IB_RPE " + rangeText(s.quarter[0]) + "  IB_RPE-choroid " + rangeText(s.quarter[1]) +
          "  BMEIS within " + std::to_string(s.quarterGuideReach) + " of the guide\n";
  const char* names[2] = {"half   ", "full   "};
  const SeparationRange* stages[2] = {s.half, s.full};
  for (int k = 0; k < 2; ++k)
    text += std::string("  ") + names[k] + "  BMEIS-IS/OSJ " + rangeText(stages[k][0]) + "  IS/OSJ-IB_RPE " +
            rangeText(stages[k][1]) + "  IB_RPE-choroid " + rangeText(stages[k][2]) + "\n";
  text += "  pinned   IB_RPE-OB_RPE " + rangeText(s.pinned[0]) + "  OB_RPE-choroid " + rangeText(s.pinned[1]) + "\n";
  return text;
}
