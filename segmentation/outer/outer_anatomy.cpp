#include "segmentation/outer/outer_anatomy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace {

// Profiles reach this deep below the top surface: the deepest choroid edge
// the fixed separations allow (360 + 5 x 8 voxels) and the reach of the
// edge search below it.
constexpr int kProfileDepth = 448;
// A tile's profile ends at the first depth that fewer than this share of
// its columns reach (the volume's bottom under a deep top surface).
constexpr double kLeastColumnShare = 0.5;

// Gaussian smoothing of a tile's mean profile: the speckle left after
// averaging some 600 A-scans is far below the layers' steps, and a wider
// kernel would merge the steps of a thin choroid (about 4 voxels apart).
constexpr double kSmoothingSigma = 1.0;
constexpr int kSmoothingReach = 3;

// The RPE is the brightest band below the inner retina. The nerve fibre
// layer (up to about 13 voxels, brighter than the RPE) and the vessels on
// it lie above this depth; the ellipsoid band lies below it even in a late
// degeneration (about 90 voxels with an ONL of 8 um).
constexpr int kInnerRetinaDepth = 32;
// The RPE's fall and the choroid's are searched this far below the RPE's
// brightest voxel: a thick RPE and a thick choroid end within about 35.
constexpr int kChoroidReach = 48;
// The least profile below the RPE's brightest voxel for it to count.
constexpr int kLeastDepthBelowRpe = 12;

// A step decides only when its contrast is at least this (working volume
// units, about a tenth of a decade of the scan's intensity) and this many
// times the standard error of the two levels it separates. The standard
// error is the spread of the tile's A-scans over the square root of their
// number; neighbouring A-scans are correlated, hence the large factor.
constexpr double kLeastStepContrast = 0.01;
constexpr double kLeastStepSignificance = 8;
// A walk from a turning point of the profile to the next goes on through
// reversals smaller than this (working volume units, about a seventieth of
// a decade) or this many standard errors of the mean.
constexpr double kLeastWalkTolerance = 0.0025;
constexpr double kWalkStandardErrors = 3;
// The ellipsoid band rises by at least this share of the RPE's rise (the
// thin external limiting membrane above it does not).
constexpr double kLeastEllipsoidShare = 0.35;
// The choroid's fall is at least this share of the RPE's rise.
constexpr double kLeastChoroidShare = 0.2;
// The share of the tiles that found an RPE band (its lower edge) that must
// also find the choroid's lower edge below it for the volume's reading to
// stand. On generated retinas whose brightest band is the RPE that share is
// at least 73% (a pale RPE under a choroid three times as bright; 94% or
// more on the others), at 200 x 200 and at full size; where a still
// brighter choroid lies behind a dim gap, and is the brightest band, 45% or
// fewer.
constexpr double kLeastChoroidEdgeShare = 0.6;
// Two maxima of the falling slope belong to one edge unless the slope
// between them drops below this share of the lower maximum.
constexpr double kValleyShare = 0.85;

// A tile's value is inconsistent when it lies farther from its reference
// (the median of its deciding neighbours, or of all deciding tiles) than
// kMadFactor robust standard deviations of all tiles' deviations, and than
// kToleranceVoxels plus kToleranceShare of the reference.
constexpr double kMadFactor = 3.5;
constexpr double kMadToSigma = 1.4826;
constexpr double kToleranceVoxels = 2;
constexpr double kToleranceShare = 0.15;
constexpr int kLeastNeighbours = 3;
// The volume decides a quantity when at least this share of its tiles do.
constexpr double kLeastDecidedTileShare = 0.25;

constexpr int index(AnatomyQuantity q) { return static_cast<int>(q); }

// Sums over the A-scans of one tile, per depth below the top surface.
struct TileSums {
  std::vector<double> sum, sumOfSquares;
  std::vector<int> count;
  int columns = 0;
};

// A tile's mean profile: raw mean, smoothed, and the mean's standard error.
struct Profile {
  std::vector<double> smooth, standardError;
  int length() const { return static_cast<int>(smooth.size()); }
};

// Tile number of every index along one axis: `tiles` nearly equal parts.
std::vector<int> tileOfIndex(int size, int tiles) {
  std::vector<int> tile(size);
  for (int t = 0; t < tiles; ++t)
    for (int i = t * size / tiles; i < (t + 1) * size / tiles; ++i) tile[i] = t;
  return tile;
}

