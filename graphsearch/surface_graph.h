#pragma once
// The capacity graph of the multi-surface model, with arcs that follow from
// the model's constraints instead of being stored.
//
// Nodes are the voxels (x, y, z) of S surfaces on an X x Y x Z grid, node
// index x + X*(y + Y*(z + Z*s)). Every arc is unbounded in its own direction,
// so all an arc needs is the residual capacity of its reverse direction
// (`rev_cap`, the flow it carries). The model gives a node of surface s at
// most these arcs, in this order (apart from the arcs into depth 0 named
// here, an arc whose head would lie outside the grid or outside depths
// 1..Z-1 does not exist):
//   - down: depth z >= 1 to depth z - 1 of the same column;
//   - four smoothness arcs, to the columns x - 1, x + 1, y - 1 and y + 1:
//     from depth z >= 1 to depth z - a, where a is the step limit of that
//     pair of columns in that direction (see set_smoothness), and from
//     depth 0 to depth 0 (the bases of neighbouring columns are linked);
//   - one arc per relation the surface takes part in (see add_relation): from
//     any depth z to depth z + d of the same column of the partner surface;
//   - the base of column (0, 0) is linked both ways with the bases of column
//     (0, 0) of the surfaces before and after it.
// A node's arcs are listed from a few tables of one entry per column, so a
// node stores only its terminal capacity, the max-flow's bookkeeping and one
// residual per kind of arc that can leave it ("slots": five, plus one per
// relation of its surface). The links between bases reuse the slots of the
// arcs towards x - 1 and y - 1, which column (0, 0) never has.
//
// Memory: 16 bytes per node (64-bit capacities) plus 8 bytes per slot:
// 68 bytes a node on average for four surfaces in a chain, 56 for one. The
// residuals are obtained zeroed and untouched, so the pages of arcs that
// never carry flow cost nothing; the down arcs, which nearly all carry flow
// after the max-flow's pass down the columns, keep their residuals apart
// from the other slots for that reason.
//
// Lifecycle: initialize (nodes zeroed, step limits (1, 1), no relations) ->
// terminal capacities -> set_smoothness for every surface and add_relation
// for every relation -> prepare (residuals obtained) -> arcs read through
// for_each_out, for_each_in and parent_link. The reading interface is the
// one optnet_fs_maxflow expects of its graph.

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "graphsearch/flow_node_marks.h"

namespace optnet {

// Per-column smoothness limits, [y][x] -> (a, b): between a column and the
// next one (along x or y), h(x) - h(next) <= a and h(next) - h(x) <= b: the
// fall to the next column is at most a and the rise at most b.
using SmoothnessMap = std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>>;
// Per-column bounds, [y][x], on a difference of two heights.
using SeparationMap = std::vector<std::vector<std::int32_t>>;

template <typename Cap>
class surface_graph : public flow_node_marks {
public:
  using cap_type = Cap;
  using node_id = std::uint32_t;
  // An arc as the max-flow keeps it in a node's parent field: 1 + the
  // index of its kind (what kind of arc, from which surface); the node it
  // is kept at tells which arc of that kind. No kind has the reserved
  // parent values.
  using arc_ref = std::uint16_t;

