// The instances of the optnet templates that the system uses, compiled once
// here; the headers declare them extern.

#include "graphsearch/array5d_impl.h"
#include "graphsearch/optnet_fs_3d_multi_impl.h"

namespace optnet {

template class surface_graph<std::int64_t>;
template class optnet_fs_maxflow<surface_graph<std::int64_t>>;
template class optnet_fs_3d_multi<float>;
template class optnet_fs_3d_multi<double>;

template class array5d_base<const float>;
template class array5d_view<const float>;
template class array5d_base<const double>;
template class array5d_view<const double>;
template class array5d_base<std::int64_t>;
template class array5d_view<std::int64_t>;
template class array5d<std::int64_t>;

}  // namespace optnet
