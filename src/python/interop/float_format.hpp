// Decimal text of numbers as the Array repr writes them: the shortest digits that read back as the
// same value (of its own type: a float32 reads back as that float32), positional for magnitudes in
// [1e-4, 1e16) and for zero with at least one digit after the point, scientific otherwise ("1e16",
// "1.5e-7", exponent without "+" or leading zeros); NaN, inf, -inf, -0.0.
#pragma once

#include <cstdint>
#include <string>

namespace marrowdale::py {

void append_number(std::string& out, double value);
void append_number(std::string& out, float value);
void append_number(std::string& out, std::int64_t value);

}  // namespace marrowdale::py
