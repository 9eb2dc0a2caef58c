#include "review/surface_edits.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

SurfaceEditor::SurfaceEditor(LayerDocument document) : m_Original(document), m_Document(std::move(document)) {}

SurfaceEditor::SurfaceEditor(LayerDocument original, LayerDocument current)
    : m_Original(std::move(original)), m_Document(std::move(current)) {}

void SurfaceEditor::checkSurfaceAndBscan(int surface, int bscan) const {
  if (surface < 0 || surface >= static_cast<int>(m_Document.surfaces.size()))
    throw std::out_of_range("no surface " + std::to_string(surface));
  if (bscan < 0 || bscan >= m_Document.height) throw std::out_of_range("no B-scan " + std::to_string(bscan));
}

void SurfaceEditor::checkAscans(int first, int last) const {
  if (first < 0 || last >= m_Document.width || last < first)
    throw std::out_of_range("no A-scans " + std::to_string(first) + " to " + std::to_string(last));
}

// The depth bounded by the surface above (it may not lie deeper than this
// one) and the surface below (it may not lie shallower).
int SurfaceEditor::clampToNeighbours(int surface, int x, int y, int depth) const {
  if (surface > 0) {
    const int above = m_Document.depth(surface - 1, x, y);
    if (above != kMissingDepth) depth = std::max(depth, above);
  }
  if (surface + 1 < static_cast<int>(m_Document.surfaces.size())) {
    const int below = m_Document.depth(surface + 1, x, y);
    if (below != kMissingDepth) depth = std::min(depth, below);
  }
  return depth;
}

void SurfaceEditor::setDepth(EditStep& step, int surface, int x, int y, int depth) {
  if (m_Document.isUndefined(x, y)) return;
  const int clamped = clampToNeighbours(surface, x, y, depth);
  int& stored = m_Document.surfaces[surface].depths[static_cast<std::size_t>(y) * m_Document.width + x];
  if (stored == clamped) return;
  step.changes.push_back(ColumnChange{surface, y, x, stored, clamped});
  stored = clamped;
}

const EditStep& SurfaceEditor::keep(EditStep step) {
  if (step.changes.empty()) {
    m_Empty = std::move(step);
    return m_Empty;
  }
  m_Undone.clear();
  m_Done.push_back(std::move(step));
  if (m_Done.size() > kUndoSteps) m_Done.pop_front();
  return m_Done.back();
}

const EditStep& SurfaceEditor::draw(int surface, int bscan, int first, const std::vector<int>& depths) {
  checkSurfaceAndBscan(surface, bscan);
  if (depths.empty()) throw std::out_of_range("no depths to draw");
  checkAscans(first, first + static_cast<int>(depths.size()) - 1);
  for (int depth : depths) {
    if (depth < 0 || (m_Document.scanDepth > 0 && depth >= m_Document.scanDepth))
      throw std::out_of_range("depth " + std::to_string(depth) + " outside the scan");
  }
  EditStep step{"draw", surface, {}};
  for (std::size_t i = 0; i < depths.size(); ++i)
    setDepth(step, surface, first + static_cast<int>(i), bscan, depths[i]);
  return keep(std::move(step));
}

const EditStep& SurfaceEditor::interpolate(int surface, int fromBscan, int toBscan, int first, int last) {
  checkSurfaceAndBscan(surface, fromBscan);
  checkSurfaceAndBscan(surface, toBscan);
  checkAscans(first, last);
  if (toBscan < fromBscan) std::swap(fromBscan, toBscan);
  EditStep step{"interpolate", surface, {}};
  for (int x = first; x <= last; ++x) {
    const int from = m_Document.depth(surface, x, fromBscan);
    const int to = m_Document.depth(surface, x, toBscan);
    if (from == kMissingDepth || to == kMissingDepth) continue;
    for (int y = fromBscan + 1; y < toBscan; ++y) {
      const double t = static_cast<double>(y - fromBscan) / (toBscan - fromBscan);
      setDepth(step, surface, x, y, static_cast<int>(std::lround(from + t * (to - from))));
    }
  }
  return keep(std::move(step));
}

void SurfaceEditor::apply(const EditStep& step, bool forward) {
  for (const ColumnChange& c : step.changes)
    m_Document.surfaces[c.surface].depths[static_cast<std::size_t>(c.bscan) * m_Document.width + c.ascan] =
        forward ? c.after : c.before;
}

bool SurfaceEditor::undo() {
  if (m_Done.empty()) return false;
  // Steps go back last first, so every column returns to the depth it had
  // before the step, whatever the later steps clamped against.
  apply(m_Done.back(), false);
  m_Undone.push_back(std::move(m_Done.back()));
  m_Done.pop_back();
  return true;
}

bool SurfaceEditor::redo() {
  if (m_Undone.empty()) return false;
  apply(m_Undone.back(), true);
  m_Done.push_back(std::move(m_Undone.back()));
  m_Undone.pop_back();
  return true;
}

std::vector<int> SurfaceEditor::editedColumns() const {
  std::vector<int> counts;
  for (std::size_t s = 0; s < m_Document.surfaces.size(); ++s) {
    const std::vector<int>& now = m_Document.surfaces[s].depths;
    const std::vector<int>& then = m_Original.surfaces[s].depths;
    int count = 0;
    for (std::size_t k = 0; k < now.size(); ++k) count += now[k] != then[k];
    counts.push_back(count);
  }
  return counts;
}
