// Shape: the dimension lengths of an n-d array, with its element count, row-major strides and the
// broadcasting rule. Lengths are unsigned; an empty list of lengths is a 0-d shape of one element.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace marrowdale {

// Writes lengths as a bracketed list: "[2, 3]", "[]".
std::string format_dims(std::span<const std::size_t> dims);

struct Shape {
  std::vector<std::size_t> dims;

  Shape() = default;
  explicit Shape(std::vector<std::size_t> lengths) : dims(std::move(lengths)) {}
  Shape(std::initializer_list<std::size_t> lengths) : dims(lengths) {}

  static Shape d1(std::size_t n) { return Shape{n}; }
  static Shape d2(std::size_t rows, std::size_t cols) { return Shape{rows, cols}; }

  std::size_t ndim() const noexcept { return dims.size(); }

  // Product of the lengths (1 for a 0-d shape). Throws SizeError when it overflows.
  std::size_t size() const;

  // Last axis 1, each earlier axis the product of all later lengths; empty for 0-d.
  std::vector<std::size_t> strides_row_major() const;

  // NumPy's broadcasting rule; none when the shapes are incompatible.
  static std::optional<Shape> broadcast(const Shape& a, const Shape& b);

  std::string to_string() const { return format_dims(dims); }

  friend bool operator==(const Shape&, const Shape&) = default;
};

}  // namespace marrowdale
