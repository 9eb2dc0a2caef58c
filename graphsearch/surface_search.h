#pragma once
// The surface search the segmentation calls, over caller-owned flat buffers
// (x fastest, then y, then depth z, then surface or region index).
//
// One call builds one multi-surface graph for S surfaces, solves it by a
// maximum flow and writes the heights of the minimum-cost surfaces into
// `out` (element x + X*(y + Y*s), -1 where a column has none). Costs are
// minimised: a surface is drawn to low values. The caller's buffers are only
// read, its limits are moved into the graph.
//
// `costsRead`, when given, is called once as soon as the graph holds all it
// needs from `cost` and `regionCost` (its node weights), before the arcs
// are added: the caller may free both buffers there and leave their memory
// to the arcs and the flow. It is not called when the search fails before
// that point.
//
// Failures throw, with the text of the step inside the graph search that
// refused (for example "optnet_pr_3d_multi::set_params: Invalid
// argument."): std::invalid_argument for limits of the wrong shape or
// contradictory separations, std::out_of_range for a maximum separation map
// smaller than the first, std::length_error for graphs beyond 2^31 - 1 nodes,
// std::bad_alloc when memory runs out, and what the memory check throws
// (before anything is built); `out` is then incomplete.
//
// Cost: the graph holds X*Y*Z*S nodes and about six arcs per node; its
// memory (see surface_graph.h) and the flow's time dominate a segmentation
// run.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graphsearch/surface_graph.h"
#include "graphsearch/surface_pins.h"

using optnet::SeparationMap;
using optnet::SmoothnessMap;

// The step limits of one surface: `x` between each column and the next one
// along x (Y rows of at least X - 1 pairs), `y` between each column and the
// next one along y (at least Y - 1 rows of X pairs).
struct SurfaceLimits {
  SmoothnessMap x, y;
};

// The distance between two adjacent surfaces, the deeper's depth minus the
// shallower's, per column: at least `min` and at most `max` (a maximum of 0
// is taken as 2). Y rows of X entries each.
struct Separation {
  SeparationMap min, max;
};

// What the graph of one search will take, worked out from its size before
// any of it is obtained, in bytes: the nodes, every one of which is written
// while the weights are set (while the caller's costs are still alive); the
// residuals of the arcs, obtained whole once the costs are read and touched
// only where the flow goes; and the caller's costs, which the search frees
// once read when the caller gives `costsRead` (0 when they stay).
struct GraphMemoryPlan {
  int surfaces = 0;
  int X = 0, Y = 0, Z = 0;
  uint64_t nodeBytes = 0;
  uint64_t residualBytes = 0;
  uint64_t freedCostBytes = 0;
};

// The plan of a search of S surfaces in a chain on an X x Y x Z grid (see
// surface_graph.h for the layout it follows).
GraphMemoryPlan graphMemoryPlan(int S, int X, int Y, int Z, uint64_t freedCostBytes);

// Thrown by a memory check (below) that finds no room for a graph: `need`
// is what the process would hold at least once the graph is built, `limit`
// what it may use and `limitName` which limit that is ("--memory-limit",
// "the control group's memory.max", ...).
class GraphMemoryRefusal : public std::runtime_error {
public:
  GraphMemoryRefusal(const std::string& what, uint64_t need, uint64_t limit, std::string limitName)
      : std::runtime_error(what), m_Need(need), m_Limit(limit), m_LimitName(std::move(limitName)) {}
  uint64_t need() const { return m_Need; }
  uint64_t limit() const { return m_Limit; }
  const std::string& limitName() const { return m_LimitName; }

private:
  uint64_t m_Need;
  uint64_t m_Limit;
  std::string m_LimitName;
};

// The process-wide check every search calls with its plan before it
// obtains any of its graph; it throws (GraphMemoryRefusal) to stop the
// search there, with nothing built. None by default; an empty function
// removes it. Set it before searches start, not while they run.
using GraphMemoryCheck = std::function<void(const GraphMemoryPlan&)>;
void setGraphMemoryCheck(GraphMemoryCheck check);

// S = limits.size() surfaces; separations[k] binds surfaces k and k + 1
// (S - 1 of them, else std::invalid_argument). cost: S*X*Y*Z values;
// regionCost: (S+1)*X*Y*Z values (region k lies between surfaces k-1 and
// k), or null for none, which gives exactly the heights of all-zero region
// costs without reading (S+1)*X*Y*Z values. Cost is float or double.
//
// `pins`, when not empty, holds X*Y*S heights indexed like `out` (negative:
// none) that the surfaces must take: the result is the least-cost one among
// those that hold them all (optnet_fs_3d_multi::set_pins). Pins the
// smoothness limits and separations cannot all hold throw
// optnet::pin_conflict_error (a std::invalid_argument) naming a column they
// leave no height, before anything is built. No pins: the search as without.
template <typename Cost>
void searchSurfaces(int64_t* out, const Cost* cost, const Cost* regionCost, int X, int Y, int Z,
                    std::vector<SurfaceLimits> limits, std::vector<Separation> separations,
                    const std::function<void()>& costsRead = {}, optnet::PinMap pins = {});

extern template void searchSurfaces<float>(int64_t*, const float*, const float*, int, int, int,
                                           std::vector<SurfaceLimits>, std::vector<Separation>,
                                           const std::function<void()>&, optnet::PinMap);
extern template void searchSurfaces<double>(int64_t*, const double*, const double*, int, int, int,
                                            std::vector<SurfaceLimits>, std::vector<Separation>,
                                            const std::function<void()>&, optnet::PinMap);
