#pragma once
// Definitions of optnet_fs_maxflow (see optnet_fs_maxflow.h).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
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
inline void optnet_fs_maxflow<Graph>::make_active(search& s, node_id n) {
  node& v = this->node_ref(n);
  if (!(v.flags & base::FLAG_ACTIVE)) {
    v.flags |= base::FLAG_ACTIVE;
    s.active.push_back(n);
  }
}

template <typename Graph>
inline void optnet_fs_maxflow<Graph>::make_orphan(search& s, node_id n) {
  this->node_ref(n).parent = base::ORPHAN;
  s.orphans.push_back(n);
}

// What every flow starts with, on the whole graph: the graph prepared and
// the flow of the column pass (where it runs).
template <typename Graph>
void optnet_fs_maxflow<Graph>::start_flow() {
  this->prepare();
  flow_ = flow_offset_;
  augmentations_ = 0;
  blocks_used_ = 1;
  used_column_pass_ =
      column_pass_ == column_pass::always || (column_pass_ == column_pass::when_exact && capacities_sum_exactly());
  if (used_column_pass_) push_along_columns();
}

// f(index, node) for every node the search owns, in index order.
template <typename Graph>
template <typename F>
void optnet_fs_maxflow<Graph>::for_each_owned(const search& s, F&& f) {
  node* v = this->nodes();
  for (const node_range& r : s.owned)
    for (std::uint64_t n = r.begin; n < r.end; ++n) f(n, v[n]);
}

// The owned nodes with a terminal capacity become the roots of their trees
// (the source tree where it is positive) and the first pass's active
// nodes; every other owned node is free.
template <typename Graph>
void optnet_fs_maxflow<Graph>::plant_trees(search& s) {
  for_each_owned(s, [&](std::uint64_t, node& x) {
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
  });
  s.time = 2;
  s.first_range = 0;
  s.first_next = s.owned.empty() ? 0 : s.owned.front().begin;
}

template <typename Graph>
bool optnet_fs_maxflow<Graph>::next_active(search& s, node_id& n) {
  node* v = this->nodes();
  while (s.first_range < s.owned.size()) {
    const node_range& r = s.owned[s.first_range];
    while (s.first_next < r.end) {
      node& x = v[s.first_next++];
      if (x.flags & base::FLAG_FIRST) {
        x.flags &= ~base::FLAG_FIRST;
        n = node_id(s.first_next - 1);
        return true;
      }
    }
    if (++s.first_range < s.owned.size()) s.first_next = s.owned[s.first_range].begin;
  }
  if (s.active.empty()) return false;
  n = s.active.front();
  s.active.pop_front();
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
// are grown from the nodes of a search: a quick pass that spares the search
// its most frequent augmentations (and their orphans).
template <typename Graph>
void optnet_fs_maxflow<Graph>::push_to_neighbours(search& s) {
  node* v = this->nodes();
  for_each_owned(s, [&](std::uint64_t n, node& u) {
    if (!(u.tr_cap > 0)) return;
    this->for_each_out(node_id(n), [&](arc_ref a, node_id j, Cap& residual) {
      node& w = v[j];
      if (!(w.tr_cap < 0)) return false;
      const Cap m = u.tr_cap < -w.tr_cap ? u.tr_cap : -w.tr_cap;
      u.tr_cap -= m;
      w.tr_cap += m;
      residual += m;
      this->note_flow(j, a, true);
      s.flow += m;
      return u.tr_cap == 0;
    });
  });
}

// Rebases the clock before a stamp could outgrow its field: every owned stamp
// becomes 0 (older than any time to come), which the growth step reads as
// "no distance known" and never re-hangs on, so the trees stay acyclic.
template <typename Graph>
void optnet_fs_maxflow<Graph>::advance_time(search& s) {
  if (s.time < time_limit_) {
    ++s.time;
    return;
  }
  for_each_owned(s, [](std::uint64_t, node& x) { x.timestamp = 0; });
  s.time = 2;
}

namespace maxflow_detail {
// Whether Graph can set aside the arcs between rows (see separate_rows).
template <typename G, typename = void>
struct splits_rows : std::false_type {};
template <typename G>
struct splits_rows<G, std::void_t<decltype(std::declval<G&>().separate_rows(std::vector<std::uint64_t>()))>>
    : std::true_type {};
}  // namespace maxflow_detail

template <typename Graph>
typename optnet_fs_maxflow<Graph>::Cap optnet_fs_maxflow<Graph>::maxflow() {
  start_flow();
  const std::uint64_t blocks = block_count();
  if (blocks > 1)
    solve_in_blocks(blocks);
  else
    solve_whole();
  return flow_;
}

// One block per worker where the graph can be split, its capacities are
// whole numbers and every block keeps min_block_nodes_ nodes and a row.
template <typename Graph>
std::uint64_t optnet_fs_maxflow<Graph>::block_count() const {
  if constexpr (std::is_integral<Cap>::value && maxflow_detail::splits_rows<Graph>::value) {
    std::uint64_t blocks = parallel::workerCount();
    blocks = std::min(blocks, this->row_count());
    blocks = std::min(blocks, this->node_count() / min_block_nodes_);
    return blocks > 1 ? blocks : 1;
  } else {
    return 1;
  }
}

template <typename Graph>
void optnet_fs_maxflow<Graph>::solve_whole() {
  search s;
  s.owned.push_back({0, this->node_count()});
  push_to_neighbours(s);
  plant_trees(s);
  run(s);
  add_result(s);
}

// Rows split as evenly as whole rows allow; each block's search runs on its
// own thread over its own nodes, which no arc joins to another block's
// while the seams are separated. Their flows are whole numbers, added after
// the join in block order.
template <typename Graph>
void optnet_fs_maxflow<Graph>::solve_in_blocks(std::uint64_t blocks) {
  if constexpr (maxflow_detail::splits_rows<Graph>::value) {
    const std::uint64_t rows = this->row_count();
    auto first_row = [&](std::uint64_t b) { return rows * b / blocks; };
    std::vector<std::uint64_t> seams;
    for (std::uint64_t b = 1; b < blocks; ++b) seams.push_back(first_row(b));
    std::vector<search> searches(blocks);
    for (std::uint64_t b = 0; b < blocks; ++b) searches[b].owned = this->rows_nodes(first_row(b), first_row(b + 1));
    this->separate_rows(seams);
    try {
      parallel::forEachChunk(0, blocks, 1, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t b = first; b < end; ++b) {
          push_to_neighbours(searches[b]);
          plant_trees(searches[b]);
          run(searches[b]);
        }
      });
    } catch (...) {
      this->join_rows();
      throw;
    }
    this->join_rows();
    for (const search& s : searches) add_result(s);
    blocks_used_ = blocks;
    finish_across_seams(seams);
  }
}

