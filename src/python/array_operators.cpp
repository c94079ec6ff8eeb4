// Array arithmetic operators and rich comparisons.
#include "python/array.hpp"

namespace marrowdale::py {

std::span<const PyType_Slot> array_operator_slots() { return {}; }

}  // namespace marrowdale::py
