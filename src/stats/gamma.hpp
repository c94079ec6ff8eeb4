// Special functions of one float64.
#pragma once

namespace marrowdale::stats {

// Γ(x) by the Lanczos approximation (g = 7, nine coefficients), with the reflection formula below
// 0.5. Accurate to about 15 significant digits for positive x up to about 142.
//
// The formula is evaluated exactly as written, operation by operation, with exp and pow of the C
// mathematics library, and has no guard against overflow: t^(x - 0.5) overflows from x ≈ 142.2 on,
// so the result is +inf there (although Γ itself is finite up to about 171.6), and NaN once e^(-t)
// underflows to 0 (x above about 738.6, and +inf). NaN gives NaN. Stops with "gamma undefined for
// non-positive integers" for 0, the negative integers and -inf.
double gamma(double x);

}  // namespace marrowdale::stats
