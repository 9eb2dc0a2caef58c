#include "report/review_flags.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "digest/sha256.h"
#include "report/local_checks.h"
#include "report/number_text.h"
#include "report/report_run.h"

namespace {

// ---- Shared helpers ---------------------------------------------------------

double percentOf(size_t part, size_t whole) { return whole == 0 ? 0 : 100.0 * part / whole; }

// The columns a check counts, one mark per column of the grid, gathered in
// whatever order the check visits them and handed out as sorted runs.
class ColumnMarks {
public:
  ColumnMarks(int width, int height) : width_(width), marked_(static_cast<size_t>(width) * height, 0) {}
  void mark(int x, int y) { marked_[static_cast<size_t>(y) * width_ + x] = 1; }
  void markIndex(size_t i) { marked_[i] = 1; }

  // Maximal runs of marked columns, B-scan by B-scan.
  std::vector<FlaggedRange> ranges() const {
    std::vector<FlaggedRange> runs;
    const int height = width_ == 0 ? 0 : static_cast<int>(marked_.size() / width_);
    for (int y = 0; y < height; ++y) {
      const unsigned char* row = &marked_[static_cast<size_t>(y) * width_];
      for (int x = 0; x < width_; ++x) {
        if (!row[x]) continue;
        const int first = x;
        while (x + 1 < width_ && row[x + 1]) ++x;
        runs.push_back({y, first, x});
      }
    }
    return runs;
  }

private:
  int width_;
  std::vector<unsigned char> marked_;
};

ColumnMarks marksFor(const FieldSectors& field) { return ColumnMarks(field.width(), field.height()); }

ReviewFlag makeFlag(const std::string& check, double value, double threshold, const std::string& reason,
                    const ColumnMarks& places) {
  ReviewFlag flag;
  flag.check = check;
  flag.value = value;
  flag.threshold = threshold;
  flag.flagged = value > threshold;
  flag.reason = reason;
  flag.places = places.ranges();
  return flag;
}

// Calls `visit(x, y)` for every valid column.
template <typename Visit>
void forEachValidColumn(const FieldSectors& field, Visit visit) {
  for (int y = 0; y < field.height(); ++y) {
    for (int x = 0; x < field.width(); ++x) {
      if (field.isValid(x, y)) visit(x, y);
    }
  }
}

size_t validColumnCount(const FieldSectors& field) {
  size_t n = 0;
  forEachValidColumn(field, [&](int, int) { ++n; });
  return n;
}

int surfaceIndex(const LayerDocument& document, const std::string& name) {
  for (size_t s = 0; s < document.surfaces.size(); ++s) {
    if (document.surfaces[s].name == name) return static_cast<int>(s);
  }
  return -1;
}

using Checks = std::vector<ReviewFlag>;

// ---- Surface order ------------------------------------------------------------

constexpr double kOrderThreshold = 0;

void checkSurfaceOrder(const ReviewInput& in, Checks* out) {
  const LayerDocument& doc = *in.document;
  const int pairs = static_cast<int>(doc.surfaces.size()) - 1;
  std::vector<size_t> perPair(pairs, 0);
  size_t columns = 0, outOfOrder = 0;
  ColumnMarks places = marksFor(*in.field);
  forEachValidColumn(*in.field, [&](int x, int y) {
    ++columns;
    bool any = false;
    for (int s = 0; s < pairs; ++s) {
      const int upper = doc.depth(s, x, y), lower = doc.depth(s + 1, x, y);
      if (upper >= 0 && lower >= 0 && lower < upper) {
        ++perPair[s];
        any = true;
      }
    }
    outOfOrder += any;
    if (any) places.mark(x, y);
  });
  const int worst = static_cast<int>(std::max_element(perPair.begin(), perPair.end()) - perPair.begin());
  const std::string reason = outOfOrder == 0
                                 ? "every surface lies at or below the one before it"
                                 : doc.surfaces[worst + 1].name + " lies above " + doc.surfaces[worst].name + " in " +
                                       fixedDecimals(percentOf(perPair[worst], columns), 2) + "% of the columns";
  out->push_back(makeFlag("surface order", percentOf(outOfOrder, columns), kOrderThreshold, reason, places));
}

// ---- Missing depths -----------------------------------------------------------

constexpr double kMissingThreshold = 1;

void checkMissingDepths(const ReviewInput& in, Checks* out) {
  const LayerDocument& doc = *in.document;
  size_t columns = 0, missing = 0;
  ColumnMarks places = marksFor(*in.field);
  forEachValidColumn(*in.field, [&](int x, int y) {
    ++columns;
    for (size_t s = 0; s < doc.surfaces.size(); ++s) {
      if (doc.depth(static_cast<int>(s), x, y) < 0) {
        ++missing;
        places.mark(x, y);
        break;
      }
    }
  });
  const double value = percentOf(missing, columns);
  out->push_back(makeFlag("missing depths", value, kMissingThreshold,
                          fixedDecimals(value, 2) + "% of the columns lack the depth of at least one surface", places));
}

// ---- Plausible thickness --------------------------------------------------------

constexpr double kThicknessThreshold = 5;

const PlausibleRange* rangeOf(const std::string& layer) {
  for (const PlausibleRange& range : plausibleRanges()) {
    if (layer == range.layer) return &range;
  }
  return nullptr;
}

void checkThickness(const ReviewInput& in, Checks* out) {
  for (size_t l = 0; l < in.layers->size(); ++l) {
    const std::string& name = (*in.layers)[l].name;
    const PlausibleRange* range = rangeOf(name);
    if (!range) continue;
    size_t columns = 0, thin = 0, thick = 0;
    ColumnMarks thinPlaces = marksFor(*in.field), thickPlaces = marksFor(*in.field);
    const std::vector<float>& map = (*in.maps)[l];
    for (size_t i = 0; i < map.size(); ++i) {
      const float v = map[i];
      if (std::isnan(v)) continue;
      ++columns;
      if (v < range->least) {
        ++thin;
        thinPlaces.markIndex(i);
      }
      if (v > range->most) {
        ++thick;
        thickPlaces.markIndex(i);
      }
    }
    const double thinShare = percentOf(thin, columns), thickShare = percentOf(thick, columns);
    out->push_back(makeFlag("too thin: " + name, thinShare, kThicknessThreshold,
                            name + " is thinner than " + fixedDecimals(range->least, 0) + " um in " +
                                fixedDecimals(thinShare, 2) + "% of the columns",
                            thinPlaces));
    out->push_back(makeFlag("too thick: " + name, thickShare, kThicknessThreshold,
                            name + " is thicker than " + fixedDecimals(range->most, 0) + " um in " +
                                fixedDecimals(thickShare, 2) + "% of the columns",
                            thickPlaces));
  }
}

// ---- Jumps between neighbouring columns ------------------------------------------

// Strativo's surfaces jump in about 0.01% of the pairs at the very rim of
// its field-of-view disc on a normal full-size scan; a patch of 30 x 30
// columns displaced from the rest takes 0.05%.
constexpr double kJumpThreshold = 0.05;

void checkJumps(const ReviewInput& in, Checks* out) {
  const LayerDocument& doc = *in.document;
  const FieldSectors& field = *in.field;
  const double axial = field.voxelSize().z;
  for (size_t s = 0; s < doc.surfaces.size(); ++s) {
    const int si = static_cast<int>(s);
    size_t pairs = 0, jumps = 0;
    double largest = 0;
    ColumnMarks places = marksFor(field);
    auto compare = [&](int x0, int y0, int x1, int y1) {
      if (x1 >= field.width() || y1 >= field.height() || !field.isValid(x1, y1)) return;
      const int a = doc.depth(si, x0, y0), b = doc.depth(si, x1, y1);
      if (a < 0 || b < 0) return;
      ++pairs;
      const double move = std::abs(a - b) * axial;
      largest = std::max(largest, move);
      if (move > kJumpLimit) {
        ++jumps;
        places.mark(x0, y0);
        places.mark(x1, y1);
      }
    };
    forEachValidColumn(field, [&](int x, int y) {
      compare(x, y, x + 1, y);
      compare(x, y, x, y + 1);
    });
    const double value = percentOf(jumps, pairs);
    out->push_back(makeFlag("jumps: " + doc.surfaces[s].name, value, kJumpThreshold,
                            doc.surfaces[s].name + " moves by more than " + fixedDecimals(kJumpLimit, 0) +
                                " um between neighbouring columns in " + std::to_string(jumps) + " of " +
                                std::to_string(pairs) + " pairs (largest move " + fixedDecimals(largest, 1) + " um)",
                            places));
  }
}

// ---- Separations pinned to a limit ------------------------------------------------

constexpr double kPinnedThreshold = 25;
// The ends of a range of separations: the 1st and the 99th percentile, so
// that a handful of stray columns do not make the range.
constexpr double kRangeEndFraction = 0.01;

struct PileUp {
  double excess = 0;   // % of columns at the end minus % at the next separation inwards
  double share = 0;    // % of columns at the end
  int separation = 0;  // the end, voxels
};

// How far the separations pile up at an end of their range. A separation
// that follows the anatomy tapers off towards both ends, and one that is
// quantised into two or three values shares them out evenly; one held at a
// limit of the search crowds at that limit with far fewer columns just
// inside it.
PileUp pileUpAtRangeEnd(const std::vector<int>& separations) {
  PileUp pile;
  if (separations.empty()) return pile;
  const auto [lowest, highest] = std::minmax_element(separations.begin(), separations.end());
  std::vector<size_t> histogram(static_cast<size_t>(*highest - *lowest) + 1, 0);
  for (const int s : separations) ++histogram[s - *lowest];
  const size_t n = separations.size();
  auto valueAtRank = [&](double fraction) {
    size_t seen = 0;
    for (size_t i = 0; i < histogram.size(); ++i) {
      seen += histogram[i];
      if (seen >= fraction * n) return static_cast<int>(i);
    }
    return static_cast<int>(histogram.size()) - 1;
  };
  const int ends[2] = {valueAtRank(kRangeEndFraction), valueAtRank(1 - kRangeEndFraction)};
  for (int side = 0; side < 2; ++side) {
    const int end = ends[side];
    const int inward = end + (side == 0 ? 1 : -1);
    const bool hasInward = inward >= 0 && inward < static_cast<int>(histogram.size());
    const double share = percentOf(histogram[end], n);
    const double excess = share - (hasInward ? percentOf(histogram[inward], n) : 0);
    if (side == 0 || excess > pile.excess) pile = {excess, share, end + *lowest};
  }
  pile.excess = std::max(0.0, pile.excess);
  return pile;
}

// The outer boundary of the pigment epithelium, held at a fixed distance
// from the inner boundary or from the IS/OS junction over much of the field,
// is a sign that the search rode on one of its separation limits rather
// than on the image.
void checkPinnedSeparations(const ReviewInput& in, Checks* out) {
  const LayerDocument& doc = *in.document;
  static const std::pair<const char*, const char*> kPairs[] = {{"IB_RPE", "OB_RPE"}, {"IS/OSJ", "OB_RPE"}};
  for (const auto& [upperName, lowerName] : kPairs) {
    const int upper = surfaceIndex(doc, upperName), lower = surfaceIndex(doc, lowerName);
    if (upper < 0 || lower < 0) continue;
    std::vector<int> separations;
    std::vector<std::pair<int, int>> columns;  // (x, y) of each separation
    forEachValidColumn(*in.field, [&](int x, int y) {
      const int a = doc.depth(upper, x, y), b = doc.depth(lower, x, y);
      if (a >= 0 && b >= 0) {
        separations.push_back(b - a);
        columns.emplace_back(x, y);
      }
    });
    const PileUp pile = pileUpAtRangeEnd(separations);
    // The value counts the columns at the end it piles up at; without a
    // pile-up it counts none.
    ColumnMarks places = marksFor(*in.field);
    for (size_t i = 0; i < separations.size() && pile.excess > 0; ++i) {
      if (separations[i] == pile.separation) places.mark(columns[i].first, columns[i].second);
    }
    const std::string pair = std::string(upperName) + "-" + lowerName;
    const std::string where = std::to_string(pile.separation) + " voxels below " + upperName;
    const std::string reason =
        pile.excess > 0 ? std::string(lowerName) + " lies exactly " + where + ", an end of its range, in " +
                              fixedDecimals(pile.share, 2) + "% of the columns, " + fixedDecimals(pile.excess, 2) +
                              " points more than one voxel inside that end"
                        : std::string(lowerName) + " does not pile up at either end of its range below " + upperName;
    out->push_back(makeFlag("pinned: " + pair, pile.excess, kPinnedThreshold, reason, places));
  }
}

// ---- Surfaces on intensity edges (with a volume) -------------------------------------

constexpr double kEdgeThreshold = 25;
// Samples on either side of a surface whose means are compared.
constexpr int kEdgeHalfWindow = 3;
// A surface sits on an edge where the step across it, averaged over the
// column and its eight neighbours, has the surface's own sign and reaches
// this many times the volume's noise (the spread of one sample).
constexpr double kEdgeLeastStep = 1.0;
// On a noisy scan a faint edge (IPL-INL's, say) falls short of that in a
// quarter of its columns where the surface lies right on it. Such a column
// still counts as on its edge where the averaged step, of the surface's
// sign, is strongest within kEdgeSearchReach samples at the surface's own
// depth or within kEdgeAtPeak of it, and reaches kEdgeLeastPeak noise. A
// surface moved off its edge by a few samples is not at that peak, and in
// tissue without an edge the strongest of 13 depths lies that close by
// chance in about 5 columns of 13, fewer still that strong. Measured on
// the generated family (bench/rpe_family/flag_family.sh): the noisy
// preset's IPL-INL, 25-28% off its edge before, 17-19%; every failed run
// that was flagged before still is but one (surface 8 1.1 voxels worse
// than on the normal retina).
constexpr int kEdgeSearchReach = 6;
constexpr int kEdgeAtPeak = 2;
constexpr double kEdgeLeastPeak = 0.85;

// Step across surface `s` at its own depth plus `offset` in column (x, y)
// (mean of the samples below minus mean of those above); NaN where it
// cannot be measured.
double edgeStep(const ReviewInput& in, int s, int x, int y, int offset) {
  const VolumeSamples& volume = *in.volume;
  const int surface = in.document->depth(s, x, y);
  const int z = surface + offset;
  if (surface < 0 || z - kEdgeHalfWindow < 0 || z + kEdgeHalfWindow > volume.depth)
    return std::numeric_limits<double>::quiet_NaN();
  double below = 0, above = 0;
  for (int i = 0; i < kEdgeHalfWindow; ++i) {
    below += volume.at(x, y, z + i);
    above += volume.at(x, y, z - 1 - i);
  }
  return (below - above) / kEdgeHalfWindow;
}

// The same at the surface's own depth, every column.
std::vector<double> edgeSteps(const ReviewInput& in, int s) {
  const LayerDocument& doc = *in.document;
  std::vector<double> steps(static_cast<size_t>(doc.width) * doc.height);
  for (int y = 0; y < doc.height; ++y)
    for (int x = 0; x < doc.width; ++x) steps[static_cast<size_t>(y) * doc.width + x] = edgeStep(in, s, x, y, 0);
  return steps;
}

// The step at `offset` averaged over column (x, y) and its eight
// neighbours, as columnNeighbourhoodMean averages the steps at offset 0.
double averagedEdgeStep(const ReviewInput& in, int s, int x, int y, int offset) {
  const LayerDocument& doc = *in.document;
  double sum = 0;
  int n = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int xx = x + dx, yy = y + dy;
      if (xx < 0 || yy < 0 || xx >= doc.width || yy >= doc.height) continue;
      const double v = edgeStep(in, s, xx, yy, offset);
      if (std::isnan(v)) continue;
      sum += v;
      ++n;
    }
  }
  return n == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / n;
}