  // One node: its terminal capacity and the max-flow's bookkeeping, 16
  // bytes. `inflow` has a bit for each kind of arc entering the node, set
  // while that arc carries flow (see note_flow), so that the search can pass
  // over the arcs without flow without reading their tails. The parent's
  // 11 bits hold every arc kind and the reserved values; the stamp and the
  // distance are as wide as flow_node_marks allows (the solver rebases its
  // clock and saturates distances there).
  struct node {
    std::uint32_t parent : 11;     // 0 = free, TERMINAL, ORPHAN or an arc kind
    std::uint32_t flags : 5;       // flow_node_marks::FLAG_*
    std::uint32_t inflow : 16;     // kinds of entering arcs with rev_cap > 0
    std::uint32_t timestamp : 20;  // time at which distance was measured
    std::uint32_t distance : 12;
    Cap tr_cap;  // > 0 from the source, < 0 to the sink
  };
  static_assert(sizeof(node) == 8 + sizeof(Cap), "a node is two 32-bit words of marks and its terminal capacity");
  static_assert(TERMINAL < (1u << 11) && ORPHAN < (1u << 11), "the parent field holds the reserved values");
  static_assert((FLAG_SINK | FLAG_FIRST | FLAG_ACTIVE | FLAG_PARENT_IN) < (1u << 5), "the flags fit their field");
  static_assert(max_timestamp < (1u << 20) && max_distance < (1u << 12), "stamps and distances fit their fields");

  // The other end of a node's parent arc and that arc's residual.
  struct link {
    node_id node;
    Cap* residual;
  };
  // An arc and its residual.
  struct arc_residual {
    arc_ref arc;
    Cap* residual;
  };

  surface_graph() = default;
  ~surface_graph();
  surface_graph(const surface_graph&) = delete;
  surface_graph& operator=(const surface_graph&) = delete;

  // Sizes the grid to X columns by Y rows, Z depths and S surfaces, every
  // node zero and no arcs; every surface starts with step limits (1, 1)
  // and no relations. Returns false when the node storage cannot be
  // obtained. Throws std::length_error beyond max_nodes nodes or more
  // surfaces than the arc kinds can name.
  bool initialize(std::uint64_t X, std::uint64_t Y, std::uint64_t Z, std::uint64_t S);

  // --- Nodes -------------------------------------------------------------
  std::uint64_t node_count() const { return node_count_; }
  node& node_ref(node_id n) { return nodes_[n]; }
  const node& node_ref(node_id n) const { return nodes_[n]; }
  node* nodes() { return nodes_; }
  const node* nodes() const { return nodes_; }
  // Index distance between a voxel and the one below it: X*Y.
  std::uint64_t column_stride() const { return plane_; }

  // --- The arcs ------------------------------------------------------------
  // Step limits of surface s: smooth_x[y][x] = (a, b) for the columns
  // (x, y) and (x + 1, y): the arcs from (x, y) towards x + 1 go down by a,
  // those from (x + 1, y) towards x by b; smooth_y[y][x] likewise for
  // (x, y) and (x, y + 1). The caller checks the shapes (Y rows of X - 1
  // pairs and Y - 1 rows of X). Only before prepare. Cost: one pass over
  // the columns; 16 bytes per column.
  void set_smoothness(std::uint64_t s, const SmoothnessMap& smooth_x, const SmoothnessMap& smooth_y);
  // The relation h_s1 - h_s0 >= r01 and h_s0 - h_s1 >= r10: arcs from every
  // depth z of surface s0 to depth z + r01[y][x] of s1, and from s1 to
  // depth z + r10[y][x] of s0 (none from a node to itself). The caller
  // checks the shapes and surfaces. Only before prepare. Cost: one pass
  // over the columns; 8 bytes per column.
  void add_relation(std::uint64_t s0, std::uint64_t s1, const SeparationMap& r01, const SeparationMap& r10);
  // Drops the relations and the residuals, so that the arcs can be set
  // again (step limits stay until set again). Nodes are kept.
  void clear_arcs();
  // Fixes the slots and obtains the residuals (zeroed); no effect once
  // done. Throws std::bad_alloc when the memory cannot be obtained.
  void prepare();
  bool is_prepared() const { return residuals_ != nullptr || node_count_ == 0; }

