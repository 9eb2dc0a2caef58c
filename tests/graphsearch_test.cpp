// Tests of the graph search: the capacity graph's regrouping, the max-flow
// solver against an independent reference, the multi-surface model against
// brute force and the search calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "graphsearch/optnet_fs_3d_multi.h"
#include "graphsearch/optnet_fs_maxflow_impl.h"
#include "graphsearch/surface_search.h"
#include "parallel/worker_threads.h"
#include "tests/support/stored_graph_impl.h"

// The solver over the graph of stored arcs exists for these tests only.
template class optnet::stored_graph<double>;
template class optnet::stored_graph<std::int64_t>;
template class optnet::optnet_fs_maxflow<optnet::stored_graph<double>>;
template class optnet::optnet_fs_maxflow<optnet::stored_graph<std::int64_t>>;

namespace {

using graph = optnet::stored_graph<double>;
using solver = optnet::optnet_fs_maxflow<graph>;
using node_id = graph::node_id;

// ---------------------------------------------------------------------------
// Reference max-flow: breadth-first augmenting paths over an explicit
// adjacency list with paired residual edges. Node count n is the source,
// n + 1 the sink. Capacities of type Cap: double, or whole units for the
// exact solver (an unbounded edge then starts at the largest value).
template <typename Cap>
class basic_reference_flow {
public:
  explicit basic_reference_flow(int nodes) : n_(nodes), adj_(std::size_t(nodes + 2)) {}

  void add_edge(int u, int v, Cap cap) {
    adj_[u].push_back(int(to_.size()));
    to_.push_back(v);
    cap_.push_back(cap);
    adj_[v].push_back(int(to_.size()));
    to_.push_back(u);
    cap_.push_back(0);
  }
  void add_terminal(int u, Cap tr_cap) {
    if (tr_cap > 0) add_edge(n_, u, tr_cap);
    if (tr_cap < 0) add_edge(u, n_ + 1, -tr_cap);
  }
  void add_unbounded(int u, int v) { add_edge(u, v, unbounded()); }

  Cap run() {
    Cap flow = 0;
    for (;;) {
      std::vector<int> via(adj_.size(), -1);
      std::deque<int> queue{n_};
      via[n_] = -2;
      while (!queue.empty() && via[n_ + 1] == -1) {
        const int u = queue.front();
        queue.pop_front();
        for (int e : adj_[u]) {
          if (cap_[e] > 0 && via[to_[e]] == -1) {
            via[to_[e]] = e;
            queue.push_back(to_[e]);
          }
        }
      }
      if (via[n_ + 1] == -1) return flow;
      Cap b = unbounded();
      for (int v = n_ + 1; v != n_; v = to_[via[v] ^ 1]) b = std::min(b, cap_[via[v]]);
      for (int v = n_ + 1; v != n_; v = to_[via[v] ^ 1]) {
        cap_[via[v]] -= b;
        cap_[via[v] ^ 1] += b;
      }
      flow += b;
    }
  }
  // Nodes reachable from the source in the residual graph.
  std::vector<bool> source_set() const {
    std::vector<bool> seen(adj_.size(), false);
    std::deque<int> queue{n_};
    seen[n_] = true;
    while (!queue.empty()) {
      const int u = queue.front();
      queue.pop_front();
      for (int e : adj_[u])
        if (cap_[e] > 0 && !seen[to_[e]]) {
          seen[to_[e]] = true;
          queue.push_back(to_[e]);
        }
    }
    return std::vector<bool>(seen.begin(), seen.begin() + n_);
  }

private:
  static Cap unbounded() {
    return std::numeric_limits<Cap>::has_infinity ? std::numeric_limits<Cap>::infinity()
                                                  : std::numeric_limits<Cap>::max();
  }

  int n_;
  std::vector<std::vector<int>> adj_;
  std::vector<int> to_;
  std::vector<Cap> cap_;
};
using reference_flow = basic_reference_flow<double>;

// One graph given to both solvers.
struct flow_case {
  int nx, ny, nz, ns;
  std::vector<double> tr_cap;
  std::vector<std::pair<int, int>> arcs;
};

// How a test hands its arcs to the graph: one by one (regrouped by the
// solver's prepare), or counted and then placed straight into their runs.
enum class arc_entry { added, placed };

template <typename Graph>
void enter_arcs(Graph& g, const std::vector<std::pair<int, int>>& arcs, arc_entry how) {
  if (how == arc_entry::added) {
    for (const auto& a : arcs) g.add_arc_between(node_id(a.first), node_id(a.second));
    return;
  }
  for (const auto& a : arcs) g.count_arc(node_id(a.first), node_id(a.second));
  g.begin_placement();
  for (const auto& a : arcs) g.place_arc(node_id(a.first), node_id(a.second));
  g.end_placement();
}

void expect_same_as_reference(const flow_case& c, std::uint32_t time_limit = 0, arc_entry how = arc_entry::added,
                              solver::column_pass pass = solver::column_pass::off) {
  const int n = c.nx * c.ny * c.nz * c.ns;
  solver g;
  ASSERT_TRUE(g.initialize(c.nx, c.ny, c.nz, c.ns, 1));
  if (time_limit != 0) g.set_time_limit(time_limit);
  g.set_column_pass(pass);
  reference_flow ref(n);
  for (int u = 0; u < n; ++u) {
    const double t = c.tr_cap[u];
    g.set_terminal_weights(node_id(u), t > 0 ? t : 0, t < 0 ? -t : 0);
    ref.add_terminal(u, t);
  }
  for (const auto& a : c.arcs) ref.add_unbounded(a.first, a.second);
  enter_arcs(g, c.arcs, how);
  const double flow = g.maxflow();
  ASSERT_EQ(flow, ref.run());
  const std::vector<bool> in_source = ref.source_set();
  for (int u = 0; u < n; ++u) ASSERT_EQ(g.in_source_set(node_id(u)), in_source[u]) << "node " << u;
}

flow_case random_flow_case(std::mt19937& rng) {
  std::uniform_int_distribution<int> size(1, 4);
  flow_case c{size(rng), size(rng), size(rng), size(rng) % 2 + 1, {}, {}};
  const int n = c.nx * c.ny * c.nz * c.ns;
  std::uniform_int_distribution<int> cap(-6, 6), pick(0, n - 1);
  for (int u = 0; u < n; ++u) c.tr_cap.push_back(rng() % 3 == 0 ? 0.0 : double(cap(rng)));
  if (n < 2) return c;
  const int arcs = int(rng() % unsigned(4 * n + 1));
  for (int k = 0; k < arcs; ++k) {
    const int u = pick(rng);
    int v = pick(rng);
    if (v == u) v = (u + 1) % n;
    c.arcs.emplace_back(u, v);
    if (rng() % 8 == 0) c.arcs.emplace_back(u, v);  // parallel arcs are kept
  }
  return c;
}

TEST(MaxFlow, MatchesReferenceOnRandomGraphs) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    const flow_case c = random_flow_case(rng);
    expect_same_as_reference(c);
    expect_same_as_reference(c, 0, arc_entry::placed);
    expect_same_as_reference(c, 0, arc_entry::placed, solver::column_pass::always);
    if (HasFatalFailure()) return;
  }
}

// A tiny clock limit rebases the timestamps many times within one run.
TEST(MaxFlow, MatchesReferenceWhenTheClockIsRebased) {
  std::mt19937 rng(777);
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE(trial);
    expect_same_as_reference(random_flow_case(rng), 3 + trial % 5);
    if (HasFatalFailure()) return;
  }
}

TEST(MaxFlow, MatchesReferenceOnLayeredGraphs) {
  // Column-like chains with cross links, as the surface model builds.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 40; ++trial) {
    flow_case c{5, 4, 6, 1, {}, {}};
    const int n = 5 * 4 * 6;
    for (int u = 0; u < n; ++u) c.tr_cap.push_back(double(int(rng() % 13) - 6));
    for (int z = 1; z < 6; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
          const int u = x + 5 * (y + 4 * z);
          c.arcs.emplace_back(u, u - 20);
          if (x > 0 && z > 1) c.arcs.emplace_back(u, u - 1 - 20);
          if (y < 3 && z > 1) c.arcs.emplace_back(u, u + 5 - 20);
        }
    SCOPED_TRACE(trial);
    expect_same_as_reference(c);
    if (HasFatalFailure()) return;
  }
}

// Columns with gaps, as the max-flow's opt-in column pass meets them: long
// runs of one sign along depth (most flow goes straight down a column), some
// column arcs missing (the chain breaks there), columns that run on from
// one surface into the next (an arc from depth 0 of surface 1 to the top of
// surface 0 has the same shift as a column arc), parallel column arcs and
// cross links that let flow leave a column.
struct column_case {
  unsigned seed;
  int nx, ny, nz, ns;
  unsigned gap_in;     // a column arc is missing with chance 1 / gap_in
  bool join_surfaces;  // depth 0 of surface s links to the top of s - 1
  unsigned cross_in;   // a cross link is added with chance 1 / cross_in
};

