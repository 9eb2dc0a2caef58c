#pragma once
// The separations between neighbouring surfaces of every coarse-to-fine
// search of the outer step, and the rule that derives them from an eye's
// measured anatomy (the adaptive outer band).
//
// The default separations are the outer step's design, fixed for the
// anatomy of kAnatomyDefaults. Each pair of neighbouring surfaces of a
// stage spans one anatomical distance, or a sum or difference of them:
//   level 8   top -> middle: EllipsoidDepth; middle -> bottom: ellipsoid
//             thickness + outer segments + RPE-to-choroid-edge;
//   quarter   BMEIS -> IB_RPE: ellipsoid + outer segments;
//             IB_RPE -> choroid edge;
//   half and full resolution  BMEIS -> IS/OSJ, IS/OSJ -> IB_RPE,
//             IB_RPE -> choroid edge;
//   pinned    IB_RPE -> OB_RPE; OB_RPE -> choroid edge (edge minus RPE).
//
// The adaptive rule, the same at every stage: a pair keeps its fixed
// separation while that admits the eye's measured distance for the pair,
// so that an eye the design fits is searched as by default. It admits the
// distance when its minimum lies at or below both the tiles' 10th
// percentile and the estimate less 2 voxels (a minimum the eye comes near
// forces a surface onto the next edge, a layer away), and its maximum at
// or above the estimate; where the pair's deeper surface only guides (a
// coarser stage's, or the full stage's deepest, the choroid's edge) the
// maximum may lie one full-resolution voxel (the estimator's accuracy)
// below it, and the full stage's deepest pair any distance while its
// fixed minimum lies 2 voxels or more below the RPE's measured thickness
// (short of a far edge, that surface settles in the choroid, out of the
// RPE's reach); both at the stage's resolution. Otherwise the pair's
// measured distance d (full-resolution voxels; for a sum or difference,
// that of the estimates, and in each tile that of the tile's own) gets the
// interval [d - m, d + m] with the margin m = max(2 voxels, 25% of d),
// widened where needed to hold the 10th to 90th percentile of the tiles
// that measured it; a distance in a sum that was not measured adds its
// default range (kAnatomyDefaults). Margins are not added term by term: a
// pair's spread is that of its own distance, and a looser pair lets the
// whole band climb a layer where the layers above repeat its pattern (a
// thin ONL under a bright OPL). At a stage of resolution factor f the
// separation is min = floor(low / f), max = ceil(high / f), min at least 1
// and max at least min. A pair whose
// distances are all unmeasured keeps its fixed separation. The pinned pair
// below OB_RPE follows its two neighbours (fixed while both are and its
// fixed minimum admits its own distance, the choroid's edge less the RPE),
// and the pinned pairs are widened where needed to add up to every
// distance the full stage allows between IB_RPE and its deepest surface.
// The quarter stage's BMEIS is drawn towards the level-8 middle surface
// within the design's 7 quarter voxels while the level-8 gap keeps its
// fixed separation; on an eye shallower than that (the OPL then lies
// within 7 quarter voxels of the band's top, and a row of B-scans can
// climb onto it) within the guide's own accuracy, 2 level-8 voxels.

#include <string>

#include "segmentation/outer/outer_anatomy.h"

struct SeparationRange {
  int minimum;
  int maximum;
};

struct OuterSeparations {
  SeparationRange level8TopToMiddle{14, 45};
  SeparationRange level8MiddleToBottom{3, 5};
  SeparationRange quarter[2] = {{3, 6}, {6, 12}};
  SeparationRange half[3] = {{3, 6}, {4, 10}, {9, 15}};
  SeparationRange full[3] = {{5, 13}, {5, 19}, {12, 20}};
  SeparationRange pinned[2] = {{5, 10}, {5, 10}};
  // How far (quarter-resolution voxels) the quarter stage's BMEIS may lie
  // from twice the level-8 middle surface before it pays.
  int quarterGuideReach = 7;
};

// The separations of every stage for the measured `anatomy`, by the rule
// above.
OuterSeparations deriveSeparations(const OuterAnatomy& anatomy);

// The block the adaptive run prints after the band search: each measured
// quantity (micrometres and voxels, measured or the default's and why)
// and the separations of every stage, one line each, ending in a newline.
std::string describeAdaptiveBand(const OuterAnatomy& anatomy, const OuterSeparations& separations);
