// Option parsers of the spatial classes.
#include "python/spatial/options.hpp"

#include <string>

#include "base/panic.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/interop/converters.hpp"

namespace marrowdale::py::spatial {

namespace {

// ValueError with a message that may hold any text of the caller's (embedded NULs included).
[[noreturn]] void raise_value_error(const std::string& message) {
  // The "replace" handler turns invalid UTF-8 into U+FFFD rather than failing. The message then
  // becomes the exception's argument, and the local reference is dropped once it is set.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) throw PythonError();
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  throw PythonError();
}

}  // namespace

// Only ASCII letters are lowered, and every multi-byte sequence collapses to one byte, so no
// non-ASCII name can match an option except through the Kelvin sign. Example: "EUCLIDEAN" gives
// "euclidean".
std::string lowered_for_matching(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: its length from the lead byte.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // substr stops at the string's end, so a sequence cut short at the end is shorter than len,
    // and i += seq.size() still lands exactly on name.size().
    const std::string_view seq = name.substr(i, len);
    // The Kelvin sign lowercases to 'k', so "Epanechni\xE2\x84\xAAov" matches "epanechnikov".
    out.push_back(seq == "\xE2\x84\xAA" ? 'k' : '\x80');  // KELVIN SIGN; '\x80' matches nothing
    i += seq.size();
  }
  return out;
}

// Matching is case-insensitive, and the error quotes the name as the caller gave it, not the
// lowered form.
DistanceMetric parse_metric(std::string_view name) {
  const std::string n = lowered_for_matching(name);
  if (n == "euclidean") return DistanceMetric::Euclidean;
  if (n == "manhattan") return DistanceMetric::Manhattan;
  if (n == "chebyshev") return DistanceMetric::Chebyshev;
  if (n == "cosine") return DistanceMetric::Cosine;
  raise_value_error(str_cat("Unknown distance metric '", name, "'. Valid options: 'euclidean', 'manhattan', 'chebyshev'"));
}

KernelType parse_kernel(std::string_view name) {
  const std::string n = lowered_for_matching(name);
  if (n == "gaussian") return KernelType::Gaussian;
  if (n == "epanechnikov") return KernelType::Epanechnikov;
  if (n == "uniform") return KernelType::Uniform;
  if (n == "triangular") return KernelType::Triangular;
  raise_value_error(str_cat("Unknown kernel type '", name,
                                        "'. Valid options: 'gaussian', 'epanechnikov', 'uniform', 'triangular'"));
}

// The density is carried only for "sparse"; "gaussian" stores 0.0.
ProjectionType parse_projection_type(std::string_view name, double density) {
  const std::string n = lowered_for_matching(name);
  if (n == "gaussian") return {ProjectionType::Kind::Gaussian, 0.0};
  if (n == "sparse") return {ProjectionType::Kind::Sparse, density};
  raise_value_error(str_cat("Unknown projection type '", name, "'. Valid options: 'gaussian'"));
}

// Only "variance" carries a sample size; "first" and "random" store 0.
VantagePointSelection parse_vantage_selection(std::string_view name) {
  const std::string n = lowered_for_matching(name);
  if (n == "first") return {VantagePointSelection::Kind::First, 0};
  if (n == "random") return {VantagePointSelection::Kind::Random, 0};
  if (n == "variance") return {VantagePointSelection::Kind::Variance, marrowdale::spatial::kVarianceSampleSize};
  raise_value_error(str_cat("Unknown vantage point selection method '", name, "'. Valid options: 'first', 'random'"));
}

// Omitted or None gives kDefaultLeafSize. A 0 passes here and is rejected only later by
// check_leaf_size, so every option is converted before any is checked.
std::uint64_t to_leaf_size(PyObject* obj) {
  if (is_omitted_or_none(obj)) return kDefaultLeafSize;
  return convert("leaf_size", obj, to_u64);
}

std::optional<std::string> to_metric_name(PyObject* obj) { return convert("metric", obj, to_optional_str); }

// An absent name means "euclidean", and the parsed name still goes through parse_metric.
DistanceMetric metric_or_default(const std::optional<std::string>& name) {
  return parse_metric(name ? std::string_view(*name) : std::string_view("euclidean"));
}

// This tests the pointer, not None: only an omitted argument gives the fallback, and an explicit
// None goes to to_flag.
bool flag_or(const char* name, PyObject* obj, bool fallback) { return obj ? convert(name, obj, to_flag) : fallback; }

// Every leaf_size from 1 upward passes.
void check_leaf_size(std::uint64_t leaf_size) {
  if (leaf_size == 0) raise_error(PyExc_ValueError, "leaf_size must be at least 1");
}

}  // namespace marrowdale::py::spatial
