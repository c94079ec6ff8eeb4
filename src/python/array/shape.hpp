// The constructor operations shared by the Array static methods and the ndutils functions of the
// same names: each takes converted arguments and gives the data of the new Array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/array/array.hpp"
#include "python/interop/array_like.hpp"

namespace marrowdale::py {

using Lengths = std::vector<std::size_t>;

ArrayData array_zeros(Lengths shape, const std::optional<std::string>& dtype);
ArrayData array_ones(Lengths shape, const std::optional<std::string>& dtype);
ArrayData array_full(Lengths shape, double fill_value, const std::optional<std::string>& dtype);
ArrayData array_eye(std::size_t n, std::optional<std::size_t> m, std::int64_t k, const std::optional<std::string>& dtype);
ArrayData array_diag(ArrayLike v, std::int64_t k);

// Converters of the parameters these operations share.
std::optional<std::size_t> to_optional_u64(PyObject* obj);  // omitted or None -> none
std::int64_t to_offset(PyObject* obj);                      // omitted or None -> 0

// Python-facing bodies, shared by the static methods and the ndutils functions.
Ref zeros_call(const char* name, const CallArgs& call);
Ref ones_call(const char* name, const CallArgs& call);
Ref full_call(const char* name, const CallArgs& call);
Ref eye_call(const char* name, const CallArgs& call);
Ref diag_call(const char* name, const CallArgs& call);

}  // namespace marrowdale::py
