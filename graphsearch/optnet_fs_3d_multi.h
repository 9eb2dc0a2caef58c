#pragma once
// Multi-surface optimal graph search: S interacting height maps h_s(x, y)
// found at once in a cost volume, as a minimum closed set of the graph built
// on optnet_fs_maxflow.
//
// The heights minimise the summed surface costs c_s(x, y, h_s(x, y)) (plus,
// with region costs, the cost of every voxel in the region between two
// surfaces), subject to per-surface smoothness limits between neighbouring
// columns and to minimum and maximum distances between pairs of surfaces.
// A constraint whose partner position would lie outside depths 1..Z-1 is not
// enforced.
//
// Calling order: create, set_region_costs (optional), any number of
// set_params and set_relation, set_pins (optional), then solve once. The cost and region views
// are not copied and must stay valid until solve returns. Failures throw
// exceptions derived from std::exception; a failed call has no effect.
//
// Exact arithmetic: every node weight (a difference of costs) is turned into
// a whole number of units of 2^-24 (`weight_scale`), rounded to nearest, and
// the max-flow works on these 64-bit integers. Every sum the solver forms is
// then exact, so the heights do not depend on the order of arcs, queues or
// threads: the minimal closed set of the rounded weights is unique. Costs
// differing by less than 2^-25 may tie after rounding; no cost the
// segmentation forms is that fine. The build refuses weights that are not
// finite, and graphs whose weights could make a flow overflow (see
// max_weight_total).
//
// Memory: the graph's (see surface_graph.h, where the bytes a node are
// worked out), plus the solver's queues (optnet_fs_maxflow.h).

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graphsearch/array5d.h"
#include "graphsearch/optnet_fs_maxflow.h"
#include "graphsearch/surface_pins.h"

namespace optnet {

template <typename Cost>
class optnet_fs_3d_multi {
public:
  using graph_type = optnet_fs_maxflow<surface_graph<std::int64_t>>;
  // Units per unit of cost in the graph's capacities.
  static constexpr double weight_scale = 16777216.0;  // 2^24
  // The magnitudes of all terminal capacities (in units) must sum to at
  // most this. Any flow, residual or partial sum the solver forms is at most
  // that sum, so a margin of two below 2^63 rules out every overflow.
  static constexpr std::uint64_t max_weight_total = std::uint64_t(1) << 62;
  // Cost volumes, sizes (X, Y, Z, S, 1) for surface costs and
  // (X, Y, Z, S+1, 1) for region costs.
  using cost_view = array5d_view<const Cost>;
  // Heights, sizes (X, Y, S, 1, 1).
  using surface_view = array5d_view<std::int64_t>;

  struct surface_params {
    SmoothnessMap smooth_x;  // [y][x]: step from column x to x+1
    SmoothnessMap smooth_y;  // [y][x]: step from row y to y+1
  };
  struct surface_relation {
    std::uint64_t s0;
    std::uint64_t s1;
    SeparationMap r01;  // h_s1 - h_s0 >= r01[y][x]
    SeparationMap r10;  // h_s0 - h_s1 >= r10[y][x] (a maximum d is r10 = -d)
  };

  optnet_fs_3d_multi() = default;
  optnet_fs_3d_multi(const optnet_fs_3d_multi&) = delete;
  optnet_fs_3d_multi& operator=(const optnet_fs_3d_multi&) = delete;

  // Sizes the graph from the cost view (X, Y, Z, S) and resets every
  // surface to smoothness (1, 1) everywhere and no relations. Throws
  // std::runtime_error "optnet_fs_3d_multi::create: Could not create
  // graph." when the node storage cannot be obtained (std::length_error
  // from surface_graph when the graph is too large for 32-bit indices).
  void create(const cost_view& cost);

  // Adds region costs r_k(x, y, z), k = 0..S (region k lies between
  // surfaces k-1 and k) to the node weights. The view is only read.
  void set_region_costs(const cost_view& region_cost);

  // Stores the smoothness limits of surface s. Throws std::invalid_argument
  // "optnet_pr_3d_multi::set_params: Invalid argument." when s >= S,
  // smooth_x has fewer than Y rows or a row with fewer than X-1 pairs, or
  // smooth_y has fewer than Y-1 rows or a row with fewer than X pairs.
  void set_params(std::uint64_t s, SmoothnessMap smooth_x, SmoothnessMap smooth_y);

