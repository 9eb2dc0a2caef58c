#pragma once
// Where the synthetic scans put the optic nerve head, and which columns the
// scorer compares. Shared by the generator, the scorer and their tests so
// that the three agree on one picture of the field.
//
// The scans cover a square patch of retina centred on the optic nerve head,
// whatever the number of A-scans and B-scans. Positions are therefore
// measured in a normalised en-face radius: 0 at the grid centre
// (ascans / 2, bscans / 2) and 1 at half the grid's width (along x) or half
// its height (along y). The centre is the one of the segmenter's disc, (200,
// 200) on a 400 x 400 grid.

#include <cmath>

// Radius of the optic nerve head. Inside it the outer retinal layers do not
// exist. 34 A-scans (about 120 micrometres) on a 400-wide scan.
constexpr double kNerveHeadRadius = 0.17;

// Radius of the disc the scorer leaves out: the nerve head and a rim of 20
// A-scans at 400 where the inner layers dip towards it and the outer layers
// end. 54 A-scans on a 400-wide scan.
constexpr double kScoreExclusionRadius = 0.27;

// The field of view the scorer compares: the segmenter's en-face disc, radius
// 210 on a 400 x 400 grid. Columns on or outside it are left out.
constexpr double kFieldOfViewRadius = 1.05;

// Normalised en-face radius of column (x, y) of a grid of `ascans` x
// `bscans` columns (see above). Constant time.
inline double enFaceRadius(double x, double y, int ascans, int bscans) {
  const double halfX = 0.5 * ascans;
  const double halfY = 0.5 * bscans;
  const double u = (x - halfX) / halfX;
  const double v = (y - halfY) / halfY;
  return std::sqrt(u * u + v * v);
}

// True when the scorer compares column (x, y): inside the field of view and
// outside the nerve head and its rim.
inline bool isScoredColumn(int x, int y, int ascans, int bscans) {
  const double r = enFaceRadius(x, y, ascans, bscans);
  return r >= kScoreExclusionRadius && r < kFieldOfViewRadius;
}
