#pragma once
// Zeroed memory for the graph's large arrays, backed by huge pages where the
// kernel allows it.
//
// The max-flow search jumps between nodes and arcs all over arrays of many
// gigabytes; with 4 KB pages nearly every such jump also misses the TLB. On
// 2 MB pages the same arrays need a few thousand translations instead of
// millions. Everything here is a speed hint: contents and sizes are the same
// whether or not the kernel grants huge pages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace optnet {

// Asks for huge pages on the whole 2 MB pages inside [buffer, buffer+bytes).
// Harmless when refused. Cost: one system call, nothing touched.
inline void advise_huge_pages(void* buffer, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(buffer) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buffer) + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// calloc with the huge-page hint. Null when the memory cannot be obtained.
inline void* calloc_huge(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  if (p != nullptr) advise_huge_pages(p, count * size);
  return p;
}

// Zeroed memory straight from the kernel, never from memory the process
// used before: its pages cost nothing until first touched, so an array that
// is touched here and there (the residuals of a flow) stays small even where
// the allocator keeps freed memory for reuse. Huge pages are asked for.
// Null when the memory cannot be mapped; give it back with unmap_zeroed and
// the same size.
inline void* map_zeroed(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  advise_huge_pages(p, bytes);
  return p;
}
inline void unmap_zeroed(void* p, std::size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

// Hands out zeroed blocks of one type carved from chunks of about 32 MB, so
// that the blocks of a pool lie side by side on huge pages instead of being
// scattered through the heap. Blocks are only given back all at once.
template <typename Block>
class block_chunks {
public:
  block_chunks() = default;
  block_chunks(const block_chunks&) = delete;
  block_chunks& operator=(const block_chunks&) = delete;
  ~block_chunks() { release_all(); }

  // A zeroed block; throws std::bad_alloc when no chunk can be obtained.
  Block* take() {
    if (left_ == 0) {
      if (chunks_.size() == chunks_.capacity()) chunks_.reserve(2 * chunks_.size() + 16);
      void* chunk = calloc_huge(per_chunk, sizeof(Block));
      if (chunk == nullptr) throw std::bad_alloc();
      chunks_.push_back(chunk);
      next_ = static_cast<Block*>(chunk);
      left_ = per_chunk;
    }
    --left_;
    return next_++;
  }

  void release_all() {
    for (void* c : chunks_) std::free(c);
    chunks_.clear();
    chunks_.shrink_to_fit();
    next_ = nullptr;
    left_ = 0;
  }

private:
  static constexpr std::size_t per_chunk = (std::size_t(32) << 20) / sizeof(Block) + 1;
  std::vector<void*> chunks_;
  Block* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace optnet