// Whether column (x, y), whose averaged step at the surface is `averaged`,
// puts surface `s` (of `sign`) on its edge: see kEdgeLeastStep and
// kEdgeLeastPeak. The steps around the surface are read only for the few
// columns whose step is faint.
bool onEdge(const ReviewInput& in, int s, int x, int y, double averaged, double sign, double noise) {
  const double here = sign * averaged;
  if (std::isnan(here)) return false;
  if (here >= kEdgeLeastStep * noise) return true;
  if (here < kEdgeLeastPeak * noise) return false;
  double strongest = here;
  int peak = 0;
  for (int offset = -kEdgeSearchReach; offset <= kEdgeSearchReach; ++offset) {
    const double step = offset == 0 ? averaged : averagedEdgeStep(in, s, x, y, offset);
    if (!std::isnan(step) && sign * step > strongest) {
      strongest = sign * step;
      peak = offset;
    }
  }
  return std::abs(peak) <= kEdgeAtPeak;
}

void checkEdges(const ReviewInput& in, Checks* out) {
  if (!in.volume) return;
  const LayerDocument& doc = *in.document;
  const double noise = retinaSampleNoise(in);
  for (size_t s = 0; s < doc.surfaces.size(); ++s) {
    const std::vector<double> steps = edgeSteps(in, static_cast<int>(s));
    std::vector<double> smoothed;
    std::vector<std::pair<int, int>> columns;  // (x, y) of each smoothed step
    forEachValidColumn(*in.field, [&](int x, int y) {
      smoothed.push_back(columnNeighbourhoodMean(steps, doc.width, doc.height, x, y));
      columns.emplace_back(x, y);
    });
    // The surface's own sign: that of most of its columns' steps.
    std::vector<double> measured;
    for (const double v : smoothed) {
      if (!std::isnan(v)) measured.push_back(v);
    }
    double sign = 1;
    if (!measured.empty()) {
      std::nth_element(measured.begin(), measured.begin() + measured.size() / 2, measured.end());
      sign = measured[measured.size() / 2] < 0 ? -1 : 1;
    }
    size_t off = 0;
    ColumnMarks places = marksFor(*in.field);
    for (size_t i = 0; i < smoothed.size(); ++i) {
      if (!onEdge(in, static_cast<int>(s), columns[i].first, columns[i].second, smoothed[i], sign, noise)) {
        ++off;
        places.mark(columns[i].first, columns[i].second);
      }
    }
    const double value = percentOf(off, smoothed.size());
    const std::string& name = doc.surfaces[s].name;
    out->push_back(makeFlag("off edge: " + name, value, kEdgeThreshold,
                            name + " does not sit on a " + (sign > 0 ? "rising" : "falling") + " intensity edge in " +
                                fixedDecimals(value, 2) + "% of the columns",
                            places));
  }
}

