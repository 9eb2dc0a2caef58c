#pragma once
// Pins: heights that a multi-surface search must give some columns exactly,
// and the check that the model's constraints leave room for all of them.
//
// A pin holds surface s at depth p in column (x, y). The constraints of the
// model (surface_graph.h) are differences between heights, each of the form
// h_b >= min(h_a + d, Z - 1): a smoothness limit a between neighbouring
// columns gives d = -a, a relation's separation gives its d. Propagating
// every pin's bounds through them to a fixed point gives, for every column
// of every surface, the least and the most height the pins leave it; the
// pins can all hold exactly when no such range is empty (then the least
// heights are a solution). The check reports the first column where one is.
//
// Cost: one pass over the constraints per change of a bound; in practice a
// few passes over the X*Y*S columns, and nothing without pins.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphsearch/surface_graph.h"

namespace optnet {

// X*Y*S heights indexed x + X*(y + Y*s); a negative one pins nothing.
using PinMap = std::vector<std::int64_t>;

// A relation of the model: at depth z of surface s0, depth z + r01 of s1
// (and from s1 to s0 with r10), per column [y][x].
struct pin_relation {
  std::uint64_t s0, s1;
  const SeparationMap* r01;
  const SeparationMap* r10;
};

// Where the pins leave no height: the column and surface, and the least and
// most heights the pins leave it (least > most). `pinned` says whether the
// column itself is pinned (then `depth` is its pin), for the message.
struct pin_conflict {
  bool found = false;
  std::uint64_t x = 0, y = 0, s = 0;
  std::int64_t least = 0, most = 0;
  bool pinned = false;
  std::int64_t depth = -1;
};

// The least and most height the pins leave every column of every surface,
// indexed as the pins.
struct pin_bounds {
  std::vector<std::int64_t> least, most;
};

// The first conflict of `pins` with the model's smoothness maps (one pair
// of maps per surface, as set_params takes them) and relations, on an
// X x Y x Z grid; a pin outside 0..Z-1 is one too. found = false when every
// pin can hold, and then `bounds`, when given, gets every column's range.
// Throws std::invalid_argument when `pins` does not have X*Y*S entries.
pin_conflict find_pin_conflict(std::uint64_t X, std::uint64_t Y, std::uint64_t Z,
                               const std::vector<const SmoothnessMap*>& smooth_x,
                               const std::vector<const SmoothnessMap*>& smooth_y,
                               const std::vector<pin_relation>& relations, const PinMap& pins,
                               pin_bounds* bounds = nullptr);

// One line naming a conflict's place: "the pins leave surface 2 no height
// at A-scan 5 of B-scan 7 (at least 40, at most 35; pinned at 40)".
std::string describe_pin_conflict(const pin_conflict& conflict);

// What the build throws when the pins cannot all hold.
class pin_conflict_error : public std::invalid_argument {
public:
  explicit pin_conflict_error(const pin_conflict& c) : std::invalid_argument(describe_pin_conflict(c)), conflict_(c) {}
  const pin_conflict& conflict() const { return conflict_; }

private:
  pin_conflict conflict_;
};

}  // namespace optnet
