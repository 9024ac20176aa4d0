#pragma once

#include <cmath>

namespace tarvello::VadeziKaiser {

// Kaiser's β for a stopband attenuation in dB.
inline double kaiserBeta(double attenuationDB) {
    const double a = attenuationDB;
    if (a > 50) return 0.1102 * (a - 8.7);
    if (a >= 21 && a <= 50) return 0.5842 * std::pow(a - 21, 0.4) + 0.07886 * (a - 21);
    return 0;
}

// I0 by its power series Σ ((x/2)^k / k!)², stopped once a term falls below
// 1e-18 of the sum or after 59 terms beyond the leading 1.
inline double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    const double half = x / 2.0;
    for (int k = 1;; ++k) {
        const double factor = half / k;
        term *= factor * factor;
        sum += term;
        if (term < sum * 1e-18 || k >= 59) break;
    }
    return sum;
}

}  // namespace tarvello::VadeziKaiser