int tileCount(int size, int tileSide) {
  return std::max(1, static_cast<int>(std::lround(static_cast<double>(size) / tileSide)));
}

// One pass over the volume in memory order (x fastest, then y, then z).
void accumulateTiles(const DoubleImage::Pointer& image, const Surface& top, const std::vector<int>& tileX,
                     const std::vector<int>& tileY, int tilesX, std::vector<TileSums>& tiles) {
  const DoubleImage::SizeType size = image->GetLargestPossibleRegion().GetSize();
  const int X = static_cast<int>(size[0]), Y = static_cast<int>(size[1]), Z = static_cast<int>(size[2]);
  // Columns without a top surface inside the volume never fall in range.
  std::vector<std::vector<int>> ilm(Y, std::vector<int>(X, INT_MIN / 2));
  for (int y = 0; y < Y; ++y)
    for (int x = 0; x < X; ++x) {
      const int depth = top[y][x];
      if (depth < 0 || depth >= Z) continue;
      ilm[y][x] = depth;
      ++tiles[static_cast<std::size_t>(tileY[y]) * tilesX + tileX[x]].columns;
    }
  const double* voxel = image->GetBufferPointer();
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y) {
      TileSums* rowTiles = &tiles[static_cast<std::size_t>(tileY[y]) * tilesX];
      const int* rowIlm = ilm[y].data();
      for (int x = 0; x < X; ++x, ++voxel) {
        const int d = z - rowIlm[x];
        if (d < 0 || d >= kProfileDepth) continue;
        TileSums& t = rowTiles[tileX[x]];
        t.sum[d] += *voxel;
        t.sumOfSquares[d] += *voxel * *voxel;
        ++t.count[d];
      }
    }
}

std::vector<double> gaussianSmoothed(const std::vector<double>& values) {
  double kernel[2 * kSmoothingReach + 1];
  double total = 0;
  for (int i = -kSmoothingReach; i <= kSmoothingReach; ++i)
    total += kernel[i + kSmoothingReach] = std::exp(-0.5 * i * i / (kSmoothingSigma * kSmoothingSigma));
  const int n = static_cast<int>(values.size());
  std::vector<double> smooth(n);
  for (int d = 0; d < n; ++d) {
    double v = 0;
    for (int i = -kSmoothingReach; i <= kSmoothingReach; ++i)
      v += kernel[i + kSmoothingReach] * values[std::clamp(d + i, 0, n - 1)];
    smooth[d] = v / total;
  }
  return smooth;
}

// The tile's profile down to the first depth too few of its columns reach.
Profile profileOf(const TileSums& t) {
  const int least = std::max(1, static_cast<int>(std::ceil(kLeastColumnShare * t.columns)));
  std::vector<double> mean;
  Profile p;
  for (int d = 0; d < kProfileDepth && t.count[d] >= least; ++d) {
    const double m = t.sum[d] / t.count[d];
    const double variance = std::max(0.0, t.sumOfSquares[d] / t.count[d] - m * m);
    mean.push_back(m);
    p.standardError.push_back(std::sqrt(variance / t.count[d]));
  }
  p.smooth = gaussianSmoothed(mean);
  return p;
}

// ---- Edges of one profile ----------------------------------------------------

// The step from depth d - 1 to d; positive where the profile rises.
double stepAt(const Profile& p, int d) { return p.smooth[d] - p.smooth[d - 1]; }

// How far the profile may turn back before a walk along it stops: speckle
// left in a tile's mean must not end a walk, a layer must.
double walkTolerance(const Profile& p, int d) {
  return std::max(kLeastWalkTolerance, kWalkStandardErrors * p.standardError[d]);
}

// Walks up (towards the top surface) from `from` while the profile keeps
// falling that way, within the walk's tolerance: the trough above a peak.
int troughAbove(const Profile& p, int from) {
  int best = from;
  for (int d = from - 1; d >= 1; --d) {
    if (p.smooth[d] < p.smooth[best])
      best = d;
    else if (p.smooth[d] > p.smooth[best] + walkTolerance(p, best))
      break;
  }
  return best;
}

