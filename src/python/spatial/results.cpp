// The class SpatialResult: construction from the searches' answer slots, the per-query statistics, split,
// centroid and the array properties.
//
// Statistics take each query row's run of distances and compute one float64 per row: a Python float
// when the result answers exactly one query row, else a 1-D float64 Array (empty for zero rows).
// The summaries themselves are the core's (spatial/queries/result_rows.hpp).
#include "python/spatial/results.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "parallel/pool.hpp"
#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/bind/types.hpp"
#include "python/interop/converters.hpp"
#include "spatial/queries/result_rows.hpp"

namespace marrowdale::py::spatial {

namespace {

// Reinterprets a Python object as the result record, whose layout begins with PyObject_HEAD; this
// only makes sense for objects of the SpatialResult type.
PySpatialResult* as_result(PyObject* obj) noexcept { return reinterpret_cast<PySpatialResult*>(obj); }

// Allocates a SpatialResult and constructs each C++ field in place, because tp_alloc returns
// memory in which no constructor has run. result_dealloc destroys the same fields in reverse
// order. The returned Ref owns the new reference.
Ref make_result(std::optional<std::uint64_t> k, NdArray<std::int64_t> indices, NdArray<double> distances,
                std::optional<NdArray<std::int64_t>> counts, std::uint64_t n_queries) {
  PyTypeObject* type = spatial_result_type();
  PyObject* obj = type->tp_alloc(type, 0);
  // tp_alloc sets the Python error when it fails, and PythonError carries that error out.
  if (!obj) throw PythonError();
  PySpatialResult* r = as_result(obj);
  new (&r->borrow) BorrowFlag();
  new (&r->k) std::optional<std::uint64_t>(k);
  new (&r->indices) NdArray<std::int64_t>(std::move(indices));
  new (&r->distances) NdArray<double>(std::move(distances));
  new (&r->counts) std::optional<NdArray<std::int64_t>>(std::move(counts));
  r->n_queries = n_queries;
  return Ref::steal(obj);
}

// Runs the field destructors by hand, in the reverse of make_result's order, then frees the
// memory. The type is read first because self is gone after tp_free, and the instance's reference
// to its heap type is released last.
void result_dealloc(PyObject* self) {
  PySpatialResult* r = as_result(self);
  PyTypeObject* type = Py_TYPE(self);
  r->counts.~optional();
  r->distances.~NdArray();
  r->indices.~NdArray();
  r->k.~optional();
  r->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- per-query runs ----

struct Run {
  // Offset of the row's first element in the flat indices and distances arrays; length is how many
  // elements follow it.
  std::size_t start;
  std::size_t length;
};

// Splits the flat elements into one run per query row. A single result is one run over everything.
// A k-nearest batch gives row i the run [i·k, i·k + k). A radius batch lays the counts end to end,
// so counts [2, 0, 3] give (0, 2), (2, 0), (2, 3). The single case is tested first, so a result
// with n_queries 1 never reads k or counts.
std::vector<Run> query_result_ranges(const PySpatialResult& r) {
  std::vector<Run> runs;
  if (r.n_queries == 1) {
    runs.push_back({0, r.distances.size()});
  } else if (r.k) {
    const std::size_t k = static_cast<std::size_t>(*r.k);
    runs.reserve(r.n_queries);
    for (std::size_t i = 0; i < r.n_queries; ++i) runs.push_back({i * k, k});
  } else if (r.counts) {
    const auto counts = r.counts->as_slice_unchecked();
    runs.reserve(counts.size());
    std::size_t start = 0;
    for (std::int64_t c : counts) {
      const auto length = static_cast<std::size_t>(c);
      runs.push_back({start, length});
      start += length;
    }
  }
  return runs;
}

// A float for a single-row result, else a 1-D float64 Array of the values.
Ref scalar_or_array(std::vector<double> values, bool single) {
  // A single result always yields exactly one run, so element 0 exists even when that row found no
  // neighbours.
  if (single) return Ref::check(PyFloat_FromDouble(values.at(0)));
  // Zero rows give an empty float64 array of shape [0].
  const std::size_t n = values.size();
  return wrap_array(NdArray<double>::from_vec(Shape::d1(n), OwnedVec<double>::copy_of(values)));
}

// Applies `stat` to every query row's distances (a span) and returns the values.
template <class Stat>
Ref per_query(PyObject* self, Stat&& stat) {
  // The shared borrow is held for the whole call, while the spans into the distances are being
  // read.
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  const std::span<const double> all = r->distances.as_slice_unchecked();
  std::vector<double> values;
  // Each statistic sees only its own row; with counts [2, 0, 3], the second call gets an empty
  // span.
  for (const Run& run : query_result_ranges(*r)) values.push_back(stat(all.subspan(run.start, run.length)));
  return scalar_or_array(std::move(values), r->n_queries == 1);
}

using marrowdale::spatial::row_max;
using marrowdale::spatial::row_mean;
using marrowdale::spatial::row_median;
using marrowdale::spatial::row_min;
using marrowdale::spatial::row_quantile;
using marrowdale::spatial::row_std;
using marrowdale::spatial::row_var;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- methods ----

Ref result_count(PyObject* self) {
  // Each row's length as a float: counts [2, 0, 3] give [2.0, 0.0, 3.0], and a k-nearest batch
  // gives k for every row.
  return per_query(self, [](std::span<const double> xs) { return static_cast<double>(xs.size()); });
}

// Each summary applies the core's row function to one row's distances at a time.
Ref result_min(PyObject* self) { return per_query(self, row_min); }
Ref result_max(PyObject* self) { return per_query(self, row_max); }
Ref result_mean(PyObject* self) { return per_query(self, row_mean); }
Ref result_median(PyObject* self) { return per_query(self, row_median); }
Ref result_var(PyObject* self) { return per_query(self, row_var); }
Ref result_std(PyObject* self) { return per_query(self, row_std); }

// q is converted and checked once, before any row is read.
Ref result_quantile(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"q"};
  auto [q_obj] = py::bind("quantile", kParams, 1, call);
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  const double q = convert("q", q_obj, to_f64);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well;
  // 0 and 1 themselves pass.
  if (!(q >= 0.0 && q <= 1.0)) raise_error(PyExc_ValueError, "quantile must be between 0 and 1");
  return per_query(self, [q](std::span<const double> xs) { return row_quantile(xs, q); });
}

// True when no query row found any neighbour, for example a radius batch whose counts are all 0 or
// a k-nearest batch with k = 0. It looks at the total element count, not at the number of rows.
Ref result_is_empty(PyObject* self) {
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  return Ref::check(PyBool_FromLong(r->indices.size() == 0));
}

// Makes one single result per query row, each with its own copies of that run's indices and
// distances, so the parts do not depend on this result. A single result gives a list of one, and a
// batch of zero rows gives an empty list.
Ref result_split(PyObject* self) {
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  const std::vector<Run> runs = query_result_ranges(*r);
  const std::span<const std::int64_t> indices = r->indices.as_slice_unchecked();
  const std::span<const double> distances = r->distances.as_slice_unchecked();
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(runs.size())));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run run = runs[i];
    Ref part = result_from_single(OwnedVec<std::int64_t>::copy_of(indices.subspan(run.start, run.length)),
                                  OwnedVec<double>::copy_of(distances.subspan(run.start, run.length)));
    // PyList_SET_ITEM takes over the reference released from part and fills slot i of the list
    // made with runs.size() slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), part.release());
  }
  return list;
}