// ---- The choroid's lower edge (with a volume) ---------------------------------------

constexpr double kChoroidThreshold = 50;
// The outer band's search expects the choroid's lower edge, as the scan
// shows it, at least this far below IB_RPE; closer, it draws IB_RPE and
// OB_RPE too deep (README: the retinas it expects).
constexpr double kChoroidLeastMicrons = 28;
// The edge is looked for from 3 samples below OB_RPE (past OB_RPE's own
// falling edge) down to this far below IB_RPE.
constexpr double kChoroidReachMicrons = 49;
// Samples on either side of a step.
constexpr int kChoroidStepHalf = 3;

// Falling steps (the sum of the samples above minus the sum of those below)
// at the depths IB_RPE + r, r = 0 .. reach - 1, of every column; an empty
// row where IB_RPE is missing or the window leaves the volume.
std::vector<std::vector<double>> fallingStepsBelow(const ReviewInput& in, int ib, int reach) {
  const LayerDocument& doc = *in.document;
  const VolumeSamples& volume = *in.volume;
  std::vector<std::vector<double>> steps(static_cast<size_t>(doc.width) * doc.height);
  for (int y = 0; y < doc.height; ++y) {
    for (int x = 0; x < doc.width; ++x) {
      const int top = doc.depth(ib, x, y);
      if (top - kChoroidStepHalf < 0 || top + reach + kChoroidStepHalf > volume.depth) continue;
      std::vector<double>& row = steps[static_cast<size_t>(y) * doc.width + x];
      row.resize(reach);
      for (int r = 0; r < reach; ++r) {
        double above = 0, below = 0;
        for (int i = 0; i < kChoroidStepHalf; ++i) {
          above += volume.at(x, y, top + r - 1 - i);
          below += volume.at(x, y, top + r + i);
        }
        row[r] = above - below;
      }
    }
  }
  return steps;
}

