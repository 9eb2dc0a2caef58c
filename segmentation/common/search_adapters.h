#pragma once
// The bridge from cost volumes to the surface search, used by the outer and
// the inner step alike.
//
// The cost volumes are packed into one flat array (x fastest) in the
// precision the caller names (float or double) and released one by one as
// soon as each is packed: pass them as {handOver(c0), handOver(c1), ...} so
// that their memory is returned before the graph is built. The searches have
// no region costs. X, Y and Z are those of the first volume's requested region;
// the others are read on the same grid.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "graphsearch/surface_search.h"
#include "imageops/image_ops.h"
#include "segmentation/common/pinned_depths.h"
#include "segmentation/common/search_failure.h"
#include "segmentation/common/surface_types.h"

// The S surfaces of one search in S cost volumes, in the volumes' order,
// each Y rows of X depths in the cost volume's depth frame. limits[k] holds
// surface k's step limits; separations[k] binds surfaces k and k + 1.
// Throws SearchFailure naming `step` when the search fails (limits or
// separations of the wrong shape, a graph too large, memory exhausted), and
// SearchMemoryRefusal when the graph search's memory check refuses the
// graph before it is built.
//
// With `pins` (one grid per surface in the search's frame, see
// pinned_depths.h) the surfaces are the least-cost ones that hold every
// pin. Separations widen where two neighbours' pins show a distance they
// do not admit. A pin the search cannot hold (outside its depths, steeper
// than its step limits, or where the pins leave a column no depth) is
// dropped by a coarse search and eased by a full-resolution one (listed in
// pins->eased, and noted); neither builds a graph more, each costs one
// more check of the pins. Pins of neighbouring surfaces that cross throw
// PinsCannotHold at full resolution, naming the place. No pins (or none in
// any grid): the search exactly as without.
template <typename Cost>
SurfaceList searchSurfaceVolumes(DoubleImage::Pointer* costs, std::vector<SurfaceLimits> limits,
                                 std::vector<Separation> separations, const std::string& step,
                                 StagePins* pins = nullptr);

template <typename Cost, std::size_t S>
SurfaceList searchSurfaceImages(DoubleImage::Pointer (&&costs)[S], std::vector<SurfaceLimits> limits,
                                std::vector<Separation> separations, const std::string& step,
                                StagePins* pins = nullptr) {
  if (limits.size() != S) throw SearchFailure(step, "searchSurfaceImages: One step limit per cost volume.");
  return searchSurfaceVolumes<Cost>(costs, std::move(limits), std::move(separations), step, pins);
}

extern template SurfaceList searchSurfaceVolumes<float>(DoubleImage::Pointer*, std::vector<SurfaceLimits>,
                                                        std::vector<Separation>, const std::string&, StagePins*);
extern template SurfaceList searchSurfaceVolumes<double>(DoubleImage::Pointer*, std::vector<SurfaceLimits>,
                                                         std::vector<Separation>, const std::string&, StagePins*);
