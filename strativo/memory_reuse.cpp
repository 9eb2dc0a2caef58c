#include "strativo/memory_reuse.h"

#include <malloc.h>

#include <climits>

void keepFreedMemoryForReuse() {
  // Large blocks from the heap instead of their own mappings, and the free
  // top of the heap kept (up to the largest threshold the allocator takes).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}
