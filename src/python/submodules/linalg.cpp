// The submodule marrowdale._core.linalg.
//
// Every function binds its arguments, takes each array argument as an ArrayLike (in signature
// order), converts its scalar parameters, then converts the arrays and calls the core. A TypeError
// met while taking or converting a parameter from Python is reported under the parameter's name; the
// array conversions afterwards raise as they come. An error value of a decomposition or solver is
// raised as ValueError with its message; a core stop reaches Python as the panic exception.
//
// The products, transpose and diagonal keep float32 input as float32 (a product only when both
// operands are float32, the other widened exactly otherwise); the decompositions and solvers work
// in float64. An Array that already has the element type wanted is read in place rather than
// copied (see Operand).
#include "python/submodules/linalg.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "array/map.hpp"
#include "linalg/basic.hpp"
#include "linalg/decomposition.hpp"
#include "linalg/solve.hpp"
#include "ops/arithmetic.hpp"
#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/bind/types.hpp"
#include "python/interop/array_like.hpp"

namespace marrowdale::py {

namespace {

namespace core = ::marrowdale::linalg;

ArrayLike take_array(const char* name, PyObject* obj) { return convert(name, obj, ArrayLike::extract); }

// An array argument for the length of one core call. A float Array of the wanted element type is
// read in place under a shared borrow (its converted copy would hold the same elements, views
// included); any other input is converted into a new array. The borrow is released when the
// argument goes out of scope, which the functions arrange before they create result objects.
template <class T>
class Operand {
 public:
  explicit Operand(NdArray<T> converted) : converted_(std::move(converted)) {}
  // `array` must hold an NdArray<T>; takes a shared borrow (RuntimeError if it is exclusively
  // borrowed, as the conversion would raise).
  explicit Operand(PyObject* array) : owner_(Ref::borrow(array)), array_(as_array(array)) {
    if (!array_->borrow.try_shared()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  Operand(Operand&& other) noexcept
      : owner_(std::move(other.owner_)), array_(std::exchange(other.array_, nullptr)),
        converted_(std::move(other.converted_)) {}
  Operand& operator=(Operand&&) = delete;
  ~Operand() {
    if (array_) array_->borrow.release_shared();
  }

  const NdArray<T>& get() const { return array_ ? std::get<NdArray<T>>(array_->data) : *converted_; }

 private:
  Ref owner_;
  PyArray* array_ = nullptr;
  std::optional<NdArray<T>> converted_;
};

// The dtype of an Array input, or none for every other input.
std::optional<DType> array_dtype(const ArrayLike& like) {
  if (like.kind() != ArrayLike::Kind::Array) return std::nullopt;
  return as_array(like.object())->dtype();
}

// The float64 conversion (float32 widened).
Operand<double> float64_operand(ArrayLike like) {
  if (array_dtype(like) == DType::Float64) return Operand<double>(like.object());
  return Operand<double>(std::move(like).into_ndarray());
}

// The float conversion that keeps float32 as float32.
using FloatOperand = std::variant<Operand<float>, Operand<double>>;

FloatOperand float_operand(ArrayLike like) {
  const std::optional<DType> dtype = array_dtype(like);
  if (dtype == DType::Float64) return FloatOperand(std::in_place_index<1>, like.object());
  if (dtype == DType::Float32) return FloatOperand(std::in_place_index<0>, like.object());
  FloatNdArray converted = std::move(like).into_float_ndarray();
  if (auto* narrow = std::get_if<NdArray<float>>(&converted)) {
    return FloatOperand(std::in_place_index<0>, std::move(*narrow));
  }
  return FloatOperand(std::in_place_index<1>, std::get<NdArray<double>>(std::move(converted)));
}

// The result of a decomposition or solver, or its error raised as ValueError.
template <class T>
T unwrap(core::Expected<T> result) {
  if (!result) raise_error(PyExc_ValueError, result.error());
  return std::move(result).value();
}

Ref pair(NdArray<double> first, NdArray<double> second) {
  Ref a = wrap_array(std::move(first));
  Ref b = wrap_array(std::move(second));
  return Ref::check(PyTuple_Pack(2, a.get(), b.get()));
}

// A float32 operand widened to float64, element by element (exactly).
NdArray<double> widened(const NdArray<float>& x) {
  return map(x, [](float v) { return static_cast<double>(v); });
}

// op on two float operands: in float32 when both are float32, else in float64.
template <class Op>
ArrayData float_pair_op(const FloatOperand& a, const FloatOperand& b, Op op) {
  const auto* a32 = std::get_if<Operand<float>>(&a);
  const auto* b32 = std::get_if<Operand<float>>(&b);
  if (a32 && b32) return op(a32->get(), b32->get());
  std::optional<NdArray<double>> a_wide, b_wide;
  if (a32) a_wide = widened(a32->get());
  if (b32) b_wide = widened(b32->get());
  const NdArray<double>& x = a32 ? *a_wide : std::get<Operand<double>>(a).get();
  const NdArray<double>& y = b32 ? *b_wide : std::get<Operand<double>>(b).get();
  return op(x, y);
}

// The common body of matmul, dot and outer.
template <class Op>
Ref two_operand_product(const char* function, const CallArgs& call, Op op) {
  static constexpr std::array<const char*, 2> kParams{"a", "b"};
  auto [a_obj, b_obj] = bind(function, kParams, 2, call);
  ArrayLike a_like = take_array("a", a_obj);
  ArrayLike b_like = take_array("b", b_obj);
  ArrayData result = [&] {
    const FloatOperand a = float_operand(std::move(a_like));
    const FloatOperand b = float_operand(std::move(b_like));
    return float_pair_op(a, b, op);
  }();
  return wrap_array(std::move(result));
}

struct MatmulOp {
  template <class T>
  ArrayData operator()(const NdArray<T>& a, const NdArray<T>& b) const { return core::matmul(a, b); }
};
struct OuterOp {
  template <class T>
  ArrayData operator()(const NdArray<T>& a, const NdArray<T>& b) const { return core::outer(a, b); }
};

// Binds the single parameter `a` of a decomposition and runs op on its float64 conversion.
template <class Op>
auto with_single_matrix(const char* function, const CallArgs& call, Op op) {
  static constexpr std::array<const char*, 1> kParams{"a"};
  auto [a_obj] = bind(function, kParams, 1, call);
  ArrayLike a = take_array("a", a_obj);
  const Operand<double> matrix = float64_operand(std::move(a));
  return op(matrix.get());
}

Ref eig_result(core::EigResult result) { return pair(std::move(result.values), std::move(result.vectors)); }

// b - a·x, with the float64 product and the broadcasting subtraction.
NdArray<double> residuals(const NdArray<double>& a, const NdArray<double>& b, const NdArray<double>& x) {
  return ops::binary_op_copy(b, core::matmul(a, x), ops::Sub{});
}

// Row i of r (a 1-D r: element i) times the square root of weight i.
NdArray<double> weighted_residuals(const NdArray<double>& r, const NdArray<double>& weights) {
  const ContiguousElements<double> w = weights.as_contiguous_slice();
  const ContiguousElements<double> values = r.as_contiguous_slice();
  const std::size_t rows = r.ndim() == 0 ? 1 : r.dims()[0];
  const std::size_t width = rows == 0 ? 0 : values.values.size() / rows;
  // The solver has checked one weight per row of a, and b - a·x has a's rows.
  if (rows > w.values.size()) panic("weighted residuals: more rows than weights");
  OwnedVec<double> out = OwnedVec<double>::uninitialized(values.values.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const double root = std::sqrt(w.values[i]);
    const double* src = values.values.data() + i * width;
    double* dst = out.data() + i * width;
    if (r.ndim() == 1) {
      dst[0] = root * src[0];
    } else {
      for (std::size_t j = 0; j < width; ++j) dst[j] = src[j] * root;
    }
  }
  return NdArray<double>::from_vec(r.shape(), std::move(out));
}

// ---- the functions ----

Ref linalg_matmul(PyObject*, const CallArgs& call) { return two_operand_product("matmul", call, MatmulOp{}); }

Ref linalg_dot(PyObject*, const CallArgs& call) { return two_operand_product("dot", call, MatmulOp{}); }

Ref linalg_transpose(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"a"};
  auto [a_obj] = bind("transpose", kParams, 1, call);
  ArrayLike a_like = take_array("a", a_obj);
  ArrayData result = [&] {
    const FloatOperand a = float_operand(std::move(a_like));
    return std::visit([](const auto& x) { return ArrayData(x.get().transpose()); }, a);
  }();
  return wrap_array(std::move(result));
}

Ref linalg_cholesky(PyObject*, const CallArgs& call) {
  NdArray<double> low = with_single_matrix("cholesky", call, [](const NdArray<double>& a) { return unwrap(core::cholesky(a)); });
  return wrap_array(std::move(low));
}

Ref linalg_qr(PyObject*, const CallArgs& call) {
  core::QrResult result = with_single_matrix("qr", call, [](const NdArray<double>& a) { return unwrap(core::qr(a)); });
  return pair(std::move(result.q), std::move(result.r));
}

Ref linalg_eig(PyObject*, const CallArgs& call) {
  return eig_result(with_single_matrix(
      "eig", call, [](const NdArray<double>& a) { return unwrap(core::eig_with_params(a, 1000, 1e-10, raise_pending_signals)); }));
}

Ref linalg_eig_with_params(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"a", "max_iter", "tol"};
  auto [a_obj, max_iter_obj, tol_obj] = bind("eig_with_params", kParams, 1, call);
  ArrayLike a_like = take_array("a", a_obj);
  // None is not the default here: it is refused like any other non-integer.
  const std::uint64_t max_iter = max_iter_obj ? convert("max_iter", max_iter_obj, to_u64) : 1000;
  const double tol = tol_obj ? convert("tol", tol_obj, to_f64) : 1e-10;
  core::EigResult result = [&] {
    const Operand<double> a = float64_operand(std::move(a_like));
    return unwrap(core::eig_with_params(a.get(), max_iter, tol, raise_pending_signals));
  }();
  return eig_result(std::move(result));
}

Ref linalg_eigvals(PyObject*, const CallArgs& call) {
  NdArray<double> values = with_single_matrix("eigvals", call, [](const NdArray<double>& a) { return unwrap(core::eigvals(a)); });
  return wrap_array(std::move(values));
}

Ref linalg_diagonal(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"a", "k"};
  auto [a_obj, k_obj] = bind("diagonal", kParams, 1, call);
  ArrayLike a_like = take_array("a", a_obj);
  const std::int64_t k = is_omitted_or_none(k_obj) ? 0 : convert("k", k_obj, to_i64);
  ArrayData result = [&] {
    const FloatOperand a = float_operand(std::move(a_like));
    return std::visit(
        [k](const auto& x) {
          if (x.get().ndim() != 2) raise_error(PyExc_ValueError, "diagonal requires a 2D array");
          return ArrayData(core::diagonal(x.get(), k));
        },
        a);
  }();
  return wrap_array(std::move(result));
}

Ref linalg_outer(PyObject*, const CallArgs& call) { return two_operand_product("outer", call, OuterOp{}); }

Ref linalg_lstsq(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"a", "b"};
  auto [a_obj, b_obj] = bind("lstsq", kParams, 2, call);
  ArrayLike a_like = take_array("a", a_obj);
  ArrayLike b_like = take_array("b", b_obj);
  std::optional<NdArray<double>> x, r;
  {
    const Operand<double> a = float64_operand(std::move(a_like));
    const Operand<double> b = float64_operand(std::move(b_like));
    x = unwrap(core::least_squares(a.get(), b.get()));
    r = residuals(a.get(), b.get(), *x);
  }
  return pair(std::move(*x), std::move(*r));
}

