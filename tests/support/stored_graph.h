#pragma once
// A capacity graph with stored arcs, for the solver's tests: one node per
// voxel and surface on a fixed grid, and compact arcs that are unbounded in
// their own direction. Any set of arcs can be given, so the tests compare the
// max-flow solver on it with a breadth-first reference and with brute force;
// the product's graph (graphsearch/surface_graph.h) derives its arcs from the
// surface model instead.
//
// Every arc u -> v between ordinary nodes has infinite capacity from u to v
// and none from v to u, so an arc record stores only the residual capacity of
// the reverse direction (`rev_cap`, the flow pushed along the arc) and the
// position of its head relative to its tail (`shift`). Records are appended
// into blocks of 1024 (plus one spare slot) that never move; `prepare` then
// regroups them in place into one run per tail node and builds, in the second
// pool, one run of in-arc references per head node. Peak memory is one record
// and one 32-bit entry per arc.
//
// Representation (chosen to keep very large graphs within memory):
// - nodes are 32-bit indices into the node array (at most 2^31 - 1 nodes);
// - an arc reference is a 32-bit number (block << 11) | slot, slot 1..1025
//   (slot 0 is never used, so 0 means "no arc"); at most 2^21 blocks of each
//   pool, i.e. about 2.1 billion arcs;
// - a record keeps its head as a 16-bit code into the graph's table of
//   distinct shifts (head position minus tail position: the model graphs
//   have a few hundred), and `rev_cap`; a block stores the codes and the
//   capacities in two separate arrays, so a record costs 10 bytes and a
//   reference 4. A graph with more than 65536 distinct shifts is refused;
// - a node takes 28 bytes (see `node`).
// Graphs beyond these limits are refused with std::length_error.
//
// Lifecycle: initialize (nodes sized and zeroed) -> terminal capacities set
// and add_arc for every constraint -> prepare (done by the max-flow solver)
// -> runs read through out_begin/out_end and in_begin/in_end.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "graphsearch/array5d.h"
#include "graphsearch/flow_node_marks.h"
#include "graphsearch/huge_pages.h"

namespace optnet {

template <typename Cap>
class stored_graph : public flow_node_marks {
public:
  using cap_type = Cap;
  using node_id = std::uint32_t;
  using arc_ref = std::uint32_t;

  // The reserved parent values are never the reference of an arc record,
  // because slots 2046 and 2047 of a block do not exist.
  static constexpr std::uint8_t FLAG_IN_END = 0x20;   // in-run end stored in front of the run
  static constexpr std::uint8_t FLAG_OUT_END = 0x40;  // out-run end stored in front of the run

  static constexpr unsigned slot_bits = 11;
  static constexpr arc_ref slot_mask = (1u << slot_bits) - 1;
  static constexpr unsigned block_size = 1024;  // slots handed out per block
  static constexpr std::uint64_t max_blocks = std::uint64_t(1) << (32 - slot_bits);

#pragma pack(push, 4)
  // One node: 28 bytes. Before prepare, first_out and first_in count the
  // arcs that leave and enter the node; afterwards they are the arc
  // reference and the link position that start its runs. parent, timestamp
  // and distance are the max-flow solver's bookkeeping.
  struct node {
    std::uint32_t first_out;
    std::uint32_t first_in;
    arc_ref parent;           // 0 = free, TERMINAL, ORPHAN or an arc
    std::uint32_t timestamp;  // time at which distance was measured
    Cap tr_cap;               // > 0 from the source, < 0 to the sink
    std::uint32_t distance : 24;
    std::uint32_t flags : 8;
  };
#pragma pack(pop)
  static_assert(sizeof(node) == 20 + sizeof(Cap), "a node is five 32-bit fields and its terminal capacity");

  // Arc records: slot k of the block holds shift_code[k] and rev_cap[k].
  // Before prepare the bytes of rev_cap hold the head's node index (every
  // capacity is 0 then). A run's end marker stores an arc reference in the
  // bytes of its rev_cap.
  struct arc_block {
    Cap rev_cap[block_size + 2];
    std::uint16_t shift_code[block_size + 2];
  };
  static_assert(sizeof(Cap) >= sizeof(std::uint32_t), "a slot's capacity must hold a 32-bit reference");
  static_assert(sizeof(arc_block) < (block_size + 2) * (sizeof(Cap) + sizeof(std::uint16_t)) + alignof(Cap),
                "an arc record is a capacity and a 16-bit shift code, the block padded at most to its alignment");
  static constexpr std::size_t max_shift_codes = 65536;
  // 32-bit entries: tail node index + 1 while arcs are added, arc
  // references of in-runs (and in-run end markers) after prepare.
  struct link_block {
    std::uint32_t entry[block_size + 2];
  };
  static_assert(sizeof(link_block) == (block_size + 2) * 4, "an in-arc reference takes 4 bytes");

