// The Python class `Generator` and the submodule marrowdale._core.random: object lifetime,
// constructors, the draw methods and the module functions `seed` and `new`.
//
// A draw method binds its arguments, takes the exclusive borrow, converts the parameters in
// signature order (shape last) and calls the core sampler, which checks its parameters and
// allocates before it draws: a call that fails anywhere leaves the generator as it was. The core's
// stops ("low must be less than high", ...) reach Python as the panic exception.
#include "python/submodules/random.hpp"

#include <array>
#include <cstdint>
#include <new>

#include "array/element_convert.hpp"
#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/bind/types.hpp"

namespace marrowdale::py {

namespace {

PyGenerator* as_generator(PyObject* obj) noexcept { return reinterpret_cast<PyGenerator*>(obj); }

void generator_dealloc(PyObject* self) {
  PyGenerator* g = as_generator(self);
  PyTypeObject* type = Py_TYPE(self);
  g->generator.~Generator();
  g->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

Shape to_shape(PyObject* obj) { return Shape(convert("shape", obj, to_size_vector)); }

// ---- constructors ----

Ref generator_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 0> kNoParams{};
  bind("Generator", kNoParams, 0, call);
  return wrap_generator(Generator::from_clock());
}

Ref generator_from_seed(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"seed"};
  auto [seed_obj] = bind("from_seed", kParams, 1, call);
  return wrap_generator(Generator::from_seed(convert("seed", seed_obj, to_u64)));
}

// ---- draw methods ----

// Methods of the form name(a, b, shape) with two float parameters and a float64 result.
using TwoParamSampler = NdArray<double> (Generator::*)(double, double, Shape);

template <TwoParamSampler Sampler>
Ref draw_two_params(PyObject* self, const CallArgs& call, const char* function,
                    const std::array<const char*, 3>& params) {
  auto [a_obj, b_obj, shape_obj] = bind(function, params, 3, call);
  PyGenerator* g = as_generator(self);
  ExclusiveBorrow borrow(g->borrow);
  const double a = convert(params[0], a_obj, to_f64);
  const double b = convert(params[1], b_obj, to_f64);
  Shape shape = to_shape(shape_obj);
  return wrap_array((g->generator.*Sampler)(a, b, std::move(shape)));
}

Ref generator_uniform(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"low", "high", "shape"};
  return draw_two_params<&Generator::uniform>(self, call, "uniform", kParams);
}

Ref generator_standard_normal(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"shape"};
  auto [shape_obj] = bind("standard_normal", kParams, 1, call);
  PyGenerator* g = as_generator(self);
  ExclusiveBorrow borrow(g->borrow);
  Shape shape = to_shape(shape_obj);
  return wrap_array(g->generator.standard_normal(std::move(shape)));
}

Ref generator_normal(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"mu", "sigma", "shape"};
  return draw_two_params<&Generator::normal>(self, call, "normal", kParams);
}

// The integer draws come back as a float64 Array with integral values (exact up to 2^53 in
// magnitude, rounded to nearest beyond).
Ref generator_randint(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"low", "high", "shape"};
  auto [low_obj, high_obj, shape_obj] = bind("randint", kParams, 3, call);
  PyGenerator* g = as_generator(self);
  ExclusiveBorrow borrow(g->borrow);
  const std::int64_t low = convert("low", low_obj, to_i64);
  const std::int64_t high = convert("high", high_obj, to_i64);
  Shape shape = to_shape(shape_obj);
  // The float64 vector is allocated before the draw, so that running out of memory for it cannot
  // leave the generator advanced.
  OwnedVec<double> values = OwnedVec<double>::uninitialized(shape.size());
  const NdArray<std::int64_t> ints = g->generator.randint(low, high, shape);
  convert_elements<double>(ints.as_slice_unchecked().data(), values.data(), values.size());
  return wrap_array(NdArray<double>::from_vec(std::move(shape), std::move(values)));
}

Ref generator_gamma(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"shape_param", "scale", "shape"};
  return draw_two_params<&Generator::gamma>(self, call, "gamma", kParams);
}

Ref generator_beta(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"alpha", "beta_param", "shape"};
  return draw_two_params<&Generator::beta>(self, call, "beta", kParams);
}

Ref generator_lognormal(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"mu", "sigma", "shape"};
  return draw_two_params<&Generator::lognormal>(self, call, "lognormal", kParams);
}

PyMethodDef g_methods[] = {
    {"from_seed", fastcall_function<generator_from_seed>(), kFastcall | METH_STATIC, "from_seed(seed)\n--\n\n"},
    {"uniform", fastcall_function<generator_uniform>(), kFastcall, "uniform($self, low, high, shape)\n--\n\n"},
    {"standard_normal", fastcall_function<generator_standard_normal>(), kFastcall,
     "standard_normal($self, shape)\n--\n\n"},
    {"normal", fastcall_function<generator_normal>(), kFastcall, "normal($self, mu, sigma, shape)\n--\n\n"},
    {"randint", fastcall_function<generator_randint>(), kFastcall, "randint($self, low, high, shape)\n--\n\n"},
    {"gamma", fastcall_function<generator_gamma>(), kFastcall, "gamma($self, shape_param, scale, shape)\n--\n\n"},
    {"beta", fastcall_function<generator_beta>(), kFastcall, "beta($self, alpha, beta_param, shape)\n--\n\n"},
    {"lognormal", fastcall_function<generator_lognormal>(), kFastcall, "lognormal($self, mu, sigma, shape)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<generator_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
};

ClassSpec generator_class_spec() {
  return ClassSpec{
      "builtins.Generator",
      "Generator()\n--\n\n",
      static_cast<int>(sizeof(PyGenerator)),
      0,
      {std::span<const PyType_Slot>(g_slots)},
      g_methods,
      nullptr,
  };
}

ClassObject g_generator_class(generator_class_spec);

// ---- module functions ----

Ref random_seed(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"seed"};
  auto [seed_obj] = bind("seed", kParams, 1, call);
  return wrap_generator(Generator::from_seed(convert("seed", seed_obj, to_u64)));
}

Ref random_new(PyObject*) { return wrap_generator(Generator::from_clock()); }

PyMethodDef g_functions[] = {
    {"seed", fastcall_function<random_seed>(), kFastcall, "seed(seed)\n--\n\n"},
    {"new", noargs<random_new>, METH_NOARGS, "new()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* generator_type() { return g_generator_class.get(); }

Ref wrap_generator(const Generator& generator) {
  PyTypeObject* type = generator_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  PyGenerator* g = as_generator(obj);
  new (&g->borrow) BorrowFlag();
  new (&g->generator) Generator(generator);
  return Ref::steal(obj);
}

void random::register_module(PyObject* module) {
  add_class(module, generator_type());
  add_functions(module, g_functions);
}

}  // namespace marrowdale::py