// The mean point of every query row's neighbours, read from `data` (normally the index's own
// points, numbered like the neighbour indices): the row length d is data's second dimension and the
// point of row r the elements [r·d, r·d + d) in row-major order. Data with fewer than two
// dimensions, or a neighbour whose row lies beyond the data, is refused with a ValueError before
// anything is read.
Ref result_centroid(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"data"};
  auto [data_obj] = py::bind("centroid", kParams, 1, call);
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  PyObject* data = convert("data", data_obj, to_array_object);
  PyArray* a = as_array(data);
  SharedBorrow data_borrow(a->borrow);
  // Only a float64 Array is accepted, and this is checked before its shape.
  if (a->dtype() != DType::Float64) raise_error(PyExc_TypeError, "operation not supported for non-float64 arrays");
  const NdArray<double>& points = std::get<NdArray<double>>(a->data);
  if (points.ndim() < 2) {
    raise_error(PyExc_ValueError, str_cat("centroid needs data with at least 2 dimensions (one point per row), got ",
                                          points.ndim()));
  }
  const std::size_t d = points.dims()[1];
  // rows is how many whole d-element points the data holds; a [5, 3] array gives 5. With d = 0
  // every index is in bounds and the result has no columns.
  const std::size_t rows = d == 0 ? std::numeric_limits<std::size_t>::max() : points.size() / d;
  const std::span<const std::int64_t> indices = r->indices.as_slice_unchecked();
  for (std::int64_t index : indices) {
    // A negative index becomes a huge unsigned value here, so it is refused like one past the end.
    // Because every index is checked first, nothing is written before an error.
    if (static_cast<std::uint64_t>(index) >= rows) {
      raise_error(PyExc_ValueError,
                  str_cat("Neighbour index ", index, " is out of bounds for data with ", rows, " rows"));
    }
  }
  const ContiguousElements<double> elements = points.as_contiguous_slice();
  const double* base = elements.values.data();
  const std::vector<Run> runs = query_result_ranges(*r);
  // Every output row is written below, either as NaN or as a mean, so the uninitialized storage
  // ends up fully filled; checked_mul guards runs × d.
  OwnedVec<double> out = OwnedVec<double>::uninitialized(checked_mul(runs.size(), d));
  for (std::size_t q = 0; q < runs.size(); ++q) {
    double* centre = out.data() + q * d;
    const Run run = runs[q];
    // An empty run, such as a radius row with no neighbours, has no mean, so its centre is all
    // NaN.
    if (run.length == 0) {
      std::fill(centre, centre + d, kNaN);
      continue;
    }
    // Sums the neighbours' points and then divides. With rows (1, 2), (3, 4), (5, 6), neighbours 0
    // and 2 sum to (6, 8), which divided by 2 gives (3, 4).
    std::fill(centre, centre + d, 0.0);
    for (std::size_t j = run.start; j < run.start + run.length; ++j) {
      const double* point = base + static_cast<std::size_t>(indices[j]) * d;
      for (std::size_t c = 0; c < d; ++c) centre[c] += point[c];
    }
    const auto count = static_cast<double>(run.length);
    for (std::size_t c = 0; c < d; ++c) centre[c] /= count;
  }
  // A single result gives shape [d]; a batch gives [n, d], including [0, d] for zero rows.
  Shape shape = r->n_queries == 1 ? Shape::d1(d) : Shape::d2(runs.size(), d);
  return wrap_array(NdArray<double>::from_vec(std::move(shape), std::move(out)));
}