// The blocks' trees stay: every node of a tree is still joined to its
// terminal by residual links, and every arc a block's search could use has
// been looked at except those across the seams. So the search goes on from
// the tree nodes beside a seam alone. The clocks of the blocks do not
// compare, so every stamp is cleared first (as when the clock is rebased).
template <typename Graph>
void optnet_fs_maxflow<Graph>::finish_across_seams(const std::vector<std::uint64_t>& seams) {
  if constexpr (maxflow_detail::splits_rows<Graph>::value) {
    node* v = this->nodes();
    const std::uint64_t n_nodes = this->node_count();
    parallel::forEachChunk(0, n_nodes, std::uint64_t(1) << 20, [&](std::uint64_t first, std::uint64_t end) {
      for (std::uint64_t n = first; n < end; ++n) v[n].timestamp = 0;
    });
    search s;
    s.owned.push_back({0, n_nodes});
    s.first_range = 1;  // no first pass: only the seams' nodes are active
    s.time = 2;
    for (std::uint64_t y : seams)
      for (const std::uint64_t row : {y - 1, y})
        for (const node_range& r : this->rows_nodes(row, row + 1))
          for (std::uint64_t n = r.begin; n < r.end; ++n)
            if (v[n].parent != 0) make_active(s, node_id(n));
    run(s);
    add_result(s);
  }
}

template <typename Graph>
void optnet_fs_maxflow<Graph>::add_result(const search& s) {
  flow_ += s.flow;
  augmentations_ += s.augmentations;
}