flow_case column_flow_case(const column_case& cc) {
  std::mt19937 rng(cc.seed);
  flow_case c{cc.nx, cc.ny, cc.nz, cc.ns, {}, {}};
  const int plane = cc.nx * cc.ny, n = plane * cc.nz * cc.ns;
  int run_left = 0;
  double sign = 1;
  for (int u = 0; u < n; ++u) {
    if (run_left-- == 0) {
      run_left = int(rng() % 6);
      sign = rng() % 2 ? 1.0 : -1.0;
    }
    c.tr_cap.push_back(rng() % 5 == 0 ? 0.0 : sign * double(1 + rng() % 9));
  }
  for (int u = plane; u < n; ++u) {
    const bool surface_bottom = (u / plane) % cc.nz == 0;
    if (surface_bottom && !cc.join_surfaces) continue;
    if (rng() % cc.gap_in == 0) continue;
    c.arcs.emplace_back(u, u - plane);
    if (rng() % 10 == 0) c.arcs.emplace_back(u, u - plane);
  }
  std::uniform_int_distribution<int> pick(0, n - 1);
  for (int k = 0; k < n; ++k) {
    if (rng() % cc.cross_in != 0) continue;
    const int u = pick(rng);
    const int w = pick(rng);
    if (u != w) c.arcs.emplace_back(u, w);
  }
  return c;
}

TEST(MaxFlow, MatchesReferenceOnColumnsWithGaps) {
  const column_case cases[] = {
      {11, 1, 1, 40, 1, 1000, false, 1000},  // one unbroken column
      {12, 2, 3, 12, 1, 5, false, 1000},     // broken columns, no cross links
      {13, 3, 2, 8, 3, 6, true, 1000},       // columns running through three surfaces
      {14, 3, 3, 9, 2, 4, false, 3},         // gaps and many cross links
      {15, 4, 2, 10, 2, 8, true, 2},
  };
  for (const column_case& cc : cases) {
    for (unsigned trial = 0; trial < 30; ++trial) {
      SCOPED_TRACE(cc.seed * 1000 + trial);
      column_case varied = cc;
      varied.seed = cc.seed * 1000 + trial;
      const flow_case c = column_flow_case(varied);
      expect_same_as_reference(c);
      expect_same_as_reference(c, 0, arc_entry::placed);
      expect_same_as_reference(c, 0, arc_entry::placed, solver::column_pass::always);
      if (HasFatalFailure()) return;
    }
  }
}

// The pass down the columns runs by default only where every sum the solver
// forms is exact, so that it cannot move a cut; elsewhere the search alone
// decides, as with the pass off.
TEST(MaxFlow, ColumnPassRunsOnlyWhereEverySumIsExact) {
  struct pass_case {
    const char* name;
    std::vector<double> tr_cap;
    solver::column_pass mode;
    bool used;
  };
  const double tiny = std::ldexp(1.0, -40);
  const std::vector<pass_case> cases = {
      {"whole numbers", {5, -3, 2, -7}, solver::column_pass::when_exact, true},
      {"quarters", {0.25, -1.5, 2.75, -0.5}, solver::column_pass::when_exact, true},
      {"no terminal capacity", {0, 0, 0, 0}, solver::column_pass::when_exact, true},
      {"a tenth", {5, -0.1, 2, -7}, solver::column_pass::when_exact, false},
      {"2^-40 beside 2^13", {8192, -tiny, 1, -1}, solver::column_pass::when_exact, false},
      {"2^-40 beside 2^11", {2048, -tiny, 1, -1}, solver::column_pass::when_exact, true},
      {"sum reaching 2^52", {std::ldexp(1.0, 51), -std::ldexp(1.0, 51), 1, -1}, solver::column_pass::when_exact, false},
      {"infinite", {std::numeric_limits<double>::infinity(), -1, 1, -1}, solver::column_pass::when_exact, false},
      {"a tenth, always", {5, -0.1, 2, -7}, solver::column_pass::always, true},
      {"whole numbers, off", {5, -3, 2, -7}, solver::column_pass::off, false},
  };
  for (const pass_case& pc : cases) {
    SCOPED_TRACE(pc.name);
    solver g;
    ASSERT_TRUE(g.initialize(1, 1, 4, 1, 1));
    g.set_column_pass(pc.mode);
    for (int u = 0; u < 4; ++u) {
      const double t = pc.tr_cap[std::size_t(u)];
      g.set_terminal_weights(node_id(u), t > 0 ? t : 0, t < 0 ? -t : 0);
    }
    for (int u = 1; u < 4; ++u) g.add_arc_between(node_id(u), node_id(u - 1));
    g.maxflow();
    EXPECT_EQ(g.used_column_pass(), pc.used);
  }
}

// Capacities with a fine binary fraction (multiples of 2^-30) are summed
// exactly too: the default runs the pass and must match the reference.
TEST(MaxFlow, ColumnPassByDefaultMatchesReferenceOnFineBinaryFractions) {
  const column_case cc = {16, 3, 2, 10, 2, 8, true, 2};
  for (unsigned trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    column_case varied = cc;
    varied.seed = cc.seed * 1000 + trial;
    flow_case c = column_flow_case(varied);
    for (double& t : c.tr_cap) t = std::ldexp(t, -30) * 3;
    expect_same_as_reference(c, 0, arc_entry::placed, solver::column_pass::when_exact);
    if (HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Exact capacities: the surface model hands the solver whole units of 2^-24
// of a cost. Every sum is then exact, so the solver must agree with the
// reference to the unit, whatever the order of its arcs and whether the pass
// down the columns ran.

using exact_solver = optnet::optnet_fs_maxflow<optnet::stored_graph<std::int64_t>>;
using exact_model = optnet::optnet_fs_3d_multi<double>;

// One graph in units: the terminal capacities of a flow case rounded as the
// model rounds its weights.
struct unit_case {
  flow_case shape;
  std::vector<std::int64_t> tr_units;
};

// The capacities of a case given fractional parts (t + f / 7 with f in
// [0, 1)), as differences of real costs have, then turned into units.
unit_case with_fractional_costs(const flow_case& c, std::mt19937& rng) {
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  unit_case u{c, {}};
  for (double t : c.tr_cap) {
    const double cost = t == 0 ? 0.0 : t + (t > 0 ? 1 : -1) * fraction(rng) / 7;
    u.tr_units.push_back(std::llround(cost * exact_model::weight_scale));
  }
  return u;
}

// The same case with every capacity multiplied so that their magnitudes sum
// to just below the model's limit: the largest flows it admits.
unit_case scaled_to_the_limit(unit_case u) {
  std::uint64_t total = 0;
  for (std::int64_t t : u.tr_units) total += std::uint64_t(t < 0 ? -t : t);
  if (total == 0) return u;
  const std::int64_t factor = std::int64_t(exact_model::max_weight_total / total);
  for (std::int64_t& t : u.tr_units) t *= factor;
  return u;
}

void expect_exact_same_as_reference(const unit_case& u, std::vector<std::pair<int, int>> arcs) {
  const flow_case& c = u.shape;
  const int n = c.nx * c.ny * c.nz * c.ns;
  exact_solver g;
  ASSERT_TRUE(g.initialize(c.nx, c.ny, c.nz, c.ns, 1));
  basic_reference_flow<std::int64_t> ref(n);
  for (int k = 0; k < n; ++k) {
    const std::int64_t t = u.tr_units[std::size_t(k)];
    g.set_terminal_weights(node_id(k), t > 0 ? t : 0, t < 0 ? -t : 0);
    ref.add_terminal(k, t);
  }
  for (const auto& a : arcs) ref.add_unbounded(a.first, a.second);
  for (const auto& a : arcs) g.count_arc(node_id(a.first), node_id(a.second));
  g.begin_placement();
  for (const auto& a : arcs) g.place_arc(node_id(a.first), node_id(a.second));
  g.end_placement();
  ASSERT_EQ(g.maxflow(), ref.run());
  EXPECT_TRUE(g.used_column_pass());
  const std::vector<bool> in_source = ref.source_set();
  for (int k = 0; k < n; ++k) ASSERT_EQ(g.in_source_set(node_id(k)), in_source[k]) << "node " << k;
}

// Each case in its own arc order and in a shuffled one: with exact sums the
// order changes only the search's path, never the flow or the cut.
void expect_exact_in_two_orders(const unit_case& u, std::mt19937& rng) {
  expect_exact_same_as_reference(u, u.shape.arcs);
  std::vector<std::pair<int, int>> shuffled = u.shape.arcs;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  expect_exact_same_as_reference(u, shuffled);
}

TEST(ExactCapacities, MatchReferenceOnFractionalCostsInAnyArcOrder) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    expect_exact_in_two_orders(with_fractional_costs(random_flow_case(rng), rng), rng);
    if (HasFatalFailure()) return;
  }
  const column_case cc = {17, 3, 3, 9, 2, 4, true, 3};
  for (unsigned trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    column_case varied = cc;
    varied.seed = cc.seed * 1000 + trial;
    expect_exact_in_two_orders(with_fractional_costs(column_flow_case(varied), rng), rng);
    if (HasFatalFailure()) return;
  }
}

TEST(ExactCapacities, MatchReferenceAtTheLargestAdmittedScale) {
  std::mt19937 rng(4096);
  const column_case cc = {18, 3, 2, 10, 2, 6, true, 2};
  for (unsigned trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    column_case varied = cc;
    varied.seed = cc.seed * 1000 + trial;
    expect_exact_in_two_orders(scaled_to_the_limit(with_fractional_costs(column_flow_case(varied), rng)), rng);
    if (HasFatalFailure()) return;
  }
}

// The model turns costs into units and refuses what the units cannot hold:
// a weight that is not a number, or weights whose magnitudes sum past the
// limit (2^62 units, 2^38 in cost). One surface on 16 x 16 x 4, cost
// `spike` at depth 2 and 0 elsewhere: the weights are +spike and -spike on
// 256 nodes each, so the limit lies at a spike of 2^29.
TEST(ExactCapacities, CostsTheUnitsCannotHoldAreRefused) {
  struct refusal_case {
    const char* name;
    double spike;
    const char* refusal;  // nullptr: solved
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* const too_large = "optnet_fs_3d_multi::build_graph: The costs are too large for exact flow arithmetic.";
  const char* const not_finite = "optnet_fs_3d_multi::build_graph: A cost is not a finite number.";
  const std::vector<refusal_case> cases = {
      {"weights summing to 0.95 of the limit", std::ldexp(1.0, 29) * 0.95, nullptr},
      {"weights summing to 1.05 of the limit", std::ldexp(1.0, 29) * 1.05, too_large},
      {"one weight of 2^30", std::ldexp(1.0, 30), too_large},
      {"not a number", nan, not_finite},
      {"infinite", inf, not_finite},
      {"minus infinity", -inf, not_finite},
  };
  const int X = 16, Y = 16, Z = 4;
  for (const refusal_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    std::vector<double> cost(X * Y * Z, 0.0);
    std::fill(cost.begin() + 2 * X * Y, cost.begin() + 3 * X * Y, rc.spike);
    exact_model::cost_view view(cost.data(), X, Y, Z, 1, 1);
    std::vector<std::int64_t> heights(X * Y, -2);
    exact_model::surface_view out(heights.data(), X, Y, 1, 1, 1);
    exact_model model;
    model.create(view);
    if (rc.refusal == nullptr) {
      EXPECT_NO_THROW(model.solve(out));
      EXPECT_NE(heights.front(), 2);  // the surface avoids the costly depth
      continue;
    }
    try {
      model.solve(out);
      ADD_FAILURE() << "solved";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), rc.refusal);
    }
  }
}