// Walks up from `from` while the profile keeps rising that way, within the
// walk's tolerance: the peak above a trough.
int peakAbove(const Profile& p, int from) {
  int best = from;
  for (int d = from - 1; d >= 1; --d) {
    if (p.smooth[d] > p.smooth[best])
      best = d;
    else if (p.smooth[d] < p.smooth[best] - walkTolerance(p, best))
      break;
  }
  return best;
}

// The depth of the strongest step of sign `sign` (+1 rising, -1 falling)
// from `upper` down to `lower` (steps upper + 1 .. lower), refined by a
// parabola through the neighbouring steps: the first voxel of the deeper
// level, as the surfaces documents place a surface.
double strongestStep(const Profile& p, int upper, int lower, int sign) {
  int best = upper + 1;
  for (int d = upper + 1; d <= lower; ++d)
    if (sign * stepAt(p, d) > sign * stepAt(p, best)) best = d;
  if (best - 1 < 1 || best + 1 >= p.length()) return best;
  const double a = sign * stepAt(p, best - 1), b = sign * stepAt(p, best), c = sign * stepAt(p, best + 1);
  const double curvature = a - 2 * b + c;
  if (curvature >= 0) return best;
  return best + std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
}

// Whether the levels at depths a and b differ clearly: by the least
// contrast and by enough standard errors.
bool clearStep(const Profile& p, int a, int b) {
  const double contrast = std::fabs(p.smooth[a] - p.smooth[b]);
  const double error = std::hypot(p.standardError[a], p.standardError[b]);
  return contrast >= kLeastStepContrast && contrast >= kLeastStepSignificance * error;
}

// A falling edge below the RPE's peak: the depths of the slope's minima on
// either side (its extent) and its strongest step.
struct FallingEdge {
  int upper, lower, strongest;
};

// The falling edges from `peak` down to `last`, shallowest first, each a
// maximum of the falling slope (maxima separated by no clear valley merged).
std::vector<FallingEdge> fallingEdgesBelow(const Profile& p, int peak, int last) {
  auto fall = [&](int d) { return -stepAt(p, d); };
  std::vector<FallingEdge> edges;
  int valley = peak;  // the slope's minimum after the last edge
  for (int d = peak + 1; d < last; ++d) {
    if (!(fall(d) > 0 && fall(d) >= fall(d - 1) && fall(d) > fall(d + 1))) continue;
    int lower = d + 1;
    while (lower < last && fall(lower + 1) <= fall(lower)) ++lower;
    const bool merges =
        !edges.empty() && fall(valley) >= kValleyShare * std::min(fall(edges.back().strongest), fall(d));
    if (merges) {
      edges.back().lower = lower;
      if (fall(d) > fall(edges.back().strongest)) edges.back().strongest = d;
    } else {
      edges.push_back({valley, lower, d});
    }
    valley = lower;
    d = lower;
  }
  return edges;
}

// ---- One tile ------------------------------------------------------------------

void setMeasured(AnatomyValues& values, AnatomyQuantity q, double voxels) {
  AnatomyValue& v = values[index(q)];
  v.voxels = voxels;
  v.decided = true;
  v.reason = AnatomyFallback::None;
}

void setFallback(AnatomyValues& values, AnatomyQuantity q, AnatomyFallback reason) {
  AnatomyValue& v = values[index(q)];
  v.voxels = kAnatomyDefaults[index(q)].nominal();
  v.decided = false;
  v.reason = reason;
}

void setAllFallback(AnatomyValues& values, AnatomyFallback reason) {
  for (int q = 0; q < kAnatomyQuantities; ++q) setFallback(values, static_cast<AnatomyQuantity>(q), reason);
}

// The RPE's brightest depth below the inner retina, or -1 when the profile
// is too short or brightest at the search's upper end (no band below).
int rpePeak(const Profile& p) {
  const int last = p.length() - kLeastDepthBelowRpe;
  if (last <= kInnerRetinaDepth + 1) return -1;
  int peak = kInnerRetinaDepth;
  for (int d = kInnerRetinaDepth; d < last; ++d)
    if (p.smooth[d] > p.smooth[peak]) peak = d;
  return peak == kInnerRetinaDepth ? -1 : peak;
}

