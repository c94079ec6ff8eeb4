// The index classes KDTree and BruteForce, and the helpers of the shared index frame.
//
// Construction, in order: bind the arguments; convert the input (a constructor takes anything
// array-like, from_array only an Array, exclusively borrowed); convert the options in signature
// order; parse the metric and check the leaf size; convert the points to float32 (float32 input) or
// float64; make the copy that `copy=True` asks for; build; wrap. Nothing is created, and the Array
// of from_array is left as it was, when any step fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "python/numpy_api.hpp"
#include "python/spatial.hpp"
#include "python/spatial_index.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::BruteForce;
using marrowdale::spatial::KDTree;

// ---- helpers of the frame ----

namespace {

// Reports whether obj is a NumPy bool scalar without importing NumPy. The type check needs the
// NumPy C API table, so it runs only once that table is loaded.
bool is_numpy_bool_scalar(PyObject* obj) {
  if (PyArray_API == nullptr) {
    (void)is_numpy_array(obj);  // loads the API table once NumPy has been imported
    // Still no table means NumPy has not been imported, and then no object can be a NumPy bool
    // scalar.
    if (PyArray_API == nullptr) return false;
  }
  return PyObject_TypeCheck(obj, &PyBoolArrType_Type);
}

}  // namespace

// Accepts only the True and False singletons and NumPy bool scalars. Ints such as 1 or 0, None and
// every other object raise TypeError; for example to_flag(1) gives "expected bool, got 'int'".
bool to_flag(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool_scalar(obj)) {
    // PyObject_IsTrue returns -1 with the Python exception already set, and PythonError carries it
    // up.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw PythonError();
    return truth != 0;
  }
  PyErr_Format(PyExc_TypeError, "expected bool, got '%s'", Py_TYPE(obj)->tp_name);
  throw PythonError();
}

