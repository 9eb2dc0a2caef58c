#pragma once
// Worker threads for the system's own loops.
//
// A loop is split into contiguous chunks, one per worker, and every chunk
// runs on its own thread (the calling thread takes the first). The callers
// arrange their work so that the result never depends on the number of
// chunks: each chunk writes its own part of the output, and partial sums are
// whole numbers combined after the join.
//
// The number of workers is the count of processors this process may run on
// (its CPU affinity mask, so that a batch scheduler's allotment is
// respected), or STRATIVO_THREADS=N from the environment when that is a
// whole number from 1 to 1024.

#include <cstdint>
#include <functional>

namespace parallel {

// The number of workers: read once, then kept. At least 1.
unsigned workerCount();

// Sets the number of workers for the rest of the process (tests and
// benchmarks); 0 goes back to the affinity mask or STRATIVO_THREADS.
void setWorkerCount(unsigned count);

// Calls body(begin, end) on up to workerCount() contiguous chunks that cover
// [first, last) (no call when the range is empty), at most one chunk per
// `grain` items, each on its own thread, and returns when all have finished.
// An exception thrown by a chunk is rethrown here, after every chunk has
// ended (the first chunk's exception wins when several throw). Cost: one
// thread start per chunk beyond the first, about 50 microseconds each.
void forEachChunk(std::uint64_t first, std::uint64_t last, std::uint64_t grain,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body);

}  // namespace parallel