// Above the RPE: its rise out of the outer segments' trough, the ellipsoid
// band's fall into that trough and the band's rise.
void measureAboveRpe(const Profile& p, int peak, double ibRpe, AnatomyValues& values) {
  const int osTrough = troughAbove(p, peak);
  const int ellipsoidPeak = peakAbove(p, osTrough);
  const int myoidTrough = troughAbove(p, ellipsoidPeak);
  const AnatomyQuantity above[] = {AnatomyQuantity::EllipsoidDepth, AnatomyQuantity::EllipsoidThickness,
                                   AnatomyQuantity::OuterSegments};
  if (!(myoidTrough < ellipsoidPeak && ellipsoidPeak < osTrough)) {
    for (AnatomyQuantity q : above) setFallback(values, q, AnatomyFallback::NoClearStep);
    return;
  }
  const double rpeRise = p.smooth[peak] - p.smooth[osTrough];
  const double ellipsoidRise = p.smooth[ellipsoidPeak] - p.smooth[myoidTrough];
  if (!clearStep(p, ellipsoidPeak, osTrough) || !clearStep(p, myoidTrough, ellipsoidPeak) ||
      ellipsoidRise < kLeastEllipsoidShare * rpeRise) {
    for (AnatomyQuantity q : above) setFallback(values, q, AnatomyFallback::LowContrast);
    return;
  }
  const double bmeis = strongestStep(p, myoidTrough, ellipsoidPeak, +1);
  const double isos = strongestStep(p, ellipsoidPeak, osTrough, -1);
  setMeasured(values, AnatomyQuantity::EllipsoidDepth, bmeis);
  setMeasured(values, AnatomyQuantity::EllipsoidThickness, isos - bmeis);
  setMeasured(values, AnatomyQuantity::OuterSegments, ibRpe - isos);
}

// Below the RPE's peak: its fall into the choroid (the first falling edge)
// and the choroid's lower edge (the strongest falling edge after it).
void measureBelowRpe(const Profile& p, int peak, double ibRpe, double rpeRise, AnatomyValues& values) {
  const int last = std::min(p.length() - 2, peak + kChoroidReach);
  std::vector<FallingEdge> edges;
  for (const FallingEdge& e : fallingEdgesBelow(p, peak, last))
    if (clearStep(p, e.upper, e.lower)) edges.push_back(e);
  if (edges.empty()) {
    setFallback(values, AnatomyQuantity::RpeThickness, AnatomyFallback::NoClearStep);
    setFallback(values, AnatomyQuantity::RpeToChoroidEdge, AnatomyFallback::NoClearStep);
    return;
  }
  const FallingEdge& rpeFall = edges.front();
  setMeasured(values, AnatomyQuantity::RpeThickness, strongestStep(p, rpeFall.upper, rpeFall.lower, -1) - ibRpe);
  const FallingEdge* choroid = nullptr;
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!choroid || stepAt(p, edges[i].strongest) < stepAt(p, choroid->strongest)) choroid = &edges[i];
  if (!choroid || p.smooth[choroid->upper] - p.smooth[choroid->lower] < kLeastChoroidShare * rpeRise) {
    setFallback(values, AnatomyQuantity::RpeToChoroidEdge, AnatomyFallback::NoClearStep);
    return;
  }
  setMeasured(values, AnatomyQuantity::RpeToChoroidEdge, strongestStep(p, choroid->upper, choroid->lower, -1) - ibRpe);
}

AnatomyValues measureTile(const TileSums& sums) {
  AnatomyValues values;
  if (sums.columns == 0) {
    setAllFallback(values, AnatomyFallback::NoSignal);
    return values;
  }
  const Profile p = profileOf(sums);
  const int peak = rpePeak(p);
  if (peak < 0) {
    setAllFallback(values, p.length() <= kInnerRetinaDepth + kLeastDepthBelowRpe + 1 ? AnatomyFallback::NoSignal
                                                                                     : AnatomyFallback::NoClearStep);
    return values;
  }
  const int osTrough = troughAbove(p, peak);
  if (osTrough >= peak || !clearStep(p, osTrough, peak)) {
    setAllFallback(values, osTrough >= peak ? AnatomyFallback::NoClearStep : AnatomyFallback::LowContrast);
    return values;
  }
  const double ibRpe = strongestStep(p, osTrough, peak, +1);
  measureAboveRpe(p, peak, ibRpe, values);
  measureBelowRpe(p, peak, ibRpe, p.smooth[peak] - p.smooth[osTrough], values);
  return values;
}

