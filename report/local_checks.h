#pragma once
// Review checks of failures confined to part of the volume.
//
// The checks of review_flags.h average over the whole valid area: a surface
// that fails over a sixth of the B-scans scores a sixth of what it would
// over all of them and stays under its threshold. These checks score runs
// of neighbouring lines instead and keep the worst: every run of a sixth of
// the B-scans (at least kLeastRunLines of them, all of them when there are
// fewer) and every run of a sixth of the A-scans (across all B-scans). Each
// check counts some of the columns it can measure; its value is the share
// counted in the run where that share is largest, among the runs that hold
// at least a quarter as many measured columns as the fullest run (so that a
// run at the edge of the field or mostly undefined does not decide on a
// handful of columns). With a volume only:
//
//   vitreous contrast: ILM  % of the columns of the worst run where the
//                       15 um below the ILM (from 3 um below it: the nerve
//                       fibres and ganglion cells) are not brighter than the
//                       15 um of vitreous above it (from 3 um above) by
//                       kVitreousLeastContrast times the volume's noise: an
//                       ILM that lies in the vitreous, or inside the
//                       retina, over part of the volume                    > 50
//   reversed edge: S    % of the columns of the worst run where surface S
//                       sits on an intensity edge of the sign opposite to
//                       its own: the step across it (as "off edge" measures
//                       it, over the column and its eight neighbours)
//                       reaches kReversedLeastStep times the noise the
//                       other way; a surface that slid onto its neighbour's
//                       edge, as band surfaces a layer too deep or too
//                       shallow do                                          > 25
//
// The noise is the one "off edge" uses: the robust standard deviation of one
// sample, from the median difference of neighbouring samples inside the
// retina. A surface's own sign is that of most of its columns' steps, so a
// surface drawn on a neighbour's edge everywhere is not reversed anywhere
// (the whole-volume checks catch that).
//
// These thresholds leave out, on purpose, a surface a few voxels off its
// edge over part of the volume (it stays on its own side of the edge, or on
// no edge, and its layers' thicknesses stay plausible): "off edge" counts
// it over the whole volume. They catch the gross local failures: an ILM in
// the vitreous (no contrast below it) or inside the retina (bright above
// it), and band surfaces a layer too deep or too shallow (on the edges of
// the opposite sign).
//
// Each check lists as its places the columns it counted inside its worst
// run (the B-scans of that run, or all B-scans within its A-scans), whether
// it raises its flag or not; nothing when it counted none there. A check
// that cannot measure a single column (no volume, no surface named ILM, a
// surface whose samples all fall outside the volume) is not listed.
//
// Cost: per surface, six samples per column and one pass over the columns
// for the runs; twenty samples per column for the vitreous; the noise once,
// from every third column's retina.

#include <vector>

#include "report/review_flags.h"

// The runs of lines the checks compare: this share of the lines, at least
// kLeastRunLines, at most all of them.
constexpr double kLocalRunFraction = 1.0 / 6;
constexpr int kLeastRunLines = 3;

// The lines of a run, for `lines` B-scans (or A-scans), 0 for none.
int localRunLines(int lines);

// A column's vitreous is dark when the retina's samples below the ILM are
// brighter than the samples above it by more than this many noise
// deviations (their means over the column and its neighbours).
constexpr double kVitreousLeastContrast = 2;
// Reversed: the step across a surface, against its own sign, beyond this
// many noise deviations.
constexpr double kReversedLeastStep = 1.5;

// Appends "vitreous contrast: ILM" and one "reversed edge: S" per surface,
// in document order, to `out` (nothing without a volume).
void checkLocalFailures(const ReviewInput& input, std::vector<ReviewFlag>* out);