  // Calls f(arc, head, residual) for every arc that leaves n (in the order
  // above) until f returns true; returns whether it did. residual is the
  // arc's rev_cap, a Cap& (const for a const graph). After prepare.
  template <typename F>
  bool for_each_out(node_id n, F&& f) {
    return visit_out(*this, n, f);
  }
  template <typename F>
  bool for_each_out(node_id n, F&& f) const {
    return visit_out(*this, n, f);
  }
  // The same for every arc that enters n: f(arc, tail, residual).
  template <typename F>
  bool for_each_in(node_id n, F&& f) {
    return visit_in<false>(*this, n, f);
  }
  // The same for the arcs that enter n and carry flow (rev_cap > 0), found
  // from n's inflow bits without reading the other arcs' tails.
  template <typename F>
  bool for_each_in_with_flow(node_id n, F&& f) {
    return visit_in<true>(*this, n, f);
  }
  // Keeps head's inflow bit of arc a (which enters head) in step with its
  // rev_cap: to be called whenever that rev_cap changes, with whether it is
  // now above 0. Beyond 15 kinds entering a node the last bit is shared and
  // only ever set (for_each_in_with_flow then reads the residuals).
  void note_flow(node_id head, arc_ref a, bool carries) {
    const std::uint16_t bit = in_bit_[a - 1];
    if (carries)
      nodes_[head].inflow |= bit;
    else if (bit != shared_in_bit)
      nodes_[head].inflow &= std::uint16_t(~bit);
  }

  // The parent of node n (whose parent field holds an arc, not TERMINAL,
  // ORPHAN or 0) and the residual of the arc between them.
  link parent_link(node_id n, const node& v);
  // The arc from n to the node below it (n - X*Y) and its residual, or a
  // null residual when n lies at depth 0.
  arc_residual column_arc(node_id n);

  // --- Rows, for a flow split between threads -----------------------------
  // A row is the grid's y. Only the smoothness arcs towards y - 1 and y + 1
  // join nodes of two rows, so without those between rows y - 1 and y the
  // graph falls apart into the rows above and those below, which share no
  // arc and no residual and can be searched at the same time.
  std::uint64_t row_count() const { return ny_; }
  // The nodes of rows [y0, y1): one index range per surface and depth, in
  // index order.
  std::vector<node_range> rows_nodes(std::uint64_t y0, std::uint64_t y1) const;
  // Removes the arcs between rows y - 1 and y for every y of `seams` (each
  // in 1..Y-1); join_rows puts back every arc removed. In between, the arcs
  // are listed as if those had never existed. After prepare; the residuals
  // and nodes are not touched. Cost: one pass over a row's columns per seam
  // and surface.
  void separate_rows(const std::vector<std::uint64_t>& seams);
  void join_rows();

  // Number of arcs of the model (closed form, no pass over the nodes).
  std::uint64_t arc_count() const { return arc_count_; }
  // Bytes held by the nodes, the residuals and the tables.
  std::uint64_t memory_bytes() const;

private:
  enum class rule : std::uint8_t { down, smooth, relation, base_link };
  static constexpr std::uint16_t shared_in_bit = 0x8000;
  // Marks a column without the arc in a table of depth changes.
  static constexpr std::int32_t absent = std::numeric_limits<std::int32_t>::min();

  // One kind of arc: from surface `tail` to surface `head`, between
  // columns `column_step` apart, changing depth by `dz[tail column]`.
  struct kind {
    rule how;
    std::uint32_t tail;
    std::uint32_t head;
    std::uint32_t slot;            // position in the tail's residuals
    std::int64_t column_step;      // head column minus tail column
    std::int64_t shift;            // head index minus tail index at equal depth
    std::vector<std::int32_t> dz;  // by tail column (smooth, relation)
  };
  // Where a node lies.
  struct place {
    std::uint32_t column;
    std::int64_t depth;
    std::uint32_t surface;
  };

