#pragma once
// Depths a user fixed in some columns of some surfaces, and how each search
// of the segmentation takes them: on its own grid and in its own depth
// frame, as hard constraints of the graph search.
//
// A PinGrid has the shape of a Surface (one row per B-scan, one entry per
// A-scan) and holds a depth where a column is pinned, -1 elsewhere; an empty
// grid pins nothing. Grids of the user's pins are in volume depth at full
// resolution; a search's grids are in its stage's frame.
//
// Where two neighbouring surfaces are both pinned in a column, the pins
// show the eye's distance between them: a search whose separations would
// not admit it widens them, over the whole grid, just enough (the eye at
// hand is thinner or thicker than the fixed separations assume), and says
// so in the notes. Steps steeper than a surface's own limits are eased: the
// search goes without those pins and its surface takes them afterwards.
//
// On a coarser level a pin is the corrected depth at that level's
// resolution: a coarse column is pinned at the mean of the fine pins in its
// block, shrunk and rounded. Those pins only guide the levels after, so a
// coarse search drops what its pins contradict (the rounding can bring two
// pins closer than a coarse separation allows) and goes on. At full
// resolution only crossing pins are the user's contradiction, reported
// with their place; a pin the model cannot follow (beyond the window,
// steeper than the step limits) is eased: the search goes round it, the
// surface takes it, and a note says where.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graphsearch/surface_pins.h"
#include "segmentation/common/surface_types.h"

using PinGrid = Surface;

// The user's pins on the surfaces of the two steps (volume depth).
struct SurfacePins {
  PinGrid top;                   // the top surface of the retina
  std::array<PinGrid, 3> inner;  // the inner surfaces, shallowest first
  std::array<PinGrid, 4> band;   // the outer band's surfaces, shallowest first
  // Called with a search's name as it starts (progress), when set.
  std::function<void(const std::string&)> searching;
  // Where the searches say what they changed to admit the pins, when set.
  std::vector<std::string>* notes = nullptr;

  bool topPinned() const;
  bool bandPinned() const;
  bool innerPinned() const;
};

// The names StagePins gives the user's surfaces: the top surface, the inner
// surfaces, then the outer band's, as SurfacePins lists them.
constexpr int kTopPinName = 0;
constexpr int kInnerPinName = 1;  // + index of the inner surface
constexpr int kBandPinName = 4;   // + index of the band's surface

// The pins of one search: one grid per surface of the search, in its frame
// (empty: none), the caller's name of each surface for a report of a
// contradiction (-1: a surface no user pin reaches), and whether the search
// drops the pins it cannot hold (a coarse level) or eases them.
struct StagePins {
  std::vector<PinGrid> grids;
  std::vector<int> names;
  bool letGoOfContradictions = false;
  int level = 1;  // the search's grid is the volume's shrunk by this
  const std::function<void(const std::string&)>* searching = nullptr;
  std::vector<std::string>* notes = nullptr;
  // Pins a surface's own step limits cannot reach from the pin before it
  // on its B-scan (or in its column): a stroke steeper than the search may
  // follow. The search goes without them and its surface takes them
  // afterwards, as every pin (holdStagePins). Filled by the search adapter.
  struct Eased {
    std::size_t k;
    int x, y, depth;
  };
  std::vector<Eased> eased;
};

// A pin moved above a frame's first depth: still a pin, which the search
// finds outside its window, not a column without one.
constexpr int kPinAboveFrame = -1000000;

// A search's pins taken from the user's: `grids` and `names` as above; a
// search at `level` above 1 is coarse and drops what it cannot hold;
// progress and notes go where the user's pins say.
StagePins stagePinsOf(const SurfacePins& from, std::vector<PinGrid> grids, std::vector<int> names, int level);

// The search's pins of an optional stage, or none.
inline StagePins* orNull(std::optional<StagePins>& pins) { return pins ? &*pins : nullptr; }

// True when some entry of `pins` is a pin.
bool anyPin(const PinGrid& pins);

// `pins` shrunk by `level` en face and in depth: coarse column (x, y) holds
// the fine columns [level x, level x + level) x [level y, level y + level);
// its pin is the mean of their pins divided by level, rounded to the nearest
// (-1 when none of them is pinned, kPinAboveFrame when one of them is). The coarse grid has the rows and entries
// of the fine one divided by level (truncated). An empty grid stays empty.
PinGrid pinsAtLevel(const PinGrid& pins, int level);

// Every pin moved by `by` (into a frame whose depth 0 is volume depth -by);
// per column with a map of the grid's shape. A pin that would fall above
// depth 0 becomes kPinAboveFrame.
PinGrid movedPins(PinGrid pins, int by);
PinGrid movedPins(PinGrid pins, const std::vector<std::vector<int>>& by);

// The pinned entries of `surface` take their pins again (after a row
// smoothing, which moves them). Nothing happens for an empty grid.
void holdPins(Surface& surface, const PinGrid& pins);

// How far drawn B-scans speak for the B-scans around them, where a search
// follows them beyond their own columns (coarse guides, widened
// separations): between two of them at most this far apart, and from the
// first or the last of two or more to the edge of the scan when that is
// within half of it. Not into a stretch no stroke bounds on both sides, nor
// from a lone stroke: the search had it right there, or the user has not
// got there yet.
constexpr int kStrokeReachBscans = 64;

// The pinned rows that speak for row y of a column pinned in `rows`
// (ascending) of `count` rows, `reach` rows being kStrokeReachBscans at the
// grid's level: y itself twice when pinned, the two around it, the first
// or the last twice towards the edge, or {-1, -1} for none.
struct SpeakingRows {
  int before = -1, after = -1;
};
SpeakingRows rowsSpeakingFor(const std::vector<int>& rows, int y, int count, int reach);

// Every column's unpinned rows filled from the rows that speak for them
// (rowsSpeakingFor): linearly (to the nearest) between two, as the one
// towards an edge; other rows stay without. For coarse guides only: these
// are not the user's pins.
PinGrid pinsFilledAlongColumns(PinGrid pins, int reach);

// After a search: the pins it kept (its grids, in its frame) and those it
// eased, moved by `by` into the frame of `surface`, which takes them again
// (holdPins).
void holdStagePins(Surface& surface, const StagePins& stage, std::size_t k, int by);

// The search's pin map (X*Y*S, surface k's grid at x + X*(y + Y*k)), empty
// when no grid holds a pin. Pins outside 0..Z-1 must have been dealt with
// (see the search adapters).
optnet::PinMap pinMapOf(const StagePins& stage, int X, int Y);