// An Array passes through as the same object; anything is_array rejects is a TypeError that names
// its type.
PyObject* to_array_object(PyObject* obj) {
  if (!is_array(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'Array'", Py_TYPE(obj)->tp_name);
    throw PythonError();
  }
  return obj;
}

// Omitted or None gives kDefaultLeafSize; any other value goes through to_u64, with errors
// reported under "leaf_size". Zero passes here and is refused later by check_leaf_size.
std::uint64_t to_leaf_size(PyObject* obj) {
  if (is_omitted_or_none(obj)) return kDefaultLeafSize;
  return convert("leaf_size", obj, to_u64);
}

std::optional<std::string> to_metric_name(PyObject* obj) { return convert("metric", obj, to_optional_str); }

// A missing name parses as "euclidean". An unknown one raises ValueError from parse_metric, so the
// callers run this only after every option has been converted.
DistanceMetric metric_or_default(const std::optional<std::string>& name) {
  return parse_metric(name ? std::string_view(*name) : std::string_view("euclidean"));
}

// Runs after metric_or_default, so a call with both an unknown metric and leaf_size=0 reports the
// metric.
void check_leaf_size(std::uint64_t leaf_size) {
  if (leaf_size == 0) raise_error(PyExc_ValueError, "leaf_size must be at least 1");
}

void raise_uninitialized() { raise_error(PyExc_ValueError, "Tree is uninitialized"); }

// Only builds and raises the message; 3 rows, k = 10 and 5 points read "k = 10 is larger than the
// number of indexed points (5): a batch of 3 query rows ...".
void raise_batch_k(std::size_t n_rows, std::uint64_t k, std::size_t n_points) {
  raise_error(PyExc_ValueError,
              str_cat("k = ", k, " is larger than the number of indexed points (", n_points, "): a batch of ", n_rows,
                      " query rows needs k neighbours for every row; lower k or query the rows one at a time"));
}

// Takes the exclusive borrow for as long as this object lives. If the Array is already borrowed,
// the constructor throws RuntimeError and holds nothing.
HeldArray::HeldArray(PyObject* array) : array_(as_array(array)), held_(false) {
  if (!array_->borrow.try_exclusive()) raise_error(PyExc_RuntimeError, "Already borrowed");
  held_ = true;
}

// Releases the borrow when the HeldArray goes out of scope, also when a later option conversion or
// the build throws.
HeldArray::~HeldArray() {
  if (held_) array_->borrow.release_exclusive();
}

namespace {

// The points of a constructor's input in the index's element type, copied when `copy` asks for it.
template <class T>
NdArray<T> constructor_points(ArrayLike input, bool copy) {
  // if constexpr picks the conversion at compile time: a float index takes the float32 conversion
  // and any other T the float64 one.
  NdArray<T> points = [&] {
    if constexpr (std::is_same_v<T, float>) return std::move(input).into_f32_ndarray();
    else return std::move(input).into_ndarray();
  }();
  // copy=True passes the points through to_contiguous; with copy=False the index receives the
  // conversion's own result.
  if (copy) points = points.to_contiguous();
  return points;
}

// ---- KDTree ----

PyTypeObject* kd_type();

Ref kd_tree_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"array", "leaf_size", "metric", "copy"};
  // Only "array" is required. An omitted option comes back null, which the ternaries below test,
  // while to_leaf_size also takes None as omitted.
  auto [array_obj, leaf_obj, metric_obj, copy_obj] = py::bind("KDTree", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  const std::uint64_t leaf_size = to_leaf_size(leaf_obj);
  const std::optional<std::string> metric_name = to_metric_name(metric_obj);
  // Unlike leaf_size, an explicit copy=None is not the default: it reaches to_flag and raises
  // TypeError.
  const bool copy = copy_obj ? convert("copy", copy_obj, to_flag) : true;
  const DistanceMetric metric = metric_or_default(metric_name);
  check_leaf_size(leaf_size);
  // Only float32 input builds a float32 tree; every other input, integers included, is converted
  // to float64.
  if (input.is_f32()) {
    return wrap_index<KDTree>(kd_type(), KDTree<float>::build(constructor_points<float>(std::move(input), copy),
                                                              leaf_size, metric));
  }
  return wrap_index<KDTree>(kd_type(), KDTree<double>::build(constructor_points<double>(std::move(input), copy),
                                                             leaf_size, metric));
}

Ref kd_tree_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"array", "leaf_size", "metric", "preserve_array"};
  auto [array_obj, leaf_obj, metric_obj, preserve_obj] = py::bind("from_array", kParams, 1, call);
  // The exclusive borrow is taken before any option is converted, so an already borrowed Array
  // fails first, and it stays held through the build.
  HeldArray held(convert("array", array_obj, to_array_object));
  const std::uint64_t leaf_size = to_leaf_size(leaf_obj);
  const std::optional<std::string> metric_name = to_metric_name(metric_obj);
  // As with copy, preserve_array=None raises TypeError rather than meaning the default True.
  const bool preserve_array = preserve_obj ? convert("preserve_array", preserve_obj, to_flag) : true;
  const DistanceMetric metric = metric_or_default(metric_name);
  check_leaf_size(leaf_size);
  // Float32 Arrays build a float32 tree; every other dtype takes the float64 branch below.
  if (held.get()->dtype() == DType::Float32) {
    auto index = build_from_array<float>(held, preserve_array, [&](NdArray<float> points) {
      return KDTree<float>::build(std::move(points), leaf_size, metric);
    });
    return wrap_index<KDTree>(kd_type(), std::move(index));
  }
  auto index = build_from_array<double>(held, preserve_array, [&](NdArray<double> points) {
    return KDTree<double>::build(std::move(points), leaf_size, metric);
  });
  return wrap_index<KDTree>(kd_type(), std::move(index));
}

