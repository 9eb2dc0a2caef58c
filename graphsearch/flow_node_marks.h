#pragma once
// What the max-flow solver keeps in every node of a graph, whichever way the
// graph stores its arcs: the reserved values of a node's parent field, its
// flags and the ceiling of its distance. Both graph layouts take these, so
// the solver reads the same marks from either.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace optnet {

struct flow_node_marks {
  // Reserved parent values, never the code of an arc; 0 means free.
  static constexpr std::uint16_t TERMINAL = 0x7FF;
  static constexpr std::uint16_t ORPHAN = 0x7FE;

  static constexpr std::uint8_t FLAG_SINK = 0x01;       // node is in the sink tree
  static constexpr std::uint8_t FLAG_FIRST = 0x02;      // active from the start, first pass not there yet
  static constexpr std::uint8_t FLAG_ACTIVE = 0x04;     // queued as active, or being processed
  static constexpr std::uint8_t FLAG_PARENT_IN = 0x10;  // parent arc enters the node (the parent is its tail)

  // Node indices are 32 bits; the count stays below 2^31.
  static constexpr std::uint64_t max_nodes = 0x7FFFFFFFu;
  // Distances saturate at this value (12 bits); they only steer the search
  // towards one maximum flow or another, never the cut it ends with.
  static constexpr std::uint32_t max_distance = 0xFFFu;
  // Time stamps stay at or below this value (20 bits): the solver clears
  // every stamp and starts its clock again when it gets there. The clock
  // advances once an augmentation; a full-size run's searches made at most
  // about 280,000, so the pass over the nodes this costs is rare.
  static constexpr std::uint32_t max_timestamp = 0xFFFFFu;
};

// Node indices [begin, end).
struct node_range {
  std::uint64_t begin;
  std::uint64_t end;
};

// The product of the grid's sizes, checked factor by factor so that the
// product itself cannot wrap; throws std::length_error with `refusal` beyond
// flow_node_marks::max_nodes.
inline std::uint64_t checked_node_count(std::initializer_list<std::uint64_t> sizes, const char* refusal) {
  std::uint64_t count = 1;
  for (std::uint64_t n : sizes) {
    if (n != 0 && count > flow_node_marks::max_nodes / n) throw std::length_error(refusal);
    count *= n;
  }
  return count;
}

}  // namespace optnet
