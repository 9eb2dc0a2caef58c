#pragma once
// Definitions of optnet_fs_3d_multi (see optnet_fs_3d_multi.h).

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "graphsearch/optnet_fs_3d_multi.h"
#include "graphsearch/optnet_fs_maxflow_impl.h"
#include "parallel/worker_threads.h"

namespace optnet {

template <typename Cost>
void optnet_fs_3d_multi<Cost>::create(const cost_view& cost) {
  if (!graph_.initialize(cost.size(0), cost.size(1), cost.size(2), cost.size(3)))
    throw std::runtime_error("optnet_fs_3d_multi::create: Could not create graph.");
  nx_ = cost.size(0);
  ny_ = cost.size(1);
  nz_ = cost.size(2);
  ns_ = cost.size(3);
  surface_params defaults;
  defaults.smooth_x.assign(ny_, std::vector<std::pair<std::int32_t, std::int32_t>>(nx_, {1, 1}));
  defaults.smooth_y = defaults.smooth_x;
  surfaces_.assign(ns_, defaults);
  relations_.clear();
  cost_ = &cost;
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::set_region_costs(const cost_view& region_cost) {
  region_cost_ = &region_cost;
  use_region_cost_ = true;
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::set_params(std::uint64_t s, SmoothnessMap smooth_x, SmoothnessMap smooth_y) {
  const char* const invalid = "optnet_pr_3d_multi::set_params: Invalid argument.";
  if (s >= ns_) throw std::invalid_argument(invalid);
  const std::uint64_t x_pairs = nx_ > 0 ? nx_ - 1 : 0;
  const std::uint64_t y_rows = ny_ > 0 ? ny_ - 1 : 0;
  if (smooth_x.size() < ny_ || smooth_y.size() < y_rows) throw std::invalid_argument(invalid);
  for (const auto& row : smooth_x)
    if (row.size() < x_pairs) throw std::invalid_argument(invalid);
  for (const auto& row : smooth_y)
    if (row.size() < nx_) throw std::invalid_argument(invalid);
  surfaces_[s].smooth_x = std::move(smooth_x);
  surfaces_[s].smooth_y = std::move(smooth_y);
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::set_relation(std::uint64_t s0, std::uint64_t s1, SeparationMap r01, SeparationMap r10) {
  const char* const invalid = "optnet_pr_3d_multi::set_relation: Invalid argument.";
  if (s0 >= ns_ || s1 >= ns_) throw std::invalid_argument(invalid);
  if (r01.size() < ny_ || r10.size() < ny_) throw std::invalid_argument(invalid);
  for (const auto& row : r01)
    if (row.size() < nx_) throw std::invalid_argument(invalid);
  for (const auto& row : r10)
    if (row.size() < nx_) throw std::invalid_argument(invalid);
  // Where both bounds are >= 0 the two surfaces could only coincide.
  for (std::size_t i = 0; i < r01.size(); ++i) {
    if (i >= r10.size()) throw std::invalid_argument(invalid);
    for (std::size_t j = 0; j < r01[i].size(); ++j) {
      if (j >= r10[i].size()) throw std::invalid_argument(invalid);
      if (r01[i][j] >= 0 && r10[i][j] >= 0) throw std::invalid_argument(invalid);
    }
  }
  relations_.push_back(surface_relation{s0, s1, std::move(r01), std::move(r10)});
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::set_pins(PinMap pins) {
  if (!pins.empty() && pins.size() != nx_ * ny_ * ns_)
    throw std::invalid_argument("optnet_fs_3d_multi::set_pins: The pins must give one height or none per column.");
  pins_ = std::move(pins);
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::check_pins() {
  if (pins_.empty()) return;
  std::vector<const SmoothnessMap*> sx, sy;
  for (const surface_params& p : surfaces_) {
    sx.push_back(&p.smooth_x);
    sy.push_back(&p.smooth_y);
  }
  std::vector<pin_relation> relations;
  for (const surface_relation& r : relations_) relations.push_back({r.s0, r.s1, &r.r01, &r.r10});
  const pin_conflict conflict = find_pin_conflict(nx_, ny_, nz_, sx, sy, relations, pins_, &pin_bounds_);
  if (conflict.found) throw pin_conflict_error(conflict);
}

// Each pin's node gets more than every other weight together towards the
// source, the node above it as much towards the sink: with `total` the sum
// of all weights' magnitudes, a cut that leaves a pin costs more than any
// cut that keeps them all, and the flow stays below total + 1 (the pins
// were checked to hold together), so no sum overflows.
//
// First every node the pins decide loses its weight: below a column's
// least height (base excepted) it is in every closed set that holds the
// pins, above its most height in none, so its weight adds the same to
// every such cut and the least-cost one among them stays where it was.
// Without those weights no flow has to go round the pins through the nodes
// they decide, which is most of the work (and of the residuals touched) a
// pinned flow would otherwise do.
template <typename Cost>
void optnet_fs_3d_multi<Cost>::tie_pins(std::uint64_t total) {
  if (pins_.empty()) return;
  if (total > max_weight_total / 2)
    throw std::overflow_error("optnet_fs_3d_multi::build_graph: The costs are too large to hold pins exactly.");
  clear_decided_weights();
  const std::int64_t tie = std::int64_t(total + 1);
  for (std::uint64_t s = 0; s < ns_; ++s)
    for (std::uint64_t y = 0; y < ny_; ++y)
      for (std::uint64_t x = 0; x < nx_; ++x) {
        const std::int64_t p = pins_[x + nx_ * (y + ny_ * s)];
        if (p < 0) continue;
        auto& pinned = graph_.node_ref(node_index(x, y, p, s));
        pinned.tr_cap += tie;
        if (std::uint64_t(p) + 1 < nz_) graph_.node_ref(node_index(x, y, p + 1, s)).tr_cap -= tie;
      }
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::clear_decided_weights() {
  const std::vector<std::int64_t>& least = pin_bounds_.least;
  const std::vector<std::int64_t>& most = pin_bounds_.most;
  if (least.size() != nx_ * ny_ * ns_ || most.size() != least.size()) return;
  parallel::forEachChunk(0, ny_, rows_per_chunk(), [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t s = 0; s < ns_; ++s)
      for (std::uint64_t y = first; y < end; ++y)
        for (std::uint64_t x = 0; x < nx_; ++x) {
          const std::uint64_t v = x + nx_ * (y + ny_ * s);
          for (std::int64_t z = 1; z <= least[v] && z < std::int64_t(nz_); ++z)
            graph_.set_terminal_capacity(node_index(x, y, z, s), 0);
          for (std::int64_t z = std::max<std::int64_t>(most[v] + 1, 1); z < std::int64_t(nz_); ++z)
            graph_.set_terminal_capacity(node_index(x, y, z, s), 0);
        }
  });
  pin_bounds_ = pin_bounds();
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::check_output(const surface_view& out) const {
  if (out.size(0) != nx_ || out.size(1) != ny_ || out.size(2) != ns_)
    throw std::invalid_argument("optnet_fs_3d_multi::solve: The output surface size must match the graph size.");
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::solve(surface_view& out, double* flow) {
  check_output(out);
  build_graph();
  solve_built(out, flow);
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::build_graph(const std::function<void()>& costs_read) {
  check_pins();
  build_nodes();
  if (costs_read) costs_read();
  build_arcs();
  graph_.prepare();
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::solve_built(surface_view& out, double* flow) {
  check_output(out);
  const std::int64_t f = graph_.maxflow();
  read_back(out);
  if (flow != nullptr) *flow = double(f) / weight_scale;
}

namespace multi_detail {
// A sum of magnitudes that stops just past max_weight_total: enough to tell
// that the limit was passed, and never wraps for terms below 2^63 - 2^62.
inline std::uint64_t saturating_add(std::uint64_t total, std::uint64_t term) {
  constexpr std::uint64_t held = (std::uint64_t(1) << 62) + 1;
  return total + term > held ? held : total + term;
}
}  // namespace multi_detail

// Node weights straight into the terminal capacities: weight
// w = c_s(z) - c_s(z-1) (+ r_s(z) - r_{s+1}(z) with region costs) becomes
// tr_cap = -w in units of 1/weight_scale; every base node gets weight -1,
// i.e. tr_cap weight_scale. The cost volumes are streamed once, in memory
// order, and only read.
template <typename Cost>
void optnet_fs_3d_multi<Cost>::build_nodes() {
  std::uint64_t total = 0;  // sum of |tr_cap| in units, checked against max_weight_total
  std::mutex total_lock;
  parallel::forEachChunk(0, ns_ * nz_, planes_per_chunk(), [&](std::uint64_t first, std::uint64_t end) {
    std::uint64_t part = 0;
    for (std::uint64_t p = first; p < end; ++p)
      part = multi_detail::saturating_add(part, weigh_plane(p / nz_, p % nz_));
    std::lock_guard<std::mutex> hold(total_lock);
    total = multi_detail::saturating_add(total, part);
  });
  if (total > max_weight_total)
    throw std::overflow_error("optnet_fs_3d_multi::build_graph: The costs are too large for exact flow arithmetic.");
  tie_pins(total);
}

// The weights of the nodes at depth z of surface s (-1 on the base); returns
// the sum of their magnitudes in units, held just past max_weight_total once
// it gets there (each term is below 2^54, so the running sum never wraps).
template <typename Cost>
std::uint64_t optnet_fs_3d_multi<Cost>::weigh_plane(std::uint64_t s, std::uint64_t z) {
  const std::uint64_t plane = nx_ * ny_;
  if (z == 0) {
    const std::uint32_t first = node_index(0, 0, 0, s);
    for (std::uint64_t k = 0; k < plane; ++k) set_weight(first + std::uint32_t(k), -1.0);
    return multi_detail::saturating_add(0, plane * std::uint64_t(weight_scale));
  }
  const std::uint64_t at = plane * (z + nz_ * s);
  const Cost* c = cost_->data() + at;
  const Cost* c_above = c - plane;
  const std::uint32_t first = node_index(0, 0, std::int64_t(z), s);
  std::uint64_t total = 0;
  if (use_region_cost_) {
    const Cost* r_s = region_cost_->data() + at;
    const Cost* r_next = r_s + plane * nz_;
    for (std::uint64_t k = 0; k < plane; ++k) {
      const double w = (double(c[k]) - double(c_above[k])) + (double(r_s[k]) - double(r_next[k]));
      total = multi_detail::saturating_add(total, set_weight(first + std::uint32_t(k), w));
    }
  } else {
    for (std::uint64_t k = 0; k < plane; ++k)
      total =
          multi_detail::saturating_add(total, set_weight(first + std::uint32_t(k), double(c[k]) - double(c_above[k])));
  }
  return total;
}

// Node n gets weight w: tr_cap = -round(w * weight_scale), rounded to
// nearest. Returns the magnitude of tr_cap, below 2^54: a weight of 2^30 or
// more could never fit a graph's total anyway and is refused at once.
template <typename Cost>
std::uint64_t optnet_fs_3d_multi<Cost>::set_weight(std::uint32_t n, double w) {
  if (!std::isfinite(w)) throw std::domain_error("optnet_fs_3d_multi::build_graph: A cost is not a finite number.");
  if (!(std::fabs(w) < 1073741824.0))
    throw std::overflow_error("optnet_fs_3d_multi::build_graph: The costs are too large for exact flow arithmetic.");
  const std::int64_t units = std::llround(w * weight_scale);
  graph_.set_terminal_capacity(n, -units);
  return std::uint64_t(units < 0 ? -units : units);
}

// The arcs of the model follow from the step limits and the relations (see
// surface_graph.h): the graph keeps their tables and one residual per arc.
template <typename Cost>
void optnet_fs_3d_multi<Cost>::build_arcs() {
  graph_.clear_arcs();
  for (std::uint64_t s = 0; s < ns_; ++s) graph_.set_smoothness(s, surfaces_[s].smooth_x, surfaces_[s].smooth_y);
  for (const surface_relation& r : relations_) graph_.add_relation(r.s0, r.s1, r.r01, r.r10);
}

template <typename Cost>
void optnet_fs_3d_multi<Cost>::read_back(surface_view& out) const {
  std::int64_t* h = out.data();
  parallel::forEachChunk(0, ny_, rows_per_chunk(), [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t s = 0; s < ns_; ++s) {
      for (std::uint64_t y = first; y < end; ++y) {
        for (std::uint64_t x = 0; x < nx_; ++x) {
          std::int64_t z = 0;
          while (std::uint64_t(z) < nz_ && graph_.in_source_set(node_index(x, y, z, s))) ++z;
          h[x + nx_ * (y + ny_ * s)] = z - 1;
        }
      }
    }
  });
}

}  // namespace optnet
