/*
 * Checks whether pinned heights can all hold under the smoothness and separation limits, by
 * narrowing a least and a most height per column until nothing changes or a range is empty.
 * find_pin_conflict turns the limits into differences on flat column indices, applies the pins and
 * then runs the propagation, so all differences and pins must be in place before the run. The run
 * ends either with ranges for the caller or with the column whose empty range fills the conflict.
 */
#include "graphsearch/surface_pins.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace optnet {
namespace {

// h_to >= min(h_from + d, top), one per constraint, listed from its `from`.
struct difference {
  std::uint64_t from, to;
  std::int64_t d;
};

// A queue holds columns whose range changed and whose neighbours must be looked at again. Bounds
// are integers that only tighten, and an empty range stops the run, so it ends even when
// constraints form cycles.
class bounds_propagation {
public:
  bounds_propagation(std::uint64_t count, std::int64_t top) : top_(top), least_(count, 0), most_(count, top) {
    out_.resize(count);
    in_.resize(count);
  }

  // A difference beyond the depths binds nothing: the graph has no arc
  // that reaches from a depth to one d away.
  void add(std::uint64_t from, std::uint64_t to, std::int64_t d) {
    if (d > top_ || d < -top_) return;
    const std::size_t k = constraints_.size();
    constraints_.push_back({from, to, d});
    out_[from].push_back(k);
    in_[to].push_back(k);
  }

  // A pin beyond the grid empties the range at once: with top 9, a pin of 12 gives least 12 and
  // most 9.
  void pin(std::uint64_t v, std::int64_t depth) {
    least_[v] = std::max(least_[v], depth);
    most_[v] = std::min(most_[v], depth);
    queue_.push_back(v);
  }

  // Runs to the fixed point or the first empty range; returns its column
  // or count() when there is none.
  std::uint64_t run() {
    // Needed because the loop below tests only ranges it changes, not those the pins emptied.
    for (std::uint64_t v = 0; v < least_.size(); ++v)
      if (least_[v] > most_[v]) return v;
    while (!queue_.empty()) {
      const std::uint64_t v = queue_.front();
      queue_.pop_front();
      // v's least height raises its successors' least heights; its most
      // height lowers its predecessors' most heights.
      for (std::size_t k : out_[v]) {
        const difference& c = constraints_[k];
        // Capped at top as the constraint is: least 8 with d = 3 and top 9 asks for 9, not 11.
        const std::int64_t raised = std::min(least_[v] + c.d, top_);
        if (raised > least_[c.to] && !tighten(c.to, raised, most_[c.to])) return c.to;
      }
      for (std::size_t k : in_[v]) {
        const difference& c = constraints_[k];
        // With top still allowed for v, min(h_from + d, top) fits under it whatever h_from is, so
        // the predecessor is not bounded.
        if (most_[v] >= top_) continue;
        // Below top the cap cannot help: most 5 with d = -2 lets the predecessor reach 7 at most.
        const std::int64_t lowered = most_[v] - c.d;
        if (lowered < most_[c.from] && !tighten(c.from, least_[c.from], lowered)) return c.from;
      }
    }
    return least_.size();
  }

  std::int64_t least(std::uint64_t v) const { return least_[v]; }
  std::int64_t most(std::uint64_t v) const { return most_[v]; }
  // Moves the ranges out, so least() and most() must not be called afterwards.
  pin_bounds take() { return pin_bounds{std::move(least_), std::move(most_)}; }

private:
  // Sets v's range; false when it is empty.
  bool tighten(std::uint64_t v, std::int64_t least, std::int64_t most) {
    // Stored before the test, so that a conflict can report the crossed bounds.
    least_[v] = least;
    most_[v] = most;
    if (least > most) return false;
    queue_.push_back(v);
    return true;
  }

  std::int64_t top_;
  std::vector<std::int64_t> least_, most_;
  std::vector<difference> constraints_;
  // Positions in constraints_, which stay valid as that vector grows.
  std::vector<std::vector<std::size_t>> out_, in_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace

pin_conflict find_pin_conflict(std::uint64_t X, std::uint64_t Y, std::uint64_t Z,
                               const std::vector<const SmoothnessMap*>& smooth_x,
                               const std::vector<const SmoothnessMap*>& smooth_y,
                               const std::vector<pin_relation>& relations, const PinMap& pins, pin_bounds* bounds_out) {
  const std::uint64_t S = smooth_x.size();
  if (pins.size() != X * Y * S || smooth_y.size() != S)
    throw std::invalid_argument("find_pin_conflict: The pins must give one height or none per column and surface.");
  pin_conflict conflict;
  if (std::none_of(pins.begin(), pins.end(), [](std::int64_t p) { return p >= 0; })) return conflict;
  const std::int64_t top = std::int64_t(Z) - 1;
  auto at = [&](std::uint64_t x, std::uint64_t y, std::uint64_t s) { return x + X * (y + Y * s); };
  bounds_propagation bounds(X * Y * S, top);
  for (std::uint64_t s = 0; s < S; ++s)
    for (std::uint64_t y = 0; y < Y; ++y)
      for (std::uint64_t x = 0; x < X; ++x) {
        // h(x) - h(next) <= a and h(next) - h(x) <= b.
        if (x + 1 < X) {
          const auto ab = (*smooth_x[s])[y][x];
          bounds.add(at(x, y, s), at(x + 1, y, s), -ab.first);
          bounds.add(at(x + 1, y, s), at(x, y, s), -ab.second);
        }
        if (y + 1 < Y) {
          const auto ab = (*smooth_y[s])[y][x];
          bounds.add(at(x, y, s), at(x, y + 1, s), -ab.first);
          bounds.add(at(x, y + 1, s), at(x, y, s), -ab.second);
        }
      }
  for (const pin_relation& r : relations)
    for (std::uint64_t y = 0; y < Y; ++y)
      for (std::uint64_t x = 0; x < X; ++x) {
        // With r01 = 3, s0 at 4 puts s1 at 7 or deeper; with r10 = -6, s1 at 12 keeps s0 at 6 or
        // deeper.
        bounds.add(at(x, y, r.s0), at(x, y, r.s1), (*r.r01)[y][x]);
        bounds.add(at(x, y, r.s1), at(x, y, r.s0), (*r.r10)[y][x]);
      }
  for (std::uint64_t v = 0; v < pins.size(); ++v)
    if (pins[v] >= 0) bounds.pin(v, pins[v]);
  const std::uint64_t empty = bounds.run();
  if (empty == pins.size()) {
    if (bounds_out != nullptr) *bounds_out = bounds.take();
    return conflict;
  }
  conflict.found = true;
  // Undoes at(): for X = 4 and Y = 3, index 21 is x = 1, y = 2, s = 1.
  conflict.x = empty % X;
  conflict.y = (empty / X) % Y;
  conflict.s = empty / (X * Y);
  conflict.least = bounds.least(empty);
  conflict.most = bounds.most(empty);
  conflict.pinned = pins[empty] >= 0;
  conflict.depth = pins[empty];
  return conflict;
}

std::string describe_pin_conflict(const pin_conflict& c) {
  // Surfaces are counted from 1 in the text, A-scans and B-scans from 0.
  std::string text = "the pins leave surface " + std::to_string(c.s + 1) + " no height at A-scan " +
                     std::to_string(c.x) + " of B-scan " + std::to_string(c.y) + " (at least " +
                     std::to_string(c.least) + ", at most " + std::to_string(c.most);
  if (c.pinned) text += "; pinned at " + std::to_string(c.depth);
  return text + ")";
}

}  // namespace optnet
