#include "report/local_checks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "report/number_text.h"

namespace {

// Measured on generated 200 x 200 x 1024 retinas (bench/rpe_family, seeds
// 3, 5, 7 and 11, and others with a flat retina, a thin ONL, a thinned
// inner retina, the anatomy's truth), at 7 um (the generator's field) and
// at the default 3.5 um between columns. On the adaptive band's runs and on
// their truths the vitreous never fails in a column of a worst run and at
// most 2% of such a run is reversed. The ILM 30 to 95 voxels into the
// vitreous over the last sixth of the B-scans scores 97 to 99.8% (raised
// by 10 voxels still 93%, by 6 at most 3.4%, lowered by 6 at most 17%),
// the same failure on every sixth B-scan at most 0.5%. Surfaces 5 to 8 a
// layer too deep or too shallow over a sixth leave one of them at least
// 65.6% reversed (noisy, ONL 8 um with 6 um outer segments); every surface
// 6 voxels too shallow over 13 or 16 of 64 B-scans (the generated sample
// of tests/report_test.cpp, which keeps that unflagged) at most 7.8%.
constexpr double kVitreousThreshold = 50;
constexpr double kReversedThreshold = 25;
// The vitreous and the retina's first samples are compared from this far
// from the ILM (past the blur of its edge and a voxel or two of
// misplacement) over this many um (the nerve fibres and ganglion cells
// below, which the mouse's retina shows brightest).
constexpr double kVitreousGapMicrons = 3;
constexpr double kVitreousSpanMicrons = 15;
// Samples on either side of a surface whose means make its step, as "off
// edge" compares them.
constexpr int kStepHalfWindow = 3;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a check found at each column of the grid: whether it could measure
// the column and whether it counted it.
struct ColumnTally {
  int width = 0, height = 0;
  std::vector<unsigned char> measured, counted;
  ColumnTally(int w, int h)
      : width(w), height(h), measured(static_cast<size_t>(w) * h, 0), counted(static_cast<size_t>(w) * h, 0) {}
  size_t index(int x, int y) const { return static_cast<size_t>(y) * width + x; }
};

// The run of lines where the counted share is largest.
struct WorstRun {
  bool ofBScans = true;  // B-scans first..last, else A-scans first..last of every B-scan
  int first = 0, last = -1;
  double share = 0;  // % of the run's measured columns counted
};

// Sums of the tally along one direction: per B-scan (rows) or per A-scan.
void lineSums(const ColumnTally& t, bool ofBScans, std::vector<size_t>* measured, std::vector<size_t>* counted) {
  const int lines = ofBScans ? t.height : t.width;
  measured->assign(lines, 0);
  counted->assign(lines, 0);
  for (int y = 0; y < t.height; ++y) {
    for (int x = 0; x < t.width; ++x) {
      const int line = ofBScans ? y : x;
      (*measured)[line] += t.measured[t.index(x, y)];
      (*counted)[line] += t.counted[t.index(x, y)];
    }
  }
}

// The worst run along one direction, or none (last < first) when nothing
// was measured.
WorstRun worstRunAlong(const ColumnTally& t, bool ofBScans) {
  std::vector<size_t> measured, counted;
  lineSums(t, ofBScans, &measured, &counted);
  const int lines = static_cast<int>(measured.size());
  const int length = localRunLines(lines);
  WorstRun worst;
  worst.ofBScans = ofBScans;
  if (length == 0) return worst;
  std::vector<size_t> runMeasured, runCounted;  // of the run starting at each line
  size_t m = 0, c = 0;
  for (int line = 0; line < lines; ++line) {
    m += measured[line];
    c += counted[line];
    if (line >= length) {
      m -= measured[line - length];
      c -= counted[line - length];
    }
    if (line >= length - 1) {
      runMeasured.push_back(m);
      runCounted.push_back(c);
    }
  }
  const size_t fullest = *std::max_element(runMeasured.begin(), runMeasured.end());
  if (fullest == 0) return worst;
  for (size_t start = 0; start < runMeasured.size(); ++start) {
    // A quarter of the fullest run, rounded up, so that a run of a tiny
    // field still needs a column.
    if (4 * runMeasured[start] < fullest) continue;
    const double share = 100.0 * runCounted[start] / runMeasured[start];
    if (worst.last < worst.first || share > worst.share) {
      worst.first = static_cast<int>(start);
      worst.last = static_cast<int>(start) + length - 1;
      worst.share = share;
    }
  }
  return worst;
}

// The worse of the runs of B-scans and of A-scans; B-scans on a tie, as
// the review pages through them.
WorstRun worstRun(const ColumnTally& t) {
  const WorstRun bscans = worstRunAlong(t, true), ascans = worstRunAlong(t, false);
  if (bscans.last < bscans.first) return ascans;
  if (ascans.last >= ascans.first && ascans.share > bscans.share) return ascans;
  return bscans;
}

// The counted columns inside the run, as maximal runs B-scan by B-scan.
std::vector<FlaggedRange> placesIn(const ColumnTally& t, const WorstRun& run) {
  std::vector<FlaggedRange> places;
  const int y0 = run.ofBScans ? run.first : 0, y1 = run.ofBScans ? run.last : t.height - 1;
  const int x0 = run.ofBScans ? 0 : run.first, x1 = run.ofBScans ? t.width - 1 : run.last;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (!t.counted[t.index(x, y)]) continue;
      const int first = x;
      while (x + 1 <= x1 && t.counted[t.index(x + 1, y)]) ++x;
      places.push_back({y, first, x});
    }
  }
  return places;
}

