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
// std::bad_alloc when memory runs out; `out` is then incomplete.
//
// Cost: the graph holds X*Y*Z*S nodes and about six arcs per node; its
// memory (see surface_graph.h) and the flow's time dominate a segmentation
// run.

#include <cstdint>
#include <functional>
#include <vector>

#include "graphsearch/surface_graph.h"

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

// S = limits.size() surfaces; separations[k] binds surfaces k and k + 1
// (S - 1 of them, else std::invalid_argument). cost: S*X*Y*Z values;
// regionCost: (S+1)*X*Y*Z values (region k lies between surfaces k-1 and
// k), or null for none, which gives exactly the heights of all-zero region
// costs without reading (S+1)*X*Y*Z values. Cost is float or double.
template <typename Cost>
void searchSurfaces(int64_t* out, const Cost* cost, const Cost* regionCost, int X, int Y, int Z,
                    std::vector<SurfaceLimits> limits, std::vector<Separation> separations,
                    const std::function<void()>& costsRead = {});

extern template void searchSurfaces<float>(int64_t*, const float*, const float*, int, int, int,
                                           std::vector<SurfaceLimits>, std::vector<Separation>,
                                           const std::function<void()>&);
extern template void searchSurfaces<double>(int64_t*, const double*, const double*, int, int, int,
                                            std::vector<SurfaceLimits>, std::vector<Separation>,
                                            const std::function<void()>&);
