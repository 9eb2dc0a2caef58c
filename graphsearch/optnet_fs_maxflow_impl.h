#pragma once
// Definitions of optnet_fs_maxflow (see optnet_fs_maxflow.h).

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "graphsearch/graph_fs_impl.h"
#include "graphsearch/optnet_fs_maxflow.h"
#include "parallel/worker_threads.h"

namespace optnet {

namespace maxflow_detail {
constexpr std::uint64_t unusable = std::numeric_limits<std::uint64_t>::max();

// The exponent of the lowest set bit of a nonzero finite double: v is a
// whole multiple of 2^result.
inline int lowest_bit_exponent(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int field = int((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    if (field != 0) mantissa |= std::uint64_t(1) << 52;
    return (field != 0 ? field : 1) - 1075 + __builtin_ctzll(mantissa);
}
}

template <typename Cap, typename Topology>
bool optnet_fs_maxflow<Cap, Topology>::initialize(std::uint64_t n0, std::uint64_t n1, std::uint64_t n2,
                                                  std::uint64_t n3, std::uint64_t n4)
{
    flow_offset_ = 0;
    return base::initialize(n0, n1, n2, n3, n4);
}

template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::set_terminal_weights(node_id n, Cap cs, Cap ct)
{
    this->node_ref(n).tr_cap = cs - ct;
    flow_offset_ += cs < ct ? cs : ct;
}

template <typename Cap, typename Topology>
inline typename optnet_fs_maxflow<Cap, Topology>::node_id optnet_fs_maxflow<Cap, Topology>::parent_of(
    node_id n, const node& v) const
{
    const std::int32_t s = this->shift(v.parent);
    return (v.flags & base::FLAG_PARENT_IN) ? node_id(n - s) : node_id(n + s);
}

template <typename Cap, typename Topology>
inline void optnet_fs_maxflow<Cap, Topology>::make_active(node_id n)
{
    node& v = this->node_ref(n);
    if (!(v.flags & base::FLAG_ACTIVE)) {
        v.flags |= base::FLAG_ACTIVE;
        active_queue_.push_back(n);
    }
}

template <typename Cap, typename Topology>
inline void optnet_fs_maxflow<Cap, Topology>::make_orphan(node_id n)
{
    this->node_ref(n).parent = base::ORPHAN;
    orphan_queue_.push_back(n);
}

template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::init_trees()
{
    this->prepare();
    active_queue_.clear();
    orphan_queue_.clear();
    flow_ = flow_offset_;
    augmentations_ = 0;
    node* v = this->nodes_.data();
    const std::uint64_t n_nodes = this->nodes_.count();
    used_column_pass_ = column_pass_ == column_pass::always ||
                        (column_pass_ == column_pass::when_exact && capacities_sum_exactly());
    if (used_column_pass_) push_along_columns();
    push_to_neighbours();
    for (std::uint64_t n = 0; n < n_nodes; ++n) {
        node& x = v[n];
        if (x.tr_cap > 0 || x.tr_cap < 0) {
            if (x.tr_cap > 0)
                x.flags &= ~base::FLAG_SINK;
            else
                x.flags |= base::FLAG_SINK;
            x.parent = base::TERMINAL;
            x.timestamp = 1;
            x.distance = 1;
            x.flags |= base::FLAG_ACTIVE | base::FLAG_FIRST;
        } else {
            x.parent = 0;
            x.timestamp = 0;
            x.distance = 0;
        }
    }
    time_ = 2;
    first_pass_next_ = 0;
}

template <typename Cap, typename Topology>
bool optnet_fs_maxflow<Cap, Topology>::next_active(node_id& n)
{
    node* v = this->nodes_.data();
    const std::uint64_t n_nodes = this->nodes_.count();
    while (first_pass_next_ < n_nodes) {
        node& x = v[first_pass_next_++];
        if (x.flags & base::FLAG_FIRST) {
            x.flags &= ~base::FLAG_FIRST;
            n = node_id(first_pass_next_ - 1);
            return true;
        }
    }
    if (active_queue_.empty()) return false;
    n = active_queue_.front();
    active_queue_.pop_front();
    return true;
}

// The out-arc of n whose head is n + shift (the first such in run order), or
// 0 when there is none.
template <typename Cap, typename Topology>
typename optnet_fs_maxflow<Cap, Topology>::arc_ref optnet_fs_maxflow<Cap, Topology>::out_arc_with_shift(
    node_id n, std::int32_t shift) const
{
    const arc_ref ob = this->out_begin(n), oe = this->out_end(n);
    const typename base::arc_block* ab = this->arc_blocks_[ob >> base::slot_bits];
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s)
        if (this->shift_at(ab, s) == shift) return (ob & ~base::slot_mask) | s;
    return 0;
}

// True when every terminal capacity and the flow offset are whole multiples
// of one power of two 2^e and their magnitudes sum to less than 2^(52+e)
// (see set_column_pass). The sum is taken in double, whose relative error
// over any count of terms that fits in memory stays far below the factor
// of two kept in hand. Integer capacities always qualify.
template <typename Cap, typename Topology>
bool optnet_fs_maxflow<Cap, Topology>::capacities_sum_exactly() const
{
    if constexpr (!std::is_floating_point<Cap>::value) return true;
    const node* v = this->nodes_.data();
    const std::uint64_t n_nodes = this->nodes_.count();
    int e = std::numeric_limits<int>::max();
    double total = 0, limit = std::numeric_limits<double>::infinity();
    auto admit = [&](double c) {
        if (c == 0) return true;
        if (!std::isfinite(c)) return false;
        const int low = maxflow_detail::lowest_bit_exponent(c);
        if (low < e) {
            e = low;
            limit = std::ldexp(1.0, 52 + e);
        }
        total += std::fabs(c);
        return total < limit;
    };
    if (!admit(double(flow_offset_))) return false;
    for (std::uint64_t n = 0; n < n_nodes; ++n)
        if (!admit(double(v[n].tr_cap))) return false;
    return true;
}

// Flow along the columns of the grid before the trees are grown. A column
// is the chain of nodes n, n - X*Y, n - 2*X*Y, ... (x and y fixed, depth and
// then surface decreasing) joined by arcs that point one step down it; the
// surface model gives every node above depth 0 such an arc. Along one
// unbroken chain every source node can send flow to every sink node below
// it through unbounded arcs, so one pass up the chain, matching each source
// node's capacity with the nearest sink capacities below it that are still
// open, routes all the flow the chain can carry on its own; a second pass
// down the chain adds to each arc the flow that crosses it.
//
// Why: when the costs vary smoothly along depth, the terminal capacities
// form long runs of one sign, and most of the flow goes from a run of source
// nodes to the run of sink nodes below it. The search would route it one
// augmenting path at a time, over paths that grow as the runs drain, with an
// adoption after each; here it costs two sequential passes. The flow stays a
// valid flow and the search finishes it from there, so in exact arithmetic
// the maximum flow and the minimal source set are the same (with fractional
// capacities the sums round differently; see set_column_pass).
//
// Memory: three arrays the length of one column.
template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::push_along_columns()
{
    const std::uint64_t n_nodes = this->nodes_.count();
    const std::uint64_t stride = this->nodes_.size(0) * this->nodes_.size(1);
    if (stride == 0 || stride >= n_nodes || stride > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return;
    // Columns share no node and no arc: each worker takes its own, and their
    // flows are added after the join (whole numbers where the pass runs by
    // default, so the sum does not depend on the split).
    std::mutex flow_lock;
    const std::uint64_t columns_per_chunk = 1 + (std::uint64_t(1) << 16) / (n_nodes / stride);
    parallel::forEachChunk(0, stride, columns_per_chunk, [&](std::uint64_t first, std::uint64_t end) {
        const Cap sent_down = push_along_columns_in(first, end);
        std::lock_guard<std::mutex> hold(flow_lock);
        flow_ += sent_down;
    });
}

// The pass over columns [first, end); returns the flow it routed.
template <typename Cap, typename Topology>
Cap optnet_fs_maxflow<Cap, Topology>::push_along_columns_in(std::uint64_t first, std::uint64_t end)
{
    node* v = this->nodes_.data();
    const std::uint64_t n_nodes = this->nodes_.count();
    const std::uint64_t stride = this->nodes_.size(0) * this->nodes_.size(1);
    const std::int32_t down = -std::int32_t(stride);
    const std::uint64_t length = (n_nodes + stride - 1) / stride;
    std::vector<arc_ref> link(length);        // arc from position k to k - 1, 0 if none
    std::vector<Cap> sent(length);            // flow entering (+) or leaving (-) the chain at k
    std::vector<std::int32_t> opened(length);  // matches starting (+1) or ending (-1) at k
    std::vector<std::uint32_t> open_sinks;    // positions below with capacity left, nearest last
    Cap routed = 0;
    for (std::uint64_t r = first; r < end; ++r) {
        open_sinks.clear();
        bool moved = false;
        std::uint64_t k = 0;
        for (std::uint64_t n = r; n < n_nodes; n += stride, ++k) {
            link[k] = k > 0 ? out_arc_with_shift(node_id(n), down) : 0;
            sent[k] = 0;
            opened[k] = 0;
            if (link[k] == 0) open_sinks.clear();
            node& x = v[n];
            if (x.tr_cap < 0) {
                open_sinks.push_back(std::uint32_t(k));
                continue;
            }
            while (x.tr_cap > 0 && !open_sinks.empty()) {
                const std::uint32_t p = open_sinks.back();
                node& w = v[r + p * stride];
                const Cap m = x.tr_cap < -w.tr_cap ? x.tr_cap : -w.tr_cap;
                x.tr_cap -= m;
                w.tr_cap += m;
                routed += m;
                sent[k] += m;
                sent[p] -= m;
                ++opened[k];
                --opened[p];
                moved = true;
                if (w.tr_cap == 0) open_sinks.pop_back();
            }
        }
        if (!moved) continue;
        // Down the chain: the flow over the arc from k to k - 1 is what
        // entered at k and above minus what left there. Where no match is
        // open it is exactly 0 (the running sum is reset, so no rounding
        // residue becomes a residual capacity).
        Cap crossing = 0;
        std::int64_t open = 0;
        for (std::uint64_t j = k; j-- > 1;) {
            crossing += sent[j];
            open += opened[j];
            if (open == 0) crossing = 0;
            else if (crossing > 0)
                this->rev_cap(link[j]) += crossing;
        }
    }
    return routed;
}

// Paths of one arc, source node -> sink node, saturated before the trees
// are grown: a quick pass that spares the search its most frequent
// augmentations (and their orphans).
template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::push_to_neighbours()
{
    node* v = this->nodes_.data();
    const std::uint64_t n_nodes = this->nodes_.count();
    for (std::uint64_t n = 0; n < n_nodes; ++n) {
        node& u = v[n];
        if (!(u.tr_cap > 0)) continue;
        const arc_ref ob = this->out_begin(node_id(n)), oe = this->out_end(node_id(n));
        typename base::arc_block* ab = this->arc_blocks_[ob >> base::slot_bits];
        for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
            node& w = v[node_id(n) + this->shift_at(ab, s)];
            if (!(w.tr_cap < 0)) continue;
            const Cap m = u.tr_cap < -w.tr_cap ? u.tr_cap : -w.tr_cap;
            u.tr_cap -= m;
            w.tr_cap += m;
            ab->rev_cap[s] += m;
            flow_ += m;
            if (u.tr_cap == 0) break;
        }
    }
}

// Rebases the clock before the 32-bit stamp could wrap: every stamp becomes 0
// (older than any time to come), which the growth step reads as "no
// distance known" and never re-hangs on, so the trees stay acyclic.
template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::advance_time()
{
    if (time_ < time_limit_) {
        ++time_;
        return;
    }
    node* v = this->nodes_.data();
    const std::uint64_t n_nodes = this->nodes_.count();
    for (std::uint64_t n = 0; n < n_nodes; ++n) v[n].timestamp = 0;
    time_ = 2;
}

template <typename Cap, typename Topology>
Cap optnet_fs_maxflow<Cap, Topology>::maxflow()
{
    init_trees();
    node* v = this->nodes_.data();
    bool have_current = false;
    node_id current = 0;
    path found{};
    for (;;) {
        if (have_current) {
            v[current].flags &= ~base::FLAG_ACTIVE;
            if (v[current].parent == 0) have_current = false;
        }
        while (!have_current) {
            node_id n;
            if (!next_active(n)) return flow_;
            v[n].flags &= ~base::FLAG_ACTIVE;
            if (v[n].parent != 0) {
                current = n;
                have_current = true;
            }
        }
        const bool joined = (v[current].flags & base::FLAG_SINK) ? grow_sink(current, found)
                                                                   : grow_source(current, found);
        if (!joined) {
            have_current = false;
            continue;
        }
        v[current].flags |= base::FLAG_ACTIVE;
        augment(found);
        while (!orphan_queue_.empty()) {
            const node_id o = orphan_queue_.front();
            orphan_queue_.pop_front();
            if (v[o].flags & base::FLAG_SINK)
                adopt_sink_orphan(o);
            else
                adopt_source_orphan(o);
        }
        advance_time();
    }
}

// Growth of the source tree from node i: free neighbours reachable along a
// residual arc join, a sink-tree neighbour ends the search with a path, and a
// source-tree neighbour with an older or longer measured distance is re-hung
// under i.
template <typename Cap, typename Topology>
bool optnet_fs_maxflow<Cap, Topology>::grow_source(node_id i, path& found)
{
    node* v = this->nodes_.data();
    const std::uint32_t ts = v[i].timestamp;
    const std::uint32_t d = v[i].distance;
    const std::uint32_t d1 = d < base::max_distance ? d + 1 : d;

    const arc_ref ob = this->out_begin(i), oe = this->out_end(i);
    const typename base::arc_block* ab = this->arc_blocks_[ob >> base::slot_bits];
    const arc_ref block_bits = ob & ~base::slot_mask;
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
        const node_id j = node_id(i + this->shift_at(ab, s));
        node& x = v[j];
        if (x.parent == 0) {
            x.flags = (x.flags & ~base::FLAG_SINK) | base::FLAG_PARENT_IN;
            x.parent = block_bits | s;
            x.timestamp = ts;
            x.distance = d1;
            make_active(j);
        } else if (x.flags & base::FLAG_SINK) {
            found = path{i, j, block_bits | s, false};
            return true;
        } else if (x.timestamp != 0 && x.timestamp <= ts && x.distance > d) {
            x.flags |= base::FLAG_PARENT_IN;
            x.parent = block_bits | s;
            x.timestamp = ts;
            x.distance = d1;
        }
    }