// "B-scans 166 to 199", "A-scans 0 to 32 of every B-scan".
std::string runText(const WorstRun& run) {
  const std::string lines = std::to_string(run.first) + " to " + std::to_string(run.last);
  return run.ofBScans ? "B-scans " + lines : "A-scans " + lines + " of every B-scan";
}

// The flag of a tally, unless it measured no column. `finding` says what a
// counted column shows, e.g. "IS/OSJ sits on a rising edge".
void appendFlag(const std::string& check, double threshold, const std::string& finding, const ColumnTally& t,
                std::vector<ReviewFlag>* out) {
  const WorstRun run = worstRun(t);
  if (run.last < run.first) return;
  ReviewFlag flag;
  flag.check = check;
  flag.value = run.share;
  flag.threshold = threshold;
  flag.flagged = run.share > threshold;
  // Without a comma, as every reason, for readers that split qc.csv naively.
  flag.reason = finding + " in " + fixedDecimals(run.share, 2) + "% of the columns of " + runText(run) +
                " (the worst run of " + std::to_string(run.last - run.first + 1) + " " +
                (run.ofBScans ? "B-scans" : "A-scans") + ")";
  flag.places = placesIn(t, run);
  out->push_back(flag);
}

int surfaceNamed(const LayerDocument& doc, const std::string& name) {
  for (size_t s = 0; s < doc.surfaces.size(); ++s) {
    if (doc.surfaces[s].name == name) return static_cast<int>(s);
  }
  return -1;
}

// Mean of samples z, z + step, ..., `count` of them, of column (x, y); NaN
// when one lies outside the volume.
double meanOfSamples(const VolumeSamples& volume, int x, int y, int z, int step, int count) {
  const int end = z + step * (count - 1);
  if (std::min(z, end) < 0 || std::max(z, end) >= volume.depth) return kNaN;
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += volume.at(x, y, z + step * i);
  return sum / count;
}

// A value per column of the grid, NaN where it cannot be measured.
using ColumnValues = std::vector<double>;

// The neighbourhood means of `values` at the valid columns where the
// surface has a depth; NaN elsewhere.
ColumnValues smoothedOverValid(const ReviewInput& in, int surface, const ColumnValues& values) {
  const LayerDocument& doc = *in.document;
  ColumnValues smoothed(values.size(), kNaN);
  for (int y = 0; y < doc.height; ++y) {
    for (int x = 0; x < doc.width; ++x) {
      if (!in.field->isValid(x, y) || doc.depth(surface, x, y) < 0) continue;
      smoothed[static_cast<size_t>(y) * doc.width + x] = columnNeighbourhoodMean(values, doc.width, doc.height, x, y);
    }
  }
  return smoothed;
}

// A tally of the smoothed values: measured where not NaN, counted where
// `counts` says so.
template <typename Counts>
ColumnTally tallyOf(const LayerDocument& doc, const ColumnValues& smoothed, Counts counts) {
  ColumnTally t(doc.width, doc.height);
  for (size_t i = 0; i < smoothed.size(); ++i) {
    if (std::isnan(smoothed[i])) continue;
    t.measured[i] = 1;
    t.counted[i] = counts(smoothed[i]) ? 1 : 0;
  }
  return t;
}