// Depth below IB_RPE, samples, of the strongest falling step from `first`
// on, the steps of column (x, y) and its eight neighbours summed (one
// column's speckle hides the edge); -1 when no column has steps.
int choroidEdgeBelow(const std::vector<std::vector<double>>& steps, int width, int height, int x, int y, int first,
                     int reach) {
  std::vector<double> sum(reach, 0.0);
  bool any = false;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int xx = x + dx, yy = y + dy;
      if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
      const std::vector<double>& row = steps[static_cast<size_t>(yy) * width + xx];
      if (row.empty()) continue;
      for (int r = 0; r < reach; ++r) sum[r] += row[r];
      any = true;
    }
  }
  if (!any || first >= reach) return -1;
  return static_cast<int>(std::max_element(sum.begin() + std::max(first, 0), sum.end()) - sum.begin());
}

void checkChoroidEdge(const ReviewInput& in, Checks* out) {
  const LayerDocument& doc = *in.document;
  const int ib = surfaceIndex(doc, "IB_RPE"), ob = surfaceIndex(doc, "OB_RPE");
  if (!in.volume || ib < 0 || ob < 0 || !(doc.voxelSize.z > 0)) return;
  const int reach = static_cast<int>(std::ceil(kChoroidReachMicrons / doc.voxelSize.z));
  const std::vector<std::vector<double>> steps = fallingStepsBelow(in, ib, reach);
  size_t columns = 0, close = 0;
  ColumnMarks places = marksFor(*in.field);
  forEachValidColumn(*in.field, [&](int x, int y) {
    const int top = doc.depth(ib, x, y), bottom = doc.depth(ob, x, y);
    if (top < 0 || bottom < 0) return;
    const int edge = choroidEdgeBelow(steps, doc.width, doc.height, x, y, bottom - top + kChoroidStepHalf, reach);
    if (edge < 0) return;
    ++columns;
    if (edge * doc.voxelSize.z < kChoroidLeastMicrons) {
      ++close;
      places.mark(x, y);
    }
  });
  if (columns == 0) return;
  const double value = percentOf(close, columns);
  std::string reason = "the choroid's lower edge lies less than " + fixedDecimals(kChoroidLeastMicrons, 0) +
                       " um below IB_RPE in " + fixedDecimals(value, 2) + "% of the columns";
  // A thin choroid is the eye's anatomy: only the default band's fixed
  // separations fail on it, so the adaptive band's documents are not sent
  // to review for it.
  if (in.madeAdaptive && value > kChoroidThreshold)
    reason += " (the adaptive band that made this document follows such a choroid)";
  ReviewFlag flag = makeFlag("choroid edge", value, kChoroidThreshold, reason, places);
  if (in.madeAdaptive) flag.flagged = false;
  out->push_back(std::move(flag));
}

}  // namespace