struct hand_case {
  const char* name;
  std::vector<double> tr_cap;
  std::vector<std::pair<int, int>> arcs;
  double flow;
  std::vector<bool> source_set;
};

TEST(MaxFlow, HandCases) {
  const std::vector<hand_case> cases = {
      {"source 5 to sink 3", {5, -3}, {{0, 1}}, 3, {true, true}},
      {"source 3 to sink 5", {3, -5}, {{0, 1}}, 3, {false, false}},
      {"arc from sink node to source node", {-4, 4}, {{0, 1}}, 0, {false, true}},
      {"no sink links", {2, 0, 0}, {{0, 1}}, 0, {true, true, false}},
      {"free node without path from source", {0, -1, 3}, {{2, 1}}, 1, {false, true, true}},
  };
  for (const hand_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = int(c.tr_cap.size());
    solver g;
    ASSERT_TRUE(g.initialize(std::uint64_t(n), 1, 1, 1, 1));
    for (int u = 0; u < n; ++u)
      g.set_terminal_weights(node_id(u), std::max(c.tr_cap[u], 0.0), std::max(-c.tr_cap[u], 0.0));
    for (const auto& a : c.arcs) g.add_arc_between(node_id(a.first), node_id(a.second));
    EXPECT_EQ(g.maxflow(), c.flow);
    for (int u = 0; u < n; ++u) EXPECT_EQ(g.in_source_set(node_id(u)), c.source_set[u]) << "node " << u;
  }
}

// ---------------------------------------------------------------------------
// prepare: every arc once in its tail's out-run and once in its head's in-run.

struct run_snapshot {
  std::vector<std::vector<std::pair<graph::arc_ref, std::int32_t>>> out;
  std::vector<std::vector<graph::arc_ref>> in;
  bool operator==(const run_snapshot& o) const { return out == o.out && in == o.in; }
};

run_snapshot check_runs(const graph& g, std::multiset<std::pair<node_id, node_id>> expected) {
  run_snapshot snap;
  const node_id n = node_id(g.node_count());
  std::map<graph::arc_ref, std::pair<node_id, node_id>> by_ref;
  for (node_id u = 0; u < n; ++u) {
    const graph::arc_ref b = g.out_begin(u), e = g.out_end(u);
    EXPECT_EQ(b >> graph::slot_bits, e >> graph::slot_bits) << "out-run of " << u << " straddles blocks";
    EXPECT_LE(b, e);
    snap.out.emplace_back();
    for (graph::arc_ref a = b; a < e; ++a) {
      const node_id head = node_id(std::int64_t(u) + g.shift(a));
      EXPECT_TRUE(by_ref.emplace(a, std::make_pair(u, head)).second) << "record " << a << " seen twice";
      auto it = expected.find({u, head});
      EXPECT_TRUE(it != expected.end()) << "unexpected arc " << u << " -> " << head;
      if (it != expected.end()) expected.erase(it);
      snap.out.back().emplace_back(a, g.shift(a));
    }
  }
  EXPECT_TRUE(expected.empty()) << expected.size() << " arcs missing from the out-runs";
  std::set<graph::arc_ref> referenced;
  for (node_id u = 0; u < n; ++u) {
    const graph::arc_ref b = g.in_begin(u), e = g.in_end(u);
    EXPECT_EQ(b >> graph::slot_bits, e >> graph::slot_bits) << "in-run of " << u << " straddles blocks";
    snap.in.emplace_back();
    for (graph::arc_ref p = b; p < e; ++p) {
      const graph::arc_ref a = g.in_arc(p);
      auto it = by_ref.find(a);
      EXPECT_TRUE(it != by_ref.end()) << "in-entry " << a << " is no record";
      if (it != by_ref.end()) {
        EXPECT_EQ(it->second.second, u) << "in-entry of the wrong head";
      }
      EXPECT_TRUE(referenced.insert(a).second) << "record " << a << " referenced twice";
      snap.in.back().push_back(a);
    }
  }
  EXPECT_EQ(referenced.size(), by_ref.size());
  if (n > 0) {
    EXPECT_TRUE(g.node_ref(n - 1).flags & graph::FLAG_OUT_END);
    EXPECT_TRUE(g.node_ref(n - 1).flags & graph::FLAG_IN_END);
  }
  return snap;
}

struct layout_case {
  const char* name;
  int nodes;
  // (tail, head, count): count arcs tail -> head.
  std::vector<std::tuple<int, int, int>> groups;
  int random_arcs;
};

TEST(Prepare, EveryArcOnceInEachRun) {
  const std::vector<layout_case> cases = {
      {"no arcs", 7, {}, 0},
      {"single arc", 2, {{0, 1, 1}}, 0},
      {"random, several blocks", 60, {}, 3000},
      {"runs that do not fit the rest of a block", 6, {{0, 1, 1000}, {1, 2, 1000}, {2, 0, 700}, {4, 5, 30}}, 0},
      {"a full block, then empty nodes, then arcs", 8, {{0, 7, 1024}, {3, 4, 5}, {6, 2, 1024}, {7, 1, 1}}, 0},
      {"in-runs that do not fit", 5, {{0, 4, 600}, {1, 4, 400}, {2, 3, 900}, {1, 3, 100}}, 0},
      {"last node with arcs only", 4, {{3, 0, 3}, {2, 3, 2}}, 0},
  };
  std::mt19937 rng(5);
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int>> arcs;
    for (const auto& grp : c.groups)
      for (int k = 0; k < std::get<2>(grp); ++k) arcs.emplace_back(std::get<0>(grp), std::get<1>(grp));
    for (int k = 0; k < c.random_arcs; ++k) {
      const int u = int(rng() % unsigned(c.nodes));
      arcs.emplace_back(u, (u + 1 + int(rng() % unsigned(c.nodes - 1))) % c.nodes);
    }
    std::multiset<std::pair<node_id, node_id>> expected;
    for (const auto& a : arcs) expected.insert({node_id(a.first), node_id(a.second)});

    graph added;
    ASSERT_TRUE(added.initialize(std::uint64_t(c.nodes), 1, 1, 1, 1));
    enter_arcs(added, arcs, arc_entry::added);
    added.prepare();
    const run_snapshot first = check_runs(added, expected);
    added.prepare();  // no effect the second time
    EXPECT_TRUE(first == check_runs(added, expected));

    // Placed arcs: the same layout and in-runs; each out-run in the order
    // of placement.
    graph placed;
    ASSERT_TRUE(placed.initialize(std::uint64_t(c.nodes), 1, 1, 1, 1));
    enter_arcs(placed, arcs, arc_entry::placed);
    EXPECT_TRUE(placed.is_prepared());
    const run_snapshot direct = check_runs(placed, expected);
    std::vector<std::vector<std::int32_t>> shifts_in_order(std::size_t(c.nodes));
    for (const auto& a : arcs) shifts_in_order[std::size_t(a.first)].push_back(a.second - a.first);
    for (int u = 0; u < c.nodes; ++u) {
      std::vector<std::int32_t> shifts;
      for (const auto& record : direct.out[std::size_t(u)]) shifts.push_back(record.second);
      EXPECT_EQ(shifts, shifts_in_order[std::size_t(u)]) << "out-run of " << u;
      EXPECT_EQ(placed.out_begin(node_id(u)), added.out_begin(node_id(u)));
      EXPECT_EQ(placed.in_begin(node_id(u)), added.in_begin(node_id(u)));
    }
  }
}

TEST(Prepare, ClearArcsThenNewArcs) {
  graph g;
  ASSERT_TRUE(g.initialize(4, 3, 2, 1, 1));
  for (int k = 0; k < 2000; ++k)
    g.add_arc_between(node_id(k % 24), node_id((k * 7 + 1) % 24 == k % 24 ? 0 : (k * 7 + 1) % 24));
  g.prepare();
  g.clear_arcs();
  EXPECT_FALSE(g.is_prepared());
  std::multiset<std::pair<node_id, node_id>> added;
  for (node_id u = 0; u + 1 < 24; ++u) {
    g.add_arc_between(u, u + 1);
    added.insert({u, u + 1});
  }
  g.prepare();
  check_runs(g, added);
}

