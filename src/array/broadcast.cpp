// BroadcastIter and the per-axis steps of an operand within a broadcast shape.
#include "array/broadcast.hpp"

namespace marrowdale {

// Operand axis k lines up with broadcast axis nd - n + k (shapes align at the right), so leading
// broadcast axes keep step 0. Example: operand (3, 1) in out (2, 3, 4) has strides (1, 1) and gets
// steps (0, 1, 0).
std::vector<std::size_t> broadcast_steps(const Shape& operand, const Shape& out) {
  const std::size_t nd = out.ndim();
  const std::size_t n = operand.ndim();
  const std::vector<std::size_t> strides = operand.strides_row_major();
  std::vector<std::size_t> steps(nd, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (operand.dims[k] != 1) steps[nd - n + k] = strides[k];
  }
  return steps;
}

std::optional<BroadcastIter> BroadcastIter::create(const Shape& a, const Shape& b) {
  auto out = Shape::broadcast(a, b);
  if (!out) return std::nullopt;
  BroadcastIter it;
  it.out_ = std::move(*out);
  it.index_.assign(it.out_.ndim(), 0);
  it.step_a_ = broadcast_steps(a, it.out_);
  it.step_b_ = broadcast_steps(b, it.out_);
  it.remaining_ = it.out_.size();
  return it;
}

std::optional<std::pair<std::size_t, std::size_t>> BroadcastIter::next() noexcept {
  if (remaining_ == 0) return std::nullopt;
  const std::pair<std::size_t, std::size_t> current{offset_a_, offset_b_};
  --remaining_;
  // Odometer carry from the last axis: on a wrap index_[k] equals dims[k], so subtracting
  // index_[k] * step rewinds the offset to the start of that axis before the next axis advances.
  for (std::size_t k = out_.ndim(); k-- > 0;) {
    offset_a_ += step_a_[k];
    offset_b_ += step_b_[k];
    if (++index_[k] < out_.dims[k]) break;
    offset_a_ -= index_[k] * step_a_[k];
    offset_b_ -= index_[k] * step_b_[k];
    index_[k] = 0;
  }
  return current;
}

}  // namespace marrowdale
