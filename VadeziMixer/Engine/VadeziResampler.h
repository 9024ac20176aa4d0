#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "VadeziMixer/Engine/VadeziSignalView.h"

namespace tarvello {

// Fixed-ratio band-limited rate conversion: one windowed-sinc table of 2048
// entries per input sample period, read with linear interpolation. Copies share
// the table.
struct VadeziResampler {
    int inputRate = 0;
    int outputRate = 0;
    int filterHalfLength = 0;
    std::shared_ptr<const std::vector<double>> filter;
    int phases = 2048;
    std::int64_t ratioNumerator = 1;
    std::int64_t ratioDenominator = 1;

    // Rates above 0 and a quality of at least 1; anything else stops the program.
    VadeziResampler(int inputRate, int outputRate, int quality = 32);

    static std::int64_t gcd(std::int64_t a, std::int64_t b);
    int halbeFilterbreite() const;
    std::int64_t outputLength(std::int64_t inputCount) const;

    std::vector<double> resample(const std::vector<double>& input) const;
    void resample(const VadeziSignalView& input, std::span<double> output) const;

    // Output sample k; fetches input indexes base − w + 1 … base + w inside the
    // input, ascending, each once.
    template <class Fetch>
    double sample(std::int64_t inputCount, std::int64_t outputIndex, Fetch&& sampleAt) const {
        const std::int64_t p = mulChecked(outputIndex, ratioDenominator);
        const std::int64_t base = p / ratioNumerator;
        const std::int64_t phase = p % ratioNumerator;
        const std::int64_t taps = 2 * halfWidth_;
        double sum = 0;
        if (phaseTable_) {
            // The same coefficients as below, worked out once per phase.
            const double* c = phaseTable_->data() + phase * taps;
            const std::int64_t first = std::max<std::int64_t>(0, -(base + 1 - halfWidth_));
            const std::int64_t last = std::min<std::int64_t>(taps, inputCount - (base + 1 - halfWidth_));
            for (std::int64_t i = first; i < last; ++i) sum += double(sampleAt(base + 1 - halfWidth_ + i)) * c[i];
            return scale_ * sum;
        }
        const double frac = double(phase) / double(ratioNumerator);
        for (std::int64_t t = 1 - halfWidth_; t <= halfWidth_; ++t) {
            const std::int64_t n = base + t;
            if (n < 0 || n >= inputCount) continue;
            sum += double(sampleAt(n)) * coefficient(t, frac);
        }
        return scale_ * sum;
    }

private:
    static std::int64_t mulChecked(std::int64_t a, std::int64_t b);
    // The interpolated table value of tap t at fraction `frac` of an input period.
    double coefficient(std::int64_t t, double frac) const {
        const auto& table = *filter;
        const std::int64_t count = std::int64_t(table.size());
        const double u = double((count - 1) / 2) + scale_ * ((double(t) - frac) * phases);
        const double fi = std::floor(u);
        if (fi < 0 || fi >= double(count)) return 0;
        const std::int64_t i = std::int64_t(fi);
        return i + 1 < count ? table[std::size_t(i)] + (u - fi) * (table[std::size_t(i + 1)] - table[std::size_t(i)])
                             : table[std::size_t(i)];
    }
    std::shared_ptr<const std::vector<double>> phaseTable_;

    double scale_ = 1;
    std::int64_t halfWidth_ = 0;
};

}  // namespace tarvello
