#pragma once
// How a Strativo run asks the allocator to treat the memory it frees.
//
// A run makes one volume after another (smoothed, shrunk, rescaled, cropped
// copies of the scan, cost volumes) and one graph after another, each of
// them hundreds of megabytes to gigabytes, and frees each soon after. By
// default the allocator maps every such block fresh and unmaps it on free,
// so the kernel faults in and zeroes every page of every volume again: on a
// full-size scan that was most of the run's system time. Here freed memory
// stays with the process and the next volume reuses pages it already has.
//
// What this does not change: arrays that must start untouched (a flow's
// residuals) are mapped apart and unmapped when
// freed (graphsearch/huge_pages.h), and the surface searches hand the free
// memory back to the kernel before each flow, where a run peaks
// (segmentation/common/flat_buffers.h), so the peak stays that of the
// memory in use.

// Call once, before the first large allocation.
void keepFreedMemoryForReuse();
