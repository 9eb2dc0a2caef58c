#include "review/surface_edits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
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
// one) and, with `boundBelow`, the surface below (it may not lie shallower);
// `neighbour` is the one it stopped on, or -1.
int SurfaceEditor::clampToNeighbours(int surface, int x, int y, int depth, bool boundBelow, int* neighbour) const {
  *neighbour = -1;
  if (surface > 0) {
    const int above = m_Document.depth(surface - 1, x, y);
    if (above != kMissingDepth && depth < above) {
      depth = above;
      *neighbour = surface - 1;
    }
  }
  if (boundBelow && surface + 1 < static_cast<int>(m_Document.surfaces.size())) {
    const int below = m_Document.depth(surface + 1, x, y);
    if (below != kMissingDepth && depth > below) {
      depth = below;
      *neighbour = surface + 1;
    }
  }
  return depth;
}

void SurfaceEditor::setStored(EditStep& step, int surface, int x, int y, int depth) {
  int& stored = m_Document.surfaces[surface].depths[static_cast<std::size_t>(y) * m_Document.width + x];
  if (stored == depth) return;
  step.changes.push_back(ColumnChange{surface, y, x, stored, depth});
  stored = depth;
}

void SurfaceEditor::setDepth(EditStep& step, int surface, int x, int y, int depth, bool boundBelow) {
  if (m_Document.isUndefined(x, y)) return;
  step.covered.push_back(ColumnRun{surface, y, x, x});
  int neighbour = -1;
  const int clamped = clampToNeighbours(surface, x, y, depth, boundBelow, &neighbour);
  if (neighbour >= 0) step.clamped.push_back(ColumnRun{neighbour, y, x, x});
  setStored(step, surface, x, y, clamped);
}

// Every surface below `surface` at the column moves `by` voxels, kept inside
// the scan: they keep their order, as each moves alike or stops at an end.
void SurfaceEditor::moveBelow(EditStep& step, int surface, int x, int y, int by) {
  const int deepest = m_Document.scanDepth > 0 ? m_Document.scanDepth - 1 : std::numeric_limits<int>::max();
  for (int s = surface + 1; s < static_cast<int>(m_Document.surfaces.size()); ++s) {
    const int depth = m_Document.depth(s, x, y);
    if (depth == kMissingDepth) continue;
    step.covered.push_back(ColumnRun{s, y, x, x});
    const long moved = static_cast<long>(depth) + by;
    setStored(step, s, x, y, static_cast<int>(std::min<long>(deepest, std::max<long>(0, moved))));
  }
}

namespace {

// Single columns merged into runs of neighbouring A-scans, by neighbour,
// B-scan and A-scan.
std::vector<ColumnRun> mergedRuns(std::vector<ColumnRun> columns) {
  std::sort(columns.begin(), columns.end(), [](const ColumnRun& a, const ColumnRun& b) {
    return std::tie(a.surface, a.bscan, a.first) < std::tie(b.surface, b.bscan, b.first);
  });
  std::vector<ColumnRun> runs;
  for (const ColumnRun& c : columns) {
    if (!runs.empty() && runs.back().surface == c.surface && runs.back().bscan == c.bscan &&
        runs.back().last + 1 >= c.first) {
      runs.back().last = std::max(runs.back().last, c.last);
    } else {
      runs.push_back(c);
    }
  }
  return runs;
}

}  // namespace

const EditStep& SurfaceEditor::keep(EditStep step) {
  step.clamped = mergedRuns(std::move(step.clamped));
  step.covered = mergedRuns(std::move(step.covered));
  if (step.changes.empty()) {
    m_Empty = std::move(step);
    return m_Empty;
  }
  m_Undone.clear();
  m_Done.push_back(std::move(step));
  if (m_Done.size() > kUndoSteps) m_Done.pop_front();
  return m_Done.back();
}

const EditStep& SurfaceEditor::draw(int surface, int bscan, int first, const std::vector<int>& depths, Below below) {
  checkSurfaceAndBscan(surface, bscan);
  if (depths.empty()) throw std::out_of_range("no depths to draw");
  checkAscans(first, first + static_cast<int>(depths.size()) - 1);
  for (int depth : depths) {
    if (depth < 0 || (m_Document.scanDepth > 0 && depth >= m_Document.scanDepth))
      throw std::out_of_range("depth " + std::to_string(depth) + " outside the scan");
  }
  const bool follow = below == Below::Follow;
  EditStep step{"draw", surface, {}, {}};
  for (std::size_t i = 0; i < depths.size(); ++i) {
    const int x = first + static_cast<int>(i);
    const int before = m_Document.depth(surface, x, bscan);
    setDepth(step, surface, x, bscan, depths[i], !follow);
    if (follow && before != kMissingDepth && !m_Document.isUndefined(x, bscan))
      moveBelow(step, surface, x, bscan, m_Document.depth(surface, x, bscan) - before);
  }
  return keep(std::move(step));
}

