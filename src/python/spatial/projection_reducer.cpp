// The class ProjectionReducer: a fixed random projection from input_dim to output_dim columns.
//
// The object holds the core reducer, or nothing between _reconstruct and the state that unpickling
// gives it (then `transform` raises "Tree is uninitialized" and the dimensions "Reducer not
// initialized"). A new reducer's generator is seeded from `seed`, or from the clock when there is
// none, so equal seeds give equal matrices. Only the Gaussian projection makes a matrix: "sparse"
// is accepted by the parser and then stops with the core's "not implemented" panic.
//
// A reducer's saved state (file or pickle) is its record alone, without the element-type byte of an
// index state, so an empty state is refused by the decoder itself.
//
// Data is converted to float64. `transform` takes one row (1-D) or a matrix of rows; a single
// number has no columns to project and `fit_transform` needs a matrix to size the projection from:
// both are refused with ValueError rather than reading a dimension that is not there.
#include <array>
#include <optional>

#include "projection/projection_reducer.hpp"
#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/bind/borrow.hpp"
#include "python/bind/types.hpp"
#include "python/interop/array_like.hpp"
#include "python/spatial/module.hpp"
#include "python/spatial/options.hpp"
#include "python/spatial/persistence.hpp"
#include "python/spatial/projection_reducer.hpp"

namespace marrowdale::py::spatial {

using marrowdale::projection::ProjectionReducer;
using marrowdale::projection::RandomProjection;

namespace {

void reducer_dealloc(PyObject* self) {
  PyProjectionReducer* p = as_reducer(self);
  PyTypeObject* type = Py_TYPE(self);
  p->reducer.~optional<ProjectionReducer>();
  p->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// The projection type, density and seed shared by the constructor and fit_transform, converted in
// signature order; the type parsed once all are converted.
struct ReducerOptions {
  ProjectionType type;
  std::optional<std::uint64_t> seed;

  Generator generator() const { return seed ? Generator::from_seed(*seed) : Generator::from_clock(); }
};

ReducerOptions reducer_options(PyObject* type_obj, PyObject* density_obj, PyObject* seed_obj) {
  const std::string name = type_obj ? convert("projection_type", type_obj, to_str) : std::string("gaussian");
  const double density = density_obj ? convert("density", density_obj, to_f64) : 0.1;
  std::optional<std::uint64_t> seed;
  if (!is_omitted_or_none(seed_obj)) seed = convert("seed", seed_obj, to_u64);
  return ReducerOptions{parse_projection_type(name, density), seed};
}

Ref reducer_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 5> kParams{"input_dim", "output_dim", "projection_type", "density", "seed"};
  auto [input_obj, output_obj, type_obj, density_obj, seed_obj] = py::bind("ProjectionReducer", kParams, 2, call);
  const std::uint64_t input_dim = convert("input_dim", input_obj, to_u64);
  const std::uint64_t output_dim = convert("output_dim", output_obj, to_u64);
  const ReducerOptions options = reducer_options(type_obj, density_obj, seed_obj);
  Generator generator = options.generator();
  return wrap_reducer(ProjectionReducer(RandomProjection::create(static_cast<std::size_t>(input_dim),
                                                                 static_cast<std::size_t>(output_dim), options.type,
                                                                 generator)));
}

Ref reducer_fit_transform(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 5> kParams{"data", "output_dim", "projection_type", "density", "seed"};
  auto [data_obj, output_obj, type_obj, density_obj, seed_obj] = py::bind("fit_transform", kParams, 2, call);
  ArrayLike input = convert("data", data_obj, ArrayLike::extract);
  const std::uint64_t output_dim = convert("output_dim", output_obj, to_u64);
  const ReducerOptions options = reducer_options(type_obj, density_obj, seed_obj);
  Generator generator = options.generator();
  const NdArray<double> data = std::move(input).into_ndarray();
  if (data.ndim() < 2) {
    raise_error(PyExc_ValueError, str_cat("fit_transform needs 2D data (n_samples, n_features), got an array of ",
                                          data.ndim(), " dimension", data.ndim() == 1 ? "" : "s"));
  }
  auto [reducer, projected] =
      ProjectionReducer::fit_transform(data, static_cast<std::size_t>(output_dim), options.type, generator);
  Ref reducer_obj = wrap_reducer(std::move(reducer));
  Ref array_obj = wrap_array(std::move(projected));
  return Ref::check(PyTuple_Pack(2, reducer_obj.get(), array_obj.get()));
}

const ProjectionReducer& initialized(const PyProjectionReducer* p, const char* message) {
  if (!p->reducer) raise_error(PyExc_ValueError, message);
  return *p->reducer;
}

Ref reducer_transform(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"data"};
  auto [data_obj] = py::bind("transform", kParams, 1, call);
  PyProjectionReducer* p = as_reducer(self);
  SharedBorrow borrow(p->borrow);
  ArrayLike input = convert("data", data_obj, ArrayLike::extract);
  const ProjectionReducer& reducer = initialized(p, "Tree is uninitialized");
  NdArray<double> data = std::move(input).into_ndarray();
  const bool one_row = data.ndim() == 1;
  if (data.ndim() == 0) {
    raise_error(PyExc_ValueError, "transform needs a row (1D) or rows (2D) of data, got a single number");
  }
  if (one_row) data = data.reshape(Shape::d2(1, data.dims()[0]));
  if (data.dims()[1] != reducer.input_dim()) {
    raise_error(PyExc_ValueError,
                str_cat("Dimension mismatch: expected ", reducer.input_dim(), ", got ", data.dims()[1]));
  }
  NdArray<double> out = reducer.transform(data);
  if (one_row) out = out.reshape(Shape::d1(reducer.output_dim()));
  return wrap_array(std::move(out));
}

Ref reducer_input_dim(PyObject* self) {
  PyProjectionReducer* p = as_reducer(self);
  SharedBorrow borrow(p->borrow);
  return Ref::check(PyLong_FromSize_t(initialized(p, "Reducer not initialized").input_dim()));
}

Ref reducer_output_dim(PyObject* self) {
  PyProjectionReducer* p = as_reducer(self);
  SharedBorrow borrow(p->borrow);
  return Ref::check(PyLong_FromSize_t(initialized(p, "Reducer not initialized").output_dim()));
}

// ---- saving, loading and pickling ----

// The reducer's record, encoded into the room `allocate(size)` gives; ValueError "Tree is
// uninitialized" when the object holds none (the same words as the index classes), EncodeError (a
// StateError) when it cannot be encoded.
template <class Allocate>
void encode_reducer_state(const PyProjectionReducer* p, Allocate&& allocate) {
  const ProjectionReducer& reducer = initialized(p, "Tree is uninitialized");
  persistence::encode_measured([&](persistence::Encoder& e) { persistence::write_projection_reducer(e, reducer); },
                               std::forward<Allocate>(allocate));
}

Ref reducer_state_bytes(const PyProjectionReducer* p) {
  Ref bytes;
  encode_reducer_state(p, [&](std::size_t size) { return new_bytes_buffer(bytes, size); });
  return bytes;
}

ProjectionReducer decode_reducer(std::span<const std::uint8_t> bytes) {
  auto decoded = persistence::decode<ProjectionReducer>(bytes, persistence::read_projection_reducer_record);
  if (!decoded.ok()) throw StateError(decoded.error());
  return std::move(decoded).value();
}

Ref reducer_save(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"path"};
  auto [path_obj] = py::bind("save", kParams, 1, call);
  PyProjectionReducer* p = as_reducer(self);
  std::string path;
  OwnedVec<std::uint8_t> state;
  {
    SharedBorrow borrow(p->borrow);
    path = convert("path", path_obj, to_path);
    encode_reducer_state(p, [&](std::size_t size) {
      state = OwnedVec<std::uint8_t>::uninitialized(size);
      return state.data();
    });
  }  // the wait reads only these bytes, as an index's save does
  write_state_file(path, state.span());
  return Ref::borrow(Py_None);
}

