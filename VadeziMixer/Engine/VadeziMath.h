/*
 * Declares level, energy, peak and correlation helpers for vectors and views, and defines
 * templates for other readable signals. The templates need only count and indexing and never
 * release pages. Both forms of correlation compare just the common length and share one silence
 * threshold.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "VadeziMixer/Engine/VadeziSignalView.h"

namespace tarvello {

// The small measurements the engine, the analyzer and the quality checks share.
namespace VadeziMath {

// A power, equal to -120 dB, that keeps logarithms of silence finite.
inline constexpr double silenceFloor = 1e-12;
// Views call their release function after every this many samples and at the end.
inline constexpr std::int64_t releaseStride = std::int64_t{1} << 21;

using ReleasePages = std::function<void()>;

double dBPower(double power);
double dBAmplitude(double amplitude);

double energy(const std::vector<double>& samples);
// The release argument has no default, so a call without it cannot reach this overload.
double energy(const VadeziSignalView& view, const ReleasePages& releaseResidentPages);
double peak(const std::vector<double>& samples);
// Here the default exists, so peak(view) binds to this function ahead of an equally good template.
double peak(const VadeziSignalView& view, const ReleasePages& releaseResidentPages = {});
double correlation(const std::vector<double>& a, const std::vector<double>& b);
double correlation(const VadeziSignalView& a, const VadeziSignalView& b, const ReleasePages& releaseResidentPages);

template <VadeziSignalReadable S>
double energy(const S& signal) {
    double sum = 0;
    for (std::int64_t i = 0; i < signal.count; ++i) {
        const double x = signal[i];
        sum += x * x;
    }
    return sum;
}

template <VadeziSignalReadable S>
double peak(const S& signal) {
    double largest = 0;
    // Converting to double before taking the magnitude gives std::max two arguments of one type,
    // whatever the signal stores.
    for (std::int64_t i = 0; i < signal.count; ++i) largest = std::max(largest, std::abs(double(signal[i])));
    return largest;
}

template <VadeziSignalReadable A, VadeziSignalReadable B>
double correlation(const A& a, const B& b) {
    // The explicit type lets the two signals use different count types.
    const std::int64_t n = std::min<std::int64_t>(a.count, b.count);
    if (n <= 0) return 0;
    double ab = 0, aa = 0, bb = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    const double root = std::sqrt(aa * bb);
    return root > 1e-12 ? ab / root : 0;
}

// 1000 × 10^(n/10) Hz for n = −17 … 13.
const std::vector<double>& thirdOctaveCenters();

}  // namespace VadeziMath

}  // namespace tarvello