// ---- The volume --------------------------------------------------------------

double median(std::vector<double> values) {
  const std::size_t n = values.size();
  std::nth_element(values.begin(), values.begin() + n / 2, values.end());
  const double upper = values[n / 2];
  if (n % 2 == 1) return upper;
  return 0.5 * (upper + *std::max_element(values.begin(), values.begin() + n / 2));
}

// Each deciding tile's reference: the median of its deciding neighbours
// (the eight around it), or of every deciding tile when fewer than three
// neighbours decide.
std::vector<double> references(const OuterAnatomy& a, int q, double overall) {
  std::vector<double> reference(a.tiles.size(), overall);
  for (int ty = 0; ty < a.tilesY; ++ty)
    for (int tx = 0; tx < a.tilesX; ++tx) {
      std::vector<double> around;
      for (int ny = std::max(0, ty - 1); ny <= std::min(a.tilesY - 1, ty + 1); ++ny)
        for (int nx = std::max(0, tx - 1); nx <= std::min(a.tilesX - 1, tx + 1); ++nx) {
          const AnatomyValue& v = a.tile(nx, ny).values[q];
          if ((nx != tx || ny != ty) && v.decided) around.push_back(v.voxels);
        }
      if (static_cast<int>(around.size()) >= kLeastNeighbours)
        reference[static_cast<std::size_t>(ty) * a.tilesX + tx] = median(std::move(around));
    }
  return reference;
}

// Rejects the tiles far from their references (see kMadFactor), then
// combines the rest.
void combineTiles(OuterAnatomy& a, int q) {
  std::vector<double> decided;
  for (const AnatomyTile& t : a.tiles)
    if (t.values[q].decided) decided.push_back(t.values[q].voxels);
  if (!decided.empty()) {
    const std::vector<double> reference = references(a, q, median(decided));
    std::vector<double> deviation;
    for (std::size_t i = 0; i < a.tiles.size(); ++i)
      if (a.tiles[i].values[q].decided) deviation.push_back(std::fabs(a.tiles[i].values[q].voxels - reference[i]));
    const double spread = kMadToSigma * median(deviation);
    decided.clear();
    for (std::size_t i = 0; i < a.tiles.size(); ++i) {
      AnatomyValues& values = a.tiles[i].values;
      if (!values[q].decided) continue;
      const double allowed =
          std::max(kMadFactor * spread, kToleranceVoxels + kToleranceShare * std::fabs(reference[i]));
      if (std::fabs(values[q].voxels - reference[i]) > allowed)
        setFallback(values, static_cast<AnatomyQuantity>(q), AnatomyFallback::Inconsistent);
      else
        decided.push_back(values[q].voxels);
    }
  }
  const double least = std::max(1.0, std::ceil(kLeastDecidedTileShare * a.tiles.size()));
  if (static_cast<double>(decided.size()) < least)
    setFallback(a.volume, static_cast<AnatomyQuantity>(q), AnatomyFallback::TooFewTiles);
  else
    setMeasured(a.volume, static_cast<AnatomyQuantity>(q), median(decided));
}

// Tiles that found the RPE's lower edge and the choroid's, before any is
// compared with its neighbours.
void countTileEdges(OuterAnatomy& a) {
  for (const AnatomyTile& t : a.tiles) {
    a.tilesWithRpe += t.values[index(AnatomyQuantity::RpeThickness)].decided;
    a.tilesWithChoroidEdge += t.values[index(AnatomyQuantity::RpeToChoroidEdge)].decided;
  }
}

void fillMicrons(AnatomyValues& values, double axialMicrons) {
  for (AnatomyValue& v : values) v.microns = v.voxels * axialMicrons;
}

}  // namespace

const char* anatomyQuantityName(AnatomyQuantity quantity) {
  switch (quantity) {
    case AnatomyQuantity::EllipsoidDepth:
      return "ellipsoid depth (ILM to BMEIS)";
    case AnatomyQuantity::EllipsoidThickness:
      return "ellipsoid thickness (BMEIS to IS/OSJ)";
    case AnatomyQuantity::OuterSegments:
      return "outer segments (IS/OSJ to IB_RPE)";
    case AnatomyQuantity::RpeThickness:
      return "RPE thickness (IB_RPE to OB_RPE)";
    case AnatomyQuantity::RpeToChoroidEdge:
      return "IB_RPE to choroid's lower edge";
  }
  return "?";
}

