// Shared helpers for the array core tests: small arrays with known contents, element dumps,
// panic capture and counting foreign hooks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "array/foreign.hpp"
#include "array/ndarray.hpp"
#include "base/panic.hpp"

namespace marrowdale::testing {

using AllTypes = ::testing::Types<double, float, std::int64_t>;

// Owned array of `shape` holding 0, 1, 2, ... in row-major order.
template <class T>
NdArray<T> iota(Shape shape) {
  const std::size_t n = shape.size();
  OwnedVec<T> data = OwnedVec<T>::uninitialized(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<T>(i);
  return NdArray<T>::from_vec(std::move(shape), std::move(data));
}

// Owned array of `shape` holding `xs` in row-major order.
template <class T>
NdArray<T> from_values(Shape shape, std::initializer_list<long long> xs) {
  OwnedVec<T> data = OwnedVec<T>::uninitialized(xs.size());
  std::size_t i = 0;
  for (long long x : xs) data[i++] = static_cast<T>(x);
  return NdArray<T>::from_vec(std::move(shape), std::move(data));
}

template <class T>
std::vector<T> values_of(std::initializer_list<long long> xs) {
  std::vector<T> out;
  for (long long x : xs) out.push_back(static_cast<T>(x));
  return out;
}

template <class T>
std::vector<T> to_std(const OwnedVec<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// The array's elements in row-major logical order.
template <class T>
std::vector<T> elements(const NdArray<T>& a) {
  return to_std(a.to_owned_vec());
}

template <class T>
std::vector<std::size_t> dims_of(const NdArray<T>& a) {
  return std::vector<std::size_t>(a.dims().begin(), a.dims().end());
}

// The Strided part of a view's storage (fails the test for any other storage).
template <class T>
const typename Storage<T>::Strided& strided_of(const NdArray<T>& a) {
  EXPECT_EQ(a.storage().kind(), Storage<T>::kStrided);
  return std::get<Storage<T>::kStrided>(a.storage().variant());
}

// Runs f and returns the message of the Panic it throws; fails the test when it does not throw one.
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  ADD_FAILURE() << "expected a Panic";
  return {};
}

// Counts the foreign-handle calls made while a test runs; the previous hooks come back afterwards.
class ForeignCounter {
 public:
  static inline int retains = 0;
  static inline int object_releases = 0;
  static inline int buffer_releases = 0;
  static inline void* last_retained = nullptr;
  static inline void* last_released = nullptr;

  ForeignCounter() : saved_(foreign_hooks()) {
    retains = object_releases = buffer_releases = 0;
    last_retained = last_released = nullptr;
    install_foreign_hooks(ForeignHooks{
        [](void* o) { ++retains, last_retained = o; },
        [](void* o) { ++object_releases, last_released = o; },
        [](void* v) { ++buffer_releases, last_released = v; },
    });
  }
  ~ForeignCounter() { install_foreign_hooks(saved_); }
  ForeignCounter(const ForeignCounter&) = delete;
  ForeignCounter& operator=(const ForeignCounter&) = delete;

 private:
  ForeignHooks saved_;
};

}  // namespace marrowdale::testing
