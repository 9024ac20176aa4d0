#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "HostileSignals.h"

namespace tarvello::testing {

// Programme material whose peaks between samples depend on its content near
// Nyquist: hard-clipped drums, cymbal-like bursts, pink and white noise, and a
// distorted guitar that holds little up there. Stereo, interleaved, generated.
enum class PeakMaterial { clippedDrums, cymbalBursts, pinkNoise, whiteNoise, distortedGuitar };

inline std::string peakMaterialName(PeakMaterial m) {
    switch (m) {
        case PeakMaterial::clippedDrums: return "hard-clipped drums";
        case PeakMaterial::cymbalBursts: return "cymbal-like bursts";
        case PeakMaterial::pinkNoise: return "pink noise";
        case PeakMaterial::whiteNoise: return "white noise";
        case PeakMaterial::distortedGuitar: return "distorted guitar";
    }
    return "?";
}

inline const std::vector<PeakMaterial>& allPeakMaterials() {
    static const std::vector<PeakMaterial> all = {PeakMaterial::clippedDrums, PeakMaterial::cymbalBursts,
                                                  PeakMaterial::pinkNoise, PeakMaterial::whiteNoise,
                                                  PeakMaterial::distortedGuitar};
    return all;
}

inline std::vector<float> peakMaterial(PeakMaterial kind, double rate, double seconds, uint32_t seed) {
    constexpr int channels = 2;
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> x(frames * channels);
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0, 1);
    for (int c = 0; c < channels; ++c) {
        switch (kind) {
            case PeakMaterial::clippedDrums: {  // kick, snare and hats, driven 6 dB into a hard clip at full scale
                double smooth = 0;
                for (size_t i = 0; i < frames; ++i) {
                    const double t = static_cast<double>(i) / rate;
                    const double beat = std::fmod(t, 0.5), off = std::fmod(t + 0.25, 0.5), hat = std::fmod(t, 0.125);
                    const double n = normal(gen);
                    smooth = 0.6 * smooth + 0.4 * n;
                    double v = 0.9 * std::sin(2 * M_PI * (50 * beat + 2 * (1 - std::exp(-30 * beat)))) * std::exp(-9 * beat);
                    if (off < 0.25) v += (0.35 * smooth + 0.5 * std::sin(2 * M_PI * 190 * off)) * std::exp(-22 * off);
                    v += 0.12 * (n - smooth) * std::exp(-60 * hat);
                    x[i * channels + c] = static_cast<float>(std::clamp(2 * v, -1.0, 1.0));
                }
                break;
            }
            case PeakMaterial::cymbalBursts: {  // brightened noise decaying from a hit every 400 ms
                double previous = 0, soft = 0;
                for (size_t i = 0; i < frames; ++i) {
                    const double since = std::fmod(static_cast<double>(i) / rate, 0.4);
                    const double n = normal(gen);
                    soft = 0.55 * soft + 0.45 * (n - previous);
                    previous = n;
                    x[i * channels + c] = static_cast<float>(0.3 * soft * std::exp(-7 * since));
                }
                break;
            }
            case PeakMaterial::pinkNoise: {
                KelletPink pink;
                for (size_t i = 0; i < frames; ++i) x[i * channels + c] = static_cast<float>(0.09 * pink.next(normal(gen)));
                break;
            }
            case PeakMaterial::whiteNoise:
                for (size_t i = 0; i < frames; ++i) x[i * channels + c] = static_cast<float>(0.25 * normal(gen));
                break;
            case PeakMaterial::distortedGuitar: {  // a saturated power chord through a soft cabinet
                const double chord[3] = {82.4, 123.5, 164.8};
                double cabinet = 0;
                for (size_t i = 0; i < frames; ++i) {
                    const double t = static_cast<double>(i) / rate;
                    double v = 0;
                    for (double hz : chord) v += 2 * std::fmod(hz * t * (1 + 0.001 * c), 1.0) - 1;
                    cabinet += (std::tanh(3 * v) - cabinet) * 0.35;
                    x[i * channels + c] = static_cast<float>(0.8 * cabinet * (0.8 + 0.2 * std::sin(2 * M_PI * 2 * t)));
                }
                break;
            }
        }
    }
    return x;
}

}  // namespace tarvello::testing
