// map(array, f): a new array of the same shape holding f(x) for every element x, in row-major
// logical order. The element function is a template parameter, so each one gets its own loop with
// the function inlined; contiguous input is one straight (vectorisable) pass, a view is walked
// through its strides.
#pragma once

#include <type_traits>

#include "array/ndarray.hpp"

namespace marrowdale {

template <class T, class F>
auto map(const NdArray<T>& a, F&& f) -> NdArray<std::invoke_result_t<F&, T>> {
  using U = std::invoke_result_t<F&, T>;
  const std::size_t n = a.size();
  OwnedVec<U> out = OwnedVec<U>::uninitialized(n);
  U* dst = out.data();
  if (!a.storage().is_strided()) {
    const T* src = a.storage().raw().base;
    for (std::size_t q = 0; q < n; ++q) dst[q] = f(src[q]);
  } else {
    std::size_t q = 0;
    for_each_element(a, [&](T x) { dst[q++] = f(x); });
  }
  return NdArray<U>::from_vec(a.shape(), std::move(out));
}

// Applies f to every element of Owned storage in place; stops with `message` for any other storage.
template <class T, class F>
NdArray<T> update_in_place(NdArray<T> a, F&& f, const char* message) {
  if (!a.storage().is_owned()) panic(message);
  const std::span<T> data = a.as_mut_slice();
  T* p = data.data();
  const std::size_t n = data.size();
  for (std::size_t i = 0; i < n; ++i) p[i] = f(p[i]);
  return a;
}

}  // namespace marrowdale
