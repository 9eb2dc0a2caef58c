#pragma once
// How far a surfaces document lies from the true surfaces.
//
// Errors are result minus truth, in voxels of depth (positive: the result
// lies deeper), per column (x, y). Only columns that field_geometry.h's
// isScoredColumn accepts are compared (inside the field-of-view disc, outside
// the optic nerve head and its rim), and none listed in either document's
// undefined_region. A result depth of -1 (no depth found) is compared like
// any other value and so shows up as a large error.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/surfaces_document.h"

// The 95th percentile by nearest rank: the smallest value that at least 95%
// of `values` do not exceed, i.e. the ceil(0.95 n)-th smallest. 0 for no
// values. Cost: linear (partial sort of the copy).
double percentile95(std::vector<double> values);

struct SurfaceScore {
  int label = 0;
  size_t columns = 0;       // columns compared
  double meanUnsigned = 0;  // mean |error|
  double meanSigned = 0;    // mean error
  double p95Unsigned = 0;   // 95th percentile of |error|
  std::string problem;      // set when the surface cannot be scored (missing, empty, wrong shape)
};

struct ScoreReport {
  std::vector<SurfaceScore> surfaces;  // one per truth surface, in the truth's order
  double overallMeanUnsigned = 0;      // over every compared column of every scored surface
  int worstLabel = 0;                  // largest mean |error|, or the first surface with a problem
  int ascans = 0, bscans = 0;          // the truth's grid
};

// Scores every surface of `truth` against the surface of `result` with the
// same label. The grid is the truth's first surface: its number of rows
// (B-scans) and the length of its first row (A-scans). Cost: linear in the
// number of columns times surfaces.
ScoreReport scoreSurfaces(const SurfacesDocument& truth, const SurfacesDocument& result);

// The report as a table, one line per surface, the overall line last.
std::string formatScoreReport(const ScoreReport& report);

// True when every surface was scored and none has a mean |error| above
// `threshold` (pass infinity to check only for problems).
bool scoreAcceptable(const ScoreReport& report, double threshold);
