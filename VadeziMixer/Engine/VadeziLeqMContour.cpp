/*
 * Fits three peaking cuts to a target curve once, in the constructor, then runs samples through
 * them one section after another. The fit works in dB against targetDB(), which scales the M
 * weighting's rise over 1 kHz to the wanted depth. sections carry the running filter state, while
 * designSections keep the fitted copy that responseDB() reads.
 */
#include "VadeziMixer/Engine/VadeziLeqMContour.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziMath.h"

namespace tarvello {

namespace {
struct ContourBand {
    double frequency;
    double q;
};
constexpr std::array<ContourBand, 3> contourBands{{{2500, 0.8}, {6300, 0.85}, {10000, 0.9}}};

// The floor of 1e-9 equals -180 dB and keeps the logarithm finite for a magnitude of zero.
double contourDB(const VadeziBiquad& section, double frequency, double sampleRate) {
    return 20 * std::log10(std::max(section.magnitude(frequency, sampleRate), 1e-9));
}
}  // namespace

double VadeziLeqMContour::targetDB(double f, double depth) {
    if (f <= lowerBound || f >= upperBound) return 0;
    const double m1000 = VadeziMWeighting::responseDB(1000);
    const double span = VadeziMWeighting::responseDB(peakFrequency) - m1000;
    if (span <= 0) return 0;
    // At 2 kHz rel is 5.6 / 12.2 = 0.46 and the taper is 1, so a depth of 2.6 gives about -1.19
    // dB; at 6300 Hz rel is 1 and the target is the full -2.6 dB.
    const double rel = std::clamp((VadeziMWeighting::responseDB(f) - m1000) / span, 0.0, 1.0);
    const double x = (std::log10(f) - 3) / std::log10(12.0);
    const double taper = x <= 0 ? 0 : std::min(3 * (0.5 - 0.5 * std::cos(2 * M_PI * std::min(x, 1.0))), 1.0);
    return taper * rel * -depth;
}

VadeziLeqMContour::VadeziLeqMContour(double rate, double depth) : sampleRate(rate), depthDB(depth) {
    std::array<double, 64> grid{}, target{};
    for (int i = 0; i < 64; ++i) {
        // 64 log-spaced points from 800 to 16000 Hz; those outside the bounds have a target of 0
        // dB, so cuts that spill over count as error.
        grid[std::size_t(i)] = 800 * std::pow(20.0, i / 63.0);
        target[std::size_t(i)] = targetDB(grid[std::size_t(i)], depth);
    }
    std::array<double, 3> gains{-depth / 2, -depth / 2, -depth / 2};
    for (int sweep = 0; sweep < 40; ++sweep) {
        for (std::size_t l = 0; l < 3; ++l) {
            const auto unit = VadeziFilterDesign::peaking(contourBands[l].frequency, contourBands[l].q, -1, rate);
            std::array<VadeziBiquad, 3> current;
            for (std::size_t k = 0; k < 3; ++k)
                current[k] = VadeziFilterDesign::peaking(contourBands[k].frequency, contourBands[k].q, gains[k], rate);
            double num = 0, den = 0;
            for (std::size_t i = 0; i < 64; ++i) {
                double others = 0;
                for (std::size_t k = 0; k < 3; ++k)
                    if (k != l) others += contourDB(current[k], grid[i], rate);
                // A section's dB curve is treated as proportional to its gain: the least-squares
                // factor num / den scales the -1 dB curve, hence the minus sign below. Later bands
                // already see the gains updated in this sweep.
                const double u = contourDB(unit, grid[i], rate);
                num += (target[i] - others) * u;
                den += u * u;
            }
            if (den > 1e-12) gains[l] = std::clamp(-num / den, -12.0, 0.0);
        }
    }
    for (std::size_t k = 0; k < 3; ++k)
        sections.push_back(VadeziFilterDesign::peaking(contourBands[k].frequency, contourBands[k].q, gains[k], rate));
    designSections = sections;
}

double VadeziLeqMContour::responseDB(double f) const {
    double sum = 0;
    for (const auto& section : designSections) sum += contourDB(section, f, sampleRate);
    return sum;
}

std::vector<double> VadeziLeqMContour::apply(const std::vector<double>& input) {
    std::vector<double> output = input;
    applyInPlace(output);
    return output;
}

void VadeziLeqMContour::applyInPlace(std::span<double> samples, const std::function<void()>& release) {
    // Clearing the state makes each call independent of the samples filtered before it.
    for (auto& section : sections) section.reset();
    for (auto& section : sections) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = section.process(samples[i]);
            if (i > 0 && std::int64_t(i) % VadeziMath::releaseStride == 0 && release) release();
        }
        if (release) release();
    }
}

}  // namespace tarvello