// The two listings of a builder must agree: a run left short, or filled
// with arcs another node was counted for, is refused when placing ends.
TEST(Prepare, PlacementThatDiffersFromTheCountIsRefused) {
  struct listing_case {
    const char* name;
    std::vector<std::pair<int, int>> counted, placed;
    bool refused;
  };
  const std::vector<listing_case> cases = {
      {"same arcs", {{0, 1}, {2, 1}, {3, 0}}, {{0, 1}, {2, 1}, {3, 0}}, false},
      {"same arcs, other order", {{0, 1}, {2, 1}, {3, 0}}, {{3, 0}, {2, 1}, {0, 1}}, false},
      {"an arc not placed", {{0, 1}, {2, 1}, {3, 0}}, {{0, 1}, {3, 0}}, true},
      {"another head", {{0, 1}, {2, 1}}, {{0, 1}, {2, 3}}, true},
      {"a head of the first node", {{1, 2}, {2, 3}}, {{1, 0}, {2, 3}}, true},
  };
  for (const listing_case& c : cases) {
    SCOPED_TRACE(c.name);
    graph g;
    ASSERT_TRUE(g.initialize(4, 1, 1, 1, 1));
    for (const auto& a : c.counted) g.count_arc(node_id(a.first), node_id(a.second));
    g.begin_placement();
    for (const auto& a : c.placed) g.place_arc(node_id(a.first), node_id(a.second));
    if (c.refused)
      EXPECT_THROW(g.end_placement(), std::logic_error);
    else
      EXPECT_NO_THROW(g.end_placement());
  }
}

TEST(Prepare, RefusesMoreThan1024ArcsAtANode) {
  graph g;
  ASSERT_TRUE(g.initialize(3, 1, 1, 1, 1));
  for (int k = 0; k < 1025; ++k) g.add_arc_between(0, 1 + node_id(k % 2));
  EXPECT_THROW(g.prepare(), std::length_error);
}

// Heads are kept as 16-bit codes of distinct shifts: one more than the codes
// can hold is refused, whichever way the arcs come in.
TEST(Prepare, RefusesMoreDistinctShiftsThanCodes) {
  const int arcs = int(graph::max_shift_codes) + 1;  // arc k: k -> 2k + 1, shift k + 1
  std::vector<std::pair<int, int>> distinct;
  for (int k = 0; k < arcs; ++k) distinct.emplace_back(k, 2 * k + 1);
  for (arc_entry how : {arc_entry::added, arc_entry::placed}) {
    graph g;
    ASSERT_TRUE(g.initialize(std::uint64_t(2 * arcs), 1, 1, 1, 1));
    try {
      enter_arcs(g, distinct, how);
      g.prepare();
      ADD_FAILURE() << "no refusal";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "stored_graph::prepare: The graph has more than 65536 distinct arc shifts.");
    }
  }
}

TEST(Graph, RefusesMoreNodesThan32BitIndicesAllow) {
  graph g;
  try {
    g.initialize(1u << 16, 1u << 16, 1, 1, 1);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "stored_graph::initialize: The graph has too many nodes for 32-bit node indices.");
  }
}

TEST(Graph, InitializeWithSameSizesZeroFillsNodes) {
  graph g;
  ASSERT_TRUE(g.initialize(3, 2, 2, 1, 1));
  g.node_at(2, 1, 1, 0).tr_cap = 5;
  g.add_arc(0, 0, 0, 0, 2, 1, 1, 0);
  ASSERT_TRUE(g.initialize(3, 2, 2, 1, 1));
  const double tr_cap = g.node_ref(g.index_of(2, 1, 1, 0)).tr_cap;  // packed field: copied
  EXPECT_EQ(tr_cap, 0);
  EXPECT_EQ(g.node_ref(g.index_of(2, 1, 1, 0)).first_in, 0u);
  EXPECT_EQ(g.arc_count(), 0u);
}

TEST(Array5d, TablesReachEveryElement) {
  std::vector<std::int64_t> buffer(2 * 3 * 4 * 5 * 2);
  for (std::size_t k = 0; k < buffer.size(); ++k) buffer[k] = std::int64_t(k);
  optnet::array5d_view<std::int64_t> view(buffer.data(), 2, 3, 4, 5, 2);
  for (std::uint64_t i4 = 0; i4 < 2; ++i4)
    for (std::uint64_t i3 = 0; i3 < 5; ++i3)
      for (std::uint64_t i2 = 0; i2 < 4; ++i2)
        for (std::uint64_t i1 = 0; i1 < 3; ++i1)
          for (std::uint64_t i0 = 0; i0 < 2; ++i0) {
            const std::int64_t flat = std::int64_t(i0 + 2 * (i1 + 3 * (i2 + 4 * (i3 + 5 * i4))));
            ASSERT_EQ(view.blocks()[i4][i3][i2][i1][i0], flat);
            ASSERT_EQ(view.volumes()[i3 + 5 * i4][i2][i1][i0], flat);
            ASSERT_EQ(view.planes()[i2 + 4 * (i3 + 5 * i4)][i1][i0], flat);
            ASSERT_EQ(view.at(i0, i1, i2, i3, i4), flat);
          }
  optnet::array5d<std::int64_t> owned;
  ASSERT_TRUE(owned.resize(2, 2, 1, 1, 1));
  owned.at(1, 1, 0, 0, 0) = 7;
  ASSERT_TRUE(owned.resize(2, 2, 1, 1, 1));
  EXPECT_EQ(owned.at(1, 1, 0, 0, 0), 0);
  ASSERT_TRUE(owned.resize(1, 4, 1, 1, 1));
  EXPECT_EQ(owned.planes()[0][3][0], 0);
}

// ---------------------------------------------------------------------------
// The multi-surface model against brute force.

struct surface_problem {
  int X, Y, Z, S;
  std::vector<float> cost;    // X*Y*Z*S
  std::vector<float> region;  // X*Y*Z*(S+1)
  std::vector<optnet::SmoothnessMap> sx, sy;
  struct relation {
    int s0, s1;
    optnet::SeparationMap r01, r10;
  };
  std::vector<relation> relations;

  float c(int x, int y, int z, int s) const { return cost[std::size_t(x + X * (y + Y * (z + Z * s)))]; }
  float r(int x, int y, int z, int k) const { return region[std::size_t(x + X * (y + Y * (z + Z * k)))]; }
};

// The heights of the least-cost surfaces; among equal costs the pointwise
// least heights (the minimum closed set smallest by inclusion). Heights are
// indexed x + X*(y + Y*s). A constraint whose partner depth lies outside
// 1..Z-1 is not enforced.
std::vector<std::int64_t> brute_force(const surface_problem& p, const optnet::PinMap& pins = {}) {
  const int cols = p.X * p.Y * p.S;
  auto h_at = [&](const std::vector<int>& h, int x, int y, int s) { return h[std::size_t(x + p.X * (y + p.Y * s))]; };
  // "if depth z of column a is in the set, depth t of column b must be".
  auto implies = [&](int ha, int z, int hb, int t) { return !(t >= 1 && t <= p.Z - 1 && z <= ha) || t <= hb; };
  auto feasible = [&](const std::vector<int>& h) {
    for (std::size_t k = 0; k < pins.size(); ++k)
      if (pins[k] >= 0 && h[k] != pins[k]) return false;
    for (int s = 0; s < p.S; ++s)
      for (int y = 0; y < p.Y; ++y)
        for (int x = 0; x < p.X; ++x)
          for (int z = 1; z < p.Z; ++z) {
            const int here = h_at(h, x, y, s);
            if (x + 1 < p.X) {
              const auto ab = p.sx[s][y][x];
              const int next = h_at(h, x + 1, y, s);
              if (!implies(here, z, next, z - ab.first) || !implies(next, z, here, z - ab.second)) return false;
            }
            if (y + 1 < p.Y) {
              const auto ab = p.sy[s][y][x];
              const int next = h_at(h, x, y + 1, s);
              if (!implies(here, z, next, z - ab.first) || !implies(next, z, here, z - ab.second)) return false;
            }
          }
    for (const auto& rel : p.relations)
      for (int y = 0; y < p.Y; ++y)
        for (int x = 0; x < p.X; ++x)
          for (int z = 0; z < p.Z; ++z) {
            const int h0 = h_at(h, x, y, rel.s0), h1 = h_at(h, x, y, rel.s1);
            const int t01 = z + rel.r01[y][x], t10 = z + rel.r10[y][x];
            if (!(t01 > 0 && t01 < p.Z) || z > h0 || t01 <= h1) {
            } else {
              return false;
            }
            if ((t10 > 0 && t10 < p.Z) && z <= h1 && t10 > h0) return false;
          }
    return true;
  };
  auto weight = [&](const std::vector<int>& h) {
    double w = 0;
    for (int s = 0; s < p.S; ++s)
      for (int y = 0; y < p.Y; ++y)
        for (int x = 0; x < p.X; ++x) {
          w -= 1;
          for (int z = 1; z <= h_at(h, x, y, s); ++z)
            w += double(p.c(x, y, z, s)) - double(p.c(x, y, z - 1, s)) + double(p.r(x, y, z, s)) -
                 double(p.r(x, y, z, s + 1));
        }
    return w;
  };
  std::vector<int> h(std::size_t(cols), 0);
  // The empty set (no height anywhere), unless a pin asks for one.
  const bool pinned = std::any_of(pins.begin(), pins.end(), [](std::int64_t v) { return v >= 0; });
  double best = pinned ? std::numeric_limits<double>::infinity() : 0;
  std::vector<int> best_h(std::size_t(cols), -1);
  for (;;) {
    if (feasible(h)) {
      const double w = weight(h);
      if (w < best) {
        best = w;
        best_h = h;
      } else if (w == best && best_h[0] >= 0) {
        for (int k = 0; k < cols; ++k) best_h[k] = std::min(best_h[k], h[k]);
      }
    }
    int k = 0;
    while (k < cols && ++h[k] == p.Z) h[k++] = 0;
    if (k == cols) break;
  }
  return std::vector<std::int64_t>(best_h.begin(), best_h.end());
}

