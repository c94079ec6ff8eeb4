// The persistence block's shared helpers and the pickle helper _reconstruct.
#include "python/spatial/persistence.hpp"

#include "python/spatial/module.hpp"

namespace marrowdale::py::spatial {
namespace {

// TypeError "'{type}' object cannot be cast as '{target}'", the type by its qualified name.
[[noreturn]] void raise_cast_error(PyObject* obj, const char* target) {
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (!name) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'<failed to extract type name>' object cannot be cast as '%s'", target);
  } else {
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name, target);
    Py_DECREF(name);
  }
  throw PythonError();
}

// Asks for huge pages under the whole 2 MiB units inside [p, p + bytes): a large state is written
// once from end to end into fresh memory, where 4 KiB pages cost a fault each.
void advise_huge_pages_within(void* p, std::size_t bytes) noexcept {
  if (!large_block::is_large(bytes)) return;
  const std::uintptr_t unit = large_block::kUnit;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (start + unit - 1) & ~(unit - 1);
  const std::uintptr_t end = (start + bytes) & ~(unit - 1);
  if (end > begin) large_block::advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
}

}  // namespace

std::string to_path(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_cast_error(obj, "str");
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);  // UnicodeEncodeError for lone surrogates
  if (!text) throw PythonError();
  return std::string(text, static_cast<std::size_t>(size));
}

PyObject* to_bytes_object(PyObject* obj) {
  if (!PyBytes_Check(obj)) raise_cast_error(obj, "bytes");
  return obj;
}

std::span<const std::uint8_t> bytes_of(PyObject* bytes) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

std::uint8_t* new_bytes_buffer(Ref& out, std::size_t size) {
  out = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  char* data = PyBytes_AS_STRING(out.get());
  advise_huge_pages_within(data, size);
  return reinterpret_cast<std::uint8_t*>(data);
}

void write_state_file(const std::string& path, std::span<const std::uint8_t> state) {
  if (auto error = persistence::replace_state_file(path, state)) throw StateError(*error);
}

persistence::FileBytes read_whole_state_file(const std::string& path) {
  auto content = persistence::read_state_file(path);
  if (auto* error = std::get_if<std::string>(&content)) throw StateError(*error);
  return std::get<persistence::FileBytes>(std::move(content));
}

Ref reduce_tuple(PyTypeObject* type, Ref state) {
  // Looked up anew on every call, through the import machinery, as pickle itself would find it.
  Ref name = Ref::check(PyUnicode_FromString("marrowdale._core.spatial"));
  Ref module = Ref::check(PyImport_Import(name.get()));
  Ref reconstruct = Ref::check(PyObject_GetAttrString(module.get(), "_reconstruct"));
  Ref args = Ref::check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(type)));
  return Ref::check(PyTuple_Pack(3, reconstruct.get(), args.get(), state.get()));
}

}  // namespace marrowdale::py::spatial
