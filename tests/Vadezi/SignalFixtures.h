#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "VadeziMixer/Engine/VadeziSideBySide.h"

namespace tarvello::testing {

// What `work` gives with the processor budget of the engine's side-by-side
// steps fixed at `processors`; the process's own budget afterwards.
template <class Work>
auto withProcessorBudget(int processors, Work&& work) {
    struct Restore {
        ~Restore() { VadeziSideBySide::setProcessorBudgetForTesting(std::nullopt); }
    } restore;
    VadeziSideBySide::setProcessorBudgetForTesting(processors);
    return work();
}

// Seeded Gaussian noise of the given standard deviation.
inline std::vector<double> gaussianNoise(std::size_t n, unsigned seed, double sigma) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0, sigma);
    std::vector<double> x(n);
    for (auto& v : x) v = normal(random);
    return x;
}

// Interleaved test programmes synthesised in place; level in dBFS of a
// full-scale sine (amplitude 10^(dB/20)).
class Programme {
public:
    Programme(int channels, double sampleRate) : channels_(channels), rate_(sampleRate) {}

    int channels() const { return channels_; }
    double sampleRate() const { return rate_; }
    size_t frames() const { return samples.size() / channels_; }

    // Appends `seconds` of a sine on the channels whose level is given (others silent).
    Programme& sine(double seconds, double frequency, const std::vector<double>& levelsDB, double phase = 0) {
        const size_t n = static_cast<size_t>(std::llround(seconds * rate_));
        std::vector<double> gains(channels_, 0.0);
        for (int c = 0; c < channels_ && c < static_cast<int>(levelsDB.size()); ++c)
            if (std::isfinite(levelsDB[c])) gains[c] = std::pow(10.0, levelsDB[c] / 20);
        samples.reserve(samples.size() + n * channels_);
        for (size_t i = 0; i < n; ++i) {
            const double v = std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate_ + phase);
            for (int c = 0; c < channels_; ++c) samples.push_back(static_cast<float>(gains[c] * v));
        }
        return *this;
    }
    Programme& sineAll(double seconds, double frequency, double levelDB) {
        return sine(seconds, frequency, std::vector<double>(channels_, levelDB));
    }
    Programme& noise(double seconds, double amplitude, uint32_t seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const size_t n = static_cast<size_t>(std::llround(seconds * rate_)) * channels_;
        for (size_t i = 0; i < n; ++i) samples.push_back(static_cast<float>(amplitude) * dist(gen));
        return *this;
    }
    Programme& silence(double seconds) {
        samples.insert(samples.end(), static_cast<size_t>(std::llround(seconds * rate_)) * channels_, 0.0f);
        return *this;
    }

    // Raised-cosine fade in and out over the whole programme's ends, so that a
    // meter measures steady state rather than the ringing of a hard edge.
    Programme& fadeEnds(double seconds) {
        const size_t n = std::min(static_cast<size_t>(seconds * rate_), frames() / 2);
        for (size_t i = 0; i < n; ++i) {
            const float g = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / n));
            for (int c = 0; c < channels_; ++c) {
                samples[i * channels_ + c] *= g;
                samples[(frames() - 1 - i) * channels_ + c] *= g;
            }
        }
        return *this;
    }

    std::vector<float> samples;

private:
    int channels_;
    double rate_;
};

}  // namespace tarvello::testing