  // Appends the relation h_s1 - h_s0 >= r01 and h_s0 - h_s1 >= r10. Throws
  // std::invalid_argument "optnet_pr_3d_multi::set_relation: Invalid
  // argument." when s0 or s1 >= S, either array has fewer than Y rows or a
  // row with fewer than X entries, r10 lacks a position of r01, or r01 and
  // r10 are both >= 0 at some position.
  void set_relation(std::uint64_t s0, std::uint64_t s1, SeparationMap r01, SeparationMap r10);
  // Heights the solution must have (see surface_pins.h): X*Y*S entries, a
  // negative one pins nothing. The solution is the least-cost one among
  // those that hold every pin: a pinned node is tied to the source, the one
  // above it to the sink, each by more than all other weights together, so
  // no finite cut leaves a pin. Pins the constraints cannot all hold make
  // the build throw pin_conflict_error, naming the place; std::invalid_argument
  // for a map of the wrong size. Without pins (or with none set) every
  // capacity is as before.
  void set_pins(PinMap pins);

  // Builds the graph, runs the max-flow and writes h_s(x, y) to
  // out(x, y, s), -1 where not even the base of the column is in the
  // closed set; stores the flow value in *flow when given (in units of
  // cost: the integer flow divided by weight_scale). Throws
  // std::invalid_argument "optnet_fs_3d_multi::solve: The output surface
  // size must match the graph size." (writing nothing) when out is not
  // sized (X, Y, S), and what build_graph throws.
  void solve(surface_view& out, double* flow = nullptr);

  // solve() in two steps, for benchmarks and inspection: build_graph sets
  // the node weights, adds every arc and prepares the graph; solve_built
  // then runs the max-flow and the read-back (same checks and texts as
  // solve). The cost views are read only while the node weights are set:
  // `costs_read`, when given, is called right after that, before the arcs
  // take their memory, so that the owner can free the costs there.
  // build_graph throws std::domain_error when a node weight is not finite
  // (a NaN or infinite cost) and std::overflow_error when the weights sum
  // beyond max_weight_total; the graph is then unusable.
  void build_graph(const std::function<void()>& costs_read = {});
  void solve_built(surface_view& out, double* flow = nullptr);

  // The graph, for inspection after build_graph or solve.
  const graph_type& graph() const { return graph_; }
  // The max-flow's pass down the columns (see optnet_fs_maxflow); by
  // default it runs only where it gives exactly the same cut.
  void set_column_pass(typename graph_type::column_pass mode) { graph_.set_column_pass(mode); }
  // The least nodes a block of a flow split between threads keeps (see
  // optnet_fs_maxflow::set_min_block_nodes); tests lower it.
  void set_min_block_nodes(std::uint64_t n) { graph_.set_min_block_nodes(n); }

private:
  void check_output(const surface_view& out) const;
  void build_nodes();
  void check_pins();
  void tie_pins(std::uint64_t total);
  void clear_decided_weights();
  std::uint64_t weigh_plane(std::uint64_t s, std::uint64_t z);
  std::uint64_t set_weight(std::uint32_t n, double w);
  void build_arcs();
  void read_back(surface_view& out) const;
  // Work below this many nodes is not worth a thread of its own.
  static constexpr std::uint64_t min_nodes_per_chunk = 65536;
  std::uint64_t planes_per_chunk() const { return nx_ * ny_ > 0 ? 1 + min_nodes_per_chunk / (nx_ * ny_) : 1; }
  std::uint64_t rows_per_chunk() const { return nx_ * nz_ > 0 ? 1 + min_nodes_per_chunk / (nx_ * nz_) : 1; }
  std::uint32_t node_index(std::uint64_t x, std::uint64_t y, std::int64_t z, std::uint64_t s) const {
    return std::uint32_t(x + nx_ * (y + ny_ * (std::uint64_t(z) + nz_ * s)));
  }

  const cost_view* cost_ = nullptr;
  const cost_view* region_cost_ = nullptr;
  bool use_region_cost_ = false;
  graph_type graph_;
  std::vector<surface_params> surfaces_;
  std::vector<surface_relation> relations_;
  PinMap pins_;
  pin_bounds pin_bounds_;  // from check_pins to tie_pins
  std::uint64_t nx_ = 0, ny_ = 0, nz_ = 0, ns_ = 0;
};

extern template class optnet_fs_3d_multi<float>;
extern template class optnet_fs_3d_multi<double>;

}  // namespace optnet