void SurfaceEditor::interpolateColumns(EditStep& step, int surface, int fromBscan, int toBscan, int first, int last) {
  for (int x = first; x <= last; ++x) {
    const int from = m_Document.depth(surface, x, fromBscan);
    const int to = m_Document.depth(surface, x, toBscan);
    if (from == kMissingDepth || to == kMissingDepth) continue;
    for (int y = fromBscan + 1; y < toBscan; ++y) {
      const double t = static_cast<double>(y - fromBscan) / (toBscan - fromBscan);
      setDepth(step, surface, x, y, static_cast<int>(std::lround(from + t * (to - from))));
    }
  }
}

const EditStep& SurfaceEditor::interpolate(int surface, int fromBscan, int toBscan, int first, int last) {
  checkSurfaceAndBscan(surface, fromBscan);
  checkSurfaceAndBscan(surface, toBscan);
  checkAscans(first, last);
  if (toBscan < fromBscan) std::swap(fromBscan, toBscan);
  EditStep step{"interpolate", surface, {}, {}};
  interpolateColumns(step, surface, fromBscan, toBscan, first, last);
  return keep(std::move(step));
}

const EditStep& SurfaceEditor::replaceDepths(const std::string& kind, const std::vector<std::vector<int>>& depths,
                                             std::vector<ColumnRun> held) {
  const std::size_t columns = static_cast<std::size_t>(m_Document.width) * m_Document.height;
  if (depths.size() != m_Document.surfaces.size())
    throw std::invalid_argument(std::to_string(depths.size()) + " surfaces for a document of " +
                                std::to_string(m_Document.surfaces.size()));
  for (const std::vector<int>& surface : depths) {
    if (surface.size() != columns) throw std::invalid_argument("depths of another grid than the document's");
    for (int depth : surface)
      if (depth < kMissingDepth || (m_Document.scanDepth > 0 && depth >= m_Document.scanDepth))
        throw std::out_of_range("depth " + std::to_string(depth) + " outside the scan");
  }
  EditStep step{kind, 0, {}, {}, std::move(held)};
  for (std::size_t s = 0; s < depths.size(); ++s) {
    for (int y = 0; y < m_Document.height; ++y) {
      for (int x = 0; x < m_Document.width; ++x) {
        const int depth = depths[s][static_cast<std::size_t>(y) * m_Document.width + x];
        if (depth != kMissingDepth && !m_Document.isUndefined(x, y)) setStored(step, static_cast<int>(s), x, y, depth);
      }
    }
  }
  return keep(std::move(step));
}

std::vector<ColumnRun> SurfaceEditor::drawnRuns(int surface) const {
  std::map<int, ColumnRun> drawn;  // by B-scan
  for (const EditStep& step : m_Done) {
    if (step.kind != "draw" || step.surface != surface) continue;
    for (const ColumnChange& c : step.changes) {
      if (c.surface != surface) continue;
      auto [run, added] = drawn.try_emplace(c.bscan, ColumnRun{surface, c.bscan, c.ascan, c.ascan});
      if (!added) {
        run->second.first = std::min(run->second.first, c.ascan);
        run->second.last = std::max(run->second.last, c.ascan);
      }
    }
  }
  std::vector<ColumnRun> runs;
  for (const auto& entry : drawn) runs.push_back(entry.second);
  return runs;
}

const EditStep& SurfaceEditor::interpolateDrawn(int surface) {
  checkSurfaceAndBscan(surface, 0);
  const std::vector<ColumnRun> drawn = drawnRuns(surface);
  EditStep step{"interpolate", surface, {}, {}};
  for (std::size_t i = 1; i < drawn.size(); ++i) {
    const ColumnRun& from = drawn[i - 1];
    const ColumnRun& to = drawn[i];
    interpolateColumns(step, surface, from.bscan, to.bscan, std::min(from.first, to.first),
                       std::max(from.last, to.last));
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
