#pragma once

namespace tarvello::VadeziKaiser {

// The modified Bessel function I0 summed over its first `terms` power-series
// terms ((x/2)^k / k!)², the form the interpolation windows are built with.
inline double besselI0Terms(double x, int terms) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < terms; ++k) {
        term *= (x / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

}  // namespace tarvello::VadeziKaiser
