// Option parsers of the spatial classes.
#include "python/spatial/options.hpp"

#include <array>
#include <optional>
#include <string>

#include "base/panic.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/interop/converters.hpp"

namespace marrowdale::py::spatial {

namespace {

// ValueError with a message that may hold any text of the caller's (embedded NULs included).
[[noreturn]] void raise_value_error(const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!text) throw PythonError();
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  throw PythonError();
}

// The enumerator whose name in `names` (enumerator order) matches the lower-cased `lowered`.
template <class E, std::size_t N>
std::optional<E> match_name(const std::array<std::string_view, N>& names, const std::string& lowered) {
  for (std::size_t i = 0; i < N; ++i) {
    if (lowered_for_matching(names[i]) == lowered) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The names as the messages list them: lower-cased and quoted, comma-separated.
template <std::size_t N>
std::string quoted_options(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) out += str_cat(i ? ", '" : "'", lowered_for_matching(names[i]), "'");
  return out;
}

}  // namespace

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
    const std::string_view seq = name.substr(i, len);
    out.push_back(seq == "\xE2\x84\xAA" ? 'k' : '\x80');  // KELVIN SIGN; '\x80' matches nothing
    i += seq.size();
  }
  return out;
}

DistanceMetric parse_metric(std::string_view name) {
  if (const auto metric = match_name<DistanceMetric>(marrowdale::spatial::kMetricNames, lowered_for_matching(name))) {
    return *metric;
  }
  // The message names the first three only: cosine is accepted but not advertised.
  raise_value_error(str_cat("Unknown distance metric '", name, "'. Valid options: 'euclidean', 'manhattan', 'chebyshev'"));
}

KernelType parse_kernel(std::string_view name) {
  if (const auto kernel = match_name<KernelType>(marrowdale::spatial::kKernelNames, lowered_for_matching(name))) {
    return *kernel;
  }
  raise_value_error(
      str_cat("Unknown kernel type '", name, "'. Valid options: ", quoted_options(marrowdale::spatial::kKernelNames)));
}

ProjectionType parse_projection_type(std::string_view name, double density) {
  if (const auto kind = match_name<ProjectionType::Kind>(ProjectionType::kNames, lowered_for_matching(name))) {
    return {*kind, *kind == ProjectionType::Kind::Sparse ? density : 0.0};
  }
  raise_value_error(str_cat("Unknown projection type '", name, "'. Valid options: 'gaussian'"));
}

VantagePointSelection parse_vantage_selection(std::string_view name) {
  using Kind = VantagePointSelection::Kind;
  if (const auto kind = match_name<Kind>(marrowdale::spatial::kSelectionNames, lowered_for_matching(name))) {
    return {*kind, *kind == Kind::Variance ? marrowdale::spatial::kVarianceSampleSize : 0};
  }
  raise_value_error(str_cat("Unknown vantage point selection method '", name, "'. Valid options: 'first', 'random'"));
}

std::uint64_t to_leaf_size(PyObject* obj) {
  if (is_omitted_or_none(obj)) return kDefaultLeafSize;
  return convert("leaf_size", obj, to_u64);
}

std::optional<std::string> to_metric_name(PyObject* obj) { return convert("metric", obj, to_optional_str); }

DistanceMetric metric_or_default(const std::optional<std::string>& name) {
  return parse_metric(name ? std::string_view(*name) : std::string_view("euclidean"));
}

bool flag_or(const char* name, PyObject* obj, bool fallback) { return obj ? convert(name, obj, to_flag) : fallback; }

void check_leaf_size(std::uint64_t leaf_size) {
  if (leaf_size == 0) raise_error(PyExc_ValueError, "leaf_size must be at least 1");
}

}  // namespace marrowdale::py::spatial
