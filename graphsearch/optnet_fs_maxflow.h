#pragma once
// Maximum flow / minimum s-t cut on a capacity graph (surface_graph, whose
// arcs follow from the surface model, or the tests' graph of stored arcs), by
// augmenting paths found with two search trees grown from the terminals and
// repaired after each augmentation (source tree and sink tree; orphans are
// re-adopted with a distance heuristic).
//
// The solver is specialised for graphs whose ordinary arcs are unbounded in
// their own direction: only the reverse residual (`rev_cap`) of an arc is
// ever tested or changed, a node reaches its neighbours through its out-arcs
// (arcs it is the tail of) and its in-arcs (arcs it is the head of), and the
// node being processed stays current after an augmentation and is scanned
// again. Before the trees are grown, every path of one arc from a source
// node to a sink node is saturated in one pass over the out-arcs: on costs
// with per-voxel noise most of the flow takes such paths, and pushing it
// directly spares the search its most frequent augmentations and orphans
// (measured ten times faster on such graphs; same flow and cut). Where the
// capacities allow exact sums, flow straight down each column of the grid is
// routed first as well (see set_column_pass).
//
// Use: initialize, set_terminal_weights for every node with a terminal link,
// give the graph its arcs, then maxflow once; in_source_set then tells the source side
// of the minimum cut that is smallest by inclusion (the nodes reachable from
// the source in the residual graph). Neither the flow nor that set depends on
// the order of arcs or queued nodes; those only change the running time.
//
// On more than one worker thread (parallel::workerCount()) a large graph
// whose arcs join rows of a grid (a graph with separate_rows, like
// surface_graph) is split into blocks of whole rows, one per worker: each
// block's flow is found on its own thread with the arcs between blocks set
// aside, then those arcs come back and one thread finishes from the flow and
// the search trees the blocks left, starting from the tree nodes beside the
// seams. The flow at the end is a maximum flow of the whole graph, so the
// minimal source set is the one above: in exact arithmetic every maximum
// flow leaves the same nodes reachable from the source. Only integer
// capacities are split (fractions would be summed in another order).
//
// The graph is the base class. What the solver asks of it: the node record
// (tr_cap, parent, timestamp, distance, flags and the FLAG_ constants),
// nodes(), node_count() and column_stride(); for_each_out and for_each_in,
// which hand each arc of a node to a function with its other end and its
// rev_cap, and for_each_in_with_flow, the in-arcs whose rev_cap is above 0;
// note_flow, told of every change of a rev_cap between 0 and more;
// parent_link, the other end and rev_cap of a node's parent arc; column_arc,
// the arc from a node to the one below it; and prepare. For the split:
// row_count, rows_nodes, separate_rows and join_rows.
//
// Memory beyond the graph: the FIFO queues of 32-bit node indices (at most
// one entry per node each, over all blocks).

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "graphsearch/surface_graph.h"

namespace optnet {

template <typename Graph>
class optnet_fs_maxflow : public Graph {
public:
  using base = Graph;
  using Cap = typename Graph::cap_type;
  using typename base::arc_ref;
  using typename base::node;
  using typename base::node_id;

  optnet_fs_maxflow() = default;

  // Resets the flow offset to 0, then sizes the graph with the graph's own
  // initialize and its arguments.
  template <typename... Sizes>
  bool initialize(Sizes... sizes) {
    flow_offset_ = 0;
    return base::initialize(sizes...);
  }

  // Gives node n the source capacity cs >= 0 and the sink capacity ct >= 0:
  // tr_cap becomes cs - ct and the flow offset grows by min(cs, ct).
  void set_terminal_weights(node_id n, Cap cs, Cap ct);
  // The same for a node whose capacities have no common part: tr_cap
  // becomes tr (source capacity tr > 0, sink capacity -tr < 0) and the
  // flow offset is not touched, so threads may set different nodes at once.
  void set_terminal_capacity(node_id n, Cap tr) { this->node_ref(n).tr_cap = tr; }

  // Prepares the graph and computes the maximum flow, which it returns.
  // Afterwards tr_cap and rev_cap hold the residual state. Cost: roughly
  // linear to quadratic in the graph size depending on the capacities;
  // memory beyond the graph is the two queues.
  Cap maxflow();

  // True when node n ends in the source tree (parent set, FLAG_SINK clear).
  // Valid after maxflow.
  bool in_source_set(node_id n) const {
    const node& v = this->node_ref(n);
    return v.parent != 0 && !(v.flags & base::FLAG_SINK);
  }

  // Number of augmentations made by the last maxflow.
  std::uint64_t augmentations() const { return augmentations_; }