// from_array is METH_STATIC, so it is called on the class and its first argument is unused. Each
// docstring opens with the signature line that Python reads as the text signature.
PyMethodDef g_kd_methods[] = {
    {"from_array", fastcall_function<kd_tree_from_array>(), kFastcall | METH_STATIC,
     "from_array(array, leaf_size=20, metric=\"euclidean\", preserve_array=True)\n--\n\n"},
    {"query_knn", fastcall_function<index_query_knn<KDTree>>(), kFastcall, "query_knn($self, query, k)\n--\n\n"},
    {"query_radius", fastcall_function<index_query_radius<KDTree>>(), kFastcall,
     "query_radius($self, query, radius)\n--\n\n"},
    {"data", fastcall_function<index_data<KDTree>>(), kFastcall, "data($self, indices=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// dtype has no setter, so it is read-only from Python.
PyGetSetDef g_kd_getset[] = {
    {"dtype", getter<index_dtype<KDTree>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// KDTree(...) in Python runs kd_tree_new through tp_new; index_dealloc<KDTree> is the instance's
// deallocator.
const PyType_Slot g_kd_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<kd_tree_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<KDTree>)},
};

ClassSpec kd_class_spec() {
  return ClassSpec{
      "marrowdale._core.spatial.KDTree",
      "KDTree(array, leaf_size=20, metric=\"euclidean\", copy=True)\n--\n\n",
      static_cast<int>(sizeof(PyIndex<KDTree>)),
      0,
      {std::span<const PyType_Slot>(g_kd_slots)},
      g_kd_methods,
      g_kd_getset,
  };
}

// The type object is made from kd_class_spec. kd_type, declared earlier so that the constructor
// can name it, reads it from here.
ClassObject g_kd_class(kd_class_spec);

PyTypeObject* kd_type() { return g_kd_class.get(); }

// ---- BruteForce ----

PyTypeObject* bf_type();

Ref brute_force_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"array", "metric"};
  // BruteForce has only array and metric; the metric is parsed after the array converts.
  auto [array_obj, metric_obj] = py::bind("BruteForce", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  const DistanceMetric metric = metric_or_default(to_metric_name(metric_obj));
  // No copy: the points are used as the conversion gives them (the caller's memory where it can be
  // read in place; the index copies it itself under the cosine metric, which rescales rows).
  if (input.is_f32()) {
    return wrap_index<BruteForce>(bf_type(),
                                  BruteForce<float>::build(constructor_points<float>(std::move(input), false), metric));
  }
  return wrap_index<BruteForce>(bf_type(),
                                BruteForce<double>::build(constructor_points<double>(std::move(input), false), metric));
}

Ref brute_force_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"array", "metric"};
  auto [array_obj, metric_obj] = py::bind("from_array", kParams, 1, call);
  // As in KDTree.from_array, the exclusive borrow precedes the metric, so a borrowed Array fails
  // before an unknown metric is seen.
  HeldArray held(convert("array", array_obj, to_array_object));
  const DistanceMetric metric = metric_or_default(to_metric_name(metric_obj));
  // Always a view: the Array is never consumed.
  if (held.get()->dtype() == DType::Float32) {
    auto index = build_from_array<float>(
        held, true, [&](NdArray<float> points) { return BruteForce<float>::build(std::move(points), metric); });
    return wrap_index<BruteForce>(bf_type(), std::move(index));
  }
  auto index = build_from_array<double>(
      held, true, [&](NdArray<double> points) { return BruteForce<double>::build(std::move(points), metric); });
  return wrap_index<BruteForce>(bf_type(), std::move(index));
}

PyMethodDef g_bf_methods[] = {
    {"from_array", fastcall_function<brute_force_from_array>(), kFastcall | METH_STATIC,
     "from_array(array, metric=\"euclidean\")\n--\n\n"},
    {"query_knn", fastcall_function<index_query_knn<BruteForce>>(), kFastcall,
     "query_knn($self, query, k)\n--\n\n"},
    {"query_radius", fastcall_function<index_query_radius<BruteForce>>(), kFastcall,
     "query_radius($self, query, radius)\n--\n\n"},
    {"data", fastcall_function<index_data<BruteForce>>(), kFastcall, "data($self, indices=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_bf_getset[] = {
    {"dtype", getter<index_dtype<BruteForce>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// BruteForce(...) runs brute_force_new; the deallocator matches the PyIndex<BruteForce> size set
// in bf_class_spec.
const PyType_Slot g_bf_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<brute_force_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<BruteForce>)},
};

ClassSpec bf_class_spec() {
  return ClassSpec{
      "marrowdale._core.spatial.BruteForce",
      "BruteForce(array, metric=\"euclidean\")\n--\n\n",
      static_cast<int>(sizeof(PyIndex<BruteForce>)),
      0,
      {std::span<const PyType_Slot>(g_bf_slots)},
      g_bf_methods,
      g_bf_getset,
  };
}

ClassObject g_bf_class(bf_class_spec);

PyTypeObject* bf_type() { return g_bf_class.get(); }

}  // namespace

// These accessors sit outside the anonymous namespace; each returns the type object that its index
// constructors wrap their results with.
PyTypeObject* kd_tree_type() { return kd_type(); }
PyTypeObject* brute_force_type() { return bf_type(); }

}  // namespace marrowdale::py::spatial
