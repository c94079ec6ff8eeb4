// BroadcastIter: walks the broadcast shape of two operand shapes in row-major order and yields, for
// each position, the element offset into each operand's row-major contiguous layout (missing and
// length-1 axes repeat). The arithmetic kernels use the row-at-a-time walk `for_each_broadcast_row`
// instead, which visits the same pairs in the same order without per-element index arithmetic.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "array/shape.hpp"

namespace marrowdale {

class BroadcastIter {
 public:
  // None when the shapes are not broadcast-compatible.
  static std::optional<BroadcastIter> create(const Shape& a, const Shape& b);

  const Shape& shape() const noexcept { return out_; }
  // Number of pairs still to come (all of them before the first call to next()).
  std::size_t remaining() const noexcept { return remaining_; }
  // The next (offset into a, offset into b), or none at the end (and on every later call).
  std::optional<std::pair<std::size_t, std::size_t>> next() noexcept;

 private:
  BroadcastIter() = default;
  Shape out_;
  std::vector<std::size_t> index_;
  std::vector<std::size_t> step_a_;  // per broadcast axis: the operand's stride, 0 where it repeats
  std::vector<std::size_t> step_b_;
  std::size_t offset_a_ = 0;
  std::size_t offset_b_ = 0;
  std::size_t remaining_ = 0;
};

// Per broadcast axis, the operand's row-major stride, or 0 where the axis is missing or of length 1.
std::vector<std::size_t> broadcast_steps(const Shape& operand, const Shape& out);

// Calls row(offset_a, step_a, offset_b, step_b, out_offset, len) for each run of the last broadcast
// axis, in row-major order; step_a / step_b are 0 or the operand's last-axis stride. A 0-d shape is
// one run of length 1; a shape with a zero extent has none.
template <class Row>
void for_each_broadcast_row(const Shape& a, const Shape& b, const Shape& out, Row&& row) {
  const std::size_t total = out.size();
  if (total == 0) return;
  const std::size_t nd = out.ndim();
  if (nd == 0) {
    row(std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{1});
    return;
  }
  const std::vector<std::size_t> sa = broadcast_steps(a, out);
  const std::vector<std::size_t> sb = broadcast_steps(b, out);
  const std::size_t len = out.dims[nd - 1];
  std::vector<std::size_t> index(nd, 0);
  std::size_t ia = 0, ib = 0;
  for (std::size_t done = 0; done < total; done += len) {
    row(ia, sa[nd - 1], ib, sb[nd - 1], done, len);
    for (std::size_t k = nd - 1; k-- > 0;) {
      ia += sa[k];
      ib += sb[k];
      if (++index[k] < out.dims[k]) break;
      ia -= index[k] * sa[k];
      ib -= index[k] * sb[k];
      index[k] = 0;
    }
  }
}

}  // namespace marrowdale