  stored_graph() = default;
  ~stored_graph();
  stored_graph(const stored_graph&) = delete;
  stored_graph& operator=(const stored_graph&) = delete;

  // Clears the arcs and sizes the node array to n0*n1*n2*n3*n4 nodes, all
  // zero (free, tr_cap 0, no arcs). Returns false when the node storage
  // cannot be obtained. Throws std::length_error when the count exceeds
  // max_nodes. The search uses (X, Y, Z, S, 1).
  bool initialize(std::uint64_t n0, std::uint64_t n1, std::uint64_t n2, std::uint64_t n3, std::uint64_t n4);

  // --- Nodes -------------------------------------------------------------
  std::uint64_t node_count() const { return nodes_.count(); }
  node_id index_of(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t s) const {
    return node_id(x + nodes_.size(0) * (y + nodes_.size(1) * (z + nodes_.size(2) * s)));
  }
  node& node_at(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t s) {
    return nodes_.blocks()[0][s][z][y][x];
  }
  node& node_ref(node_id n) { return nodes_.data()[n]; }
  const node& node_ref(node_id n) const { return nodes_.data()[n]; }
  node* nodes() { return nodes_.data(); }
  const node* nodes() const { return nodes_.data(); }
  // Index distance between a node and the next along the third axis.
  std::uint64_t column_stride() const { return nodes_.size(0) * nodes_.size(1); }

  // --- Building ----------------------------------------------------------
  // Adds the arc node(x0, y0, z0, s0) -> node(x1, y1, z1, s1): unbounded
  // forward, rev_cap 0. The nodes must differ; a node may be the tail of at
  // most 1024 arcs and the head of at most 1024 (prepare refuses more).
  // Duplicates are kept. Only before prepare. Cost: O(1), 14 bytes (record and in-arc reference).
  void add_arc(std::uint64_t x0, std::uint64_t y0, std::uint64_t z0, std::uint64_t s0, std::uint64_t x1,
               std::uint64_t y1, std::uint64_t z1, std::uint64_t s1) {
    add_arc_between(index_of(x0, y0, z0, s0), index_of(x1, y1, z1, s1));
  }
  // The same by node indices.
  void add_arc_between(node_id tail, node_id head);

  // Frees all arc blocks, zeroes every node's first_out and first_in and
  // marks the graph as not prepared. Other node fields are kept.
  void clear_arcs();

  // Regroups the arcs in place: afterwards each node's out-arc records form
  // one run and its in-arc references another, runs in node order. No
  // effect when already prepared. Cost: a few passes over nodes and arcs,
  // no second copy of the arcs. Throws std::length_error when a node has
  // more than 1024 arcs out or in, or the pools outgrow 32-bit references.
  void prepare();
  bool is_prepared() const { return prepared_; }

  // --- Building in two passes (the fast way to the same runs) ------------
  // A builder that can list its arcs twice avoids prepare's random-access
  // permutation: it announces every arc with count_arc, calls
  // begin_placement once, lists the same arcs again with place_arc, and
  // finishes with end_placement. The graph then holds the same runs that
  // add_arc_between and prepare would have given, except that each node's
  // out-run lists its arcs in the order they were placed, an order that
  // changes no flow or cut, only the search's path. Starts from a
  // graph without arcs (after initialize or clear_arcs).
  //
  // Several threads may count and place at once, provided that every tail
  // node is counted and placed by one thread only: the head's count is
  // raised atomically, and each thread places through its own shift_memo.
  // A tail's out-run then lists its arcs in the order its thread placed
  // them, so the runs do not depend on the number of threads.
  //
  // count_arc: O(1), no memory. begin_placement: lays out the runs and
  // obtains every block; throws std::length_error as prepare does.
  // place_arc: O(1), an independent write, so placements overlap in
  // memory. Placing arcs that were not counted corrupts the runs.
  // end_placement: fills the in-runs on all worker threads, and throws
  // std::logic_error when a run holds more or fewer arcs than were counted
  // for it (the two listings differed).
  void count_arc(node_id tail, node_id head) {
    node* v = nodes_.data();
    ++v[tail].first_out;
    __atomic_fetch_add(&v[head].first_in, 1u, __ATOMIC_RELAXED);
  }
  void begin_placement();
  // A thread's own memo of shift codes: the shared table is only consulted
  // (under a lock) for shifts the memo has not seen. Small: 12 KB.
  struct shift_memo {
    struct entry {
      std::int32_t shift;
      std::uint16_t code;
      bool used;
    };
    static constexpr unsigned bits = 10;
    entry slots[1u << bits] = {};
  };
  void place_arc(node_id tail, node_id head, shift_memo& memo) {
    const arc_ref dest = nodes_.data()[tail].timestamp++;
    arc_block* b = arc_blocks_[dest >> slot_bits];
    b->shift_code[dest & slot_mask] = memo_code(std::int32_t(std::int64_t(head) - std::int64_t(tail)), memo);
    b->rev_cap[dest & slot_mask] = 0;
  }
  // The same on one thread, through the graph's own memo.
  void place_arc(node_id tail, node_id head) { place_arc(tail, head, own_memo_); }
  void end_placement();