    const arc_ref ib = this->in_begin(i), ie = this->in_end(i);
    const typename base::link_block* lb = this->link_blocks_[ib >> base::slot_bits];
    for (std::uint32_t s = ib & base::slot_mask, se = ie & base::slot_mask; s < se; ++s) {
        const arc_ref a = lb->entry[s];
        if (this->rev_cap(a) == 0) continue;
        const node_id j = node_id(i - this->shift(a));
        node& x = v[j];
        if (x.parent == 0) {
            x.flags &= ~(base::FLAG_SINK | base::FLAG_PARENT_IN);
            x.parent = a;
            x.timestamp = ts;
            x.distance = d1;
            make_active(j);
        } else if (x.flags & base::FLAG_SINK) {
            found = path{i, j, a, true};
            return true;
        } else if (x.timestamp != 0 && x.timestamp <= ts && x.distance > d) {
            x.flags &= ~base::FLAG_PARENT_IN;
            x.parent = a;
            x.timestamp = ts;
            x.distance = d1;
        }
    }
    return false;
}

// Growth of the sink tree from node i, the mirror image: a neighbour j joins
// along residual j -> i.
template <typename Cap, typename Topology>
bool optnet_fs_maxflow<Cap, Topology>::grow_sink(node_id i, path& found)
{
    node* v = this->nodes_.data();
    const std::uint32_t ts = v[i].timestamp;
    const std::uint32_t d = v[i].distance;
    const std::uint32_t d1 = d < base::max_distance ? d + 1 : d;

    const arc_ref ob = this->out_begin(i), oe = this->out_end(i);
    const typename base::arc_block* ab = this->arc_blocks_[ob >> base::slot_bits];
    const arc_ref block_bits = ob & ~base::slot_mask;
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
        if (ab->rev_cap[s] == 0) continue;
        const node_id j = node_id(i + this->shift_at(ab, s));
        node& x = v[j];
        if (x.parent == 0) {
            x.flags |= base::FLAG_SINK | base::FLAG_PARENT_IN;
            x.parent = block_bits | s;
            x.timestamp = ts;
            x.distance = d1;
            make_active(j);
        } else if (!(x.flags & base::FLAG_SINK)) {
            found = path{j, i, block_bits | s, true};
            return true;
        } else if (x.timestamp != 0 && x.timestamp <= ts && x.distance > d) {
            x.flags |= base::FLAG_PARENT_IN;
            x.parent = block_bits | s;
            x.timestamp = ts;
            x.distance = d1;
        }
    }

