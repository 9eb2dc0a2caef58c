// The instances of the optnet templates that the system uses, compiled once
// here; the headers declare them extern.

#include "graphsearch/optnet_fs_3d_multi_impl.h"

namespace optnet {

template class array5d_base<graph_fs<double, net_f_xy>::node>;
template class array5d<graph_fs<double, net_f_xy>::node>;
template class graph_fs<double, net_f_xy>;
template class optnet_fs_maxflow<graph_fs<double, net_f_xy>>;
template class array5d_base<graph_fs<std::int64_t, net_f_xy>::node>;
template class array5d<graph_fs<std::int64_t, net_f_xy>::node>;
template class graph_fs<std::int64_t, net_f_xy>;
template class optnet_fs_maxflow<graph_fs<std::int64_t, net_f_xy>>;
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
