/*
 * Computes levels, energies, peaks and correlations in single passes over the samples. The view
 * overloads also call a release function at fixed strides and once at the end, even for an empty
 * view.
 */
#include "VadeziMixer/Engine/VadeziMath.h"

namespace tarvello::VadeziMath {

namespace {
// Runs before sample index is read, so everything ahead of it has been consumed; index 0 is
// skipped because nothing has been read yet.
void releaseIfDue(std::int64_t index, const ReleasePages& release) {
    if (index > 0 && index % releaseStride == 0 && release) release();
}
}  // namespace

double dBPower(double power) { return 10.0 * std::log10(power <= 1e-12 ? 1e-12 : power); }

// The floor of 1e-6 in amplitude matches 1e-12 in power, so both conversions bottom out at -120
// dB.
double dBAmplitude(double amplitude) {
    const double a = std::abs(amplitude);
    return 20.0 * std::log10(a <= 1e-6 ? 1e-6 : a);
}

double energy(const std::vector<double>& samples) {
    double sum = 0;
    // Groups of eight, then the remainder: 20 samples make 16 + 4. The additions keep their plain
    // sequential order.
    const std::size_t n = samples.size(), whole = n - n % 8;
    std::size_t i = 0;
    for (; i < whole; i += 8)
        for (std::size_t j = 0; j < 8; ++j) sum += samples[i + j] * samples[i + j];
    for (; i < n; ++i) sum += samples[i] * samples[i];
    return sum;
}

double energy(const VadeziSignalView& view, const ReleasePages& release) {
    double sum = 0;
    for (std::int64_t i = 0; i < view.count; ++i) {
        releaseIfDue(i, release);
        sum += view[i] * view[i];
    }
    if (release) release();
    return sum;
}

double peak(const std::vector<double>& samples) {
    double largest = 0;
    // A NaN sample leaves largest unchanged, because the comparison inside std::max is false.
    for (double x : samples) largest = std::max(largest, std::abs(x));
    return largest;
}

double peak(const VadeziSignalView& view, const ReleasePages& release) {
    double largest = 0;
    for (std::int64_t i = 0; i < view.count; ++i) {
        releaseIfDue(i, release);
        largest = std::max(largest, std::abs(view[i]));
    }
    if (release) release();
    return largest;
}

double correlation(const VadeziSignalView& a, const VadeziSignalView& b, const ReleasePages& release) {
    const std::int64_t n = std::min(a.count, b.count);
    double ab = 0, aa = 0, bb = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        releaseIfDue(i, release);
        const double x = a[i], y = b[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    if (release) release();
    if (n <= 0) return 0;
    const double root = std::sqrt(aa * bb);
    // The means are not removed. {1, 0} against {1, 1} gives 1 / sqrt(1 * 2) = 0.71; near-silent
    // input gives 0 instead of a division by almost zero.
    return root > 1e-12 ? ab / root : 0;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    return correlation(VadeziSignalView(std::span<const double>(a)), VadeziSignalView(std::span<const double>(b)), {});
}

const std::vector<double>& thirdOctaveCenters() {
    static const std::vector<double> centers = [] {
        std::vector<double> c{19.952623149688797};
        // Together with the literal first entry this makes 31 centres, with 1000 Hz at index 17.
        for (int n = -16; n <= 13; ++n) c.push_back(std::pow(10.0, n / 10.0) * 1000.0);
        return c;
    }();
    return centers;
}

}  // namespace tarvello::VadeziMath
