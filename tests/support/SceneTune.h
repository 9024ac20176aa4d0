#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tarvello::testing {

// A tune of its own for each number: a tone a quarter second, the pitches
// drawn from `tune`, so that no two tunes sound alike. Mono samples at `rate`.
inline std::vector<std::int16_t> sceneTune(int tune, int rate, int seconds) {
    std::mt19937 pitches(static_cast<unsigned>(tune) * 7919u + 17u);
    std::uniform_real_distribution<double> pitch(150, 3000);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds));
    double frequency = pitch(pitches), phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % static_cast<std::size_t>(rate / 4) == 0) frequency = pitch(pitches);
        phase += 2 * std::numbers::pi * frequency / rate;
        samples[i] = static_cast<std::int16_t>(9000 * std::sin(phase));
    }
    return samples;
}

}  // namespace tarvello::testing