double columnNeighbourhoodMean(const std::vector<double>& steps, int width, int height, int x, int y) {
  double sum = 0;
  int n = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int xx = x + dx, yy = y + dy;
      if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
      const double v = steps[static_cast<size_t>(yy) * width + xx];
      if (std::isnan(v)) continue;
      sum += v;
      ++n;
    }
  }
  return n == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / n;
}

// The median absolute difference of neighbouring samples inside the retina
// is a robust standard deviation of the speckle and noise, which the edges
// barely move.
double retinaSampleNoise(const ReviewInput& in) {
  const LayerDocument& doc = *in.document;
  const VolumeSamples& volume = *in.volume;
  const int last = static_cast<int>(doc.surfaces.size()) - 1;
  std::vector<double> differences;
  for (int y = 0; y < doc.height; y += 3) {
    for (int x = 0; x < doc.width; x += 3) {
      if (!in.field->isValid(x, y)) continue;
      const int top = std::max(0, doc.depth(0, x, y)), bottom = std::min(volume.depth - 1, doc.depth(last, x, y));
      for (int z = top; z < bottom; ++z) {
        differences.push_back(std::abs(static_cast<double>(volume.at(x, y, z + 1)) - volume.at(x, y, z)));
      }
    }
  }
  if (differences.empty()) return 0;
  std::nth_element(differences.begin(), differences.begin() + differences.size() / 2, differences.end());
  // For Gaussian noise the median absolute difference of two samples is
  // 0.6745 * sqrt(2) standard deviations.
  return differences[differences.size() / 2] / (0.6745 * std::sqrt(2.0));
}

