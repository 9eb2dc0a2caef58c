#pragma once
// Definitions of the array5d templates (see array5d.h).

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "graphsearch/array5d.h"
#include "graphsearch/huge_pages.h"

namespace optnet {

template <typename T>
bool array5d_base<T>::store_sizes(size_type n0, size_type n1, size_type n2, size_type n3, size_type n4) {
  const size_type next[5] = {n0, n1, n2, n3, n4};
  bool changed = false;
  for (int k = 0; k < 5; ++k) {
    changed = changed || sizes_[k] != next[k];
    sizes_[k] = next[k];
  }
  count_ = n0 * n1 * n2 * n3 * n4;
  return changed;
}

template <typename T>
void array5d_base<T>::build_tables() {
  const size_type n_rows = sizes_[1] * sizes_[2] * sizes_[3] * sizes_[4];
  const size_type n_planes = sizes_[2] * sizes_[3] * sizes_[4];
  const size_type n_volumes = sizes_[3] * sizes_[4];
  const size_type n_blocks = sizes_[4];
  rows_.clear();
  planes_.clear();
  volumes_.clear();
  blocks_.clear();
  if (count_ == 0) {
    rows_.shrink_to_fit();
    planes_.shrink_to_fit();
    volumes_.shrink_to_fit();
    blocks_.shrink_to_fit();
    return;
  }
  rows_.resize(n_rows);
  planes_.resize(n_planes);
  volumes_.resize(n_volumes);
  blocks_.resize(n_blocks);
  for (size_type r = 0; r < n_rows; ++r) rows_[r] = data_ + r * sizes_[0];
  for (size_type p = 0; p < n_planes; ++p) planes_[p] = rows_.data() + p * sizes_[1];
  for (size_type v = 0; v < n_volumes; ++v) volumes_[v] = planes_.data() + v * sizes_[2];
  for (size_type b = 0; b < n_blocks; ++b) blocks_[b] = volumes_.data() + b * sizes_[3];
}

template <typename T>
array5d<T>::~array5d() {
  release();
}

template <typename T>
void array5d<T>::release() {
  std::free(this->data_);
  this->data_ = nullptr;
  this->store_sizes(0, 0, 0, 0, 0);
  this->build_tables();
}

template <typename T>
bool array5d<T>::resize(size_type n0, size_type n1, size_type n2, size_type n3, size_type n4) {
  static_assert(std::is_trivially_copyable<T>::value, "array5d holds trivially copyable elements only");
  const size_type old_count = this->count_;
  const bool changed = this->store_sizes(n0, n1, n2, n3, n4);
  if (this->count_ != old_count || this->data_ == nullptr) {
    std::free(this->data_);
    this->data_ = nullptr;
    if (this->count_ != 0) {
      // calloc hands out zeroed pages without touching them.
      this->data_ = static_cast<T*>(calloc_huge(this->count_, sizeof(T)));
      if (this->data_ == nullptr) {
        this->store_sizes(0, 0, 0, 0, 0);
        this->build_tables();
        return false;
      }
    }
    this->build_tables();
    return true;
  }
  if (changed) this->build_tables();
  if (this->count_ != 0) std::memset(static_cast<void*>(this->data_), 0, this->count_ * sizeof(T));
  return true;
}

template <typename T>
array5d_view<T>::array5d_view(T* data, size_type n0, size_type n1, size_type n2, size_type n3, size_type n4) {
  this->data_ = data;
  this->store_sizes(n0, n1, n2, n3, n4);
  this->build_tables();
}

}  // namespace optnet
