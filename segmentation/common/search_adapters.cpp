// Packing of cost volumes into the flat arrays of the surface search, and
// unpacking of its results.
#include "segmentation/common/search_adapters.h"

#include <cstdint>
#include <exception>

#include "segmentation/common/flat_buffers.h"
#include "segmentation/common/volume_grid.h"

template <typename Cost>
SurfaceList searchSurfaceVolumes(DoubleImage::Pointer* costs, std::vector<SurfaceLimits> limits,
                                 std::vector<Separation> separations, const std::string& step) {
  const std::size_t S = limits.size();
  const DoubleImage::RegionType region = costs[0]->GetRequestedRegion();
  const Grid grid = gridOf(region);
  FlatArray<Cost> costArray = allocateFlat<Cost>(S * grid.voxels());
  for (std::size_t k = 0; k < S; ++k) packSlice(handOver(costs[k]), region, costArray.get() + k * grid.voxels());

  std::vector<int64_t> result(S * grid.columns());
  try {
    searchSurfaces<Cost>(result.data(), costArray.get(), nullptr, grid.X, grid.Y, grid.Z, std::move(limits),
                         std::move(separations), releasing(costArray));
  } catch (const GraphMemoryRefusal& refusal) {
    throw SearchMemoryRefusal(step, refusal.need(), refusal.limit(), refusal.limitName());
  } catch (const std::exception& error) {
    throw SearchFailure(step, error.what());
  }
  costArray.reset();
  SurfaceList surfaces;
  for (std::size_t k = 0; k < S; ++k) surfaces.push_back(unpackSurface(result, grid.X, grid.Y, static_cast<int>(k)));
  return surfaces;
}

template SurfaceList searchSurfaceVolumes<float>(DoubleImage::Pointer*, std::vector<SurfaceLimits>,
                                                 std::vector<Separation>, const std::string&);
template SurfaceList searchSurfaceVolumes<double>(DoubleImage::Pointer*, std::vector<SurfaceLimits>,
                                                  std::vector<Separation>, const std::string&);
