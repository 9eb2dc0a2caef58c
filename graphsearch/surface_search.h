#pragma once
// The three surface searches the segmentation calls, over caller-owned flat
// buffers (x fastest, then y, then depth z, then surface or region index).
//
// Each call builds one multi-surface graph, solves it by a maximum flow and
// writes the heights of the minimum-cost surfaces into `out`
// (element x + X*(y + Y*s), -1 where a column has none). Costs are minimised:
// a surface is drawn to low values. Every std::exception raised inside is
// caught: its text is printed on standard output and the call returns false
// (then `out` is incomplete and must not be used). The caller's buffers are
// only read, its maps are copied.
//
// `costsRead`, when given, is called once as soon as the graph holds all it
// needs from `cost` and `regionCost` (its node weights), before the arcs
// are added: the caller may free both buffers there and leave their memory
// to the arcs and the flow. It is not called when the search fails before
// that point.
//
// Cost: the graph holds X*Y*Z*S nodes and about six arcs per node, whose
// residuals are all it stores of them: 60 bytes per node for one surface, 72
// for four (node record and residuals, plus the solver's queues); its memory
// and the flow's time dominate a segmentation run. Graphs beyond 2^31 - 1
// nodes are refused (the call prints the refusal and returns false).

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>


// Per-column smoothness limits, [y][x] -> (a, b): the fall to the next column
// (or row) is at most a and the rise at most b.
using SmoothnessMap = std::vector<std::vector<std::pair<int, int>>>;

// Per-column separations, [y][x]: bounds on the depth of the deeper surface
// minus the depth of the shallower one.
using SeparationMap = std::vector<std::vector<int>>;

// One surface. cost: X*Y*Z floats; regionCost: 2*X*Y*Z floats.
bool searchOneSurface(int64_t* out, const float* cost, const float* regionCost, int X, int Y, int Z,
                      SmoothnessMap smoothX0, SmoothnessMap smoothY0,
                      const std::function<void()>& costsRead = {});

// Three surfaces. cost: 3*X*Y*Z floats; regionCost: 4*X*Y*Z floats.
// A maximum separation of 0 is taken as 2.
bool searchThreeSurfaces(int64_t* out, const float* cost, const float* regionCost, int X, int Y, int Z,
                         SmoothnessMap smoothX0, SmoothnessMap smoothY0, SmoothnessMap smoothX1,
                         SmoothnessMap smoothY1, SmoothnessMap smoothX2, SmoothnessMap smoothY2,
                         SeparationMap minSep01, SeparationMap maxSep01, SeparationMap minSep12,
                         SeparationMap maxSep12,
                      const std::function<void()>& costsRead = {});

// Four surfaces, double costs. cost: 4*X*Y*Z doubles; regionCost: 5*X*Y*Z.
// A maximum separation of 0 is taken as 2.
bool searchFourSurfaces(int64_t* out, const double* cost, const double* regionCost, int X, int Y, int Z,
                        SmoothnessMap smoothX0, SmoothnessMap smoothY0, SmoothnessMap smoothX1,
                        SmoothnessMap smoothY1, SmoothnessMap smoothX2, SmoothnessMap smoothY2,
                        SmoothnessMap smoothX3, SmoothnessMap smoothY3, SeparationMap minSep01,
                        SeparationMap maxSep01, SeparationMap minSep12, SeparationMap maxSep12,
                        SeparationMap minSep23, SeparationMap maxSep23,
                      const std::function<void()>& costsRead = {});