// ---- properties ----

Ref result_indices(PyObject* self) {
  // The properties return clones, so changes to a returned Array never reach the result.
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  return wrap_array(r->indices.clone());
}

Ref result_distances(PyObject* self) {
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  return wrap_array(r->distances.clone());
}

Ref result_counts(PyObject* self) {
  PySpatialResult* r = as_result(self);
  SharedBorrow borrow(r->borrow);
  // Only radius batches carry counts; every other result reports None.
  if (!r->counts) return Ref::borrow(Py_None);
  return wrap_array(r->counts->clone());
}

// "radius" is bound to result_max, the largest neighbour distance of each row. Each docstring
// holds only a text signature.
PyMethodDef g_methods[] = {
    {"count", noargs<result_count>, METH_NOARGS, "count($self)\n--\n\n"},
    {"split", noargs<result_split>, METH_NOARGS, "split($self)\n--\n\n"},
    {"is_empty", noargs<result_is_empty>, METH_NOARGS, "is_empty($self)\n--\n\n"},
    {"min", noargs<result_min>, METH_NOARGS, "min($self)\n--\n\n"},
    {"max", noargs<result_max>, METH_NOARGS, "max($self)\n--\n\n"},
    {"radius", noargs<result_max>, METH_NOARGS, "radius($self)\n--\n\n"},
    {"mean", noargs<result_mean>, METH_NOARGS, "mean($self)\n--\n\n"},
    {"median", noargs<result_median>, METH_NOARGS, "median($self)\n--\n\n"},
    {"var", noargs<result_var>, METH_NOARGS, "var($self)\n--\n\n"},
    {"std", noargs<result_std>, METH_NOARGS, "std($self)\n--\n\n"},
    {"quantile", fastcall_function<result_quantile>(), kFastcall, "quantile($self, q)\n--\n\n"},
    {"centroid", fastcall_function<result_centroid>(), kFastcall, "centroid($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so the three properties are read-only.
PyGetSetDef g_getset[] = {
    {"indices", getter<result_indices>, nullptr, nullptr, nullptr},
    {"distances", getter<result_distances>, nullptr, nullptr, nullptr},
    {"counts", getter<result_counts>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION means Python cannot call the class; in this file, objects are
// made by make_result.
ClassSpec result_class_spec() {
  return ClassSpec{
      "marrowdale._core.spatial.SpatialResult",
      nullptr,
      static_cast<int>(sizeof(PySpatialResult)),
      Py_TPFLAGS_DISALLOW_INSTANTIATION,
      {std::span<const PyType_Slot>(g_slots)},
      g_methods,
      g_getset,
  };
}

ClassObject g_result_class(result_class_spec);

}  // namespace

PyTypeObject* spatial_result_type() { return g_result_class.get(); }

// m is taken from indices, and the distances must hold m as well. The result has no k and no
// counts, and n_queries is 1, so it forms one run.
Ref result_from_single(OwnedVec<std::int64_t> indices, OwnedVec<double> distances) {
  const std::size_t m = indices.size();
  return make_result(std::nullopt, NdArray<std::int64_t>::from_vec(Shape::d1(m), std::move(indices)),
                     NdArray<double>::from_vec(Shape::d1(m), std::move(distances)), std::nullopt, 1);
}

// Keeps k so that per-row runs are [i·k, i·k + k) over the [n, k] arrays.
Ref result_from_batch_knn(OwnedVec<std::int64_t> indices, OwnedVec<double> distances, std::uint64_t n_queries,
                          std::uint64_t k) {
  const auto n = static_cast<std::size_t>(n_queries);
  const auto kk = static_cast<std::size_t>(k);
  return make_result(k, NdArray<std::int64_t>::from_vec(Shape::d2(n, kk), std::move(indices)),
                     NdArray<double>::from_vec(Shape::d2(n, kk), std::move(distances)), std::nullopt, n_queries);
}

// n_queries is the number of counts; both lists are flat with length total, and the counts alone
// mark where each row starts.
Ref result_from_batch_radius(OwnedVec<std::int64_t> indices, OwnedVec<double> distances,
                             OwnedVec<std::int64_t> counts) {
  const std::size_t total = indices.size();
  const std::size_t n = counts.size();
  return make_result(std::nullopt, NdArray<std::int64_t>::from_vec(Shape::d1(total), std::move(indices)),
                     NdArray<double>::from_vec(Shape::d1(total), std::move(distances)),
                     NdArray<std::int64_t>::from_vec(Shape::d1(n), std::move(counts)), n);
}

namespace {

// Copies neighbours into the flat result arrays from offset `at` on.
template <class T>
void split_neighbors(std::span<const marrowdale::spatial::Neighbor<T>> from, std::int64_t* indices, double* distances,
                     std::size_t at) {
  // Writes neighbours one after another from `at`, converting each distance to float64 and each
  // row to int64.
  for (const auto& nb : from) {
    indices[at] = static_cast<std::int64_t>(nb.row);
    distances[at] = static_cast<double>(nb.distance);
    ++at;
  }
}

// Runs copy_row(i) for every row, on the worker pool for a batch large enough: the rows are disjoint
// runs of plain memory, so the result is the same as a copy in row order. A row's list is released
// as it is copied, so a row may not be copied twice.
template <class CopyRow>
void for_each_result_row(std::size_t n, CopyRow&& copy_row) {
  // Batches below kParallelThreshold are copied inline, in row order.
  if (n < parallel::kParallelThreshold) {
    for (std::size_t i = 0; i < n; ++i) copy_row(i);
  } else {
    parallel::parallel_for(n, copy_row, parallel::Rerun::refused);
  }
}

}  // namespace

// The one row's neighbours are copied from offset 0 into fresh lists of their exact size.
template <class T>
Ref result_from_neighbors(std::span<const marrowdale::spatial::Neighbor<T>> neighbors) {
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(neighbors.size());
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(neighbors.size());
  split_neighbors(neighbors, indices.data(), distances.data(), 0);
  return result_from_single(std::move(indices), std::move(distances));
}

template <class T>
Ref result_from_radius_rows(std::span<marrowdale::spatial::NeighborList<T>> rows) {
  // Counts and offsets are taken from every list before any copy, because the copy moves each list
  // out. For example, sizes [2, 0, 3] give offsets [0, 2, 2] and total 5.
  const std::size_t n = rows.size();
  OwnedVec<std::int64_t> counts = OwnedVec<std::int64_t>::uninitialized(n);
  std::vector<std::size_t> offsets(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    offsets[i] = total;
    counts[i] = static_cast<std::int64_t>(rows[i].size());
    total += rows[i].size();
  }
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(total);
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(total);
  for_each_result_row(n, [&](std::size_t i) {
    const marrowdale::spatial::NeighborList<T> list = std::move(rows[i]);  // released as it is copied
    split_neighbors<T>(list, indices.data(), distances.data(), offsets[i]);
  });
  return result_from_batch_radius(std::move(indices), std::move(distances), std::move(counts));
}

// Explicit instantiations for float64 and float32 neighbours, so other files can call the header's
// declarations.
template Ref result_from_neighbors<double>(std::span<const marrowdale::spatial::Neighbor<double>>);
template Ref result_from_neighbors<float>(std::span<const marrowdale::spatial::Neighbor<float>>);
template Ref result_from_radius_rows<double>(std::span<marrowdale::spatial::NeighborList<double>>);
template Ref result_from_radius_rows<float>(std::span<marrowdale::spatial::NeighborList<float>>);

}  // namespace marrowdale::py::spatial
