// StridedIter<T>: walks an array's elements in row-major logical order, whatever its strides,
// yielding exactly shape.size() elements. It carries the multi-index from one step to the next
// instead of decomposing each flat index afresh. For whole-array loops prefer for_each_element
// (ndarray.hpp), which reads contiguous storage as one run.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "array/ndarray.hpp"

namespace marrowdale {

template <class T>
class StridedIter {
 public:
  explicit StridedIter(const NdArray<T>& array)
      : raw_(array.storage().raw()),
        dims_(array.dims().begin(), array.dims().end()),
        strides_(array.strides()),
        index_(dims_.size(), 0),
        end_(array.size()) {}

  // The next element, or none once every element has been yielded.
  std::optional<T> next() noexcept {
    if (flat_ == end_) return std::nullopt;
    if (position_ >= raw_.bound) {
      flat_ = end_;
      return std::nullopt;
    }
    const T value = raw_.base[position_];
    ++flat_;
    for (std::size_t k = dims_.size(); k-- > 0;) {
      position_ += strides_[k];
      if (++index_[k] < dims_[k]) break;
      position_ -= index_[k] * strides_[k];
      index_[k] = 0;
    }
    return value;
  }

 private:
  RawElements<T> raw_;
  std::vector<std::size_t> dims_;
  std::vector<std::size_t> strides_;
  std::vector<std::size_t> index_;
  std::size_t position_ = 0;
  std::size_t flat_ = 0;
  std::size_t end_;
};

}  // namespace marrowdale
