#pragma once
// Definitions of optnet_fs_maxflow (see optnet_fs_maxflow.h).

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "graphsearch/optnet_fs_maxflow.h"
#include "graphsearch/surface_graph_impl.h"
#include "parallel/worker_threads.h"

namespace optnet {

namespace maxflow_detail {
constexpr std::uint64_t unusable = std::numeric_limits<std::uint64_t>::max();

// The exponent of the lowest set bit of a nonzero finite double: v is a
// whole multiple of 2^result.
inline int lowest_bit_exponent(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int field = int((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
  if (field != 0) mantissa |= std::uint64_t(1) << 52;
  return (field != 0 ? field : 1) - 1075 + __builtin_ctzll(mantissa);
}
}  // namespace maxflow_detail

template <typename Graph>
void optnet_fs_maxflow<Graph>::set_terminal_weights(node_id n, Cap cs, Cap ct) {
  this->node_ref(n).tr_cap = cs - ct;
  flow_offset_ += cs < ct ? cs : ct;
}

template <typename Graph>
inline void optnet_fs_maxflow<Graph>::make_active(node_id n) {
  node& v = this->node_ref(n);
  if (!(v.flags & base::FLAG_ACTIVE)) {
    v.flags |= base::FLAG_ACTIVE;
    active_queue_.push_back(n);
  }
}

template <typename Graph>
inline void optnet_fs_maxflow<Graph>::make_orphan(node_id n) {
  this->node_ref(n).parent = base::ORPHAN;
  orphan_queue_.push_back(n);
}

template <typename Graph>
void optnet_fs_maxflow<Graph>::init_trees() {
  this->prepare();
  active_queue_.clear();
  orphan_queue_.clear();
  flow_ = flow_offset_;
  augmentations_ = 0;
  node* v = this->nodes();
  const std::uint64_t n_nodes = this->node_count();
  used_column_pass_ =
      column_pass_ == column_pass::always || (column_pass_ == column_pass::when_exact && capacities_sum_exactly());
  if (used_column_pass_) push_along_columns();
  push_to_neighbours();
  for (std::uint64_t n = 0; n < n_nodes; ++n) {
    node& x = v[n];
    if (x.tr_cap > 0 || x.tr_cap < 0) {
      if (x.tr_cap > 0)
        x.flags &= ~base::FLAG_SINK;
      else
        x.flags |= base::FLAG_SINK;
      x.parent = base::TERMINAL;
      x.timestamp = 1;
      x.distance = 1;
      x.flags |= base::FLAG_ACTIVE | base::FLAG_FIRST;
    } else {
      x.parent = 0;
      x.timestamp = 0;
      x.distance = 0;
    }
  }
  time_ = 2;
  first_pass_next_ = 0;
}

template <typename Graph>
bool optnet_fs_maxflow<Graph>::next_active(node_id& n) {
  node* v = this->nodes();
  const std::uint64_t n_nodes = this->node_count();
  while (first_pass_next_ < n_nodes) {
    node& x = v[first_pass_next_++];
    if (x.flags & base::FLAG_FIRST) {
      x.flags &= ~base::FLAG_FIRST;
      n = node_id(first_pass_next_ - 1);
      return true;
    }
  }
  if (active_queue_.empty()) return false;
  n = active_queue_.front();
  active_queue_.pop_front();
  return true;
}

// True when the terminal capacities and the flow offset meet the condition
// under which the column pass is exact (stated at set_column_pass). The sum
// is taken in double, whose relative error over any count of terms that
// fits in memory stays far below the factor of two kept in hand. Integer
// capacities always qualify.
template <typename Graph>
bool optnet_fs_maxflow<Graph>::capacities_sum_exactly() const {
  if constexpr (!std::is_floating_point<Cap>::value) return true;
  const node* v = this->nodes();
  const std::uint64_t n_nodes = this->node_count();
  int e = std::numeric_limits<int>::max();
  double total = 0, limit = std::numeric_limits<double>::infinity();
  auto admit = [&](double c) {
    if (c == 0) return true;
    if (!std::isfinite(c)) return false;
    const int low = maxflow_detail::lowest_bit_exponent(c);
    if (low < e) {
      e = low;
      limit = std::ldexp(1.0, 52 + e);
    }
    total += std::fabs(c);
    return total < limit;
  };
  if (!admit(double(flow_offset_))) return false;
  for (std::uint64_t n = 0; n < n_nodes; ++n)
    if (!admit(double(v[n].tr_cap))) return false;
  return true;
}

// Flow along the columns of the grid before the trees are grown. A column
// is the chain of nodes n, n - X*Y, n - 2*X*Y, ... (x and y fixed, depth and
// then surface decreasing) joined by arcs that point one step down it; the
// surface model gives every node above depth 0 such an arc. Along one
// unbroken chain every source node can send flow to every sink node below
// it through unbounded arcs, so one pass up the chain, matching each source
// node's capacity with the nearest sink capacities below it that are still
// open, routes all the flow the chain can carry on its own; a second pass
// down the chain adds to each arc the flow that crosses it.
//
// Why: when the costs vary smoothly along depth, the terminal capacities
// form long runs of one sign, and most of the flow goes from a run of source
// nodes to the run of sink nodes below it. The search would route it one
// augmenting path at a time, over paths that grow as the runs drain, with an
// adoption after each; here it costs two sequential passes. The flow stays a
// valid flow and the search finishes it from there, so in exact arithmetic
// the maximum flow and the minimal source set are the same (with fractional
// capacities the sums round differently; see set_column_pass).
//
// Memory: three arrays the length of one column.
template <typename Graph>
void optnet_fs_maxflow<Graph>::push_along_columns() {
  const std::uint64_t n_nodes = this->node_count();
  const std::uint64_t stride = this->column_stride();
  if (stride == 0 || stride >= n_nodes || stride > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return;
  // Columns share no node and no arc: each worker takes its own, and their
  // flows are added after the join (whole numbers where the pass runs by
  // default, so the sum does not depend on the split).
  std::mutex flow_lock;
  const std::uint64_t columns_per_chunk = 1 + (std::uint64_t(1) << 16) / (n_nodes / stride);
  parallel::forEachChunk(0, stride, columns_per_chunk, [&](std::uint64_t first, std::uint64_t end) {
    const Cap sent_down = push_along_columns_in(first, end);
    std::lock_guard<std::mutex> hold(flow_lock);
    flow_ += sent_down;
  });
}

// The pass over columns [first, end); returns the flow it routed.
template <typename Graph>
typename optnet_fs_maxflow<Graph>::Cap optnet_fs_maxflow<Graph>::push_along_columns_in(std::uint64_t first,
                                                                                       std::uint64_t end) {
  node* v = this->nodes();
  const std::uint64_t n_nodes = this->node_count();
  const std::uint64_t stride = this->column_stride();
  const std::uint64_t length = (n_nodes + stride - 1) / stride;
  std::vector<typename base::arc_residual> link(length);  // arc from position k to k - 1, null residual if none
  std::vector<Cap> sent(length);                          // flow entering (+) or leaving (-) the chain at k
  std::vector<std::int32_t> opened(length);               // matches starting (+1) or ending (-1) at k
  std::vector<std::uint32_t> open_sinks;                  // positions below with capacity left, nearest last
  Cap routed = 0;
  for (std::uint64_t r = first; r < end; ++r) {
    open_sinks.clear();
    bool moved = false;
    std::uint64_t k = 0;
    for (std::uint64_t n = r; n < n_nodes; n += stride, ++k) {
      link[k] = k > 0 ? this->column_arc(node_id(n)) : typename base::arc_residual{0, nullptr};
      sent[k] = 0;
      opened[k] = 0;
      if (link[k].residual == nullptr) open_sinks.clear();
      node& x = v[n];
      if (x.tr_cap < 0) {
        open_sinks.push_back(std::uint32_t(k));
        continue;
      }
      while (x.tr_cap > 0 && !open_sinks.empty()) {
        const std::uint32_t p = open_sinks.back();
        node& w = v[r + p * stride];
        const Cap m = x.tr_cap < -w.tr_cap ? x.tr_cap : -w.tr_cap;
        x.tr_cap -= m;
        w.tr_cap += m;
        routed += m;
        sent[k] += m;
        sent[p] -= m;
        ++opened[k];
        --opened[p];
        moved = true;
        if (w.tr_cap == 0) open_sinks.pop_back();
      }
    }
    if (!moved) continue;
    // Down the chain: the flow over the arc from k to k - 1 is what
    // entered at k and above minus what left there. Where no match is
    // open it is exactly 0 (the running sum is reset, so no rounding
    // residue becomes a residual capacity).
    Cap crossing = 0;
    std::int64_t open = 0;
    for (std::uint64_t j = k; j-- > 1;) {
      crossing += sent[j];
      open += opened[j];
      if (open == 0)
        crossing = 0;
      else if (crossing > 0) {
        *link[j].residual += crossing;
        this->note_flow(node_id(r + (j - 1) * stride), link[j].arc, true);
      }
    }
  }
  return routed;
}

// Paths of one arc, source node -> sink node, saturated before the trees
// are grown: a quick pass that spares the search its most frequent
// augmentations (and their orphans).
template <typename Graph>
void optnet_fs_maxflow<Graph>::push_to_neighbours() {
  node* v = this->nodes();
  const std::uint64_t n_nodes = this->node_count();
  for (std::uint64_t n = 0; n < n_nodes; ++n) {
    node& u = v[n];
    if (!(u.tr_cap > 0)) continue;
    this->for_each_out(node_id(n), [&](arc_ref a, node_id j, Cap& r) {
      node& w = v[j];
      if (!(w.tr_cap < 0)) return false;
      const Cap m = u.tr_cap < -w.tr_cap ? u.tr_cap : -w.tr_cap;
      u.tr_cap -= m;
      w.tr_cap += m;
      r += m;
      this->note_flow(j, a, true);
      flow_ += m;
      return u.tr_cap == 0;
    });
  }
}

// Rebases the clock before the 32-bit stamp could wrap: every stamp becomes 0
// (older than any time to come), which the growth step reads as "no
// distance known" and never re-hangs on, so the trees stay acyclic.
template <typename Graph>
void optnet_fs_maxflow<Graph>::advance_time() {
  if (time_ < time_limit_) {
    ++time_;
    return;
  }
  node* v = this->nodes();
  const std::uint64_t n_nodes = this->node_count();
  for (std::uint64_t n = 0; n < n_nodes; ++n) v[n].timestamp = 0;
  time_ = 2;
}

template <typename Graph>
typename optnet_fs_maxflow<Graph>::Cap optnet_fs_maxflow<Graph>::maxflow() {
  init_trees();
  node* v = this->nodes();
  bool have_current = false;
  node_id current = 0;
  path found{};
  for (;;) {
    if (have_current) {
      v[current].flags &= ~base::FLAG_ACTIVE;
      if (v[current].parent == 0) have_current = false;
    }
    while (!have_current) {
      node_id n;
      if (!next_active(n)) return flow_;
      v[n].flags &= ~base::FLAG_ACTIVE;
      if (v[n].parent != 0) {
        current = n;
        have_current = true;
      }
    }
    const bool joined = (v[current].flags & base::FLAG_SINK) ? grow<true>(current, found) : grow<false>(current, found);
    if (!joined) {
      have_current = false;
      continue;
    }
    v[current].flags |= base::FLAG_ACTIVE;
    augment(found);
    while (!orphan_queue_.empty()) {
      const node_id o = orphan_queue_.front();
      orphan_queue_.pop_front();
      if (v[o].flags & base::FLAG_SINK)
        adopt_orphan<true>(o);
      else
        adopt_orphan<false>(o);
    }
    advance_time();
  }
}

// Growth of a tree from its node i (the sink tree when Sink): free
// neighbours reachable along a residual arc join, a neighbour in the other
// tree ends the search with a path, and a neighbour of the same tree with an
// older or longer measured distance is re-hung under i. For the source tree
// an arc i -> j is always residual from i and j -> i only where rev_cap is
// left; for the sink tree (which grows against the arcs) the other way round.
template <typename Graph>
template <bool Sink>
bool optnet_fs_maxflow<Graph>::grow(node_id i, path& found) {
  node* v = this->nodes();
  const std::uint32_t ts = v[i].timestamp;
  const std::uint32_t d = v[i].distance;
  const std::uint32_t d1 = d < base::max_distance ? d + 1 : d;
  // j reached through arc a; `in` when a enters i (so a enters j's parent).
  auto reach = [&](arc_ref a, node_id j, Cap& r, bool in) {
    node& x = v[j];
    const std::uint8_t parent_in = in ? 0 : base::FLAG_PARENT_IN;
    if (x.parent == 0) {
      x.flags = (x.flags & ~(base::FLAG_SINK | base::FLAG_PARENT_IN)) | (Sink ? base::FLAG_SINK : 0) | parent_in;
      x.parent = a;
      x.timestamp = ts;
      x.distance = d1;
      make_active(j);
    } else if (bool(x.flags & base::FLAG_SINK) != Sink) {
      found = Sink ? path{j, i, a, &r, !in} : path{i, j, a, &r, in};
      return true;
    } else if (x.timestamp != 0 && x.timestamp <= ts && x.distance > d) {
      x.flags = (x.flags & ~base::FLAG_PARENT_IN) | parent_in;
      x.parent = a;
      x.timestamp = ts;
      x.distance = d1;
    }
    return false;
  };
  if (this->for_each_out(i, [&](arc_ref a, node_id j, Cap& r) { return (!Sink || r != 0) && reach(a, j, r, false); }))
    return true;
  auto reach_in = [&](arc_ref a, node_id j, Cap& r) { return reach(a, j, r, true); };
  if constexpr (Sink)
    return this->for_each_in(i, reach_in);
  else
    return this->for_each_in_with_flow(i, reach_in);
}

// Pushes the bottleneck capacity along source root -> u -> v -> sink root.
// Links that saturate exactly (the subtraction of the bottleneck from itself
// yields 0) turn their lower node into an orphan.
template <typename Graph>
void optnet_fs_maxflow<Graph>::augment(const path& p) {
  node* v = this->nodes();
  Cap b = p.bounded ? *p.residual : std::numeric_limits<Cap>::max();

  // The bottleneck: on the source side the links whose arcs point to the
  // parent are bounded by their rev_cap, on the sink side those whose arcs
  // point away from it.
  for (const bool sink_side : {false, true}) {
    node_id n = sink_side ? p.v : p.u;
    for (;;) {
      const node& x = v[n];
      if (x.parent == base::TERMINAL) {
        const Cap t = sink_side ? -x.tr_cap : x.tr_cap;
        if (t < b) b = t;
        break;
      }
      const typename base::link l = this->parent_link(n, x);
      if (bool(x.flags & base::FLAG_PARENT_IN) == sink_side && *l.residual < b) b = *l.residual;
      n = l.node;
    }
  }
  // Every link of the trees has residual capacity: a path without any
  // would be found again and again.
  if (b == 0) throw std::logic_error("optnet_fs_maxflow::augment: An augmenting path has no residual capacity.");

  if (p.bounded)
    *p.residual -= b;
  else
    *p.residual += b;
  this->note_flow(p.bounded ? p.u : p.v, p.arc, *p.residual != 0);

  for (const bool sink_side : {false, true}) {
    node_id n = sink_side ? p.v : p.u;
    for (;;) {
      node& x = v[n];
      if (x.parent == base::TERMINAL) {
        x.tr_cap += sink_side ? b : -b;
        if (x.tr_cap == 0) make_orphan(n);
        break;
      }
      const typename base::link l = this->parent_link(n, x);
      const arc_ref a = x.parent;
      const bool parent_in = x.flags & base::FLAG_PARENT_IN;
      if (parent_in == sink_side) {
        *l.residual -= b;
        if (*l.residual == 0) make_orphan(n);
      } else {
        *l.residual += b;
      }
      this->note_flow(parent_in ? n : l.node, a, *l.residual != 0);
      n = l.node;
    }
  }
  flow_ += b;
  ++augmentations_;
}

// Distance from j to its tree's terminal, or `unusable` when the path meets
// an orphan. Nodes whose stamp equals the current time already hold a
// verified distance; the nodes walked are stamped on the way back so that no
// path is walked twice within one adoption phase.
template <typename Graph>
std::uint64_t optnet_fs_maxflow<Graph>::root_distance(node_id j) {
  node* v = this->nodes();
  std::uint64_t d = 0;
  node_id n = j;
  for (;;) {
    node& x = v[n];
    if (x.timestamp == time_) {
      d += x.distance;
      break;
    }
    ++d;
    if (x.parent == base::TERMINAL) {
      x.timestamp = time_;
      x.distance = 1;
      break;
    }
    if (x.parent == base::ORPHAN) return maxflow_detail::unusable;
    n = parent_of(n, x);
  }
  std::uint64_t dd = d;
  for (n = j; v[n].timestamp != time_;) {
    node& x = v[n];
    x.timestamp = time_;
    x.distance = dd < base::max_distance ? std::uint32_t(dd) : base::max_distance;
    --dd;
    n = parent_of(n, x);
  }
  return d;
}

// A new parent for orphan o from its own tree (the sink tree when Sink): the
// neighbour with the shortest verified distance to the terminal among those
// that can pass flow to o (source tree) or take it from o (sink tree). With
// none, o becomes free.
template <typename Graph>
template <bool Sink>
void optnet_fs_maxflow<Graph>::adopt_orphan(node_id o) {
  node* v = this->nodes();
  std::uint64_t best = maxflow_detail::unusable;
  arc_ref best_arc = 0;
  bool best_in = false;
  auto consider = [&](arc_ref a, node_id j, bool in) {
    if (bool(v[j].flags & base::FLAG_SINK) != Sink || v[j].parent == 0) return false;
    const std::uint64_t d = root_distance(j);
    if (d < best) {
      best = d;
      best_arc = a;
      best_in = in;
    }
    return false;
  };
  this->for_each_out(o, [&](arc_ref a, node_id j, Cap& r) { return (Sink || r != 0) && consider(a, j, false); });
  auto consider_in = [&](arc_ref a, node_id j, Cap&) { return consider(a, j, true); };
  if constexpr (Sink)
    this->for_each_in_with_flow(o, consider_in);
  else
    this->for_each_in(o, consider_in);
  if (best_arc == 0) {
    free_orphan<Sink>(o);
    return;
  }
  node& x = v[o];
  x.parent = best_arc;
  if (best_in)
    x.flags |= base::FLAG_PARENT_IN;
  else
    x.flags &= ~base::FLAG_PARENT_IN;
  x.timestamp = time_;
  x.distance = best + 1 < base::max_distance ? std::uint32_t(best + 1) : base::max_distance;
}

// Orphan o leaves its tree: the neighbours of that tree that could adopt it
// again become active, and its children (the nodes whose parent arc joins
// them to o) become orphans in turn.
template <typename Graph>
template <bool Sink>
void optnet_fs_maxflow<Graph>::free_orphan(node_id o) {
  node* v = this->nodes();
  v[o].parent = 0;
  v[o].timestamp = 0;
  // j reached through arc a; `in` when a enters o, so that a child of o
  // holds a as an arc leaving it.
  auto release = [&](arc_ref a, node_id j, bool can_adopt, bool in) {
    node& y = v[j];
    if (bool(y.flags & base::FLAG_SINK) != Sink || y.parent == 0) return false;
    if (can_adopt) make_active(j);
    if (y.parent == a && bool(y.flags & base::FLAG_PARENT_IN) != in) make_orphan(j);
    return false;
  };
  this->for_each_out(o, [&](arc_ref a, node_id j, Cap& r) { return release(a, j, Sink || r != 0, false); });
  this->for_each_in(o, [&](arc_ref a, node_id j, Cap& r) { return release(a, j, !Sink || r != 0, true); });
}

}  // namespace optnet