const std::vector<PlausibleRange>& plausibleRanges() {
  static const std::vector<PlausibleRange> kRanges = {
      {"NFL-GCL-IPL", 30, 120}, {"INL", 12, 55},     {"OPL", 5, 35}, {"ONL", 10, 110}, {"IS", 4, 30}, {"OS", 5, 45},
      {"RPE", 4, 30},           {"total", 100, 350},
  };
  return kRanges;
}

namespace {

// Whether the record names the bytes of the document on disk. A run
// without a record replaces the document and leaves an earlier record
// beside it, and a record of before the digests names no document: either
// says nothing of this document. The size comes first, so that a record of
// another document is mostly set aside without reading this one.
bool recordDescribes(const nlohmann::json& record, const std::string& documentPath) {
  const auto document = record.find("document");
  if (document == record.end() || !document->is_object()) return false;
  const auto bytes = document->find("bytes");
  const auto sha256 = document->find("sha256");
  if (bytes == document->end() || !bytes->is_number_unsigned() || sha256 == document->end() || !sha256->is_string())
    return false;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(documentPath, error);
  if (error || size != bytes->get<std::uint64_t>()) return false;
  FileDigest digest;
  std::string unread;
  return sha256OfFile(documentPath, &digest, &unread) && digest.sha256 == sha256->get<std::string>();
}

}  // namespace