  // --- Reading (after prepare) ---------------------------------------------
  // A node's out-arc records are the references [out_begin, out_end); its
  // in-arc references are in_arc(p) for link positions p in
  // [in_begin, in_end). A run never straddles two blocks.
  arc_ref out_begin(node_id n) const {
    const node& v = nodes_.data()[n];
    return (v.flags & FLAG_OUT_END) ? v.first_out + 1 : v.first_out;
  }
  arc_ref out_end(node_id n) const {
    const node& v = nodes_.data()[n];
    return (v.flags & FLAG_OUT_END) ? stored_ref(v.first_out) : nodes_.data()[n + 1].first_out;
  }
  arc_ref in_begin(node_id n) const {
    const node& v = nodes_.data()[n];
    return (v.flags & FLAG_IN_END) ? v.first_in + 1 : v.first_in;
  }
  arc_ref in_end(node_id n) const {
    const node& v = nodes_.data()[n];
    return (v.flags & FLAG_IN_END) ? in_arc(v.first_in) : nodes_.data()[n + 1].first_in;
  }
  arc_ref in_arc(arc_ref link_pos) const { return link_blocks_[link_pos >> slot_bits]->entry[link_pos & slot_mask]; }

  // The interface the max-flow solver reads (after prepare).
  // for_each_out calls f(arc, head, rev_cap) for every out-arc of n in run
  // order until f returns true, and returns whether it did; for_each_in
  // does the same for the in-arcs, f(arc, tail, rev_cap).
  template <typename F>
  bool for_each_out(node_id n, F&& f) {
    const arc_ref ob = out_begin(n), oe = out_end(n);
    arc_block* b = arc_blocks_[ob >> slot_bits];
    for (std::uint32_t s = ob & slot_mask, se = oe & slot_mask; s < se; ++s)
      if (f((ob & ~slot_mask) | s, node_id(n + shift_at(b, s)), b->rev_cap[s])) return true;
    return false;
  }
  template <typename F>
  bool for_each_out(node_id n, F&& f) const {
    return const_cast<stored_graph*>(this)->for_each_out(
        n, [&f](arc_ref a, node_id head, const Cap& r) { return f(a, head, r); });
  }
  template <typename F>
  bool for_each_in(node_id n, F&& f) {
    const arc_ref ib = in_begin(n), ie = in_end(n);
    const link_block* b = link_blocks_[ib >> slot_bits];
    for (std::uint32_t s = ib & slot_mask, se = ie & slot_mask; s < se; ++s) {
      const arc_ref a = b->entry[s];
      if (f(a, node_id(n - shift(a)), rev_cap(a))) return true;
    }
    return false;
  }
  // The other end of a node's parent arc (node v of index n, whose parent
  // is an arc) and that arc's rev_cap.
  struct link {
    node_id node;
    Cap* residual;
  };
  link parent_link(node_id n, const node& v) {
    const std::int32_t s = shift(v.parent);
    return link{(v.flags & FLAG_PARENT_IN) ? node_id(n - s) : node_id(n + s), &rev_cap(v.parent)};
  }
  // The in-arcs of n whose rev_cap is above 0.
  template <typename F>
  bool for_each_in_with_flow(node_id n, F&& f) {
    return for_each_in(n, [&f](arc_ref a, node_id tail, Cap& r) { return r != 0 && f(a, tail, r); });
  }
  // The solver reports every change of an arc's flow; nothing is kept here.
  void note_flow(node_id, arc_ref, bool) {}
  // An arc and its rev_cap.
  struct arc_residual {
    arc_ref arc;
    Cap* residual;
  };
  // n's first out-arc to n - column_stride(), or a null residual.
  arc_residual column_arc(node_id n) {
    const std::int32_t down = -std::int32_t(column_stride());
    arc_residual found{0, nullptr};
    for_each_out(n, [&](arc_ref a, node_id, Cap& r) {
      if (shift(a) != down) return false;
      found = arc_residual{a, &r};
      return true;
    });
    return found;
  }

