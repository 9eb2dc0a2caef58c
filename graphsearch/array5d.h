#pragma once
// Five-dimensional arrays for the graph search: an owning array (`array5d`)
// and a view over a caller's buffer (`array5d_view`).
//
// Element (i0, i1, i2, i3, i4) lies at flat position
// i0 + N0*(i1 + N1*(i2 + N2*(i3 + N3*i4))), N0 varying fastest. Besides the
// flat buffer both keep a tower of row-pointer tables so that inner loops
// reach an element by chained subscripts, without multiplications:
//
//   rows()[i1 + N1*(i2 + N2*(i3 + N3*i4))][i0]       one run of N0 elements
//   planes()[i2 + N2*(i3 + N3*i4)][i1][i0]            e.g. surface outputs
//   volumes()[i3 + N3*i4][i2][i1][i0]                  e.g. cost volumes
//   blocks()[i4][i3][i2][i1][i0]                       e.g. the node array
//
// The tables take one pointer per row of N0 elements (and far fewer for the
// upper levels): small next to the elements themselves. They are rebuilt
// whenever the sizes change and freed with the array.
//
// T may be const-qualified for a read-only view. Elements must be trivially
// copyable: the owning array obtains zero-filled raw storage.

#include <cstdint>
#include <vector>

namespace optnet {

// Sizes, flat buffer and row-pointer tables shared by the owning array and
// the view. Not used on its own.
template <typename T>
class array5d_base {
public:
  using size_type = std::uint64_t;

  // Size along dimension k (0..4), N0 varying fastest.
  size_type size(int k) const { return sizes_[k]; }
  // Number of elements, N0*N1*N2*N3*N4.
  size_type count() const { return count_; }
  T* data() const { return data_; }

  // Element by its five indices, computed from the flat position.
  T& at(size_type i0, size_type i1, size_type i2, size_type i3, size_type i4) const {
    return data_[i0 + sizes_[0] * (i1 + sizes_[1] * (i2 + sizes_[2] * (i3 + sizes_[3] * i4)))];
  }

  // The row-pointer tables (see the file comment); null when the array
  // holds no elements.
  T* const* rows() const { return rows_.data(); }
  T* const* const* planes() const { return planes_.data(); }
  T* const* const* const* volumes() const { return volumes_.data(); }
  T* const* const* const* const* blocks() const { return blocks_.data(); }

  array5d_base(const array5d_base&) = delete;
  array5d_base& operator=(const array5d_base&) = delete;

protected:
  array5d_base() = default;
  ~array5d_base() = default;

  // Stores the sizes and the element count. Returns true if any size
  // changed.
  bool store_sizes(size_type n0, size_type n1, size_type n2, size_type n3, size_type n4);
  // Rebuilds the tables over data_ (empties them when there are no
  // elements).
  void build_tables();

  size_type sizes_[5] = {0, 0, 0, 0, 0};
  size_type count_ = 0;
  T* data_ = nullptr;

private:
  std::vector<T*> rows_;
  std::vector<T**> planes_;
  std::vector<T***> volumes_;
  std::vector<T****> blocks_;
};

// Owning array. Starts empty; `resize` obtains the buffer.
template <typename T>
class array5d : public array5d_base<T> {
public:
  using typename array5d_base<T>::size_type;

  array5d() = default;
  ~array5d();

  // Sets the sizes. When the element count changes the old buffer is freed
  // and a new one obtained; returns false (leaving an empty array) if that
  // fails. When any size changes the tables are rebuilt. In every case all
  // elements are zero-filled afterwards. Cost: one pass over the elements.
  bool resize(size_type n0, size_type n1, size_type n2, size_type n3, size_type n4);

  // Frees the buffer and the tables; all sizes become 0.
  void release();
};

// Non-owning view over a caller's buffer of N0*N1*N2*N3*N4 elements. The
// buffer is neither copied nor freed and must outlive the view; the tables
// are built at construction.
template <typename T>
class array5d_view : public array5d_base<T> {
public:
  using typename array5d_base<T>::size_type;

  array5d_view(T* data, size_type n0, size_type n1, size_type n2, size_type n3, size_type n4);
};

}  // namespace optnet

namespace optnet {
// Instances compiled once in the graphsearch library.
extern template class array5d_base<const float>;
extern template class array5d_view<const float>;
extern template class array5d_base<const double>;
extern template class array5d_view<const double>;
extern template class array5d_base<std::int64_t>;
extern template class array5d_view<std::int64_t>;
extern template class array5d<std::int64_t>;
}  // namespace optnet
