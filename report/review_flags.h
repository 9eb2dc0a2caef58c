#pragma once
// Review flags: checks that tell a user when a segmentation looks wrong
// before its numbers are trusted.
//
// Every check measures one value over the valid area (field_sectors.h) and
// raises its flag when the value exceeds the check's threshold. The checks
// and their thresholds (the README documents the same table):
//
//   surface order      % of columns where a surface lies above the one before it      > 0
//   missing depths     % of columns where a surface has no depth                      > 1
//   too thin: L        % of columns where layer L is thinner than its least thickness > 5
//   too thick: L       % of columns where layer L is thicker than its most thickness  > 5
//   jumps: S           % of pairs of neighbouring columns (along x or along y) where
//                      surface S moves by more than kJumpLimit um                      > 0.05
//   pinned: S1-S2      separations of S2 below S1 piling up at an end of their range
//                      (held at a limit): % of columns at the end (1st or 99th
//                      percentile) minus % one voxel inside it; for OB_RPE below
//                      IB_RPE and below IS/OSJ                                       > 25
//   off edge: S        with a volume: % of columns where surface S does not sit on an
//                      intensity edge of its own sign                                 > 25
//   choroid edge       with a volume: % of columns where the choroid's lower edge
//                      (the strongest falling edge below OB_RPE, over the column
//                      and its neighbours) lies less than 28 um below IB_RPE, closer
//                      than the outer band's search expects                           > 50
//
// Every check also lists where it fires, whether it raises its flag or not:
// the columns it counted towards its value, as runs of neighbouring A-scans
// on each B-scan (see FlaggedRange). What each check lists:
//
//   surface order      the columns where some surface lies above the one before it
//   missing depths     the columns lacking the depth of at least one surface
//   too thin/thick: L  the columns where L is thinner (thicker) than its range
//   jumps: S           both columns of every pair where S moves too far
//   pinned: S1-S2      the columns whose separation lies at the end it piles up
//                      at; nothing when it piles up at neither (value 0)
//   off edge: S        the columns where S does not sit on an edge of its sign
//   choroid edge       the columns whose choroid's lower edge lies too close
//
// A check that does not apply (a layer without a plausible range, a pair of
// surfaces the document lacks, no volume) is not listed. Adding a check is
// adding one function to the table in review_flags.cpp.
//
// Cost: a few passes over the grid (and one more per check over a mark per
// column, for its places); with a volume, a dozen samples per
// column and surface, and some 200 for the choroid's edge.

#include <string>
#include <vector>

#include "report/field_sectors.h"
#include "report/layer_document.h"
#include "report/layer_thickness.h"
#include "report/volume_samples.h"

// A run of neighbouring columns where a check fires: A-scans first through
// last (both counted) of B-scan `bscan` (x and y on the grid, from 0).
struct FlaggedRange {
  int bscan = 0;
  int first = 0, last = 0;
  bool operator==(const FlaggedRange& other) const {
    return bscan == other.bscan && first == other.first && last == other.last;
  }
};

struct ReviewFlag {
  std::string check;  // "too thin: ONL"
  double value = 0;   // in the check's unit (a percentage for every check above)
  double threshold = 0;
  bool flagged = false;  // value > threshold
  std::string reason;    // one sentence saying what was measured
  // The columns counted towards `value`, as maximal runs sorted by B-scan
  // and then by A-scan; empty when the check counted none.
  std::vector<FlaggedRange> places;
};

// Plausible thickness of a mouse retinal layer, in um.
struct PlausibleRange {
  const char* layer;
  double least, most;
};
// NFL-GCL-IPL 30-120, INL 12-55, OPL 5-35, ONL 10-110, IS 4-30, OS 5-45,
// RPE 4-30, total 100-350.
const std::vector<PlausibleRange>& plausibleRanges();

// The largest move of a surface between neighbouring columns that the
// anatomy allows outside the nerve-head disc, in um.
constexpr double kJumpLimit = 20;