  // Division of 32-bit numbers by a fixed divisor through one wide
  // multiplication: exact for every numerator, and several times faster
  // than a division in the search's inner loops.
  struct divisor {
    std::uint64_t magic = 0;  // 2^64 / d rounded up; 0 stands for d = 1
    std::uint32_t d = 1;
    explicit divisor(std::uint32_t value = 1) : magic(value > 1 ? ~std::uint64_t(0) / value + 1 : 0), d(value) {}
    std::uint32_t quotient(std::uint32_t n) const {
      return magic == 0 ? n : std::uint32_t((static_cast<unsigned __int128>(magic) * n) >> 64);
    }
  };
  place locate(node_id n) const {
    const std::uint32_t layer = by_plane_.quotient(n);
    const std::uint32_t s = by_depth_.quotient(layer);
    return place{n - layer * by_plane_.d, std::int64_t(layer - s * by_depth_.d), s};
  }
  // The residual of the arc of kind k that leaves node n of `surface`. The
  // down arcs keep theirs in an array of their own at the front (the pass
  // down the columns gives nearly every one of them flow, and should not
  // touch the pages of the other arcs, most of which never carry any);
  // every other slot lies in its node's row behind that array.
  Cap* residual_at(const kind& k, std::uint32_t surface, node_id n) const {
    return k.slot == 0 ? residuals_ + n : row_of(surface, n) + (k.slot - 1);
  }
  // Node n's row: the residuals of its slots 1, 2, ...
  Cap* row_of(std::uint32_t surface, node_id n) const {
    return residuals_ + first_slot_[surface] + std::uint64_t(n - first_node_[surface]) * slots_[surface];
  }
  // The head of the arc of kind k from node n at depth z to depth t, and
  // the tail of the arc of kind k into node n at depth t from depth z.
  node_id head_index(node_id n, const kind& k, std::int64_t z, std::int64_t t) const {
    return node_id(std::int64_t(n) + k.shift + std::int64_t(plane_) * (t - z));
  }
  node_id tail_index(node_id n, const kind& k, std::int64_t t, std::int64_t z) const {
    return node_id(std::int64_t(n) - k.shift - std::int64_t(plane_) * (t - z));
  }
  bool head_depth(const kind& k, std::uint32_t column, std::int64_t z, std::int64_t& t) const;
  bool tail_depth(const kind& k, std::uint32_t column, std::int64_t t, std::int64_t& z) const;
  template <typename Self, typename F>
  static bool visit_out(Self& self, node_id n, F& f);
  template <bool WithFlow, typename Self, typename F>
  static bool visit_in(Self& self, node_id n, F& f);

  void add_kind(rule how, std::uint32_t tail, std::uint32_t head, std::uint32_t slot, std::int64_t column_step,
                std::vector<std::int32_t> dz);
  std::int32_t clamped_depth_change(std::int64_t dz) const;
  void set_default_arcs();
  std::uint64_t count_arcs() const;
  void release();

  node* nodes_ = nullptr;
  Cap* residuals_ = nullptr;
  std::uint64_t node_count_ = 0;
  std::uint64_t residual_count_ = 0;
  std::uint64_t nx_ = 0, ny_ = 0, nz_ = 0, ns_ = 0, plane_ = 0;
  divisor by_plane_, by_depth_;  // X*Y and Z
  std::uint64_t arc_count_ = 0;
  std::vector<kind> kinds_;
  std::vector<std::vector<std::uint32_t>> out_kinds_;  // per surface, kinds leaving it
  std::vector<std::vector<std::uint32_t>> in_kinds_;   // per surface, kinds entering it
  std::vector<std::uint16_t> in_bit_;                  // per kind, its inflow bit at the head
  std::vector<std::uint32_t> slots_;                   // per surface, slots of a row (all but down)
  std::vector<std::uint64_t> first_slot_;              // per surface, residual index of its first row
  std::vector<node_id> first_node_;                    // per surface
  // Depth changes set aside by separate_rows: kind, column, depth change.
  struct removed_arc {
    std::uint32_t kind;
    std::uint32_t column;
    std::int32_t dz;
  };
  std::vector<removed_arc> removed_;
};

extern template class surface_graph<std::int64_t>;

}  // namespace optnet