// ---- The vitreous above the ILM -------------------------------------------

void checkVitreous(const ReviewInput& in, double noise, std::vector<ReviewFlag>* out) {
  const LayerDocument& doc = *in.document;
  const int ilm = surfaceNamed(doc, "ILM");
  const double axial = in.field->voxelSize().z;
  if (ilm < 0 || !(axial > 0)) return;
  const int gap = std::max(1, static_cast<int>(std::lround(kVitreousGapMicrons / axial)));
  const int span = std::max(2, static_cast<int>(std::lround(kVitreousSpanMicrons / axial)));
  ColumnValues contrast(static_cast<size_t>(doc.width) * doc.height, kNaN);
  for (int y = 0; y < doc.height; ++y) {
    for (int x = 0; x < doc.width; ++x) {
      const int z = doc.depth(ilm, x, y);
      if (z < 0) continue;
      // The edge lies between samples z - 1 and z: the same distances from it
      // on either side.
      const double below = meanOfSamples(*in.volume, x, y, z + gap, 1, span);
      const double above = meanOfSamples(*in.volume, x, y, z - 1 - gap, -1, span);
      contrast[static_cast<size_t>(y) * doc.width + x] = below - above;
    }
  }
  const ColumnValues smoothed = smoothedOverValid(in, ilm, contrast);
  const double least = kVitreousLeastContrast * noise;
  // Counted unless brighter by more than `least`, so that a column of a
  // volume without noise must still show some contrast.
  const ColumnTally t = tallyOf(doc, smoothed, [least](double v) { return !(v > least); });
  appendFlag("vitreous contrast: " + doc.surfaces[ilm].name, kVitreousThreshold,
             "the " + fixedDecimals(kVitreousSpanMicrons, 0) + " um below " + doc.surfaces[ilm].name +
                 " are not brighter than the " + fixedDecimals(kVitreousSpanMicrons, 0) +
                 " um of vitreous above it by " + fixedDecimals(kVitreousLeastContrast, 0) + " times the noise",
             t, out);
}

// ---- Surfaces on edges of the opposite sign -------------------------------

void checkReversedEdges(const ReviewInput& in, double noise, std::vector<ReviewFlag>* out) {
  const LayerDocument& doc = *in.document;
  for (size_t s = 0; s < doc.surfaces.size(); ++s) {
    const int si = static_cast<int>(s);
    ColumnValues steps(static_cast<size_t>(doc.width) * doc.height, kNaN);
    for (int y = 0; y < doc.height; ++y) {
      for (int x = 0; x < doc.width; ++x) {
        const int z = doc.depth(si, x, y);
        if (z < 0) continue;
        const double below = meanOfSamples(*in.volume, x, y, z, 1, kStepHalfWindow);
        const double above = meanOfSamples(*in.volume, x, y, z - 1, -1, kStepHalfWindow);
        steps[static_cast<size_t>(y) * doc.width + x] = below - above;
      }
    }
    const ColumnValues smoothed = smoothedOverValid(in, si, steps);
    // The surface's own sign: that of most of its columns.
    std::vector<double> measured;
    for (const double v : smoothed) {
      if (!std::isnan(v)) measured.push_back(v);
    }
    if (measured.empty()) continue;
    std::nth_element(measured.begin(), measured.begin() + measured.size() / 2, measured.end());
    const double sign = measured[measured.size() / 2] < 0 ? -1 : 1;
    const double least = kReversedLeastStep * noise;
    const ColumnTally t = tallyOf(doc, smoothed, [sign, least](double v) { return sign * v < -least; });
    const std::string& name = doc.surfaces[s].name;
    appendFlag("reversed edge: " + name, kReversedThreshold,
               name + " sits on a " + (sign > 0 ? "falling" : "rising") + " intensity edge (its own is " +
                   (sign > 0 ? "rising" : "falling") + ")",
               t, out);
  }
}

}  // namespace

int localRunLines(int lines) {
  if (lines <= 0) return 0;
  const int length = std::max(kLeastRunLines, static_cast<int>(std::lround(kLocalRunFraction * lines)));
  return std::min(length, lines);
}

void checkLocalFailures(const ReviewInput& input, std::vector<ReviewFlag>* out) {
  if (!input.volume) return;
  const double noise = retinaSampleNoise(input);
  checkVitreous(input, noise, out);
  checkReversedEdges(input, noise, out);
}