surface_problem random_problem(std::mt19937& rng, int X, int Y, int Z, int S) {
  surface_problem p{X, Y, Z, S, {}, {}, {}, {}, {}};
  for (int k = 0; k < X * Y * Z * S; ++k) p.cost.push_back(float(rng() % 10));
  for (int k = 0; k < X * Y * Z * (S + 1); ++k) p.region.push_back(float(rng() % 4));
  auto pair_map = [&](int rows, int cols) {
    optnet::SmoothnessMap m(std::size_t(rows), std::vector<std::pair<int, int>>(std::size_t(cols), {0, 0}));
    for (auto& row : m)
      for (auto& ab : row) ab = {int(rng() % 3), int(rng() % 3)};
    return m;
  };
  for (int s = 0; s < S; ++s) {
    p.sx.push_back(pair_map(Y, X));
    p.sy.push_back(pair_map(Y, X));
  }
  for (int s = 0; s + 1 < S; ++s) {
    surface_problem::relation rel{s, s + 1, {}, {}};
    rel.r01.assign(std::size_t(Y), std::vector<int>(std::size_t(X)));
    rel.r10 = rel.r01;
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x) {
        rel.r01[y][x] = int(rng() % 3);
        rel.r10[y][x] = -(rel.r01[y][x] + int(rng() % 3)) - (rel.r01[y][x] == 0 ? 1 : 0);
      }
    p.relations.push_back(rel);
  }
  return p;
}

std::vector<std::int64_t> solve_model(const surface_problem& p, bool skip_default_params = false,
                                      std::uint64_t min_block_nodes = 0, const optnet::PinMap& pins = {}) {
  using model = optnet::optnet_fs_3d_multi<float>;
  model::cost_view cost(p.cost.data(), p.X, p.Y, p.Z, p.S, 1);
  model::cost_view region(p.region.data(), p.X, p.Y, p.Z, p.S + 1, 1);
  std::vector<std::int64_t> out(std::size_t(p.X * p.Y * p.S), -7);
  model::surface_view out_view(out.data(), p.X, p.Y, p.S, 1, 1);
  model m;
  if (min_block_nodes > 0) m.set_min_block_nodes(min_block_nodes);
  m.create(cost);
  m.set_region_costs(region);
  if (!skip_default_params)
    for (int s = 0; s < p.S; ++s) m.set_params(std::uint64_t(s), p.sx[s], p.sy[s]);
  for (const auto& rel : p.relations) m.set_relation(std::uint64_t(rel.s0), std::uint64_t(rel.s1), rel.r01, rel.r10);
  if (!pins.empty()) m.set_pins(pins);
  m.solve(out_view);
  return out;
}

TEST(SurfaceModel, MatchesBruteForce) {
  struct size_case {
    int X, Y, Z, S, trials;
  };
  const std::vector<size_case> sizes = {
      {2, 2, 3, 2, 12}, {3, 1, 4, 2, 12}, {2, 1, 4, 3, 12}, {1, 2, 5, 2, 12}, {2, 2, 4, 1, 12},
      {3, 2, 3, 1, 12}, {1, 1, 6, 3, 12}, {2, 2, 1, 2, 2},  {1, 1, 1, 1, 1},  {4, 1, 3, 2, 8},
  };
  std::mt19937 rng(2024);
  for (const size_case& sc : sizes) {
    for (int t = 0; t < sc.trials; ++t) {
      SCOPED_TRACE(testing::Message() << sc.X << "x" << sc.Y << "x" << sc.Z << " S=" << sc.S << " trial " << t);
      const surface_problem p = random_problem(rng, sc.X, sc.Y, sc.Z, sc.S);
      ASSERT_EQ(solve_model(p), brute_force(p));
    }
  }
}

// Pins: the least-cost surfaces among those that take the pinned heights.
// The pins come from the optimum of the same constraints under other costs,
// so that they can hold together; one to three of them a problem.
TEST(SurfaceModel, PinsGiveTheBestSurfacesThatHoldThem) {
  struct size_case {
    int X, Y, Z, S, trials;
  };
  const std::vector<size_case> sizes = {
      {2, 2, 3, 2, 10}, {3, 1, 4, 2, 10}, {2, 1, 4, 3, 10}, {1, 2, 5, 2, 10}, {2, 2, 4, 1, 10}, {4, 1, 3, 2, 6},
  };
  std::mt19937 rng(77);
  for (const size_case& sc : sizes) {
    for (int t = 0; t < sc.trials; ++t) {
      SCOPED_TRACE(testing::Message() << sc.X << "x" << sc.Y << "x" << sc.Z << " S=" << sc.S << " trial " << t);
      const surface_problem p = random_problem(rng, sc.X, sc.Y, sc.Z, sc.S);
      surface_problem other = p;
      for (float& c : other.cost) c = float(rng() % 10);
      const std::vector<std::int64_t> feasible = brute_force(other);
      optnet::PinMap pins(feasible.size(), -1);
      const int count = 1 + int(rng() % 3);
      for (int k = 0; k < count; ++k) {
        const std::size_t at = rng() % pins.size();
        pins[at] = feasible[at];
      }
      const std::vector<std::int64_t> pinned = solve_model(p, false, 0, pins);
      ASSERT_EQ(pinned, brute_force(p, pins));
      for (std::size_t k = 0; k < pins.size(); ++k) {
        if (pins[k] >= 0) {
          EXPECT_EQ(pinned[k], pins[k]);
        }
      }
    }
  }
}

// Pins the constraints cannot all hold are refused before the graph is
// built, naming a column they leave no height.
TEST(SurfaceModel, PinsThatCannotHoldAreReportedWithTheirPlace) {
  // Two surfaces on 3 x 1 columns of depth 10, steps of at most 1, the
  // second 2 to 4 below the first.
  surface_problem p{3, 1, 10, 2, {}, {}, {}, {}, {}};
  p.cost.assign(3 * 1 * 10 * 2, 0.0f);
  p.region.assign(3 * 1 * 10 * 3, 0.0f);
  const optnet::SmoothnessMap ones(1, std::vector<std::pair<int, int>>(3, {1, 1}));
  p.sx = {ones, ones};
  p.sy = {ones, ones};
  surface_problem::relation rel{0, 1, {{2, 2, 2}}, {{-4, -4, -4}}};
  p.relations.push_back(rel);
  struct Case {
    const char* name;
    optnet::PinMap pins;  // x + 3 * s
    std::string message;  // empty: the pins hold
  };
  const Case cases[] = {
      {"pins that hold", {5, -1, 6, 8, -1, -1}, ""},
      {"neighbours 3 apart with steps of 1",
       {5, 8, -1, -1, -1, -1},
       "the pins leave surface 1 no height at A-scan 1 of B-scan 0 (at least 8, at most 6; pinned at 8)"},
      {"two ends 3 apart across a free column", {3, -1, 6, -1, -1, -1}, "at A-scan"},
      {"the second surface 1 below the first", {5, -1, -1, 6, -1, -1}, "no height at A-scan 0 of B-scan 0"},
      {"the second surface 5 below the first", {4, -1, -1, 9, -1, -1}, "no height at A-scan 0 of B-scan 0"},
      {"a pin below the scan",
       {10, -1, -1, -1, -1, -1},
       "the pins leave surface 1 no height at A-scan 0 of B-scan 0 (at least 10, at most 9; pinned at 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      const std::vector<std::int64_t> h = solve_model(p, false, 0, c.pins);
      EXPECT_EQ(h, brute_force(p, c.pins));
      continue;
    }
    try {
      solve_model(p, false, 0, c.pins);
      ADD_FAILURE() << "no conflict reported";
    } catch (const optnet::pin_conflict_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_TRUE(e.conflict().found);
    }
  }
}

