// Array subscript, item assignment, membership, iteration, get and take; the iterator classes.
#include "python/array.hpp"

namespace marrowdale::py {

std::span<const PyType_Slot> array_indexing_slots() { return {}; }
std::span<const PyMethodDef> array_indexing_methods() { return {}; }

}  // namespace marrowdale::py