    const arc_ref ib = this->in_begin(i), ie = this->in_end(i);
    const typename base::link_block* lb = this->link_blocks_[ib >> base::slot_bits];
    for (std::uint32_t s = ib & base::slot_mask, se = ie & base::slot_mask; s < se; ++s) {
        const arc_ref a = lb->entry[s];
        const node_id j = node_id(i - this->shift(a));
        node& x = v[j];
        if (x.parent == 0) {
            x.flags = (x.flags & ~base::FLAG_PARENT_IN) | base::FLAG_SINK;
            x.parent = a;
            x.timestamp = ts;
            x.distance = d1;
            make_active(j);
        } else if (!(x.flags & base::FLAG_SINK)) {
            found = path{j, i, a, false};
            return true;
        } else if (x.timestamp != 0 && x.timestamp <= ts && x.distance > d) {
            x.flags &= ~base::FLAG_PARENT_IN;
            x.parent = a;
            x.timestamp = ts;
            x.distance = d1;
        }
    }
    return false;
}

// Pushes the bottleneck capacity along source root -> u -> v -> sink root.
// Links that saturate exactly (the subtraction of the bottleneck from itself
// yields 0) turn their lower node into an orphan.
template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::augment(const path& p)
{
    node* v = this->nodes_.data();
    Cap b = p.bounded ? this->rev_cap(p.arc) : std::numeric_limits<Cap>::max();

    node_id n = p.u;
    for (;;) {
        const node& x = v[n];
        if (x.parent == base::TERMINAL) {
            if (x.tr_cap < b) b = x.tr_cap;
            break;
        }
        if (!(x.flags & base::FLAG_PARENT_IN)) {
            const Cap r = this->rev_cap(x.parent);
            if (r < b) b = r;
        }
        n = parent_of(n, x);
    }
    n = p.v;
    for (;;) {
        const node& x = v[n];
        if (x.parent == base::TERMINAL) {
            if (-x.tr_cap < b) b = -x.tr_cap;
            break;
        }
        if (x.flags & base::FLAG_PARENT_IN) {
            const Cap r = this->rev_cap(x.parent);
            if (r < b) b = r;
        }
        n = parent_of(n, x);
    }
    // Every link of the trees has residual capacity: a path without any
    // would be found again and again.
    if (b == 0) throw std::logic_error("optnet_fs_maxflow::augment: An augmenting path has no residual capacity.");

    if (p.bounded)
        this->rev_cap(p.arc) -= b;
    else
        this->rev_cap(p.arc) += b;

    n = p.u;
    for (;;) {
        node& x = v[n];
        if (x.parent == base::TERMINAL) {
            x.tr_cap -= b;
            if (x.tr_cap == 0) make_orphan(n);
            break;
        }
        const node_id next = parent_of(n, x);
        Cap& r = this->rev_cap(x.parent);
        if (x.flags & base::FLAG_PARENT_IN) {
            r += b;
        } else {
            r -= b;
            if (r == 0) make_orphan(n);
        }
        n = next;
    }
    n = p.v;
    for (;;) {
        node& x = v[n];
        if (x.parent == base::TERMINAL) {
            x.tr_cap += b;
            if (x.tr_cap == 0) make_orphan(n);
            break;
        }
        const node_id next = parent_of(n, x);
        Cap& r = this->rev_cap(x.parent);
        if (x.flags & base::FLAG_PARENT_IN) {
            r -= b;
            if (r == 0) make_orphan(n);
        } else {
            r += b;
        }
        n = next;
    }
    flow_ += b;
    ++augmentations_;
}

