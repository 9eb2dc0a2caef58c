#pragma once
// Definitions of stored_graph (see stored_graph.h).

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "graphsearch/array5d_impl.h"
#include "parallel/worker_threads.h"
#include "tests/support/stored_graph.h"

namespace optnet {

template <typename Cap>
stored_graph<Cap>::~stored_graph() {
  free_blocks();
}

template <typename Cap>
bool stored_graph<Cap>::initialize(std::uint64_t n0, std::uint64_t n1, std::uint64_t n2, std::uint64_t n3,
                                   std::uint64_t n4) {
  checked_node_count({n0, n1, n2, n3, n4},
                     "stored_graph::initialize: The graph has too many nodes for 32-bit node indices.");
  clear_arcs();
  return nodes_.resize(n0, n1, n2, n3, n4);
}

template <typename Cap>
void stored_graph<Cap>::free_blocks() {
  arc_chunks_.release_all();
  link_chunks_.release_all();
  std::vector<std::int32_t>().swap(shifts_);
  std::vector<code_slot>().swap(code_hash_);
  arc_blocks_.clear();
  arc_blocks_.shrink_to_fit();
  link_blocks_.clear();
  link_blocks_.shrink_to_fit();
  arc_fill_ = 0;
  link_fill_ = 0;
  arc_count_ = 0;
}

template <typename Cap>
void stored_graph<Cap>::append_arc_block(const char* operation) {
  if (arc_blocks_.size() >= max_blocks)
    throw std::length_error(std::string("stored_graph::") + operation +
                            ": The graph has too many arcs for 32-bit arc references.");
  // Room first (geometric growth), so that push_back cannot throw.
  if (arc_blocks_.size() == arc_blocks_.capacity()) arc_blocks_.reserve(2 * arc_blocks_.size() + 64);
  arc_blocks_.push_back(arc_chunks_.take());
  arc_fill_ = 0;
}

template <typename Cap>
void stored_graph<Cap>::append_link_block(const char* operation) {
  if (link_blocks_.size() >= max_blocks)
    throw std::length_error(std::string("stored_graph::") + operation +
                            ": The graph has too many arcs for 32-bit arc references.");
  // Room first (geometric growth), so that push_back cannot throw.
  if (link_blocks_.size() == link_blocks_.capacity()) link_blocks_.reserve(2 * link_blocks_.size() + 64);
  link_blocks_.push_back(link_chunks_.take());
  link_fill_ = 0;
}

template <typename Cap>
void stored_graph<Cap>::add_arc_between(node_id tail, node_id head) {
  if (arc_blocks_.empty() || arc_fill_ == block_size) append_arc_block("add_arc");
  if (link_blocks_.empty() || link_fill_ == block_size) append_link_block("add_arc");
  const std::uint32_t slot = ++arc_fill_;
  ++link_fill_;
  link_blocks_.back()->entry[slot] = tail + 1;
  store_ref(make_ref(arc_blocks_.size() - 1, slot), head);
  node* v = nodes_.data();
  ++v[tail].first_out;
  ++v[head].first_in;
  ++arc_count_;
}

template <typename Cap>
void stored_graph<Cap>::clear_arcs() {
  if (!arc_blocks_.empty() || !link_blocks_.empty()) {
    free_blocks();
    node* v = nodes_.data();
    for (std::uint64_t n = 0; n < nodes_.count(); ++n) {
      v[n].first_out = 0;
      v[n].first_in = 0;
    }
  }
  prepared_ = false;
}

template <typename Cap>
std::uint64_t stored_graph<Cap>::memory_bytes() const {
  return nodes_.count() * sizeof(node) + arc_blocks_.size() * sizeof(arc_block) +
         link_blocks_.size() * sizeof(link_block) + shifts_.size() * sizeof(std::int32_t);
}

// Layout pass: plans every node's runs, node after node, in the blocks of both
// pools, and leaves in first_out / first_in the end of each run. A run that
// does not fit into the rest of a block starts the next block (appended once
// the existing ones are used up); the run before it, the last of the block
// left, moves one slot later into the room of the spare slot and gets an end
// marker in front. The last node always gets both markers. The nodes that
// carry a marker are listed with their run's end.
template <typename Cap>
void stored_graph<Cap>::layout_runs(std::vector<std::pair<node_id, arc_ref>>& out_marked,
                                    std::vector<std::pair<node_id, arc_ref>>& in_marked) {
  node* v = nodes_.data();
  const std::uint64_t n_nodes = nodes_.count();
  std::uint64_t out_block = 0, in_block = 0;
  std::uint32_t out_slot = 1, in_slot = 1;  // next free slot of the current block
  for (std::uint64_t n = 0; n < n_nodes; ++n) {
    const std::uint32_t f = v[n].first_out;
    const std::uint32_t e = v[n].first_in;
    v[n].flags &= ~(FLAG_OUT_END | FLAG_IN_END);  // markers of an earlier prepare
    if (out_slot + f > block_size + 1) {
      node& p = v[n - 1];  // n > 0: the first run always fits an empty block
      p.flags |= FLAG_OUT_END;
      p.first_out += 1;
      out_marked.emplace_back(node_id(n - 1), p.first_out);
      ++out_block;
      out_slot = 1;
      if (out_block == arc_blocks_.size()) append_arc_block("prepare");
    }
    v[n].first_out = make_ref(out_block, out_slot + f);
    out_slot += f;
    if (in_slot + e > block_size + 1) {
      node& p = v[n - 1];
      p.flags |= FLAG_IN_END;
      p.first_in += 1;
      in_marked.emplace_back(node_id(n - 1), p.first_in);
      ++in_block;
      in_slot = 1;
      if (in_block == link_blocks_.size()) append_link_block("prepare");
    }
    v[n].first_in = make_ref(in_block, in_slot + e);
    in_slot += e;
  }
  node& last = v[n_nodes - 1];
  last.flags |= FLAG_OUT_END | FLAG_IN_END;
  last.first_out += 1;
  last.first_in += 1;
  out_marked.emplace_back(node_id(n_nodes - 1), last.first_out);
  in_marked.emplace_back(node_id(n_nodes - 1), last.first_in);
}

// Permutation pass: moves every record of the blocks that existed before the
// layout to its planned place, following permutation cycles. The link entry
// of a slot (the record's tail) is nulled when its record is read, so a null
// entry marks a slot whose record has left (or that never held one). Each
// tail's run is filled from its end backwards; the head index becomes the
// relative shift on the way.
template <typename Cap>
void stored_graph<Cap>::permute_records(std::uint64_t old_blocks) {
  node* v = nodes_.data();
  arc_block* const* ab = arc_blocks_.data();
  link_block* const* lb = link_blocks_.data();
  for (std::uint64_t b = 0; b < old_blocks; ++b) {
    for (std::uint32_t s = 1; s <= block_size; ++s) {
      if (lb[b]->entry[s] == 0) continue;
      arc_ref cur = make_ref(b, s);
      bool carrying = false;
      std::uint16_t carried_code = 0;
      for (;;) {
        const std::uint64_t cb = cur >> slot_bits;
        const std::uint32_t cs = cur & slot_mask;
        const std::uint32_t tail = lb[cb]->entry[cs] - 1;
        lb[cb]->entry[cs] = 0;
        const std::uint32_t head = stored_ref(cur);
        if (carrying) {
          ab[cb]->shift_code[cs] = carried_code;
          ab[cb]->rev_cap[cs] = 0;
        }
        carried_code = code_of(std::int32_t(std::int64_t(head) - std::int64_t(tail)));
        carrying = true;
        const arc_ref dest = --v[tail].first_out;
        const std::uint64_t db = dest >> slot_bits;
        const std::uint32_t ds = dest & slot_mask;
        if (db >= old_blocks || lb[db]->entry[ds] == 0) {
          ab[db]->shift_code[ds] = carried_code;
          ab[db]->rev_cap[ds] = 0;
          break;
        }
        cur = dest;
      }
    }
  }
}

// Out-run end markers: the slot in front of a marked run holds the run's end.
template <typename Cap>
void stored_graph<Cap>::write_out_markers(const std::vector<std::pair<node_id, arc_ref>>& out_marked) {
  node* v = nodes_.data();
  for (const auto& m : out_marked) {
    const arc_ref at = --v[m.first].first_out;
    store_ref(at, m.second);
  }
}

// In-entry pass: each record, visited from its tail's out-run, is referenced
// from its head's in-run, filled from the end backwards. Tails are visited
// from the last node to the first, so every in-run lists its arcs by
// ascending tail: the scans of the max-flow meet the nearest neighbour in the
// column first. On the surface graphs with noisy costs this order made the
// max-flow several times faster than the reverse one (same flow and cut).
// Each worker fills the in-runs of its own range of heads, reading every
// out-run: the runs come out the same for any number of workers.
template <typename Cap>
void stored_graph<Cap>::fill_in_runs() {
  parallel::forEachChunk(0, nodes_.count(), std::uint64_t(1) << 16, [this](std::uint64_t first, std::uint64_t end) {
    fill_in_runs_of_heads(node_id(first), node_id(end));
  });
}

// A worker fills the in-runs of its own range of heads, visiting the tails
// from the last to the first, so every in-run lists its tails in the same
// order for any number of workers. Only tails that can reach the range are
// visited: a head lies at its tail plus one of the graph's shifts.
template <typename Cap>
void stored_graph<Cap>::fill_in_runs_of_heads(node_id first_head, node_id end_head) {
  if (shifts_.empty()) return;
  node* v = nodes_.data();
  const auto [least, most] = std::minmax_element(shifts_.begin(), shifts_.end());
  const std::int64_t first_tail = std::max<std::int64_t>(0, std::int64_t(first_head) - *most);
  const std::int64_t end_tail = std::min<std::int64_t>(std::int64_t(nodes_.count()), std::int64_t(end_head) - *least);
  for (std::int64_t n = end_tail - 1; n >= first_tail; --n) {
    const arc_ref begin = out_begin(node_id(n));
    const arc_ref end = out_end(node_id(n));
    const arc_block* b = arc_blocks_[begin >> slot_bits];
    for (arc_ref a = begin; a != end; ++a) {
      const node_id head = node_id(std::int64_t(n) + shift_at(b, a & slot_mask));
      if (head < first_head || head >= end_head) continue;
      const arc_ref pos = --v[head].first_in;
      link_blocks_[pos >> slot_bits]->entry[pos & slot_mask] = a;
    }
  }
}

template <typename Cap>
void stored_graph<Cap>::write_in_markers(const std::vector<std::pair<node_id, arc_ref>>& in_marked) {
  node* v = nodes_.data();
  for (const auto& m : in_marked) {
    const arc_ref at = --v[m.first].first_in;
    link_blocks_[at >> slot_bits]->entry[at & slot_mask] = m.second;
  }
}

template <typename Cap>
void stored_graph<Cap>::prepare() {
  if (prepared_) return;
  const std::uint64_t n_nodes = nodes_.count();
  if (n_nodes == 0) {
    prepared_ = true;
    return;
  }
  // Checked before anything moves, so a refused graph stays as it was.
  check_run_lengths();
  // The end markers need a block even when there are no arcs.
  if (arc_blocks_.empty()) append_arc_block("prepare");
  if (link_blocks_.empty()) append_link_block("prepare");
  const std::uint64_t old_blocks = arc_blocks_.size();
  std::vector<std::pair<node_id, arc_ref>> out_marked, in_marked;
  layout_runs(out_marked, in_marked);
  code_hash_.assign(std::size_t(1) << code_hash_bits, code_slot{0, 0, false});
  permute_records(old_blocks);
  std::vector<code_slot>().swap(code_hash_);
  write_out_markers(out_marked);
  fill_in_runs();
  write_in_markers(in_marked);
  prepared_ = true;
}

template <typename Cap>
void stored_graph<Cap>::check_run_lengths() const {
  const node* v = nodes_.data();
  for (std::uint64_t n = 0; n < nodes_.count(); ++n) {
    if (v[n].first_out > block_size || v[n].first_in > block_size)
      throw std::length_error("stored_graph::prepare: A node has more than 1024 arcs out or in.");
  }
}

// Every record is written once, straight to its place: no block holds arcs
// yet, so the layout appends all blocks itself.
template <typename Cap>
void stored_graph<Cap>::begin_placement() {
  out_marked_.clear();
  in_marked_.clear();
  if (nodes_.count() == 0) return;
  check_run_lengths();
  if (!arc_blocks_.empty() || !link_blocks_.empty())
    throw std::logic_error("stored_graph::begin_placement: The graph already holds arcs.");
  append_arc_block("prepare");
  append_link_block("prepare");
  // The timestamp (the solver's, set again before every flow) carries each
  // node's placement cursor: first the arc count, then the run's start.
  node* v = nodes_.data();
  arc_count_ = 0;
  for (std::uint64_t n = 0; n < nodes_.count(); ++n) {
    v[n].timestamp = v[n].first_out;
    arc_count_ += v[n].first_out;
  }
  layout_runs(out_marked_, in_marked_);
  for (std::uint64_t n = 0; n < nodes_.count(); ++n) {
    v[n].first_out -= v[n].timestamp;
    v[n].timestamp = v[n].first_out;
  }
  code_hash_.assign(std::size_t(1) << code_hash_bits, code_slot{0, 0, false});
  own_memo_ = shift_memo{};
}

template <typename Cap>
std::uint16_t stored_graph<Cap>::shared_code_of(std::int32_t shift) {
  std::lock_guard<std::mutex> hold(code_lock_);
  return code_of(shift);
}

template <typename Cap>
void stored_graph<Cap>::end_placement() {
  std::vector<code_slot>().swap(code_hash_);
  if (nodes_.count() != 0) {
    check_out_runs_filled();
    write_out_markers(out_marked_);
    remember_in_run_ends();
    fill_in_runs();
    check_in_runs_filled();
    write_in_markers(in_marked_);
  }
  marker_list().swap(out_marked_);
  marker_list().swap(in_marked_);
  prepared_ = true;
}

// Every out-run holds exactly the arcs counted for it: each placement cursor
// (the timestamp) stopped at the end of its run, which is the start of the
// next run (less its marker slot) or, for a marked run, the recorded end.
template <typename Cap>
void stored_graph<Cap>::check_out_runs_filled() const {
  const node* v = nodes_.data();
  const std::uint64_t n_nodes = nodes_.count();
  std::size_t marker = 0;
  for (std::uint64_t n = 0; n < n_nodes; ++n) {
    std::uint32_t end;
    if (v[n].flags & FLAG_OUT_END) {
      end = out_marked_[marker++].second;
    } else {
      end = v[n + 1].first_out - ((v[n + 1].flags & FLAG_OUT_END) ? 1 : 0);
    }
    if (v[n].timestamp != end)
      throw std::logic_error("stored_graph::end_placement: The arcs placed differ from the arcs counted.");
  }
}

// Before the in-runs are filled, each node's timestamp keeps the end of its
// in-run, so that check_in_runs_filled can tell where each run must start.
template <typename Cap>
void stored_graph<Cap>::remember_in_run_ends() {
  node* v = nodes_.data();
  for (std::uint64_t n = 0; n < nodes_.count(); ++n) v[n].timestamp = v[n].first_in;
}

// Every in-run holds exactly the arcs whose head it is: each fill cursor
// (first_in) went down to the start of its run, the end of the run before
// it, or slot 1 of a block where the run before ended the last block; a
// marked run starts one slot later, behind its marker.
template <typename Cap>
void stored_graph<Cap>::check_in_runs_filled() const {
  const node* v = nodes_.data();
  for (std::uint64_t n = 0; n < nodes_.count(); ++n) {
    std::uint32_t start;
    if (n == 0)
      start = make_ref(0, 1);
    else if (v[n - 1].flags & FLAG_IN_END)
      start = make_ref(v[n].timestamp >> slot_bits, 1);
    else
      start = v[n - 1].timestamp;
    if (v[n].flags & FLAG_IN_END) ++start;
    if (v[n].first_in != start)
      throw std::logic_error("stored_graph::end_placement: The arcs placed differ from the arcs counted.");
  }
}

template <typename Cap>
std::uint16_t stored_graph<Cap>::add_code(code_slot& slot, std::int32_t shift) {
  if (shifts_.size() >= max_shift_codes)
    throw std::length_error("stored_graph::prepare: The graph has more than 65536 distinct arc shifts.");
  slot.used = true;
  slot.shift = shift;
  slot.code = std::uint16_t(shifts_.size());
  shifts_.push_back(shift);
  return slot.code;
}

}  // namespace optnet
