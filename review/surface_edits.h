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

// One correction as the user made it, and the columns it changed (only those
// whose depth differs).
struct EditStep {
  std::string kind;  // "draw" or "interpolate"
  int surface = 0;
  std::vector<ColumnChange> changes;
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
  const EditStep& draw(int surface, int bscan, int first, const std::vector<int>& depths);

  // Every B-scan strictly between `fromBscan` and `toBscan` takes, over
  // A-scans first..last, the depth interpolated linearly (rounded to the
  // nearest, halves away from zero) between the two B-scans' depths of the
  // same column, clamped as draw clamps. A column where either end has no
  // depth is left alone. Throws std::out_of_range as draw does.
  const EditStep& interpolate(int surface, int fromBscan, int toBscan, int first, int last);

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
  int clampToNeighbours(int surface, int x, int y, int depth) const;
  void setDepth(EditStep& step, int surface, int x, int y, int depth);
  const EditStep& keep(EditStep step);
  void apply(const EditStep& step, bool forward);

  LayerDocument m_Original;
  LayerDocument m_Document;
  std::deque<EditStep> m_Done;
  std::vector<EditStep> m_Undone;
  EditStep m_Empty;
};