// Distance from j to its tree's terminal, or `unusable` when the path meets
// an orphan. Nodes whose stamp equals the current time already hold a
// verified distance; the nodes walked are stamped on the way back so that no
// path is walked twice within one adoption phase.
template <typename Cap, typename Topology>
std::uint64_t optnet_fs_maxflow<Cap, Topology>::root_distance(node_id j)
{
    node* v = this->nodes_.data();
    std::uint64_t d = 0;
    node_id n = j;
    for (;;) {
        node& x = v[n];
        if (x.timestamp == time_) {
            d += x.distance;
            break;
        }
        ++d;
        if (x.parent == base::TERMINAL) {
            x.timestamp = time_;
            x.distance = 1;
            break;
        }
        if (x.parent == base::ORPHAN) return maxflow_detail::unusable;
        n = parent_of(n, x);
    }
    std::uint64_t dd = d;
    for (n = j; v[n].timestamp != time_;) {
        node& x = v[n];
        x.timestamp = time_;
        x.distance = dd < base::max_distance ? std::uint32_t(dd) : base::max_distance;
        --dd;
        n = parent_of(n, x);
    }
    return d;
}

template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::adopt_source_orphan(node_id o)
{
    node* v = this->nodes_.data();
    const arc_ref ob = this->out_begin(o), oe = this->out_end(o);
    const arc_ref ib = this->in_begin(o), ie = this->in_end(o);
    const typename base::arc_block* ab = this->arc_blocks_[ob >> base::slot_bits];
    const typename base::link_block* lb = this->link_blocks_[ib >> base::slot_bits];
    const arc_ref block_bits = ob & ~base::slot_mask;

    std::uint64_t best = maxflow_detail::unusable;
    arc_ref best_arc = 0;
    bool best_in = false;
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
        if (ab->rev_cap[s] == 0) continue;
        const node_id j = node_id(o + this->shift_at(ab, s));
        if ((v[j].flags & base::FLAG_SINK) || v[j].parent == 0) continue;
        const std::uint64_t d = root_distance(j);
        if (d < best) {
            best = d;
            best_arc = block_bits | s;
            best_in = false;
        }
    }
    for (std::uint32_t s = ib & base::slot_mask, se = ie & base::slot_mask; s < se; ++s) {
        const arc_ref a = lb->entry[s];
        const node_id j = node_id(o - this->shift(a));
        if ((v[j].flags & base::FLAG_SINK) || v[j].parent == 0) continue;
        const std::uint64_t d = root_distance(j);
        if (d < best) {
            best = d;
            best_arc = a;
            best_in = true;
        }
    }
    node& x = v[o];
    if (best_arc != 0) {
        x.parent = best_arc;
        if (best_in)
            x.flags |= base::FLAG_PARENT_IN;
        else
            x.flags &= ~base::FLAG_PARENT_IN;
        x.timestamp = time_;
        x.distance = best + 1 < base::max_distance ? std::uint32_t(best + 1) : base::max_distance;
        return;
    }

    x.parent = 0;
    x.timestamp = 0;
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
        const node_id j = node_id(o + this->shift_at(ab, s));
        node& y = v[j];
        if ((y.flags & base::FLAG_SINK) || y.parent == 0) continue;
        if (ab->rev_cap[s] != 0) make_active(j);
        if (y.parent != base::TERMINAL && y.parent != base::ORPHAN && (y.flags & base::FLAG_PARENT_IN) &&
            this->shift(y.parent) == this->shift_at(ab, s))
            make_orphan(j);
    }
    for (std::uint32_t s = ib & base::slot_mask, se = ie & base::slot_mask; s < se; ++s) {
        const arc_ref a = lb->entry[s];
        const std::int32_t sh = this->shift(a);
        const node_id j = node_id(o - sh);
        node& y = v[j];
        if ((y.flags & base::FLAG_SINK) || y.parent == 0) continue;
        make_active(j);
        if (y.parent != base::TERMINAL && y.parent != base::ORPHAN && !(y.flags & base::FLAG_PARENT_IN) &&
            this->shift(y.parent) == sh)
            make_orphan(j);
    }
}