// The search proper: grow a tree from the next active node until it meets
// the other tree, push the bottleneck along that path, re-adopt the orphans.
template <typename Graph>
void optnet_fs_maxflow<Graph>::run(search& s) {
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
      if (!next_active(s, n)) return;
      v[n].flags &= ~base::FLAG_ACTIVE;
      if (v[n].parent != 0) {
        current = n;
        have_current = true;
      }
    }
    const bool joined =
        (v[current].flags & base::FLAG_SINK) ? grow<true>(s, current, found) : grow<false>(s, current, found);
    if (!joined) {
      have_current = false;
      continue;
    }
    v[current].flags |= base::FLAG_ACTIVE;
    augment(s, found);
    while (!s.orphans.empty()) {
      const node_id o = s.orphans.front();
      s.orphans.pop_front();
      if (v[o].flags & base::FLAG_SINK)
        adopt_orphan<true>(s, o);
      else
        adopt_orphan<false>(s, o);
    }
    advance_time(s);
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
bool optnet_fs_maxflow<Graph>::grow(search& s, node_id i, path& found) {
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
      make_active(s, j);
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
void optnet_fs_maxflow<Graph>::augment(search& s, const path& p) {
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
        if (x.tr_cap == 0) make_orphan(s, n);
        break;
      }
      const typename base::link l = this->parent_link(n, x);
      const arc_ref a = x.parent;
      const bool parent_in = x.flags & base::FLAG_PARENT_IN;
      if (parent_in == sink_side) {
        *l.residual -= b;
        if (*l.residual == 0) make_orphan(s, n);
      } else {
        *l.residual += b;
      }
      this->note_flow(parent_in ? n : l.node, a, *l.residual != 0);
      n = l.node;
    }
  }
  s.flow += b;
  ++s.augmentations;
}

// Distance from j to its tree's terminal, or `unusable` when the path meets
// an orphan. Nodes whose stamp equals the current time already hold a
// verified distance; the nodes walked are stamped on the way back so that no
// path is walked twice within one adoption phase.
template <typename Graph>
std::uint64_t optnet_fs_maxflow<Graph>::root_distance(search& s, node_id j) {
  node* v = this->nodes();
  std::uint64_t d = 0;
  node_id n = j;
  for (;;) {
    node& x = v[n];
    if (x.timestamp == s.time) {
      d += x.distance;
      break;
    }
    ++d;
    if (x.parent == base::TERMINAL) {
      x.timestamp = s.time;
      x.distance = 1;
      break;
    }
    if (x.parent == base::ORPHAN) return maxflow_detail::unusable;
    n = parent_of(n, x);
  }
  std::uint64_t dd = d;
  for (n = j; v[n].timestamp != s.time;) {
    node& x = v[n];
    x.timestamp = s.time;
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
void optnet_fs_maxflow<Graph>::adopt_orphan(search& s, node_id o) {
  node* v = this->nodes();
  std::uint64_t best = maxflow_detail::unusable;
  arc_ref best_arc = 0;
  bool best_in = false;
  auto consider = [&](arc_ref a, node_id j, bool in) {
    if (bool(v[j].flags & base::FLAG_SINK) != Sink || v[j].parent == 0) return false;
    const std::uint64_t d = root_distance(s, j);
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
    free_orphan<Sink>(s, o);
    return;
  }
  node& x = v[o];
  x.parent = best_arc;
  if (best_in)
    x.flags |= base::FLAG_PARENT_IN;
  else
    x.flags &= ~base::FLAG_PARENT_IN;
  x.timestamp = s.time;
  x.distance = best + 1 < base::max_distance ? std::uint32_t(best + 1) : base::max_distance;
}

// Orphan o leaves its tree: the neighbours of that tree that could adopt it
// again become active, and its children (the nodes whose parent arc joins
// them to o) become orphans in turn.
template <typename Graph>
template <bool Sink>
void optnet_fs_maxflow<Graph>::free_orphan(search& s, node_id o) {
  node* v = this->nodes();
  v[o].parent = 0;
  v[o].timestamp = 0;
  // j reached through arc a; `in` when a enters o, so that a child of o
  // holds a as an arc leaving it.
  auto release = [&](arc_ref a, node_id j, bool can_adopt, bool in) {
    node& y = v[j];
    if (bool(y.flags & base::FLAG_SINK) != Sink || y.parent == 0) return false;
    if (can_adopt) make_active(s, j);
    if (y.parent == a && bool(y.flags & base::FLAG_PARENT_IN) != in) make_orphan(s, j);
    return false;
  };
  this->for_each_out(o, [&](arc_ref a, node_id j, Cap& r) { return release(a, j, Sink || r != 0, false); });
  this->for_each_in(o, [&](arc_ref a, node_id j, Cap& r) { return release(a, j, !Sink || r != 0, true); });
}

}  // namespace optnet
