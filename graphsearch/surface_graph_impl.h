/*
 * Builds the arcs of a layered grid graph from a short list of arc kinds and answers which nodes
 * an arc joins by arithmetic on node indices. Initializing sizes the grid and appends the default
 * kinds, relations append more, and prepare then numbers the residuals and lists the kinds per
 * surface. Visitors split a node index into column, depth and surface, ask the kind for the depth
 * at the other end, and shift the index accordingly. An arc's code is its position in the shared
 * list of kinds plus one, so that list must keep its order while codes are in use.
 */
#pragma once
// Definitions of surface_graph (see surface_graph.h).

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "graphsearch/huge_pages.h"
#include "graphsearch/surface_graph.h"

namespace optnet {

namespace surface_graph_detail {
// Kinds of every surface, by position: down, then the smoothness arcs
// towards x - 1, x + 1, y - 1 and y + 1. Their slots are the same numbers.
constexpr std::uint32_t per_surface = 5;
// These numbers are both residual slots and offsets into kinds_: kind k of surface s sits at s * 5
// + k. The steps table in set_default_arcs follows the same order.
constexpr std::uint32_t down = 0, towards_x_minus = 1, towards_x_plus = 2, towards_y_minus = 3, towards_y_plus = 4;
// The largest kind code must stay below the reserved parent values.
constexpr std::uint64_t max_kinds = 0x7FD;
}  // namespace surface_graph_detail

template <typename Cap>
surface_graph<Cap>::~surface_graph() {
  release();
}

template <typename Cap>
void surface_graph<Cap>::release() {
  std::free(nodes_);
  // The byte size must match the one mapped in prepare, so residual_count_ may be reset only after
  // this call.
  unmap_zeroed(residuals_, residual_count_ * sizeof(Cap));
  nodes_ = nullptr;
  residuals_ = nullptr;
  node_count_ = 0;
  residual_count_ = 0;
  kinds_.clear();
  out_kinds_.clear();
  in_kinds_.clear();
  slots_.clear();
  first_slot_.clear();
  first_node_.clear();
  removed_.clear();
  arc_count_ = 0;
}

template <typename Cap>
bool surface_graph<Cap>::initialize(std::uint64_t X, std::uint64_t Y, std::uint64_t Z, std::uint64_t S) {
  const std::uint64_t count = checked_node_count(
      {X, Y, Z, S}, "surface_graph::initialize: The graph has too many nodes for 32-bit node indices.");
  // Seven per surface covers its five own kinds and at most two base links, so 292 surfaces pass
  // (2044 kinds) and 293 do not. Relations are not counted here; add_kind checks the limit again
  // for them.
  if (S * (surface_graph_detail::per_surface + 2) > surface_graph_detail::max_kinds)
    throw std::length_error("surface_graph::initialize: The graph has too many surfaces.");
  release();
  nx_ = X;
  ny_ = Y;
  nz_ = Z;
  ns_ = S;
  plane_ = nx_ * ny_;
  by_plane_ = divisor(plane_ > 0 ? std::uint32_t(plane_) : 1);
  by_depth_ = divisor(nz_ > 0 ? std::uint32_t(nz_) : 1);
  if (count > 0) {
    nodes_ = static_cast<node*>(calloc_huge(count, sizeof(node)));
    if (nodes_ == nullptr) return false;
  }
  // Set only once the nodes exist: after a failed allocation the count stays 0 from release and
  // the destructor has nothing to free.
  node_count_ = count;
  set_default_arcs();
  return true;
}

// Down and smoothness arcs with step limits (1, 1) for every surface, then
// the links between the bases of column (0, 0).
template <typename Cap>
void surface_graph<Cap>::set_default_arcs() {
  using namespace surface_graph_detail;
  const std::int64_t X = std::int64_t(nx_);
  const std::int64_t steps[per_surface] = {0, -1, 1, -X, X};
  for (std::uint32_t s = 0; s < ns_; ++s) {
    // Five kinds are appended per surface, before any other kind, because set_smoothness,
    // separate_rows and column_arc find them by position. The smoothness tables start as absent,
    // and set_smoothness never writes the entries of border columns that lack a neighbour.
    add_kind(rule::down, s, s, down, 0, {});
    for (std::uint32_t k = towards_x_minus; k <= towards_y_plus; ++k)
      add_kind(rule::smooth, s, s, k, steps[k], std::vector<std::int32_t>(plane_, absent));
  }
  // Y rows of X pairs is at least as large as either shape set_smoothness reads, so one map serves
  // both directions.
  const SmoothnessMap ones_x(ny_, std::vector<std::pair<std::int32_t, std::int32_t>>(nx_, {1, 1}));
  for (std::uint32_t s = 0; s < ns_; ++s) set_smoothness(s, ones_x, ones_x);
  // With three surfaces, surface 1 links to surface 0 through slot 1 and to surface 2 through slot
  // 3, so its two residuals stay distinct.
  for (std::uint32_t s = 0; s < ns_; ++s) {
    if (s > 0) add_kind(rule::base_link, s, s - 1, towards_x_minus, 0, {});
    if (s + 1 < ns_) add_kind(rule::base_link, s, s + 1, towards_y_minus, 0, {});
  }
}

template <typename Cap>
void surface_graph<Cap>::add_kind(rule how, std::uint32_t tail, std::uint32_t head, std::uint32_t slot,
                                  std::int64_t column_step, std::vector<std::int32_t> dz) {
  if (kinds_.size() >= surface_graph_detail::max_kinds)
    throw std::length_error("surface_graph: The graph has too many kinds of arcs.");
  // With X = 4, Y = 3 and Z = 10 a surface has 120 nodes, so a relation from surface 0 to 1 has
  // shift 120 and its counterpart -120, while a step towards y + 1 has shift 4.
  const std::int64_t shift = column_step + std::int64_t(plane_ * nz_) * (std::int64_t(head) - std::int64_t(tail));
  kinds_.push_back(kind{how, tail, head, slot, column_step, shift, std::move(dz)});
}

// A change of depth held within [-Z, Z]: beyond that no arc of the kind can
// join two depths of the grid anyway, so the arcs are the same.
template <typename Cap>
std::int32_t surface_graph<Cap>::clamped_depth_change(std::int64_t dz) const {
  // With Z = 10 a step limit of 1000 is stored as -10, which leads from no depth to depth 1 or
  // above. Clamping also keeps an extreme input apart from the value that marks an absent arc.
  const std::int64_t z = std::int64_t(nz_);
  return std::int32_t(std::min(std::max(dz, -z), z));
}

template <typename Cap>
void surface_graph<Cap>::set_smoothness(std::uint64_t s, const SmoothnessMap& smooth_x, const SmoothnessMap& smooth_y) {
  using namespace surface_graph_detail;
  kind* k = &kinds_[s * per_surface];
  for (std::uint64_t y = 0; y < ny_; ++y) {
    for (std::uint64_t x = 0; x < nx_; ++x) {
      const std::uint64_t c = x + nx_ * y;
      // Tables are indexed by the tail column, so each pair is read from both of its columns: for
      // (2, 3) between x - 1 and x, column x stores -3 towards x - 1 and column x - 1 stores -2
      // towards x. Widening before the negation avoids overflow.
      if (x > 0) k[towards_x_minus].dz[c] = clamped_depth_change(-std::int64_t(smooth_x[y][x - 1].second));
      if (x + 1 < nx_) k[towards_x_plus].dz[c] = clamped_depth_change(-std::int64_t(smooth_x[y][x].first));
      if (y > 0) k[towards_y_minus].dz[c] = clamped_depth_change(-std::int64_t(smooth_y[y - 1][x].second));
      if (y + 1 < ny_) k[towards_y_plus].dz[c] = clamped_depth_change(-std::int64_t(smooth_y[y][x].first));
    }
  }
}

template <typename Cap>
void surface_graph<Cap>::add_relation(std::uint64_t s0, std::uint64_t s1, const SeparationMap& r01,
                                      const SeparationMap& r10) {
  // Slots after the five of every surface, one per relation arc kind that
  // leaves the surface.
  auto next_slot = [&](std::uint64_t s) {
    // Counts the relation kinds already leaving s, so it must run after the previous add_kind:
    // when s0 equals s1, the two new kinds get slots 5 and 6.
    std::uint32_t slot = surface_graph_detail::per_surface;
    for (const kind& k : kinds_)
      if (k.how == rule::relation && k.tail == s) ++slot;
    return slot;
  };
  auto table = [&](const SeparationMap& r) {
    std::vector<std::int32_t> dz(plane_);
    for (std::uint64_t y = 0; y < ny_; ++y)
      for (std::uint64_t x = 0; x < nx_; ++x) {
        const std::int32_t d = r[y][x];
        // Within one surface a change of 0 would make each node its own head, so that column gets
        // no arc; between two surfaces 0 is an ordinary value.
        dz[x + nx_ * y] = (s0 == s1 && d == 0) ? absent : clamped_depth_change(d);
      }
    return dz;
  };
  add_kind(rule::relation, std::uint32_t(s0), std::uint32_t(s1), next_slot(s0), 0, table(r01));
  add_kind(rule::relation, std::uint32_t(s1), std::uint32_t(s0), next_slot(s1), 0, table(r10));
}

template <typename Cap>
void surface_graph<Cap>::clear_arcs() {
  // Relations are appended after the defaults and base links, so erasing them leaves the index of
  // every other kind unchanged.
  kinds_.erase(std::remove_if(kinds_.begin(), kinds_.end(), [](const kind& k) { return k.how == rule::relation; }),
               kinds_.end());
  // The bits stand for kinds that prepare will number anew; leftovers would make the search read
  // tails in vain. The other node fields, parent included, stay as they are.
  if (residuals_ != nullptr)
    for (std::uint64_t n = 0; n < node_count_; ++n) nodes_[n].inflow = 0;
  unmap_zeroed(residuals_, residual_count_ * sizeof(Cap));
  residuals_ = nullptr;
  residual_count_ = 0;
  arc_count_ = 0;
}

template <typename Cap>
void surface_graph<Cap>::prepare() {
  if (is_prepared()) return;
  // A row holds slots 1 and up, so its length equals the highest slot in use: 4 without relations,
  // 6 when two relation kinds leave the surface.
  slots_.assign(ns_, surface_graph_detail::per_surface - 1);
  for (const kind& k : kinds_) slots_[k.tail] = std::max(slots_[k.tail], k.slot);
  first_slot_.assign(ns_, 0);
  first_node_.assign(ns_, 0);
  std::uint64_t total = node_count_;  // the down arcs' residuals come first
  // For two surfaces of 120 nodes with one relation between them, the down arcs take entries 0 to
  // 239, the rows of surface 0 start at 240 and those of surface 1 at 240 + 5 * 120 = 840, for a
  // total of 1440.
  for (std::uint64_t s = 0; s < ns_; ++s) {
    first_slot_[s] = total;
    first_node_[s] = node_id(s * plane_ * nz_);
    total += std::uint64_t(slots_[s]) * plane_ * nz_;
  }
  // Each surface lists the kinds leaving it and those entering it, in the
  // order of the header: down and smoothness, relations, base links.
  out_kinds_.assign(ns_, {});
  in_kinds_.assign(ns_, {});
  in_bit_.assign(kinds_.size(), 0);
  for (rule how : {rule::down, rule::smooth, rule::relation, rule::base_link})
    for (std::uint32_t i = 0; i < kinds_.size(); ++i)
      if (kinds_[i].how == how) {
        std::vector<std::uint32_t>& entering = in_kinds_[kinds_[i].head];
        // The bit is the kind's position among those entering the head surface, read before it is
        // appended; position 15 and all later ones share the top bit.
        in_bit_[i] = std::uint16_t(1u << std::min<std::size_t>(entering.size(), 15));
        out_kinds_[kinds_[i].tail].push_back(i);
        entering.push_back(i);
      }
  residuals_ = static_cast<Cap*>(map_zeroed(total * sizeof(Cap)));
  if (residuals_ == nullptr && total > 0) throw std::bad_alloc();
  residual_count_ = total;
  arc_count_ = count_arcs();
}

// The arcs of each kind, column by column: the tail depths whose head depth
// lies in the kind's range.
template <typename Cap>
std::uint64_t surface_graph<Cap>::count_arcs() const {
  const std::int64_t Z = std::int64_t(nz_);
  if (Z == 0) return 0;
  auto depths_between = [](std::int64_t lo, std::int64_t hi) { return hi >= lo ? std::uint64_t(hi - lo + 1) : 0; };
  std::uint64_t total = 0;
  for (const kind& k : kinds_) {
    if (k.how == rule::down) total += plane_ * std::uint64_t(Z - 1);
    if (k.how == rule::base_link) total += 1;
    if (k.how != rule::smooth && k.how != rule::relation) continue;
    for (std::int32_t dz : k.dz) {
      if (dz == absent) continue;
      // Smoothness has one arc at depth 0 plus the tails z >= 1 whose head is in 1..Z-1: with Z =
      // 10 and dz = -3 that is 1 + 6 (z = 4..9). A relation may also start at depth 0: dz = 3
      // gives 7 arcs (z = 0..6).
      if (k.how == rule::smooth)
        total += 1 + depths_between(std::max<std::int64_t>(1, 1 - dz), std::min(Z - 1, Z - 1 - dz));
      else
        total += depths_between(std::max<std::int64_t>(0, 1 - dz), std::min(Z - 1, Z - 1 - dz));
    }
  }
  return total;
}

template <typename Cap>
std::vector<node_range> surface_graph<Cap>::rows_nodes(std::uint64_t y0, std::uint64_t y1) const {
  std::vector<node_range> ranges;
  if (y1 <= y0) return ranges;
  ranges.reserve(ns_ * nz_);
  // p runs over the X * Y planes of all depths and surfaces. With X = 4 and Y = 3, rows [1, 3)
  // give 4..12, 16..24 and so on, ends excluded; y1 must not exceed Y.
  for (std::uint64_t p = 0; p < ns_ * nz_; ++p) ranges.push_back({p * plane_ + y0 * nx_, p * plane_ + y1 * nx_});
  return ranges;
}

template <typename Cap>
void surface_graph<Cap>::separate_rows(const std::vector<std::uint64_t>& seams) {
  using namespace surface_graph_detail;
  auto remove = [&](std::uint32_t k, std::uint64_t column) {
    std::int32_t& dz = kinds_[k].dz[column];
    // An entry already absent is not recorded, so a seam listed twice cannot make join_rows
    // restore the marker instead of the real depth change.
    if (dz == absent) return;
    removed_.push_back({k, std::uint32_t(column), dz});
    dz = absent;
  };
  for (std::uint64_t y : seams) {
    if (y == 0 || y >= ny_) continue;
    for (std::uint32_t s = 0; s < ns_; ++s)
      for (std::uint64_t x = 0; x < nx_; ++x) {
        // Both directions must go, each under its own tail column: with X = 4 and y = 2, columns 4
        // to 7 lose the arcs towards y + 1 and columns 8 to 11 those towards y - 1. The absent
        // marker also removes the arcs at depth 0.
        remove(s * per_surface + towards_y_plus, x + nx_ * (y - 1));
        remove(s * per_surface + towards_y_minus, x + nx_ * y);
      }
  }
}

template <typename Cap>
void surface_graph<Cap>::join_rows() {
  for (const removed_arc& r : removed_) kinds_[r.kind].dz[r.column] = r.dz;
  removed_.clear();
}

template <typename Cap>
std::uint64_t surface_graph<Cap>::memory_bytes() const {
  std::uint64_t tables = 0;
  for (const kind& k : kinds_) tables += k.dz.size() * sizeof(std::int32_t);
  return node_count_ * sizeof(node) + residual_count_ * sizeof(Cap) + tables;
}

// Depth t of the head of the arc of kind k that leaves depth z of a column;
// false when the node has no such arc.
template <typename Cap>
inline bool surface_graph<Cap>::head_depth(const kind& k, std::uint32_t column, std::int64_t z, std::int64_t& t) const {
  switch (k.how) {
    case rule::down:
      t = z - 1;
      return z >= 1;
    case rule::smooth: {
      const std::int32_t dz = k.dz[column];
      if (dz == absent) return false;
      // Depth 0 leads to depth 0 whatever the limit, and no other depth may reach it: with dz =
      // -2, depth 3 goes to 1 but depth 2 has no arc.
      t = z == 0 ? 0 : z + dz;
      return z == 0 || (t >= 1 && t < std::int64_t(nz_));
    }
    case rule::relation: {
      const std::int32_t dz = k.dz[column];
      t = z + dz;
      return dz != absent && t >= 1 && t < std::int64_t(nz_);
    }
    case rule::base_link:
      t = 0;
      return column == 0 && z == 0;
  }
  return false;
}

// Depth z of the tail of the arc of kind k that enters depth t of a column;
// false when the node has no such arc.
template <typename Cap>
inline bool surface_graph<Cap>::tail_depth(const kind& k, std::uint32_t column, std::int64_t t, std::int64_t& z) const {
  // This must accept exactly the depth pairs head_depth accepts, or an arc would be seen from one
  // end only.
  const std::int64_t tail_column = std::int64_t(column) - k.column_step;
  switch (k.how) {
    case rule::down:
      z = t + 1;
      return z < std::int64_t(nz_);
    case rule::smooth: {
      // The range check alone does not stop a step in x from wrapping to another row; the table
      // does. With X = 4, column 0 of row 1 looks for its x - 1 neighbour in column 3 of row 0,
      // whose entry towards x + 1 is absent.
      if (tail_column < 0 || tail_column >= std::int64_t(plane_)) return false;
      const std::int32_t dz = k.dz[std::size_t(tail_column)];
      if (dz == absent) return false;
      z = t == 0 ? 0 : t - dz;
      return t == 0 || (z >= 1 && z < std::int64_t(nz_));
    }
    case rule::relation: {
      const std::int32_t dz = k.dz[column];
      z = t - dz;
      return dz != absent && t >= 1 && z >= 0 && z < std::int64_t(nz_);
    }
    case rule::base_link:
      z = 0;
      return column == 0 && t == 0;
  }
  return false;
}

template <typename Cap>
template <typename Self, typename F>
inline bool surface_graph<Cap>::visit_out(Self& self, node_id n, F& f) {
  const place p = self.locate(n);
  using residual_pointer = std::conditional_t<std::is_const<Self>::value, const Cap*, Cap*>;
  // All residuals of leaving arcs belong to n itself, so both addresses are computed once, outside
  // the loop.
  const residual_pointer down = self.residuals_ + n;
  const residual_pointer row = self.row_of(p.surface, n);
  for (std::uint32_t i : self.out_kinds_[p.surface]) {
    const kind& k = self.kinds_[i];
    std::int64_t t;
    if (!self.head_depth(k, p.column, p.depth, t)) continue;
    const node_id head = self.head_index(n, k, p.depth, t);
    if (f(arc_ref(i + 1), head, k.slot == 0 ? *down : row[k.slot - 1])) return true;
  }
  return false;
}

template <typename Cap>
template <bool WithFlow, typename Self, typename F>
inline bool surface_graph<Cap>::visit_in(Self& self, node_id n, F& f) {
  // A copy taken at the start: bits of n that f changes during the visit do not alter which kinds
  // are tried.
  const std::uint16_t inflow = self.nodes_[n].inflow;
  if (WithFlow && inflow == 0) return false;
  const place p = self.locate(n);
  for (std::uint32_t i : self.in_kinds_[p.surface]) {
    if (WithFlow && !(inflow & self.in_bit_[i])) continue;
    const kind& k = self.kinds_[i];
    std::int64_t z;
    if (!self.tail_depth(k, p.column, p.depth, z)) continue;
    const node_id tail = self.tail_index(n, k, p.depth, z);
    // The residual is stored with the tail, which may belong to another surface, hence k.tail
    // rather than p.surface.
    auto& residual = *self.residual_at(k, k.tail, tail);
    // Needed for the shared bit, which can stay set after the flow of its kinds has gone.
    if (WithFlow && residual == 0) continue;
    if (f(arc_ref(i + 1), tail, residual)) return true;
  }
  return false;
}

template <typename Cap>
inline typename surface_graph<Cap>::link surface_graph<Cap>::parent_link(node_id n, const node& v) {
  const kind& k = kinds_[v.parent - 1];
  const place p = locate(n);
  // The flag tells the arc's direction: set, the arc enters n and the parent is its tail; clear,
  // it leaves n and the parent is its head. The depth functions' results are not checked, so the
  // arc must still be in the tables; for one across a separated seam the depth would stay 0 and
  // the wrong node would be named.
  if (v.flags & FLAG_PARENT_IN) {
    std::int64_t z = 0;
    tail_depth(k, p.column, p.depth, z);
    const node_id tail = tail_index(n, k, p.depth, z);
    return link{tail, residual_at(k, k.tail, tail)};
  }
  std::int64_t t = 0;
  head_depth(k, p.column, p.depth, t);
  const node_id head = head_index(n, k, p.depth, t);
  return link{head, residual_at(k, p.surface, n)};
}

template <typename Cap>
inline typename surface_graph<Cap>::arc_residual surface_graph<Cap>::column_arc(node_id n) {
  const place p = locate(n);
  if (p.depth < 1) return arc_residual{0, nullptr};
  // For surface 2 this is kind 10, hence arc code 11.
  const std::uint32_t down_kind = p.surface * surface_graph_detail::per_surface + surface_graph_detail::down;
  return arc_residual{arc_ref(down_kind + 1), residual_at(kinds_[down_kind], p.surface, n)};
}

}  // namespace optnet