template <typename Cap, typename Topology>
void optnet_fs_maxflow<Cap, Topology>::adopt_sink_orphan(node_id o)
{
    node* v = this->nodes_.data();
    const arc_ref ob = this->out_begin(o), oe = this->out_end(o);
    const arc_ref ib = this->in_begin(o), ie = this->in_end(o);
    const typename base::arc_block* ab = this->arc_blocks_[ob >> base::slot_bits];
    const typename base::link_block* lb = this->link_blocks_[ib >> base::slot_bits];
    const arc_ref block_bits = ob & ~base::slot_mask;

    std::uint64_t best = maxflow_detail::unusable;
    arc_ref best_arc = 0;
    bool best_in = false;
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
        const node_id j = node_id(o + this->shift_at(ab, s));
        if (!(v[j].flags & base::FLAG_SINK) || v[j].parent == 0) continue;
        const std::uint64_t d = root_distance(j);
        if (d < best) {
            best = d;
            best_arc = block_bits | s;
            best_in = false;
        }
    }
    for (std::uint32_t s = ib & base::slot_mask, se = ie & base::slot_mask; s < se; ++s) {
        const arc_ref a = lb->entry[s];
        if (this->rev_cap(a) == 0) continue;
        const node_id j = node_id(o - this->shift(a));
        if (!(v[j].flags & base::FLAG_SINK) || v[j].parent == 0) continue;
        const std::uint64_t d = root_distance(j);
        if (d < best) {
            best = d;
            best_arc = a;
            best_in = true;
        }
    }
    node& x = v[o];
    if (best_arc != 0) {
        x.parent = best_arc;
        if (best_in)
            x.flags |= base::FLAG_PARENT_IN;
        else
            x.flags &= ~base::FLAG_PARENT_IN;
        x.timestamp = time_;
        x.distance = best + 1 < base::max_distance ? std::uint32_t(best + 1) : base::max_distance;
        return;
    }

    x.parent = 0;
    x.timestamp = 0;
    for (std::uint32_t s = ob & base::slot_mask, se = oe & base::slot_mask; s < se; ++s) {
        const node_id j = node_id(o + this->shift_at(ab, s));
        node& y = v[j];
        if (!(y.flags & base::FLAG_SINK) || y.parent == 0) continue;
        make_active(j);
        if (y.parent != base::TERMINAL && y.parent != base::ORPHAN && (y.flags & base::FLAG_PARENT_IN) &&
            this->shift(y.parent) == this->shift_at(ab, s))
            make_orphan(j);
    }
    for (std::uint32_t s = ib & base::slot_mask, se = ie & base::slot_mask; s < se; ++s) {
        const arc_ref a = lb->entry[s];
        const std::int32_t sh = this->shift(a);
        const node_id j = node_id(o - sh);
        node& y = v[j];
        if (!(y.flags & base::FLAG_SINK) || y.parent == 0) continue;
        if (this->rev_cap(a) != 0) make_active(j);
        if (y.parent != base::TERMINAL && y.parent != base::ORPHAN && !(y.flags & base::FLAG_PARENT_IN) &&
            this->shift(y.parent) == sh)
            make_orphan(j);
    }
}

}  // namespace optnet
