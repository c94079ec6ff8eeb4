// The frame shared by the Python index classes: the object layout and its slot, its part in the
// cyclic garbage collector, generic construction (from points and from an Array), the dtype
// property and the class description from which each index class is made.
//
// Each index class holds one `TreeSlot`: the index over float64 points, over float32 points, or
// nothing (`Uninitialized`, an object made for unpickling before its state arrives; every method
// that needs the index then raises ValueError "Tree is uninitialized"). A class builds a float32
// index for float32 input (a float32 Array or NumPy array) and a float64 index for anything else;
// queries are converted to the index's element type.
//
// An index may read its points in place from a Python object (a NumPy array, a buffer exporter),
// whose reference its storage holds; such an object can refer back to the index, so the objects
// take part in the cyclic collector: traverse visits that reference, clear drops the index.
//
// Borrows: reading methods hold a shared borrow of the object for the call; `from_array` holds an
// exclusive borrow of its Array from the argument's conversion until the index is built.
//
// A class is its options parser and a description: its name, constructor, `from_array` and the
// method blocks it offers (neighbour queries, data, and later approximate search, density and
// persistence), each block a table defined once for every index.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/bind/borrow.hpp"
#include "python/bind/types.hpp"
#include "python/interop/array_like.hpp"
#include "python/interop/gc_support.hpp"
#include "spatial/indexes.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::DistanceMetric;

struct Uninitialized {};

// Float64 (tag 0), Float32 (tag 1) or Uninitialized (tag 2), in this order.
template <template <class> class Index>
using TreeSlot = std::variant<Index<double>, Index<float>, Uninitialized>;

template <template <class> class Index>
struct PyIndex {
  PyObject_HEAD
  BorrowFlag borrow;
  TreeSlot<Index> slot;
};

template <template <class> class Index>
PyIndex<Index>* as_index(PyObject* obj) noexcept {
  return reinterpret_cast<PyIndex<Index>*>(obj);
}

[[noreturn]] void raise_uninitialized();

// Calls f(index) on the index in the slot; raises "Tree is uninitialized" for an empty slot.
template <template <class> class Index, class F>
Ref with_index(const TreeSlot<Index>& slot, F&& f) {
  switch (slot.index()) {
    case 0: return f(std::get<0>(slot));
    case 1: return f(std::get<1>(slot));
    default: raise_uninitialized();
  }
}

// ---- object life and the collector ----

template <template <class> class Index>
int index_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const TreeSlot<Index>& slot = as_index<Index>(self)->slot;
  return std::visit(
      [&](const auto& index) -> int {
        if constexpr (std::is_same_v<std::decay_t<decltype(index)>, Uninitialized>) return 0;
        else return visit_python_objects(index.data(), visit, arg);
      },
      slot);
}

// Breaks a cycle through the object: the index (and the reference its points hold) is dropped.
template <template <class> class Index>
int index_clear(PyObject* self) {
  as_index<Index>(self)->slot = Uninitialized{};
  return 0;
}

template <template <class> class Index>
void index_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyIndex<Index>* p = as_index<Index>(self);
  PyTypeObject* type = Py_TYPE(self);
  p->slot.~TreeSlot<Index>();
  p->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new object of `type` holding `slot`.
template <template <class> class Index>
Ref wrap_index(PyTypeObject* type, TreeSlot<Index> slot) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  PyIndex<Index>* p = as_index<Index>(obj);
  new (&p->borrow) BorrowFlag();
  new (&p->slot) TreeSlot<Index>(std::move(slot));
  return Ref::steal(obj);
}

// ---- construction ----

// The points of a constructor's input in the element type T, copied when `copy` asks for it.
template <class T>
NdArray<T> constructor_points(ArrayLike input, bool copy) {
  NdArray<T> points = [&] {
    if constexpr (std::is_same_v<T, float>) return std::move(input).into_f32_ndarray();
    else return std::move(input).into_ndarray();
  }();
  if (copy) points = marrowdale::spatial::copy_in_runs(points);
  return points;
}

// A constructor's index: float32 input builds Index<float>, any other Index<double>.
template <template <class> class Index, class Options>
Ref index_from_points(PyTypeObject* type, ArrayLike input, bool copy, const Options& options) {
  if (input.is_f32()) {
    return wrap_index<Index>(type, Index<float>::build(constructor_points<float>(std::move(input), copy), options));
  }
  return wrap_index<Index>(type, Index<double>::build(constructor_points<double>(std::move(input), copy), options));
}