// The graph is built on worker threads and its flow split into blocks of
// rows, one per worker: the heights must not depend on how many there are.
// Three layered surfaces with fractional, noisy costs on a grid large enough
// to be split (random costs of this size would take the max-flow minutes);
// blocks of any size are allowed, so that even three workers split it.
TEST(SurfaceModel, SameHeightsForAnyNumberOfWorkers) {
  std::mt19937 rng(31);
  const int X = 64, Y = 48, Z = 40, S = 3;
  surface_problem p = random_problem(rng, X, Y, Z, S);
  std::uniform_real_distribution<float> noise(0.0f, 3.0f);
  for (int s = 0; s < S; ++s)
    for (int z = 0; z < Z; ++z)
      for (int y = 0; y < Y; ++y)
        for (int x = 0; x < X; ++x) {
          const float target = 8.0f + 10.0f * float(s) + 3.0f * std::sin(0.2f * float(x)) + 0.05f * float(y);
          p.cost[std::size_t(x + X * (y + Y * (z + Z * s)))] = std::fabs(float(z) - target) + noise(rng);
        }
  std::fill(p.region.begin(), p.region.end(), 0.0f);
  for (int s = 0; s < S; ++s) {
    for (auto* map : {&p.sx[std::size_t(s)], &p.sy[std::size_t(s)]})
      for (auto& row : *map)
        for (auto& ab : row) ab = {2, 2};
  }
  parallel::setWorkerCount(1);
  const std::vector<std::int64_t> one = solve_model(p);
  for (unsigned workers : {2u, 3u, 5u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    parallel::setWorkerCount(workers);
    EXPECT_TRUE(solve_model(p, false, 1) == one);
  }
  parallel::setWorkerCount(0);
}

TEST(SurfaceModel, DefaultParametersAllowStepsOfOne) {
  std::mt19937 rng(8);
  surface_problem p = random_problem(rng, 3, 2, 5, 1);
  for (auto* maps : {&p.sx, &p.sy})
    for (auto& row : (*maps)[0])
      for (auto& ab : row) ab = {1, 1};
  EXPECT_EQ(solve_model(p, true), brute_force(p));
}

TEST(SurfaceModel, ZeroDepthGivesZeroHeights) {
  std::mt19937 rng(3);
  const surface_problem p = random_problem(rng, 3, 2, 1, 2);
  EXPECT_EQ(solve_model(p), std::vector<std::int64_t>(12, 0));
}

TEST(SurfaceModel, SeparationBetweenTwoAndTen) {
  // Cheapest voxels far apart and close together: the relation with
  // r01 = 2, r10 = -10 keeps the second surface 2..10 below the first.
  surface_problem p{1, 1, 20, 2, std::vector<float>(40, 5.0f), std::vector<float>(60, 0.0f), {}, {}, {}};
  p.sx.assign(2, optnet::SmoothnessMap(1, std::vector<std::pair<int, int>>(1, {1, 1})));
  p.sy = p.sx;
  p.relations.push_back({0, 1, {{2}}, {{-10}}});
  p.cost[3] = 0;        // surface 0 wants depth 3
  p.cost[20 + 18] = 0;  // surface 1 wants depth 18: 15 below
  std::vector<std::int64_t> h = solve_model(p);
  EXPECT_GE(h[1] - h[0], 2);
  EXPECT_LE(h[1] - h[0], 10);
  EXPECT_EQ(h, brute_force(p));
  p.cost[20 + 18] = 5;
  p.cost[20 + 3] = 0;  // surface 1 wants the same depth, less strongly: pushed 2 below
  for (int z = 0; z < 20; ++z)
    if (z != 3) p.cost[std::size_t(z)] = 9;
  h = solve_model(p);
  EXPECT_EQ(h[1] - h[0], 2);
  EXPECT_EQ(h, brute_force(p));
}

template <typename F>
void expect_error(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(SurfaceModel, InvalidArgumentsKeepTheirTexts) {
  using model = optnet::optnet_fs_3d_multi<double>;
  const int X = 3, Y = 2, Z = 4, S = 2;
  std::vector<double> cost(X * Y * Z * S, 1.0);
  model::cost_view view(cost.data(), X, Y, Z, S, 1);
  model m;
  m.create(view);
  const std::string params = "optnet_pr_3d_multi::set_params: Invalid argument.";
  const std::string relation = "optnet_pr_3d_multi::set_relation: Invalid argument.";
  const optnet::SmoothnessMap sx(Y, std::vector<std::pair<int, int>>(X - 1, {1, 1}));
  const optnet::SmoothnessMap sy(Y - 1, std::vector<std::pair<int, int>>(X, {1, 1}));
  m.set_params(1, sx, sy);  // the least shapes are accepted
  expect_error([&] { m.set_params(2, sx, sy); }, params);
  expect_error([&] { m.set_params(0, optnet::SmoothnessMap(Y - 1, sx[0]), sy); }, params);
  expect_error([&] { m.set_params(0, {sx[0], std::vector<std::pair<int, int>>(X - 2)}, sy); }, params);
  expect_error([&] { m.set_params(0, sx, {std::vector<std::pair<int, int>>(X - 1)}); }, params);

  const optnet::SeparationMap r01(Y, std::vector<int>(X, 1)), r10(Y, std::vector<int>(X, -3));
  m.set_relation(0, 1, r01, r10);
  expect_error([&] { m.set_relation(0, 2, r01, r10); }, relation);
  expect_error([&] { m.set_relation(2, 0, r01, r10); }, relation);
  expect_error([&] { m.set_relation(0, 1, optnet::SeparationMap(Y - 1, r01[0]), r10); }, relation);
  expect_error([&] { m.set_relation(0, 1, r01, {r10[0], std::vector<int>(X - 1, -3)}); }, relation);
  expect_error([&] { m.set_relation(0, 1, {r01[0], std::vector<int>(X + 1, 1)}, r10); }, relation);
  optnet::SeparationMap zeros(Y, std::vector<int>(X, 0));
  expect_error([&] { m.set_relation(0, 1, zeros, zeros); }, relation);

  std::vector<std::int64_t> out(X * Y * (S + 1), 42);
  model::surface_view wrong(out.data(), X, Y, S + 1, 1, 1);
  expect_error([&] { m.solve(wrong); },
               "optnet_fs_3d_multi::solve: The output surface size must match the graph size.");
  EXPECT_EQ(out, std::vector<std::int64_t>(out.size(), 42));
  // The failed calls had no effect: the model still solves.
  model::surface_view right(out.data(), X, Y, S, 1, 1);
  double flow = -1;
  m.solve(right, &flow);
  EXPECT_GE(flow, 0);
  for (int k = 0; k < X * Y; ++k) EXPECT_GE(out[std::size_t(X * Y + k)] - out[std::size_t(k)], 1);
}

TEST(SurfaceModel, GraphTooLargeIsRefused) {
  using model = optnet::optnet_fs_3d_multi<float>;
  model::cost_view huge(nullptr, 1u << 12, 1u << 12, 1u << 8, 1, 1);
  model m;
  EXPECT_THROW(m.create(huge), std::length_error);
}

// ---------------------------------------------------------------------------
// The surface graph lists the model's arcs from the tables it keeps.

using arc_pair = std::pair<std::uint32_t, std::uint32_t>;

// Every arc of the model as (tail, head), sorted: the column arcs, the
// smoothness arcs (base to base at depth 0, otherwise only where the head
// lies at depths 1..Z-1), the separation arcs and the links between the
// bases of column (0, 0).
std::vector<arc_pair> model_arcs(const surface_problem& p) {
  std::vector<arc_pair> arcs;
  auto id = [&](int x, int y, int z, int s) { return std::uint32_t(x + p.X * (y + p.Y * (z + p.Z * s))); };
  for (int s = 0; s < p.S; ++s)
    for (int y = 0; y < p.Y; ++y)
      for (int x = 0; x < p.X; ++x) {
        struct neighbour {
          bool exists;
          int x, y, step;
        };
        const neighbour around[] = {
            {x > 0, x - 1, y, x > 0 ? p.sx[s][y][x - 1].second : 0},
            {x + 1 < p.X, x + 1, y, x + 1 < p.X ? p.sx[s][y][x].first : 0},
            {y > 0, x, y - 1, y > 0 ? p.sy[s][y - 1][x].second : 0},
            {y + 1 < p.Y, x, y + 1, y + 1 < p.Y ? p.sy[s][y][x].first : 0},
        };
        for (int z = 0; z < p.Z; ++z) {
          if (z >= 1) arcs.push_back({id(x, y, z, s), id(x, y, z - 1, s)});
          for (const neighbour& n : around) {
            const long t = z == 0 ? 0 : long(z) - long(n.step);
            if (n.exists && (z == 0 || (t >= 1 && t <= p.Z - 1)))
              arcs.push_back({id(x, y, z, s), id(n.x, n.y, int(t), s)});
          }
        }
      }
  for (const auto& rel : p.relations)
    for (int y = 0; y < p.Y; ++y)
      for (int x = 0; x < p.X; ++x)
        for (int z = 0; z < p.Z; ++z) {
          const long t01 = long(z) + rel.r01[y][x], t10 = long(z) + rel.r10[y][x];
          if (t01 >= 1 && t01 < p.Z && !(rel.s0 == rel.s1 && t01 == z))
            arcs.push_back({id(x, y, z, rel.s0), id(x, y, int(t01), rel.s1)});
          if (t10 >= 1 && t10 < p.Z && !(rel.s0 == rel.s1 && t10 == z))
            arcs.push_back({id(x, y, z, rel.s1), id(x, y, int(t10), rel.s0)});
        }
  for (int s = 1; s < p.S && p.Z > 0 && p.X * p.Y > 0; ++s) {
    arcs.push_back({id(0, 0, 0, s), id(0, 0, 0, s - 1)});
    arcs.push_back({id(0, 0, 0, s - 1), id(0, 0, 0, s)});
  }
  std::sort(arcs.begin(), arcs.end());
  return arcs;
}

// Step limits from below zero to beyond the depth, separations reaching out
// of the grid both ways, and optionally a surface related to itself.
surface_problem wide_problem(std::mt19937& rng, int X, int Y, int Z, int S, bool self_relation) {
  surface_problem p = random_problem(rng, X, Y, Z, S);
  for (auto* maps : {&p.sx, &p.sy})
    for (auto& map : *maps)
      for (auto& row : map)
        for (auto& ab : row) ab = {int(rng() % unsigned(Z + 4)) - 2, int(rng() % unsigned(Z + 4)) - 2};
  if (self_relation) p.relations.push_back({0, 0, {}, {}});
  for (auto& rel : p.relations) {
    rel.r01.assign(std::size_t(Y), std::vector<int>(std::size_t(X)));
    rel.r10 = rel.r01;
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x) {
        rel.r01[y][x] = int(rng() % unsigned(2 * Z + 3)) - Z - 1;
        rel.r10[y][x] = int(rng() % 3) - 1;
      }
  }
  return p;
}

TEST(SurfaceGraph, ListsTheModelsArcsFromBothEnds) {
  using surface_graph = optnet::surface_graph<std::int64_t>;
  struct graph_case {
    const char* name;
    int X, Y, Z, S;
    bool self_relation;
  };
  const std::vector<graph_case> cases = {
      {"one voxel", 1, 1, 1, 1, false},
      {"one column, three surfaces", 1, 1, 6, 3, false},
      {"a row", 4, 1, 3, 2, false},
      {"a column of rows", 1, 4, 5, 2, false},
      {"a grid", 3, 2, 4, 2, false},
      {"four surfaces", 3, 3, 5, 4, false},
      {"a surface related to itself", 3, 2, 5, 2, true},
  };
  std::mt19937 rng(77);
  for (const graph_case& c : cases) {
    SCOPED_TRACE(c.name);
    const surface_problem p = wide_problem(rng, c.X, c.Y, c.Z, c.S, c.self_relation);
    surface_graph g;
    ASSERT_TRUE(g.initialize(std::uint64_t(c.X), std::uint64_t(c.Y), std::uint64_t(c.Z), std::uint64_t(c.S)));
    for (int s = 0; s < c.S; ++s) g.set_smoothness(std::uint64_t(s), p.sx[s], p.sy[s]);
    for (const auto& rel : p.relations) g.add_relation(std::uint64_t(rel.s0), std::uint64_t(rel.s1), rel.r01, rel.r10);
    g.prepare();

    // Each arc once from its tail and once from its head, with one
    // residual of its own, found again through a parent field. An arc is
    // its ends and its code (a surface related to itself may repeat the
    // ends of a column arc).
    using arc_key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    std::map<arc_key, std::int64_t*> residual_of;
    std::map<std::uint32_t, std::int64_t*> first_down;
    std::vector<arc_pair> out, in;
    const std::uint32_t plane = std::uint32_t(c.X * c.Y);
    for (std::uint32_t n = 0; n < g.node_count(); ++n)
      g.for_each_out(n, [&](std::uint32_t a, std::uint32_t head, std::int64_t& r) {
        out.push_back({n, head});
        residual_of[arc_key{n, head, a}] = &r;
        if (head + plane == n) first_down.emplace(n, &r);
        return false;
      });
    for (std::uint32_t n = 0; n < g.node_count(); ++n)
      g.for_each_in(n, [&](std::uint32_t a, std::uint32_t tail, std::int64_t& r) {
        in.push_back({tail, n});
        EXPECT_EQ(residual_of[(arc_key{tail, n, a})], &r);
        return false;
      });
    const std::vector<arc_pair> expected = model_arcs(p);
    std::sort(out.begin(), out.end());
    std::sort(in.begin(), in.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(in, expected);
    std::set<std::int64_t*> residuals;
    for (const auto& entry : residual_of) residuals.insert(entry.second);
    EXPECT_EQ(residuals.size(), out.size());
    EXPECT_EQ(g.arc_count(), expected.size());

    for (const auto& [arc, residual] : residual_of) {
      const auto [tail, head, code] = arc;
      surface_graph::node v{};
      v.parent = code;
      const surface_graph::link from_tail = g.parent_link(tail, v);
      EXPECT_EQ(from_tail.node, head);
      EXPECT_EQ(from_tail.residual, residual);
      v.flags = surface_graph::FLAG_PARENT_IN;
      const surface_graph::link from_head = g.parent_link(head, v);
      EXPECT_EQ(from_head.node, tail);
      EXPECT_EQ(from_head.residual, residual);
    }
    for (std::uint32_t n = 0; n < g.node_count(); ++n) {
      const bool above_base = (n / plane) % std::uint32_t(c.Z) != 0;
      EXPECT_EQ(g.column_arc(n).residual, above_base ? first_down.at(n) : nullptr);
    }
  }
}

// The flow split into blocks of rows, one per worker, then finished across
// the seams: the same flow and the same minimal source set as one search, on
// random whole capacities (many augmentations across every seam), with
// blocks down to one row, when the blocks' clocks are rebased, and with arcs
// that reach out of the grid. Afterwards the graph lists its arcs as before.
TEST(SplitFlow, SameCutAsOneSearch) {
  using split_solver = optnet::optnet_fs_maxflow<optnet::surface_graph<std::int64_t>>;
  struct split_case {
    const char* name;
    int X, Y, Z, S;
    unsigned workers;
    std::uint64_t blocks;
    std::uint32_t time_limit;
    bool wide;
  };
  const std::vector<split_case> cases = {
      {"two blocks", 6, 8, 10, 3, 2, 2, 0, false},
      {"three blocks of unequal rows", 5, 7, 9, 2, 3, 3, 0, false},
      {"a block per row", 4, 5, 8, 2, 5, 5, 0, false},
      {"more workers than rows", 4, 3, 8, 2, 8, 3, 0, false},
      {"clocks rebased in every block", 6, 8, 10, 3, 2, 2, 3, false},
      {"steps and separations out of the grid", 5, 6, 7, 2, 3, 3, 0, true},
  };
  std::mt19937 rng(4099);
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.name);
    const surface_problem p =
        c.wide ? wide_problem(rng, c.X, c.Y, c.Z, c.S, false) : random_problem(rng, c.X, c.Y, c.Z, c.S);
    std::vector<std::int64_t> capacity(std::size_t(c.X * c.Y * c.Z * c.S));
    for (auto& t : capacity) t = std::int64_t(rng() % 41) - 20;
    struct outcome {
      std::int64_t flow;
      std::vector<bool> source_side;
      std::uint64_t blocks, arcs_listed;
    };
    auto solve = [&](unsigned workers) {
      parallel::setWorkerCount(workers);
      split_solver g;
      EXPECT_TRUE(g.initialize(std::uint64_t(c.X), std::uint64_t(c.Y), std::uint64_t(c.Z), std::uint64_t(c.S)));
      for (std::uint32_t n = 0; n < capacity.size(); ++n) g.set_terminal_capacity(n, capacity[n]);
      for (int s = 0; s < c.S; ++s) g.set_smoothness(std::uint64_t(s), p.sx[s], p.sy[s]);
      for (const auto& rel : p.relations)
        g.add_relation(std::uint64_t(rel.s0), std::uint64_t(rel.s1), rel.r01, rel.r10);
      g.set_min_block_nodes(1);
      if (c.time_limit != 0) g.set_time_limit(c.time_limit);
      outcome o{g.maxflow(), {}, g.blocks_used(), 0};
      for (std::uint32_t n = 0; n < g.node_count(); ++n) {
        o.source_side.push_back(g.in_source_set(n));
        g.for_each_out(n, [&](std::uint16_t, std::uint32_t, std::int64_t&) { return ++o.arcs_listed, false; });
      }
      return o;
    };
    const outcome one = solve(1);
    const outcome split = solve(c.workers);
    parallel::setWorkerCount(0);
    EXPECT_EQ(one.blocks, 1u);
    EXPECT_EQ(split.blocks, c.blocks);
    EXPECT_EQ(split.flow, one.flow);
    EXPECT_EQ(split.source_side, one.source_side);
    EXPECT_EQ(split.arcs_listed, one.arcs_listed);
  }
}

