#include "graphsearch/surface_search.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "graphsearch/optnet_fs_3d_multi.h"

namespace {

using optnet::optnet_fs_3d_multi;

GraphMemoryCheck& graphMemoryCheck() {
  static GraphMemoryCheck check;
  return check;
}

// Turns maximum separations into the reverse minimum distances the model
// takes: walking the positions of the first pair's maximum, an entry 0 of
// any maximum becomes 2 (a maximum of 0 means 2), then every entry is
// negated. Maxima smaller than the first raise std::out_of_range.
void rewriteMaximumSeparations(std::vector<Separation>& separations) {
  if (separations.empty()) return;
  const SeparationMap& first = separations.front().max;
  for (std::size_t i = 0; i < first.size(); ++i) {
    for (std::size_t j = 0; j < first[i].size(); ++j) {
      for (Separation& pair : separations) {
        int& entry = pair.max.at(i).at(j);
        if (entry == 0) entry = 2;
        entry = -entry;
      }
    }
  }
}

// A figure of /proc/self/status in gigabytes ("VmRSS", "VmHWM"); 0 when
// it cannot be read.
double statusGigabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::atof(line.c_str() + field.size() + 1) / (1024.0 * 1024.0);
  }
  return 0;
}

// With STRATIVO_TRACE set in the environment, every search reports its size,
// times and memory on standard error (standard output stays the run's own).
template <typename Graph>
void traceSearch(int S, int X, int Y, int Z, const Graph& graph, double buildSeconds, double flowSeconds) {
  std::fprintf(stderr,
               "search: %d surface(s) on %d x %d x %d: %llu nodes, %llu arcs, %.1f bytes/node in the graph; "
               "built in %.2f s, flow in %.2f s%s; resident %.2f GB, peak %.2f GB; %llu augmentations in %llu "
               "block(s)\n",
               S, X, Y, Z, static_cast<unsigned long long>(graph.node_count()),
               static_cast<unsigned long long>(graph.arc_count()),
               double(graph.memory_bytes()) / double(graph.node_count() ? graph.node_count() : 1), buildSeconds,
               flowSeconds, graph.used_column_pass() ? " (column pass)" : "", statusGigabytes("VmRSS"),
               statusGigabytes("VmHWM"), static_cast<unsigned long long>(graph.augmentations()),
               static_cast<unsigned long long>(graph.blocks_used()));
}

}  // namespace

GraphMemoryPlan graphMemoryPlan(int S, int X, int Y, int Z, uint64_t freedCostBytes) {
  using graph = optnet::surface_graph<std::int64_t>;
  const uint64_t voxels = uint64_t(int64_t(X)) * uint64_t(int64_t(Y)) * uint64_t(int64_t(Z));
  const uint64_t surfaces = uint64_t(S);
  // Every node has its down arc's residual; each surface's row holds four
  // smoothness slots, and a chain gives its inner surfaces two relation
  // slots and its ends one.
  const uint64_t rowSlots = 4 * surfaces + (surfaces > 1 ? 2 * (surfaces - 1) : 0);
  GraphMemoryPlan plan;
  plan.surfaces = S;
  plan.X = X;
  plan.Y = Y;
  plan.Z = Z;
  plan.nodeBytes = voxels * surfaces * sizeof(graph::node);
  plan.residualBytes = voxels * (surfaces + rowSlots) * sizeof(graph::cap_type);
  plan.freedCostBytes = freedCostBytes;
  return plan;
}

void setGraphMemoryCheck(GraphMemoryCheck check) { graphMemoryCheck() = std::move(check); }

template <typename Cost>
void searchSurfaces(int64_t* out, const Cost* cost, const Cost* regionCost, int X, int Y, int Z,
                    std::vector<SurfaceLimits> limits, std::vector<Separation> separations,
                    const std::function<void()>& costsRead, optnet::PinMap pins) {
  using model_type = optnet_fs_3d_multi<Cost>;
  const int S = int(limits.size());
  if (separations.size() + 1 != limits.size())
    throw std::invalid_argument("searchSurfaces: Every pair of adjacent surfaces needs one separation.");
  rewriteMaximumSeparations(separations);
  if (graphMemoryCheck()) {
    const uint64_t costBytes =
        costsRead ? uint64_t(int64_t(X)) * uint64_t(int64_t(Y)) * uint64_t(int64_t(Z)) * uint64_t(S) * sizeof(Cost) : 0;
    graphMemoryCheck()(graphMemoryPlan(S, X, Y, Z, costBytes));
  }
  const uint64_t x = uint64_t(int64_t(X)), y = uint64_t(int64_t(Y)), z = uint64_t(int64_t(Z));
  const uint64_t s = uint64_t(S);
  typename model_type::cost_view costView(cost, x, y, z, s, 1);
  typename model_type::cost_view regionView(regionCost, x, y, z, s + 1, 1);
  typename model_type::surface_view outView(out, x, y, s, 1, 1);
  // The model holds the graph: on the heap, it is released on every path out.
  auto model = std::make_unique<model_type>();
  model->create(costView);
  if (regionCost != nullptr) model->set_region_costs(regionView);
  for (int k = 0; k < S; ++k) model->set_params(uint64_t(k), std::move(limits[k].x), std::move(limits[k].y));
  for (int k = 0; k + 1 < S; ++k)
    model->set_relation(uint64_t(k), uint64_t(k + 1), std::move(separations[k].min), std::move(separations[k].max));
  if (!pins.empty()) model->set_pins(std::move(pins));
  // STRATIVO_COLUMN_PASS=off times the search without the max-flow's column
  // pass (same results; the pass only runs where it is exact anyway).
  const char* pass = std::getenv("STRATIVO_COLUMN_PASS");
  if (pass != nullptr && std::strcmp(pass, "off") == 0)
    model->set_column_pass(model_type::graph_type::column_pass::off);
  const bool tracing = std::getenv("STRATIVO_TRACE") != nullptr;
  if (tracing) std::fprintf(stderr, "search: %d surface(s) on %d x %d x %d: building\n", S, X, Y, Z);
  const auto start = std::chrono::steady_clock::now();
  model->build_graph(costsRead);
  const auto built = std::chrono::steady_clock::now();
  model->solve_built(outView);
  if (tracing) {
    const auto solved = std::chrono::steady_clock::now();
    traceSearch(S, X, Y, Z, model->graph(), std::chrono::duration<double>(built - start).count(),
                std::chrono::duration<double>(solved - built).count());
  }
}

template void searchSurfaces<float>(int64_t*, const float*, const float*, int, int, int, std::vector<SurfaceLimits>,
                                    std::vector<Separation>, const std::function<void()>&, optnet::PinMap);
template void searchSurfaces<double>(int64_t*, const double*, const double*, int, int, int, std::vector<SurfaceLimits>,
                                     std::vector<Separation>, const std::function<void()>&, optnet::PinMap);
