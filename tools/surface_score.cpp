/*
 * Compares two sets of surfaces column by column and turns the differences into a table and a pass
 * or fail. scoreSurfaces takes its grid from the first truth surface, checks each truth and result
 * pair against it, then gathers errors from the columns that both the field geometry and the
 * undefined lists leave in. A surface that cannot be compared carries its reason in `problem`.
 * formatScoreReport and scoreAcceptable both branch on that text, so an empty `problem` has to
 * mean that the figures are valid.
 */
#include "tools/surface_score.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "tools/field_geometry.h"

namespace {

// Why `surface` does not fit the grid, or an empty string.
std::string shapeProblem(const Surface& surface, int ascans, int bscans) {
  // Values are counted first, so a surface made only of empty rows is reported as empty, not as a
  // wrong shape.
  size_t values = 0;
  for (const auto& row : surface) values += row.size();
  if (values == 0) return "empty";
  bool fits = static_cast<int>(surface.size()) == bscans;
  for (const auto& row : surface) fits = fits && static_cast<int>(row.size()) == ascans;
  if (fits) return std::string();
  return "wrong shape: " + std::to_string(surface.size()) + " B-scans, the truth has " + std::to_string(bscans) +
         " of " + std::to_string(ascans) + " A-scans";
}

}  // namespace

double percentile95(std::vector<double> values) {
  if (values.empty()) return 0;
  // Subtracting 1e-9 keeps a product that should be whole from being rounded up a rank: 20 values
  // give rank 19, index 18. A single value gives rank 1, so rank - 1 does not wrap below zero.
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * values.size() - 1e-9));  // 1-based
  std::nth_element(values.begin(), values.begin() + (rank - 1), values.end());
  return values[rank - 1];
}

ScoreReport scoreSurfaces(const SurfacesDocument& truth, const SurfacesDocument& result) {
  ScoreReport report;
  if (!truth.surfaces.empty()) {
    const Surface& first = truth.surfaces.front().second;
    report.bscans = static_cast<int>(first.size());
    report.ascans = first.empty() ? 0 : static_cast<int>(first.front().size());
  }
  // A column listed twice, or in both documents, is held once, and it is left out for every
  // surface.
  std::set<std::pair<int, int>> undefined(truth.undefinedColumns.begin(), truth.undefinedColumns.end());
  undefined.insert(result.undefinedColumns.begin(), result.undefinedColumns.end());

  double sumAll = 0;
  size_t countAll = 0;
  // Starts below any mean, so that even a perfect surface with mean 0 gets named; the strict
  // comparison further down keeps the first of equals.
  double worst = -1;
  for (const auto& entry : truth.surfaces) {
    SurfaceScore score;
    score.label = entry.first;
    const Surface* found = result.find(entry.first);
    const std::string truthProblem = shapeProblem(entry.second, report.ascans, report.bscans);
    if (!truthProblem.empty())
      score.problem = "truth surface " + truthProblem;
    else if (!found)
      score.problem = "missing from the result";
    else
      score.problem = shapeProblem(*found, report.ascans, report.bscans);

    if (score.problem.empty()) {
      std::vector<double> unsignedErrors;
      double sumSigned = 0;
      for (int y = 0; y < report.bscans; ++y) {
        for (int x = 0; x < report.ascans; ++x) {
          if (!isScoredColumn(x, y, report.ascans, report.bscans) || undefined.count({x, y})) continue;
          // A result depth of 120 against a truth of 118 gives +2; a result of -1 there gives
          // -119.
          const double error = static_cast<double>((*found)[y][x]) - entry.second[y][x];
          sumSigned += error;
          unsignedErrors.push_back(std::fabs(error));
        }
      }
      score.columns = unsignedErrors.size();
      if (score.columns == 0) {
        score.problem = "no column to compare";
      } else {
        double sumUnsigned = 0;
        for (double e : unsignedErrors) sumUnsigned += e;
        score.meanUnsigned = sumUnsigned / score.columns;
        score.meanSigned = sumSigned / score.columns;
        // The vector is moved from here, so the column count and the sum have to be taken before.
        score.p95Unsigned = percentile95(std::move(unsignedErrors));
        sumAll += sumUnsigned;
        countAll += score.columns;
      }
    }
    // A surface that could not be scored is the worst; the first such wins.
    const double badness = score.problem.empty() ? score.meanUnsigned : HUGE_VAL;
    if (badness > worst) {
      worst = badness;
      report.worstLabel = score.label;
    }
    report.surfaces.push_back(score);
  }
  report.overallMeanUnsigned = countAll ? sumAll / countAll : 0;
  return report;
}

std::string formatScoreReport(const ScoreReport& report) {
  std::string text = "surface  columns  mean|err|  mean err  p95|err|   (voxels, result - truth)\n";
  char line[256];
  bool problems = false;
  for (const SurfaceScore& s : report.surfaces) {
    if (!s.problem.empty()) {
      std::snprintf(line, sizeof line, "%7d  %s\n", s.label, s.problem.c_str());
      problems = true;
    } else {
      std::snprintf(line, sizeof line, "%7d  %7zu  %9.3f  %8.3f  %8.3f\n", s.label, s.columns, s.meanUnsigned,
                    s.meanSigned, s.p95Unsigned);
    }
    text += line;
  }
  const SurfaceScore* worst = nullptr;
  for (const SurfaceScore& s : report.surfaces) {
    if (s.label == report.worstLabel) {
      worst = &s;
      break;
    }
  }
  if (!worst) {
    text += "overall: no surface to score\n";
  } else if (problems) {
    // When scoreSurfaces met a problem, the worst surface is one that has a problem, because its
    // HUGE_VAL outranks every finite mean; so there is a reason to print.
    std::snprintf(line, sizeof line, "overall mean|err| %.3f over the scored surfaces; worst surface %d (%s)\n",
                  report.overallMeanUnsigned, worst->label, worst->problem.c_str());
    text += line;
  } else {
    std::snprintf(line, sizeof line, "overall mean|err| %.3f; worst surface %d (mean|err| %.3f)\n",
                  report.overallMeanUnsigned, worst->label, worst->meanUnsigned);
    text += line;
  }
  return text;
}

bool scoreAcceptable(const ScoreReport& report, double threshold) {
  // A report without surfaces fails, since nothing was compared. A mean equal to the threshold
  // passes.
  if (report.surfaces.empty()) return false;
  for (const SurfaceScore& s : report.surfaces) {
    if (!s.problem.empty() || s.meanUnsigned > threshold) return false;
  }
  return true;
}
