#include "VadeziMixer/Engine/VadeziResampler.h"

#include <algorithm>
#include <cstdlib>

#include "VadeziMixer/Engine/VadeziKaiser.h"

namespace tarvello {

namespace {
constexpr double resamplerPi = 3.141592653589793;

std::shared_ptr<const std::vector<double>> makeKernelTable(int quality) {
    const std::int64_t length = 4096 * std::int64_t(quality);
    const double beta = VadeziKaiser::kaiserBeta(140);
    const double i0Beta = VadeziKaiser::besselI0(beta);
    auto table = std::make_shared<std::vector<double>>(std::size_t(length + 1));
    for (std::int64_t i = 0; i <= length; ++i) {
        const double x = double(i - length / 2) / 2048.0;
        const double prototype = x == 0 ? 0.94 : std::sin(0.94 * resamplerPi * x) / (resamplerPi * x);
        const double t = 2.0 * double(i) / double(length) - 1.0;
        const double w = VadeziKaiser::besselI0(beta * std::sqrt(std::max(1.0 - t * t, 0.0))) / i0Beta;
        (*table)[std::size_t(i)] = prototype * w;
    }
    return table;
}
}  // namespace

VadeziResampler::VadeziResampler(int in, int out, int quality) : inputRate(in), outputRate(out), filterHalfLength(quality) {
    if (in <= 0 || out <= 0 || quality < 1) std::abort();
    const std::int64_t g = gcd(in, out);
    ratioNumerator = out / g;
    ratioDenominator = in / g;
    filter = makeKernelTable(quality);
    scale_ = std::min(double(outputRate) / double(inputRate), 1.0);
    halfWidth_ = std::int64_t(std::ceil(double(quality) / scale_));
    // Rates of a small reduced ratio repeat a few phases: their coefficients
    // are worked out once instead of for every output sample.
    constexpr std::int64_t phaseTableLimit = std::int64_t{1} << 18;
    const std::int64_t taps = 2 * halfWidth_;
    if (ratioNumerator <= phaseTableLimit / taps) {
        auto table = std::make_shared<std::vector<double>>(std::size_t(ratioNumerator * taps));
        for (std::int64_t phase = 0; phase < ratioNumerator; ++phase) {
            const double frac = double(phase) / double(ratioNumerator);
            for (std::int64_t i = 0; i < taps; ++i) (*table)[std::size_t(phase * taps + i)] = coefficient(1 - halfWidth_ + i, frac);
        }
        phaseTable_ = std::move(table);
    }
}

std::int64_t VadeziResampler::gcd(std::int64_t a, std::int64_t b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b != 0) {
        const std::int64_t r = a % b;
        a = b;
        b = r;
    }
    return a <= 1 ? 1 : a;
}

int VadeziResampler::halbeFilterbreite() const { return int(halfWidth_); }

std::int64_t VadeziResampler::mulChecked(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) std::abort();
    return product;
}

std::int64_t VadeziResampler::outputLength(std::int64_t n) const {
    if (n <= 0) return 0;
    return (mulChecked(n, ratioNumerator) + ratioDenominator - 1) / ratioDenominator;
}

void VadeziResampler::resample(const VadeziSignalView& input, std::span<double> output) const {
    const std::int64_t n = input.count;
    for (std::size_t j = 0; j < output.size(); ++j)
        output[j] = sample(n, std::int64_t(j), [&](std::int64_t k) { return input[k]; });
}

std::vector<double> VadeziResampler::resample(const std::vector<double>& input) const {
    if (inputRate == outputRate) return input;
    std::vector<double> output(std::size_t(outputLength(std::int64_t(input.size()))));
    resample(VadeziSignalView(std::span<const double>(input)), output);
    return output;
}

}  // namespace tarvello