// ---------------------------------------------------------------------------
// Search calls.

struct three_surface_input {
  int X = 3, Y = 2, Z = 7;
  std::vector<float> cost, region;
  SmoothnessMap smooth;
  SeparationMap minSep, maxSep;
};

three_surface_input three_surface_volume() {
  three_surface_input in;
  std::mt19937 rng(17);
  for (int k = 0; k < in.X * in.Y * in.Z * 3; ++k) in.cost.push_back(float(rng() % 10));
  in.region.assign(std::size_t(in.X * in.Y * in.Z * 4), 0.0f);
  in.smooth.assign(std::size_t(in.Y), std::vector<std::pair<int, int>>(std::size_t(in.X), {1, 1}));
  in.minSep.assign(std::size_t(in.Y), std::vector<int>(std::size_t(in.X), 1));
  in.maxSep.assign(std::size_t(in.Y), std::vector<int>(std::size_t(in.X), 0));
  return in;
}

// The three surfaces of `in` with the given maximum separations.
std::vector<std::int64_t> run_three(const three_surface_input& in, const SeparationMap& max01,
                                    const SeparationMap& max12) {
  std::vector<std::int64_t> out(std::size_t(in.X * in.Y * 3), -5);
  const SurfaceLimits limits{in.smooth, in.smooth};
  searchSurfaces<float>(out.data(), in.cost.data(), in.region.data(), in.X, in.Y, in.Z, {limits, limits, limits},
                        {{in.minSep, max01}, {in.minSep, max12}});
  return out;
}

// One surface of problem p (which has one), with its own limits.
std::vector<std::int64_t> run_one(const surface_problem& p, const SmoothnessMap& smooth_x,
                                  const std::function<void()>& costs_read = {}) {
  std::vector<std::int64_t> out(std::size_t(p.X * p.Y));
  searchSurfaces<float>(out.data(), p.cost.data(), p.region.data(), p.X, p.Y, p.Z, {{smooth_x, p.sy[0]}}, {},
                        costs_read);
  return out;
}

TEST(SearchCalls, MaximumZeroMeansTwoAndCallerArraysStay) {
  const three_surface_input in = three_surface_volume();
  const SeparationMap twos(std::size_t(in.Y), std::vector<int>(std::size_t(in.X), 2));
  const SeparationMap zeros = in.maxSep;
  const std::vector<std::int64_t> with_zero = run_three(in, zeros, zeros);
  const std::vector<std::int64_t> with_two = run_three(in, twos, twos);
  EXPECT_EQ(with_zero, with_two);
  EXPECT_EQ(zeros, in.maxSep);
  for (int k = 0; k < in.X * in.Y; ++k) {
    for (int s = 0; s < 2; ++s) {
      const std::int64_t d =
          with_two[std::size_t(k + in.X * in.Y * (s + 1))] - with_two[std::size_t(k + in.X * in.Y * s)];
      EXPECT_GE(d, 1);
      EXPECT_LE(d, 2);
    }
  }
}

