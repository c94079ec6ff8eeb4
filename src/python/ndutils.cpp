// The submodule marrowdale._core.ndutils: its function table and registration.
#include "python/ndutils.hpp"

#include "python/bind/types.hpp"

namespace marrowdale::py {

namespace {

// The docstrings hold only a text signature ending in "--" and a blank line, which is the form
// Python reads for the functions' signatures. The all-null entry ends the table.
PyMethodDef g_functions[] = {
    {"from_numpy", fastcall_function<ndutils_from_numpy>(), kFastcall, "from_numpy(arr)\n--\n\n"},
    {"to_numpy", fastcall_function<ndutils_to_numpy>(), kFastcall, "to_numpy(arr)\n--\n\n"},
    {"asarray", fastcall_function<ndutils_asarray>(), kFastcall, "asarray(data, shape=None, dtype=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void ndutils::register_module(PyObject* module) {
  // The loop stops at the null-named entry, so a new function needs only a new row above it in the
  // table.
  for (PyMethodDef* def = g_functions; def->ml_name; ++def) add_function(module, def);
}

}  // namespace marrowdale::py