const char* anatomyQuantityKey(AnatomyQuantity quantity) {
  static const char* const kKeys[kAnatomyQuantities] = {"ellipsoid_depth", "ellipsoid_thickness", "outer_segments",
                                                        "rpe_thickness", "rpe_to_choroid_edge"};
  return kKeys[static_cast<int>(quantity)];
}

const char* anatomyFallbackName(AnatomyFallback reason) {
  switch (reason) {
    case AnatomyFallback::None:
      return "measured";
    case AnatomyFallback::NoSignal:
      return "no signal";
    case AnatomyFallback::NoClearStep:
      return "no clear step";
    case AnatomyFallback::LowContrast:
      return "low contrast";
    case AnatomyFallback::Inconsistent:
      return "inconsistent with its neighbours";
    case AnatomyFallback::TooFewTiles:
      return "too few tiles decided";
    case AnatomyFallback::AmbiguousRpe:
      return "too few tiles show a choroid edge below the brightest band, which may be the choroid";
  }
  return "?";
}

OuterAnatomy estimateOuterAnatomy(const DoubleImage::Pointer& image, const Surface& top,
                                  const AnatomyOptions& options) {
  const DoubleImage::SizeType size = image->GetLargestPossibleRegion().GetSize();
  const int X = static_cast<int>(size[0]), Y = static_cast<int>(size[1]);
  if (static_cast<int>(top.size()) != Y)
    throw std::invalid_argument("the top surface has " + std::to_string(top.size()) + " rows for " + std::to_string(Y) +
                                " B-scans");
  for (const auto& row : top)
    if (static_cast<int>(row.size()) != X)
      throw std::invalid_argument("a row of the top surface has " + std::to_string(row.size()) + " depths for " +
                                  std::to_string(X) + " A-scans");
  if (options.tileAscans < 1 || !(options.axialMicrons > 0))
    throw std::invalid_argument("the tile side and the axial voxel size must be positive");

  OuterAnatomy anatomy;
  anatomy.tilesX = tileCount(X, options.tileAscans);
  anatomy.tilesY = tileCount(Y, options.tileAscans);
  const std::vector<int> tileX = tileOfIndex(X, anatomy.tilesX), tileY = tileOfIndex(Y, anatomy.tilesY);
  std::vector<TileSums> sums(static_cast<std::size_t>(anatomy.tilesX) * anatomy.tilesY);
  for (TileSums& t : sums) {
    t.sum.assign(kProfileDepth, 0.0);
    t.sumOfSquares.assign(kProfileDepth, 0.0);
    t.count.assign(kProfileDepth, 0);
  }
  accumulateTiles(image, top, tileX, tileY, anatomy.tilesX, sums);

  for (int ty = 0; ty < anatomy.tilesY; ++ty)
    for (int tx = 0; tx < anatomy.tilesX; ++tx) {
      AnatomyTile tile;
      tile.x0 = tx * X / anatomy.tilesX;
      tile.x1 = (tx + 1) * X / anatomy.tilesX;
      tile.y0 = ty * Y / anatomy.tilesY;
      tile.y1 = (ty + 1) * Y / anatomy.tilesY;
      const TileSums& s = sums[static_cast<std::size_t>(ty) * anatomy.tilesX + tx];
      tile.columns = s.columns;
      tile.values = measureTile(s);
      anatomy.tiles.push_back(tile);
    }
  countTileEdges(anatomy);
  for (int q = 0; q < kAnatomyQuantities; ++q) combineTiles(anatomy, q);
  if (anatomy.tilesWithChoroidEdge < kLeastChoroidEdgeShare * anatomy.tilesWithRpe)
    setAllFallback(anatomy.volume, AnatomyFallback::AmbiguousRpe);
  for (AnatomyTile& t : anatomy.tiles) fillMicrons(t.values, options.axialMicrons);
  fillMicrons(anatomy.volume, options.axialMicrons);
  return anatomy;
}