bool madeWithAdaptiveBand(const std::string& documentPath) {
  std::ifstream file(documentPath + ".run.json");
  if (!file) return false;
  const nlohmann::json record = nlohmann::json::parse(file, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return false;
  const auto options = record.find("options");
  if (options == record.end() || !options->is_object()) return false;
  const auto band = options->find("outer_band");
  return band != options->end() && *band == "adaptive" && recordDescribes(record, documentPath);
}

bool catchesBandFailures(const std::string& check) {
  for (const char* kind : {"off edge: ", "jumps: ", "reversed edge: "})
    if (check.rfind(kind, 0) == 0) return true;
  return check == "choroid edge" || check == "vitreous contrast: ILM";
}

namespace {

// A document that StrativoReview saved holds the reviewer's corrections,
// which a run written over it would lose: its state, NAME.review.json
// beside NAME.xml, marks it.
bool holdsSavedReview(const std::string& documentPath) {
  std::error_code error;
  return std::filesystem::is_regular_file(withoutXmlExtension(documentPath) + ".review.json", error);
}

bool raisesBandFailures(const std::vector<ReviewFlag>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const ReviewFlag& flag) { return flag.flagged && catchesBandFailures(flag.check); });
}

}  // namespace

BandFacts bandFactsOf(const std::string& documentPath) {
  BandFacts facts;
  facts.savedReview = holdsSavedReview(documentPath);
  facts.madeAdaptive = !facts.savedReview && madeWithAdaptiveBand(documentPath);
  return facts;
}

BandAdvice adviseOnBand(const std::vector<ReviewFlag>& flags, const BandFacts& facts) {
  if (!raisesBandFailures(flags) || facts.savedReview) return BandAdvice::none;
  return facts.madeAdaptive ? BandAdvice::madeAdaptive : BandAdvice::segmentAgain;
}

BandAdvice adviseOnBand(const std::vector<ReviewFlag>& flags, const std::string& documentPath) {
  return raisesBandFailures(flags) ? adviseOnBand(flags, bandFactsOf(documentPath)) : BandAdvice::none;
}

// The default band's fixed separations are the usual cause of these
// failures on retinas unlike a healthy adult's; once the adaptive band has
// measured the eye's own, what is left is the review's to judge.
const char* bandAdviceText(BandAdvice advice) {
  switch (advice) {
    case BandAdvice::segmentAgain:
      return "Segment again with the adaptive outer band before correcting by hand: on a retina the default band "
             "does not fit (degenerating, or with a thin choroid or a thick RPE) it mends what the jumps, off edge, "
             "reversed edge, vitreous contrast and choroid edge flags catch";
    case BandAdvice::madeAdaptive:
      return "These surfaces were found with the adaptive outer band (the run record beside the document says so): "
             "what the jumps, off edge, reversed edge, vitreous contrast and choroid edge flags catch is left to "
             "the review";
    case BandAdvice::none:
      break;
  }
  return "";
}

MeasuredReviewInput::MeasuredReviewInput(const LayerDocument& document, const FieldSectors& field,
                                         const VolumeSamples* volume)
    : layers(reportLayers(document)) {
  for (const Layer& layer : layers) maps.push_back(thicknessMap(document, field, layer));
  input.document = &document;
  input.field = &field;
  input.layers = &layers;
  input.maps = &maps;
  input.volume = volume;
}

std::vector<ReviewFlag> reviewSegmentation(const ReviewInput& input) {
  using Check = std::function<void(const ReviewInput&, Checks*)>;
  static const Check kChecks[] = {checkSurfaceOrder,      checkMissingDepths, checkThickness,   checkJumps,
                                  checkPinnedSeparations, checkEdges,         checkChoroidEdge, checkLocalFailures};
  Checks flags;
  if (validColumnCount(*input.field) == 0) return flags;
  for (const Check& check : kChecks) check(input, &flags);
  return flags;
}
