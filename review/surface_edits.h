#pragma once
// The surfaces of one document under review, and the corrections a user
// makes to them: a surface drawn anew over a range of A-scans of one B-scan,
// or interpolated between two B-scans; each correction one step that can be
// undone and redone.
//
// Order: an edited surface never crosses its neighbours. A drawn or
// interpolated depth is clamped between the depth of the surface above and
// the depth of the surface below at that column (touching is allowed, as the
// report's order check allows it); the neighbours themselves are never moved.
// A neighbour without a depth at the column (kMissingDepth) does not bound it.
// Columns the document declares undefined are never changed.
//
// Cost: a correction touches only its columns; the history keeps each
// step's changed columns (20 bytes each), at most kUndoSteps steps.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "report/layer_document.h"

// One column's depth before and after a step.
struct ColumnChange {
  int surface = 0, bscan = 0, ascan = 0;
  int before = 0, after = 0;
};

// A-scans first..last of one B-scan, on one surface.
struct ColumnRun {
  int surface = 0, bscan = 0, first = 0, last = 0;
};

// One correction as the user made it, and the columns it changed (only those
// whose depth differs).
struct EditStep {
  std::string kind;  // "draw", "interpolate" or "resegment"
  int surface = 0;   // the surface corrected; a following draw changes the ones below it too
  std::vector<ColumnChange> changes;
  // Where it stopped on a neighbour: runs on that neighbour, by neighbour,
  // B-scan and A-scan (told to the user, not logged).
  std::vector<ColumnRun> clamped;
  // The columns a draw or an interpolation set, changed or not (a following
  // draw's surfaces below included), by surface, B-scan and A-scan: the
  // user's word on them, which a re-segmentation holds. For a
  // re-segmentation, the columns it held.
  std::vector<ColumnRun> covered = {};
};

// How a drawn surface treats the surfaces below it.
enum class Below {
  Bound,   // they bound it: the stroke stops on the next one
  Follow,  // they move with it, each by the drawn surface's change at its column
};

// Steps kept for undo; older steps are forgotten (their changes stay).
constexpr std::size_t kUndoSteps = 1000;

class SurfaceEditor {
public:
  // Takes the document as read; its depths are what "unchanged" means.
  explicit SurfaceEditor(LayerDocument document);
  // Starts from `current` (the depths of a review saved before, of the same
  // form, grid and surfaces) where `original` still says what "unchanged"
  // means; there is nothing to undo.
  SurfaceEditor(LayerDocument original, LayerDocument current);

  // Surface `surface` on B-scan `bscan` takes depths[i] at A-scan first + i,
  // each clamped between its neighbours; undefined columns are skipped.
  // Returns the step (no changes when every depth was already there; an
  // empty step is not kept). Throws std::out_of_range for a surface, B-scan
  // or A-scan range outside the document, or a depth outside 0..scan depth
  // - 1 when the document gives its depth.
  //
  // With Below::Follow the surfaces below keep their distances to it: each
  // moves by the drawn surface's change at the column (kept inside the
  // scan), so that a stack of surfaces lying too deep or too shallow moves
  // in one stroke; the surface above still bounds it. Their changes are in
  // the same step.
  const EditStep& draw(int surface, int bscan, int first, const std::vector<int>& depths, Below below = Below::Bound);

  // Every B-scan strictly between `fromBscan` and `toBscan` takes, over
  // A-scans first..last, the depth interpolated linearly (rounded to the
  // nearest, halves away from zero) between the two B-scans' depths of the
  // same column, clamped as draw clamps. A column where either end has no
  // depth is left alone. Throws std::out_of_range as draw does.
  const EditStep& interpolate(int surface, int fromBscan, int toBscan, int first, int last);

  // One interpolation step across every pair of consecutive B-scans drawn
  // on `surface` (by the draw steps in force), each pair over the A-scans
  // drawn on either of the two; kind "interpolate". Fewer than two drawn
  // B-scans give an empty step. Cost: the columns between the pairs.
  const EditStep& interpolateDrawn(int surface);

  // Every defined column of every surface whose depth in `depths` (per
  // surface, y * width + x, as LayerDocument's) differs and is not
  // kMissingDepth takes it, as one step of `kind` whose `covered` is
  // `held`. Unlike a draw it does not clamp: the depths come whole, in
  // order, from a search. Throws std::invalid_argument for depths of
  // another shape, std::out_of_range for a depth outside the scan. Cost:
  // one pass over the grid.
  const EditStep& replaceDepths(const std::string& kind, const std::vector<std::vector<int>>& depths,
                                std::vector<ColumnRun> held);

  // Per B-scan drawn on `surface` by the steps in force, the A-scans its
  // draws changed, first..last; ascending by B-scan.
  std::vector<ColumnRun> drawnRuns(int surface) const;

  // Take back the last step, or make the last undone step again. False
  // when there is none.
  bool undo();
  bool redo();

  const LayerDocument& document() const { return m_Document; }
  const LayerDocument& original() const { return m_Original; }

  // Per surface, the columns whose depth differs from the original's.
  std::vector<int> editedColumns() const;

  // The steps made so far, oldest first, undone ones excluded (for the
  // edit log).
  const std::deque<EditStep>& steps() const { return m_Done; }

private:
  void checkSurfaceAndBscan(int surface, int bscan) const;
  void checkAscans(int first, int last) const;
  int clampToNeighbours(int surface, int x, int y, int depth, bool boundBelow, int* neighbour) const;
  void setDepth(EditStep& step, int surface, int x, int y, int depth, bool boundBelow = true);
  void setStored(EditStep& step, int surface, int x, int y, int depth);
  void moveBelow(EditStep& step, int surface, int x, int y, int by);
  void interpolateColumns(EditStep& step, int surface, int fromBscan, int toBscan, int first, int last);
  const EditStep& keep(EditStep step);
  void apply(const EditStep& step, bool forward);

  LayerDocument m_Original;
  LayerDocument m_Document;
  std::deque<EditStep> m_Done;
  std::vector<EditStep> m_Undone;
  EditStep m_Empty;
};