// The exclusive borrow of from_array's Array. The Array's own accessors (take_float, as_view_float,
// ...) take their borrow themselves, so `lend` hands the borrow back around such a call: nothing
// else can run in between, since neither side runs Python code.
class HeldArray {
 public:
  explicit HeldArray(PyObject* array);
  ~HeldArray();
  HeldArray(const HeldArray&) = delete;
  HeldArray& operator=(const HeldArray&) = delete;

  PyArray* get() const noexcept { return array_; }

  template <class F>
  auto lend(F&& f) -> decltype(f()) {
    array_->borrow.release_exclusive();
    held_ = false;
    struct Retake {
      HeldArray* h;
      ~Retake() { h->held_ = h->array_->borrow.try_exclusive(); }
    } retake{this};
    return f();
  }

  // Gives the Array back the data that a failed build had taken from it: alive again, unchanged.
  template <class T>
  void restore(NdArray<T> data) noexcept {
    array_->data = ArrayData(std::move(data));
    array_->alive = true;
  }

 private:
  PyArray* array_;
  bool held_;
};

template <class T>
NdArray<T> view_array_data(PyObject* array) {
  if constexpr (std::is_same_v<T, float>) return as_view_float32(array);
  else return as_view_float(array);
}

template <class T>
NdArray<T> take_array_data(PyObject* array) {
  if constexpr (std::is_same_v<T, float>) return take_float32(array);
  else return take_float(array);
}

// Builds Index<T> over the Array's data. With preserve_array the data is viewed (shared when the
// Array wraps another object's memory, else copied) and the Array stays as it was. Without it the
// data is taken out of the Array and the build gets a contiguous copy; the Array is left consumed
// only when the build succeeds: a build that fails (points that are not 2-D, a NaN on a split
// column, ...) puts the data back, so a failed call never loses the caller's array.
template <template <class> class Index, class T, class Options>
Index<T> build_from_array(HeldArray& held, bool preserve_array, const Options& options) {
  PyObject* array = reinterpret_cast<PyObject*>(held.get());
  if (preserve_array) {
    NdArray<T> view = held.lend([&] { return view_array_data<T>(array); });
    return Index<T>::build(std::move(view), options);
  }
  NdArray<T> taken = held.lend([&] { return take_array_data<T>(array); });
  try {
    return Index<T>::build(marrowdale::spatial::copy_in_runs(taken), options);
  } catch (...) {
    held.restore(std::move(taken));
    throw;
  }
}

// from_array's index: Index<float> for a float32 Array, Index<double> for any other.
template <template <class> class Index, class Options>
Ref index_from_array(PyTypeObject* type, HeldArray& held, bool preserve_array, const Options& options) {
  if (held.get()->dtype() == DType::Float32) {
    return wrap_index<Index>(type, build_from_array<Index, float>(held, preserve_array, options));
  }
  return wrap_index<Index>(type, build_from_array<Index, double>(held, preserve_array, options));
}

// ---- the dtype property ----

// "float64", "float32" or "uninitialized".
template <template <class> class Index>
Ref index_dtype(PyObject* self) {
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  static constexpr const char* kNames[] = {"float64", "float32", "uninitialized"};
  return Ref::check(PyUnicode_FromString(kNames[p->slot.index()]));
}

template <template <class> class Index>
inline PyGetSetDef g_index_getset[] = {
    {"dtype", getter<index_dtype<Index>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- the class description ----

// What makes one index class: its dotted name, the constructor's signature text and function, its
// static `from_array` (a method table entry), and the method blocks it offers.
struct IndexClass {
  const char* name;
  const char* signature;
  PyMethodDef from_array;
  std::vector<std::span<const PyMethodDef>> blocks;
};

template <template <class> class Index, Ref (*New)(PyTypeObject*, const CallArgs&)>
inline const PyType_Slot g_index_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<New>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<Index>)},
    {Py_tp_traverse, reinterpret_cast<void*>(index_traverse<Index>)},
    {Py_tp_clear, reinterpret_cast<void*>(index_clear<Index>)},
};

// The class made from a description; `own_methods` is where the description's from_array is kept
// (the class refers to it for the life of the process).
template <template <class> class Index, Ref (*New)(PyTypeObject*, const CallArgs&)>
ClassSpec index_class_spec(const IndexClass& description) {
  static PyMethodDef own_methods[] = {description.from_array, {nullptr, nullptr, 0, nullptr}};
  return ClassSpec{
      description.name,
      description.signature,
      static_cast<int>(sizeof(PyIndex<Index>)),
      Py_TPFLAGS_HAVE_GC,
      {std::span<const PyType_Slot>(g_index_slots<Index, New>)},
      own_methods,
      g_index_getset<Index>,
      description.blocks,
  };
}

}  // namespace marrowdale::py::spatial
