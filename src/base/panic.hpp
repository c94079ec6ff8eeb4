// Failure types of the numeric core.
//
// The core never talks to Python. A broken precondition throws `Panic`, which carries the message and
// the place in the source where it was raised; the binding turns it into the module's panic exception
// after writing a short report to stderr. `SizeError` is the one expected failure that any allocation
// path can meet: an element count (or byte count) that cannot be represented. The binding raises it as
// `ValueError`, and so it does `StateError`, a saved state that cannot be written or read back. Plain
// allocation failure stays `std::bad_alloc` (raised as `MemoryError`).
#pragma once

#include <cstddef>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marrowdale {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Raised for a shape or element count too large to represent.
class SizeError : public std::length_error {
 public:
  using std::length_error::length_error;
};

// A saved state that cannot be written or read back, with the encoder's, the decoder's or the file
// system's own text.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Work that a process cannot finish where it stands: a parallel loop that was running when the
// process forked, part of which the threads of the parent held and which may not be run twice.
class LostWork : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a message from pieces streamed in order (integers, strings, characters).
template <class... Parts>
std::string str_cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Stops the current operation. `where` defaults to the caller's position.
[[noreturn]] inline void panic(std::string message,
                               std::source_location where = std::source_location::current()) {
  throw Panic(std::move(message), where);
}

// Stops with "assertion failed: <text>" unless `condition` holds.
inline void panic_unless(bool condition, std::string_view text,
                         std::source_location where = std::source_location::current()) {
  if (!condition) throw Panic(str_cat("assertion failed: ", text), where);
}

// a * b, or SizeError when the product does not fit in size_t.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t product;
  if (__builtin_mul_overflow(a, b, &product)) {
    throw SizeError("array is too big: its element count overflows");
  }
  return product;
}

}  // namespace marrowdale