Ref linalg_weighted_lstsq(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"a", "b", "weights"};
  auto [a_obj, b_obj, w_obj] = bind("weighted_lstsq", kParams, 3, call);
  ArrayLike a_like = take_array("a", a_obj);
  ArrayLike b_like = take_array("b", b_obj);
  ArrayLike w_like = take_array("weights", w_obj);
  std::optional<NdArray<double>> x, r;
  {
    const Operand<double> a = float64_operand(std::move(a_like));
    const Operand<double> b = float64_operand(std::move(b_like));
    const Operand<double> weights = float64_operand(std::move(w_like));
    x = unwrap(core::weighted_least_squares(a.get(), b.get(), weights.get()));
    r = weighted_residuals(residuals(a.get(), b.get(), *x), weights.get());
  }
  return pair(std::move(*x), std::move(*r));
}

PyMethodDef g_functions[] = {
    {"matmul", fastcall_function<linalg_matmul>(), kFastcall, "matmul(a, b)\n--\n\n"},
    {"dot", fastcall_function<linalg_dot>(), kFastcall, "dot(a, b)\n--\n\n"},
    {"transpose", fastcall_function<linalg_transpose>(), kFastcall, "transpose(a)\n--\n\n"},
    {"cholesky", fastcall_function<linalg_cholesky>(), kFastcall, "cholesky(a)\n--\n\n"},
    {"qr", fastcall_function<linalg_qr>(), kFastcall, "qr(a)\n--\n\n"},
    {"eig", fastcall_function<linalg_eig>(), kFastcall, "eig(a)\n--\n\n"},
    {"eig_with_params", fastcall_function<linalg_eig_with_params>(), kFastcall,
     "eig_with_params(a, max_iter=1000, tol=1e-10)\n--\n\n"},
    {"eigvals", fastcall_function<linalg_eigvals>(), kFastcall, "eigvals(a)\n--\n\n"},
    {"diagonal", fastcall_function<linalg_diagonal>(), kFastcall, "diagonal(a, k=None)\n--\n\n"},
    {"outer", fastcall_function<linalg_outer>(), kFastcall, "outer(a, b)\n--\n\n"},
    {"lstsq", fastcall_function<linalg_lstsq>(), kFastcall, "lstsq(a, b)\n--\n\n"},
    {"weighted_lstsq", fastcall_function<linalg_weighted_lstsq>(), kFastcall, "weighted_lstsq(a, b, weights)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void linalg::register_module(PyObject* module) {
  add_functions(module, g_functions);
}

}  // namespace marrowdale::py