struct ReviewInput {
  const LayerDocument* document = nullptr;
  const FieldSectors* field = nullptr;
  const std::vector<Layer>* layers = nullptr;
  const std::vector<std::vector<float>>* maps = nullptr;  // thicknessMap of each layer
  const VolumeSamples* volume = nullptr;                  // nullptr: no edge checks
  // The adaptive outer band made the document (its run record says so):
  // the choroid's lower edge close below IB_RPE, which only the default
  // band cannot follow, is reported without a flag.
  bool madeAdaptive = false;
};

// Whether a run record beside the surfaces document (PATH.run.json, which
// Strativo writes for an adaptive outer band) says that the adaptive band
// made it. False when there is none, it cannot be read, or it does not
// name this document's bytes (its "document" size and SHA-256, see
// strativo/run_record.h): a record left by an earlier run, and one written
// before records named their document, are taken as none.
//
// Cost: the document is read once for its digest when the record is an
// adaptive run's of the same size (about a second per GB).
bool madeWithAdaptiveBand(const std::string& documentPath);

// Whether `check` is of the kinds that catch the failures of Strativo's
// default outer band on a retina its fixed separations do not fit
// ("jumps", "off edge", "reversed edge", "vitreous contrast: ILM", "choroid
// edge"), which the adaptive band mends.
bool catchesBandFailures(const std::string& check);

// What the report's page and the review's flags pane lead with, once for
// all the flags: segmenting again takes a command and minutes of the
// machine's time, correcting by hand far longer.
enum class BandAdvice {
  none,          // no raised flag catches the band's failures
  segmentAgain,  // some do, and the default band may have made the document
  madeAdaptive,  // some do, yet the adaptive band made it: the review is left
};

// What the advice needs of the document besides the flags: whether a review
// saved it (its state beside it; a run written over it would lose the
// corrections, so nothing is advised) and whether its run record says the
// adaptive band made it. Cost: the record's read, and the document's digest
// when the record's size matches.
struct BandFacts {
  bool savedReview = false;
  bool madeAdaptive = false;
};
BandFacts bandFactsOf(const std::string& documentPath);

// The advice on a document with these flags and facts.
BandAdvice adviseOnBand(const std::vector<ReviewFlag>& flags, const BandFacts& facts);

// The same for the document at `documentPath`, whose facts are read only
// when a raised flag catches the band's failures.
BandAdvice adviseOnBand(const std::vector<ReviewFlag>& flags, const std::string& documentPath);

// The advice's one sentence, without the command and the final stop; ""
// for none.
const char* bandAdviceText(BandAdvice advice);

// Runs every check that applies, in the order of the table above.
std::vector<ReviewFlag> reviewSegmentation(const ReviewInput& input);

// The input of the checks for a caller that has not measured the layers:
// the document's report layers and their thickness maps, worked out here
// and held with the input that points at them (so it neither copies nor
// moves). `document`, `field` and `volume` must outlive it.
struct MeasuredReviewInput {
  MeasuredReviewInput(const LayerDocument& document, const FieldSectors& field, const VolumeSamples* volume);
  MeasuredReviewInput(const MeasuredReviewInput&) = delete;
  MeasuredReviewInput& operator=(const MeasuredReviewInput&) = delete;
  std::vector<Layer> layers;
  std::vector<std::vector<float>> maps;
  ReviewInput input;
};

// The spread of one sample about its neighbour in depth inside the retina
// (between the first and the last surface, every third column each way):
// the scale the edge checks measure their steps in. Needs input.volume.
// Cost: a pass over a ninth of the retina's samples.
double retinaSampleNoise(const ReviewInput& input);

// The mean of the values (NaN where not measured) of column (x, y) of a
// width x height grid and its eight neighbours; NaN when none is measured.
double columnNeighbourhoodMean(const std::vector<double>& values, int width, int height, int x, int y);
