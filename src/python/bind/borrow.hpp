// Borrow flags: every Python object of the module guards its native value against re-entrant use
// during a call (a Python callback reached from inside a method). Reading calls hold a shared
// borrow, mutating calls an exclusive one:
//   shared requested while exclusive held   -> RuntimeError "Already mutably borrowed"
//   exclusive requested while any held      -> RuntimeError "Already borrowed"
// The guards release the borrow when they leave scope.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/bind/errors.hpp"

namespace marrowdale::py {

class BorrowFlag {
 public:
  // > 0: that many shared borrows; kExclusive: one exclusive borrow; 0: free.
  static constexpr std::intptr_t kExclusive = -1;

  bool try_shared() noexcept {
    std::intptr_t s = state_.load(std::memory_order_relaxed);
    while (s != kExclusive) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }
  bool is_exclusive() const noexcept { return state_.load(std::memory_order_relaxed) == kExclusive; }
  bool is_free() const noexcept { return state_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<std::intptr_t> state_{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_shared()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() { flag_->release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

// A shared borrow that was already taken with try_shared(); released on scope exit.
class HeldSharedBorrow {
 public:
  explicit HeldSharedBorrow(BorrowFlag& flag) noexcept : flag_(&flag) {}
  ~HeldSharedBorrow() { flag_->release_shared(); }
  HeldSharedBorrow(const HeldSharedBorrow&) = delete;
  HeldSharedBorrow& operator=(const HeldSharedBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_exclusive()) raise_error(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_->release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

}  // namespace marrowdale::py