// The segmentation passes no region costs; that must give the heights of
// all-zero ones bit for bit, whatever the costs' signs and fractions.
TEST(SearchCalls, NoRegionCostsGiveTheHeightsOfZeroOnes) {
  struct costs_case {
    const char* name;
    std::function<float(std::mt19937&)> draw;
  };
  const costs_case cases[] = {
      {"whole costs", [](std::mt19937& rng) { return float(rng() % 10); }},
      {"fractions of both signs", [](std::mt19937& rng) { return (float(rng() % 2001) - 1000.0f) / 7.0f; }},
      {"negative zeros among few values", [](std::mt19937& rng) { return rng() % 2 ? -0.0f : float(rng() % 3); }},
  };
  for (const costs_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    three_surface_input in = three_surface_volume();
    for (float& v : in.cost) v = c.draw(rng);
    const SurfaceLimits limits{in.smooth, in.smooth};
    const SeparationMap threes(std::size_t(in.Y), std::vector<int>(std::size_t(in.X), 3));
    auto heights = [&](const float* region) {
      std::vector<std::int64_t> out(std::size_t(in.X * in.Y * 3), -5);
      searchSurfaces<float>(out.data(), in.cost.data(), region, in.X, in.Y, in.Z, {limits, limits, limits},
                            {{in.minSep, threes}, {in.minSep, threes}});
      return out;
    };
    EXPECT_EQ(heights(nullptr), heights(in.region.data()));

    surface_problem p = random_problem(rng, 3, 2, 6, 1);
    for (float& v : p.cost) v = c.draw(rng);
    std::fill(p.region.begin(), p.region.end(), 0.0f);
    std::vector<std::int64_t> without(std::size_t(p.X * p.Y));
    searchSurfaces<float>(without.data(), p.cost.data(), nullptr, p.X, p.Y, p.Z, {{p.sx[0], p.sy[0]}}, {});
    EXPECT_EQ(without, brute_force(p));
  }
}

TEST(SearchCalls, OneAndFourSurfacesMatchBruteForce) {
  std::mt19937 rng(31);
  surface_problem p = random_problem(rng, 2, 2, 5, 1);
  EXPECT_EQ(run_one(p, p.sx[0]), brute_force(p));

  // Four surfaces in one column, double costs, maximum separations (0
  // meaning 2).
  surface_problem q = random_problem(rng, 1, 1, 6, 4);
  SeparationMap min1 = {{1}}, max0 = {{0}}, max3 = {{3}};
  for (auto& rel : q.relations) {
    rel.r01 = min1;
    rel.r10 = {{-2}};
  }
  q.relations[2].r10 = {{-3}};
  const std::vector<double> cost(q.cost.begin(), q.cost.end()), region(q.region.begin(), q.region.end());
  std::vector<std::int64_t> heights(4);
  std::vector<SurfaceLimits> limits;
  for (int s = 0; s < 4; ++s) limits.push_back({q.sx[s], q.sy[s]});
  searchSurfaces<double>(heights.data(), cost.data(), region.data(), 1, 1, 6, limits,
                         {{min1, max0}, {min1, max0}, {min1, max3}});
  EXPECT_EQ(heights, brute_force(q));
  EXPECT_EQ(max0, SeparationMap({{0}}));
}

// The costsRead hook comes once, after the graph has read the buffers: they
// can be freed there (a later read would be a use after free, which the
// sanitizer build reports) and the result stays the same.
TEST(SearchCalls, CostBuffersCanBeFreedOnceRead) {
  std::mt19937 rng(47);
  surface_problem p = random_problem(rng, 3, 2, 6, 1);
  const surface_problem kept = p;
  int calls = 0;
  EXPECT_EQ(run_one(p, p.sx[0],
                    [&] {
                      ++calls;
                      p.cost = std::vector<float>();
                      p.region = std::vector<float>();
                    }),
            brute_force(kept));
  EXPECT_EQ(calls, 1);

  // A refused search never reaches the point where the costs are read.
  calls = 0;
  EXPECT_THROW(run_one(kept, SmoothnessMap(1, kept.sx[0][0]), [&] { ++calls; }), std::invalid_argument);
  EXPECT_EQ(calls, 0);
}

// The plan a memory check is given holds what the built graph holds: its
// nodes and residuals, for one surface and for chains of two to four, on
// top of which the graph keeps only its tables of one entry per column and
// kind of arc.
TEST(SearchCalls, MemoryPlanIsTheBuiltGraphsNodesAndResiduals) {
  const int X = 5, Y = 4, Z = 9;
  std::mt19937 rng(5);
  for (int S = 1; S <= 4; ++S) {
    SCOPED_TRACE(S);
    std::vector<float> cost(std::size_t(X * Y * Z * S));
    for (float& c : cost) c = float(rng() % 10);
    optnet::optnet_fs_3d_multi<float> model;
    optnet::optnet_fs_3d_multi<float>::cost_view view(cost.data(), X, Y, Z, std::uint64_t(S), 1);
    model.create(view);
    const SeparationMap ones(std::size_t(Y), std::vector<int>(std::size_t(X), 1));
    const SeparationMap minusThree(std::size_t(Y), std::vector<int>(std::size_t(X), -3));
    for (int k = 0; k + 1 < S; ++k) model.set_relation(std::uint64_t(k), std::uint64_t(k + 1), ones, minusThree);
    model.build_graph();
    const GraphMemoryPlan plan = graphMemoryPlan(S, X, Y, Z, 0);
    const std::uint64_t planned = plan.nodeBytes + plan.residualBytes;
    const std::uint64_t tablesAtMost = std::uint64_t(X * Y) * 4 * std::uint64_t(7 * S);
    EXPECT_EQ(plan.nodeBytes, model.graph().node_count() * 16);
    EXPECT_LE(planned, model.graph().memory_bytes());
    EXPECT_LE(model.graph().memory_bytes() - planned, tablesAtMost);
  }
}

// A memory check that refuses stops the search before its graph exists:
// the costs are never read, and the refusal reaches the caller as thrown.
// The check is handed the plan of that search.
TEST(SearchCalls, RefusingMemoryCheckStopsTheSearchFirst) {
  std::mt19937 rng(53);
  const surface_problem p = random_problem(rng, 3, 2, 6, 1);
  std::vector<GraphMemoryPlan> plans;
  setGraphMemoryCheck([&plans](const GraphMemoryPlan& plan) {
    plans.push_back(plan);
    throw GraphMemoryRefusal("no room", 200, 100, "a test's limit");
  });
  int calls = 0;
  try {
    run_one(p, p.sx[0], [&] { ++calls; });
    ADD_FAILURE() << "no refusal";
  } catch (const GraphMemoryRefusal& refusal) {
    EXPECT_EQ(refusal.need(), 200u);
    EXPECT_EQ(refusal.limitName(), "a test's limit");
  }
  setGraphMemoryCheck({});
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].surfaces, 1);
  EXPECT_EQ(plans[0].nodeBytes, std::uint64_t(3 * 2 * 6) * 16);
  EXPECT_EQ(plans[0].freedCostBytes, std::uint64_t(3 * 2 * 6) * sizeof(float));
  EXPECT_EQ(run_one(p, p.sx[0]), brute_force(p));  // with the check removed the search runs
}

// Each refusal throws the text of the step that refused; nothing is printed.
TEST(SearchCalls, InvalidArgumentsThrowTheirTexts) {
  struct refusal_case {
    const char* name;
    std::function<void()> search;
    const char* text;  // nullptr: the standard library's std::out_of_range
  };
  three_surface_input contradictory = three_surface_volume();
  SeparationMap bad_max = contradictory.maxSep;
  bad_max[1][2] = -1;  // a maximum of -1 with a minimum >= 0
  contradictory.minSep.assign(std::size_t(contradictory.Y), std::vector<int>(std::size_t(contradictory.X), 0));
  const three_surface_input in = three_surface_volume();
  std::mt19937 rng(5);
  const surface_problem one = random_problem(rng, in.X, in.Y, in.Z, 1);
  // A maximum map smaller than the first one: the rewrite's subscript
  // fails with the standard library's out-of-range error.
  const SeparationMap small(1, std::vector<int>(1, 0));
  const refusal_case cases[] = {
      {"contradictory separations", [&] { run_three(contradictory, bad_max, contradictory.maxSep); },
       "optnet_pr_3d_multi::set_relation: Invalid argument."},
      {"too few rows of x limits", [&] { run_one(one, SmoothnessMap(std::size_t(in.Y - 1), one.sx[0][0])); },
       "optnet_pr_3d_multi::set_params: Invalid argument."},
      {"a smaller maximum map", [&] { run_three(in, in.maxSep, small); }, nullptr},
      {"a separation missing",
       [&] {
         std::vector<std::int64_t> out(std::size_t(in.X * in.Y * 2));
         searchSurfaces<float>(out.data(), in.cost.data(), in.region.data(), in.X, in.Y, in.Z,
                               {{in.smooth, in.smooth}, {in.smooth, in.smooth}}, {});
       },
       "searchSurfaces: Every pair of adjacent surfaces needs one separation."},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    try {
      c.search();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      if (c.text != nullptr)
        EXPECT_STREQ(e.what(), c.text);
      else
        EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