  // Head position minus tail position (after prepare).
  std::int32_t shift(arc_ref a) const { return shift_at(arc_blocks_[a >> slot_bits], a & slot_mask); }
  // The same for slot s of block b, for loops that walk one block.
  std::int32_t shift_at(const arc_block* b, std::uint32_t s) const { return shifts_[b->shift_code[s]]; }
  Cap rev_cap(arc_ref a) const { return arc_blocks_[a >> slot_bits]->rev_cap[a & slot_mask]; }
  Cap& rev_cap(arc_ref a) { return arc_blocks_[a >> slot_bits]->rev_cap[a & slot_mask]; }

  // Number of arcs added since the last clear (placed arcs are counted by
  // begin_placement).
  std::uint64_t arc_count() const { return arc_count_; }
  // Bytes held by the node array and both pools.
  std::uint64_t memory_bytes() const;

protected:
  static arc_ref make_ref(std::uint64_t block, std::uint32_t slot) { return arc_ref((block << slot_bits) | slot); }
  // A 32-bit number kept in the bytes of a slot's rev_cap (head indices
  // before prepare, run ends in marker slots).
  void store_ref(arc_ref at, std::uint32_t value) {
    Cap bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    arc_blocks_[at >> slot_bits]->rev_cap[at & slot_mask] = bits;
  }
  std::uint32_t stored_ref(arc_ref at) const {
    std::uint32_t value;
    std::memcpy(&value, &arc_blocks_[at >> slot_bits]->rev_cap[at & slot_mask], sizeof value);
    return value;
  }
  // The code of a shift from a thread's memo, or from the shared table
  // under its lock (and then remembered).
  std::uint16_t memo_code(std::int32_t shift, shift_memo& memo) {
    typename shift_memo::entry& e = memo.slots[(std::uint32_t(shift) * 2654435761u) >> (32 - shift_memo::bits)];
    if (e.used && e.shift == shift) return e.code;
    const std::uint16_t code = shared_code_of(shift);
    e = typename shift_memo::entry{shift, code, true};
    return code;
  }
  std::uint16_t shared_code_of(std::int32_t shift);
  // The code of a shift, added to the table when new. Throws
  // std::length_error beyond max_shift_codes distinct shifts.
  std::uint16_t code_of(std::int32_t shift) {
    std::uint32_t h = (std::uint32_t(shift) * 2654435761u) >> (32 - code_hash_bits);
    for (;;) {
      code_slot& c = code_hash_[h];
      if (c.used && c.shift == shift) return c.code;
      if (!c.used) return add_code(c, shift);
      h = (h + 1) & ((1u << code_hash_bits) - 1);
    }
  }
  void free_blocks();
  void append_arc_block(const char* operation);
  void append_link_block(const char* operation);
  using marker_list = std::vector<std::pair<node_id, arc_ref>>;
  void layout_runs(marker_list& out_marked, marker_list& in_marked);
  void permute_records(std::uint64_t old_blocks);
  void write_out_markers(const marker_list& out_marked);
  void fill_in_runs();
  void check_out_runs_filled() const;
  void remember_in_run_ends();
  void check_in_runs_filled() const;
  void fill_in_runs_of_heads(node_id first_head, node_id end_head);
  void write_in_markers(const marker_list& in_marked);
  void check_run_lengths() const;

  marker_list out_marked_, in_marked_;  // between begin_ and end_placement
  shift_memo own_memo_;                 // place_arc's on one thread
  std::mutex code_lock_;                // guards the shift table while placing

  // The table of distinct shifts and its open-addressing index, twice as
  // large as the codes can fill.
  struct code_slot {
    std::int32_t shift;
    std::uint16_t code;
    bool used;
  };
  static constexpr unsigned code_hash_bits = 17;
  std::uint16_t add_code(code_slot& slot, std::int32_t shift);
  std::vector<std::int32_t> shifts_;
  std::vector<code_slot> code_hash_;

  bool prepared_ = false;
  array5d<node> nodes_;
  std::vector<arc_block*> arc_blocks_;
  std::vector<link_block*> link_blocks_;
  block_chunks<arc_block> arc_chunks_;    // memory of arc_blocks_
  block_chunks<link_block> link_chunks_;  // memory of link_blocks_
  std::uint32_t arc_fill_ = 0;            // slots handed out in the last arc block
  std::uint32_t link_fill_ = 0;           // slots handed out in the last link block
  std::uint64_t arc_count_ = 0;
};

}  // namespace optnet
