#pragma once
// Stops a run before a graph search whose graph cannot fit in the memory the
// process may use, instead of letting the kernel or a batch scheduler kill
// it in the middle of the flow (or the allocator fail there).
//
// Before each graph is built the graph search hands over its plan (see
// GraphMemoryPlan in graphsearch/surface_search.h). For every limit the
// process runs under, what it holds then (memoryInUse: the volumes alive,
// the packed costs, less what its allocator keeps free) plus what the graph
// must take at least must fit in that limit:
//   - a limit on resident memory: the graph's nodes, every one of which is
//     written while the weights are set. The residuals are not counted:
//     their pages cost nothing until the flow reaches them, and how many it
//     reaches depends on the volume;
//   - a limit on address space or data: the nodes, and once the costs are
//     freed the residuals too, which are mapped whole.
// So a refusal is certain: a run refused here could not have completed
// under that limit. A run let through may still need more later (the
// residuals the flow touches, its queues); the need named is a floor.

#include <cstdint>
#include <vector>

#include "graphsearch/surface_search.h"
#include "strativo/process_stats.h"

// The least the process holds in `measure` once the graph of `plan` is
// built, when it holds `inUse` bytes in that measure before.
uint64_t graphMemoryNeedBytes(const GraphMemoryPlan& plan, MemoryMeasure measure, uint64_t inUse);

// Sets the graph search's memory check for `limits`; it throws
// GraphMemoryRefusal naming the first limit the need exceeds, with that
// need. Reads /proc/self/status once per limit and search.
void guardGraphMemory(std::vector<MemoryLimit> limits);