Ref reducer_load(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"path"};
  auto [path_obj] = py::bind("load", kParams, 1, call);
  const std::string path = convert("path", path_obj, to_path);
  const persistence::FileBytes content = read_whole_state_file(path);
  return wrap_reducer(decode_reducer(content.bytes()));
}

Ref reducer_getstate(PyObject* self) {
  PyProjectionReducer* p = as_reducer(self);
  SharedBorrow borrow(p->borrow);
  return reducer_state_bytes(p);
}

// The held reducer is replaced only once the new one is decoded and checked.
Ref reducer_setstate(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"state"};
  auto [state_obj] = py::bind("__setstate__", kParams, 1, call);
  PyProjectionReducer* p = as_reducer(self);
  ExclusiveBorrow borrow(p->borrow);
  PyObject* state = convert("state", state_obj, to_bytes_object);
  ProjectionReducer decoded = decode_reducer(bytes_of(state));
  p->reducer = std::move(decoded);
  return Ref::borrow(Py_None);
}

Ref reducer_reduce(PyObject* self) {
  PyProjectionReducer* p = as_reducer(self);
  SharedBorrow borrow(p->borrow);
  Ref state = reducer_state_bytes(p);
  return reduce_tuple(Py_TYPE(self), std::move(state));
}

PyMethodDef g_reducer_methods[] = {
    {"fit_transform", fastcall_function<reducer_fit_transform>(), kFastcall | METH_STATIC,
     "fit_transform(data, output_dim, projection_type=\"gaussian\", density=0.1, seed=None)\n--\n\n"},
    {"transform", fastcall_function<reducer_transform>(), kFastcall, "transform($self, data)\n--\n\n"},
    {"save", fastcall_function<reducer_save>(), kFastcall, "save($self, path)\n--\n\n"},
    {"load", fastcall_function<reducer_load>(), kFastcall | METH_STATIC, "load(path)\n--\n\n"},
    {"__getstate__", noargs<reducer_getstate>, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", fastcall_function<reducer_setstate>(), kFastcall, "__setstate__($self, state)\n--\n\n"},
    {"__reduce__", noargs<reducer_reduce>, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_reducer_getset[] = {
    {"input_dim", getter<reducer_input_dim>, nullptr, nullptr, nullptr},
    {"output_dim", getter<reducer_output_dim>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_reducer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<reducer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reducer_dealloc)},
};

ClassSpec reducer_class_spec() {
  return ClassSpec{
      "marrowdale._core.spatial.ProjectionReducer",
      "ProjectionReducer(input_dim, output_dim, projection_type=\"gaussian\", density=0.1, seed=None)\n--\n\n",
      static_cast<int>(sizeof(PyProjectionReducer)),
      0,
      {std::span<const PyType_Slot>(g_reducer_slots)},
      g_reducer_methods,
      g_reducer_getset,
  };
}

ClassObject g_reducer_class(reducer_class_spec);

}  // namespace

PyTypeObject* projection_reducer_type() { return g_reducer_class.get(); }

Ref wrap_reducer(std::optional<ProjectionReducer> reducer) {
  PyTypeObject* type = projection_reducer_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  PyProjectionReducer* p = as_reducer(obj);
  new (&p->borrow) BorrowFlag();
  new (&p->reducer) std::optional<ProjectionReducer>(std::move(reducer));
  return Ref::steal(obj);
}

}  // namespace marrowdale::py::spatial