  // A graph is split only where every block keeps at least this many nodes
  // (default 2^21: below that a flow takes a fraction of a second and the
  // finishing search would eat the gain). Tests lower it.
  void set_min_block_nodes(std::uint64_t n) { min_block_nodes_ = n > 0 ? n : 1; }
  // Blocks the last maxflow was split into (1 when it was not).
  std::uint64_t blocks_used() const { return blocks_used_; }

  // The clock is rebased (every node's stamp cleared) before it would pass
  // this value, at most flow_node_marks::max_timestamp. Lowering it lets
  // tests exercise the rebase.
  void set_time_limit(std::uint32_t limit) { time_limit_ = std::clamp<std::uint32_t>(limit, 3, base::max_timestamp); }

  // The pass down the columns. Before the trees are grown, maxflow can
  // route flow straight down every column of the grid (chains of arcs from
  // depth z to z - 1), each source node sending to the nearest open sink
  // capacity below it; on layered costs that carries most of the flow in
  // two sequential passes per column (3-10x faster flows on the graph
  // benchmark). It sums the crossing flows in another order than the
  // search would, so it is used only where that cannot change anything:
  //   when_exact (the default): only when every terminal capacity is a
  //     whole multiple of one power of two 2^e and their magnitudes sum to
  //     less than 2^(52+e). Then every value the solver ever holds (a
  //     residual, a flow, a partial sum) is such a multiple below 2^(53+e)
  //     in magnitude, every addition is exact, and the flow and the minimal
  //     source set are exactly those of exact arithmetic, with or without
  //     the pass. Whole-number costs qualify; costs with arbitrary
  //     fractions (most real cost volumes) do not, and are solved without
  //     it, since where costs tie a rounding can move the minimal cut.
  //   off: never; always: whatever the capacities (for benchmarks).
  // Memory: three arrays the length of one column; the check reads every
  // node once and stops at the first capacity that rules the pass out.
  enum class column_pass { off, when_exact, always };
  void set_column_pass(column_pass mode) { column_pass_ = mode; }
  // Whether the last maxflow ran the pass.
  bool used_column_pass() const { return used_column_pass_; }

private:
  // The arc that joins the two trees: source side u, sink side v, the arc
  // and its rev_cap. An unbounded middle arc carries the flow forward (its
  // rev_cap grows), a bounded one carries it against its direction (its
  // rev_cap shrinks).
  struct path {
    node_id u;
    node_id v;
    arc_ref arc;
    Cap* residual;
    bool bounded;
  };

  // One search over the nodes it owns (the whole graph, or one block of a
  // split flow on its own thread): its trees' queues, clock and flow.
  // Active nodes: those of the first pass (every owned node with a terminal
  // capacity when the trees are planted, FLAG_FIRST, visited in index order)
  // come before the queue, exactly as if they had been queued first, without
  // a queue entry for each.
  struct search {
    std::vector<node_range> owned;
    std::size_t first_range = 0;  // the first pass's position
    std::uint64_t first_next = 0;
    std::deque<node_id> active;
    std::deque<node_id> orphans;
    std::uint32_t time = 0;
    Cap flow = 0;
    std::uint64_t augmentations = 0;
  };

  template <typename F>
  void for_each_owned(const search& s, F&& f);
  void start_flow();
  bool capacities_sum_exactly() const;
  void push_along_columns();
  Cap push_along_columns_in(std::uint64_t first, std::uint64_t end);
  void push_to_neighbours(search& s);
  std::uint64_t block_count() const;
  void solve_whole();
  void solve_in_blocks(std::uint64_t blocks);
  void finish_across_seams(const std::vector<std::uint64_t>& seams);
  void plant_trees(search& s);
  void run(search& s);
  void add_result(const search& s);
  template <bool Sink>
  bool grow(search& s, node_id i, path& found);
  void augment(search& s, const path& p);
  std::uint64_t root_distance(search& s, node_id j);
  void advance_time(search& s);
  void make_orphan(search& s, node_id n);
  void make_active(search& s, node_id n);
  bool next_active(search& s, node_id& n);
  node_id parent_of(node_id n, const node& v) { return this->parent_link(n, v).node; }
  template <bool Sink>
  void adopt_orphan(search& s, node_id o);
  template <bool Sink>
  void free_orphan(search& s, node_id o);

  std::uint32_t time_limit_ = base::max_timestamp;
  column_pass column_pass_ = column_pass::when_exact;
  bool used_column_pass_ = false;
  std::uint64_t min_block_nodes_ = std::uint64_t(1) << 21;
  std::uint64_t blocks_used_ = 1;
  Cap flow_offset_ = 0;
  Cap flow_ = 0;
  std::uint64_t augmentations_ = 0;
};

extern template class optnet_fs_maxflow<surface_graph<std::int64_t>>;

}  // namespace optnet
