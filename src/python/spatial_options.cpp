// Option parsers of the spatial classes.
#include "python/spatial_options.hpp"

#include <string>

#include "base/panic.hpp"
#include "python/bind/errors.hpp"

namespace marrowdale::py::spatial {

namespace {

// ValueError with a message that may hold any text of the caller's (embedded NULs included).
[[noreturn]] void raise_value_error(const std::string& message) {
  // "replace" turns bytes that are not valid UTF-8 into U+FFFD, so invalid bytes in the caller's
  // text do not fail the decode.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  // A failed decode leaves its own exception set, and PythonError carries that exception in place
  // of the ValueError.
  if (!text) throw PythonError();
  PyErr_SetObject(PyExc_ValueError, text);
  // PyErr_SetObject keeps its own reference to the message, so this one is dropped.
  Py_DECREF(text);
  throw PythonError();
}

}  // namespace

// "EPANECHNI" followed by the Kelvin sign and "OV" gives "epanechnikov", while "Cosíne" gives
// "cos", a 0x80 byte and "ne", which matches nothing.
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
    // substr clamps at the end of the text, so a sequence cut short still moves i past the last
    // byte and ends the loop.
    const std::string_view seq = name.substr(i, len);
    out.push_back(seq == "\xE2\x84\xAA" ? 'k' : '\x80');  // KELVIN SIGN; '\x80' matches nothing
    i += seq.size();
  }
  return out;
}

DistanceMetric parse_metric(std::string_view name) {
  const std::string n = lowered_for_matching(name);
  if (n == "euclidean") return DistanceMetric::Euclidean;
  if (n == "manhattan") return DistanceMetric::Manhattan;
  if (n == "chebyshev") return DistanceMetric::Chebyshev;
  if (n == "cosine") return DistanceMetric::Cosine;
  // The message quotes name, not the lowered form. raise_value_error never returns, so nothing
  // follows it.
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

ProjectionOption parse_projection_type(std::string_view name, double density) {
  const std::string n = lowered_for_matching(name);
  if (n == "gaussian") return {ProjectionOption::Kind::Gaussian, 0.0};
  if (n == "sparse") return {ProjectionOption::Kind::Sparse, density};
  raise_value_error(str_cat("Unknown projection type '", name, "'. Valid options: 'gaussian'"));
}

VantageSelectionOption parse_vantage_selection(std::string_view name) {
  const std::string n = lowered_for_matching(name);
  if (n == "first") return {VantageSelectionOption::Kind::First, 0};
  if (n == "random") return {VantageSelectionOption::Kind::Random, 0};
  // Only "variance" carries a sample size, kVarianceSampleSize (10); the other rules store 0.
  if (n == "variance") return {VantageSelectionOption::Kind::Variance, kVarianceSampleSize};
  raise_value_error(str_cat("Unknown vantage point selection method '", name, "'. Valid options: 'first', 'random'"));
}

}  // namespace marrowdale::py::spatial
