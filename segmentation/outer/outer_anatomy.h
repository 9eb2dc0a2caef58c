#pragma once
// The outer retina's anatomy of one eye, measured from its working volume.
//
// The outer step searches its surfaces with fixed separations that assume
// one anatomy (a healthy eye's ONL, outer segments, RPE and choroid). This
// estimator measures that anatomy per eye instead, so that the separations
// can follow it: the depth of the ellipsoid band below the top surface, the
// ellipsoid band's thickness, the outer segments, the RPE's thickness and
// the distance from the inner RPE to the choroid's lower edge.
//
// Method. Every A-scan is flattened to the top surface (the top surface at
// depth 0) and averaged over en-face tiles, one mean depth profile per tile.
// In each profile, lightly smoothed, the RPE is the brightest band below
// the inner retina; the edges around it are the strongest rising and
// falling steps of the profile between its turning points (shallower: the
// outer segments' trough, the ellipsoid band's peak and its rising top;
// deeper: the RPE's fall into the choroid and the choroid's fall). A step
// decides its quantity in a tile only when it stands clear of the
// profile's noise; a tile's value that disagrees with its neighbours is
// rejected. The volume's value is the median of the tiles that decided.
//
// Below the RPE nearly every tile of an eye shows the choroid's lower edge.
// Where two in five or more do not, the brightest band may be the choroid
// itself (a pigmented choroid outshining a pale epithelium, often behind a
// dim gap): read from it, every quantity would lie a layer too deep. Then
// no quantity is taken (AmbiguousRpe), and the separations stay the fixed
// ones.
//
// Depths are in voxels of the full-resolution volume, every surface on its
// first voxel of the deeper layer (the convention of the surfaces
// documents), with a sub-voxel part from the shape of the step.

#include <array>
#include <vector>

#include "imageops/image_ops.h"
#include "segmentation/common/surface_types.h"

// What is measured, from the top down.
enum class AnatomyQuantity {
  EllipsoidDepth,      // top surface (ILM) to the ellipsoid band's top (BMEIS)
  EllipsoidThickness,  // BMEIS to the ellipsoid band's bottom (IS/OSJ)
  OuterSegments,       // IS/OSJ to the inner RPE (IB_RPE)
  RpeThickness,        // IB_RPE to the outer RPE (OB_RPE)
  RpeToChoroidEdge,    // IB_RPE to the choroid's lower edge (its strongest fall)
};
constexpr int kAnatomyQuantities = 5;

// The anatomy the outer step's fixed separations assume: the range the
// separations allow, in full-resolution voxels, and its middle, which a
// region the data cannot decide falls back on. Each comes from the finest
// search that constrains it (outer_surfaces.cpp, outer_band.cpp):
//   EllipsoidDepth     level 8, top to middle surface 14..45 level-8 voxels: 112..360;
//   EllipsoidThickness full resolution, BMEIS to IS/OSJ 5..13;
//   OuterSegments      full resolution, IS/OSJ to IB_RPE 5..19;
//   RpeThickness       between the two deepest band surfaces, IB_RPE to OB_RPE 5..10;
//   RpeToChoroidEdge   full resolution, IB_RPE to the band's deepest surface 12..20.
struct AnatomyDefault {
  int minimum;
  int maximum;
  double nominal() const { return 0.5 * (minimum + maximum); }
};
constexpr std::array<AnatomyDefault, kAnatomyQuantities> kAnatomyDefaults = {{
    {112, 360},  // EllipsoidDepth
    {5, 13},     // EllipsoidThickness
    {5, 19},     // OuterSegments
    {5, 10},     // RpeThickness
    {12, 20},    // RpeToChoroidEdge
}};

const char* anatomyQuantityName(AnatomyQuantity quantity);
// A short key for tables and records: "ellipsoid_depth", "ellipsoid_thickness",
// "outer_segments", "rpe_thickness", "rpe_to_choroid_edge".
const char* anatomyQuantityKey(AnatomyQuantity quantity);

// Why a value is the default rather than a measurement.
enum class AnatomyFallback {
  None,          // measured
  NoSignal,      // too few A-scans with a top surface inside the volume, or too short a profile
  NoClearStep,   // the profile shows no step of the expected kind where it should be
  LowContrast,   // a step, but not clear of the profile's noise or too faint
  Inconsistent,  // a step, but far from the neighbouring tiles' values
  TooFewTiles,   // the volume: too few tiles decided
  AmbiguousRpe,  // the volume: too few tiles show a choroid edge below their brightest band (see below)
};

const char* anatomyFallbackName(AnatomyFallback reason);

struct AnatomyValue {
  double voxels = 0;  // full-resolution axial voxels
  double microns = 0;
  bool decided = false;  // false: the default's nominal value, for `reason`
  AnatomyFallback reason = AnatomyFallback::NoSignal;
};

using AnatomyValues = std::array<AnatomyValue, kAnatomyQuantities>;

// One en-face tile: A-scans [x0, x1) of B-scans [y0, y1).
struct AnatomyTile {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  int columns = 0;  // columns whose top surface lies inside the volume
  AnatomyValues values;
};

struct OuterAnatomy {
  int tilesX = 0, tilesY = 0;
  std::vector<AnatomyTile> tiles;  // tilesY rows of tilesX tiles
  AnatomyValues volume;            // the median of the tiles that decided
  // Tiles that found the RPE's lower edge, and of those the choroid's too
  // (before the comparison with neighbours): see AmbiguousRpe.
  int tilesWithRpe = 0;
  int tilesWithChoroidEdge = 0;

  const AnatomyValue& of(AnatomyQuantity q) const { return volume[static_cast<int>(q)]; }
  const AnatomyTile& tile(int tx, int ty) const { return tiles[static_cast<std::size_t>(ty) * tilesX + tx]; }
};

struct AnatomyOptions {
  // Tile side in A-scans and in B-scans. About 25 keeps the layers' own
  // variation across a tile below a voxel on the usual scans (their
  // thickness changes over a fifth of the field or more), averages enough
  // A-scans (some 600) for a tile's profile to be nearly free of speckle,
  // and leaves a vessel's shadow (a few A-scans wide) a small part of
  // any tile. The grid has round(size / tileAscans) tiles along each axis,
  // at least one, of nearly equal sizes.
  int tileAscans = 25;
  // Axial voxel size, for the values in micrometres.
  double axialMicrons = 1.53;
};

// Measures the outer anatomy of `image`, the working volume of the outer
// step (the smoothed scan rescaled to [0, 1], x across A-scans, y across
// B-scans, z in depth), below `top`, the top surface at full resolution
// (one row per B-scan, one depth per A-scan; a depth outside the volume,
// such as -1, leaves its column out). Never throws for what the data hold:
// a tile (or the volume) that cannot be measured gets the defaults'
// nominal values with decided = false and the reason; throws
// std::invalid_argument when `top` does not match the volume's en-face
// grid or the options are not positive.
// Cost: one pass over the volume in memory order (about 0.1 s on 200 x 200
// x 1024), plus a few profiles of some 450 values per tile; memory a few
// kilobytes per tile. Deterministic, single-threaded.
OuterAnatomy estimateOuterAnatomy(const DoubleImage::Pointer& image, const Surface& top,
                                  const AnatomyOptions& options = AnatomyOptions());
