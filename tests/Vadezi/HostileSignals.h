/*
 * Produces test signals as interleaved floats and measures the peak that lies between their
 * samples. The generator fills a buffer from a seeded random source, and two of its kinds then
 * pass through a brick-wall filter over the whole signal. The peak measurement takes a buffer of
 * the same layout and interpolates it by FFT. FFTW's transforms are unnormalised, so both FFT
 * users divide by the forward length.
 */
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarvello::testing {

// Material that drives a true-peak limiter hard: broadband and clipped noise,
// bursts near Nyquist, a dense mix with drum-like hits. Interleaved floats.
enum class Hostile { whiteNoise, pinkNoise, clippedNoise, squareWaves, nyquistBursts, musicMix, bandLimitedNoise };

inline std::string hostileName(Hostile h) {
    switch (h) {
        case Hostile::whiteNoise: return "white noise";
        case Hostile::pinkNoise: return "pink noise";
        case Hostile::clippedNoise: return "clipped noise";
        case Hostile::squareWaves: return "square waves";
        case Hostile::nyquistBursts: return "bursts near Nyquist";
        case Hostile::musicMix: return "music-like mix";
        case Hostile::bandLimitedNoise: return "band-limited noise";
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // about a kind without a name.
    return "?";
}

// Pink noise from white by Kellet's filter.
struct KelletPink {
    // Filter memory carried from sample to sample, so one object must serve a single channel.
    double b[7] = {};
    double next(double w) {
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] - w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        // b[6] still holds a share of the previous white sample here. Updating it before this sum
        // would lose that one-sample delay.
        const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
        b[6] = w * 0.115926;
        return pink;
    }
};

// Content below `edge` x the rate only, by a brick wall over the whole signal.
inline void bandLimit(std::vector<float>& x, int channels, double edge) {
    const int n = static_cast<int>(x.size() / channels);
    std::vector<float> line(n);
    std::vector<fftwf_complex> spectrum(n / 2 + 1);
    // Both plans keep the addresses of these buffers, so the vectors must not be resized while the
    // plans exist.
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, line.data(), spectrum.data(), FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum.data(), line.data(), FFTW_ESTIMATE);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < n; ++i) line[i] = x[static_cast<size_t>(i) * channels + c];
        fftwf_execute(forward);
        // Bin k lies at k/n of the rate: with n = 48000 and an edge of 0.45, bins from 21600 up
        // are cleared.
        for (int k = 0; k <= n / 2; ++k)
            if (static_cast<double>(k) / n >= edge) spectrum[k][0] = spectrum[k][1] = 0;
        fftwf_execute(inverse);
        for (int i = 0; i < n; ++i) x[static_cast<size_t>(i) * channels + c] = line[i] / static_cast<float>(n);
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
}

// Equal arguments repeat the same signal with the same standard library; the distributions may map
// the generator's numbers differently in another one.
inline std::vector<float> hostileSignal(Hostile kind, int channels, double rate, double seconds, uint32_t seed) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> x(frames * channels, 0.0f);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0, 1);
    switch (kind) {
        case Hostile::whiteNoise:  // peaks some 14 dB above full scale
        case Hostile::bandLimitedNoise:
            for (auto& v : x) v = 1.6f * normal(gen);
            if (kind == Hostile::bandLimitedNoise) bandLimit(x, channels, 0.45);
            break;
        case Hostile::pinkNoise:  // about 11 dB over
            for (int c = 0; c < channels; ++c) {
                // A new filter for each channel, so that no state leaks from one into the next.
                KelletPink pink;
                for (size_t i = 0; i < frames; ++i) x[i * channels + c] = static_cast<float>(0.35 * pink.next(normal(gen)));
            }
            break;
        case Hostile::clippedNoise:  // hard-clipped, then driven 12 dB over
            // The flat tops land at 2.4, since 0.6 is multiplied by 4.
            for (auto& v : x) v = 4.0f * std::clamp(normal(gen), -0.6f, 0.6f);
            break;
        case Hostile::squareWaves: {  // naive squares, 10 dB over, stepping through 997 Hz to 0.32 x the rate
            const double hz[] = {997, 3001, rate / 7.3, rate / 3.1};
            const size_t step = static_cast<size_t>(rate * 0.1);
            for (size_t i = 0; i < frames; ++i) {
                // The frequency changes every 0.1 s and the set repeats after 0.4 s. A
                // quarter-cycle offset keeps neighbouring channels from switching together.
                const double cycles = hz[(i / step) % 4] * static_cast<double>(i) / rate;
                for (int c = 0; c < channels; ++c)
                    x[i * channels + c] = std::fmod(cycles + 0.25 * c, 1.0) < 0.5 ? 3.0f : -3.0f;
            }
            break;
        }
        case Hostile::nyquistBursts: {  // 8 ms gated tones between 0.46 and 0.497 x the rate, 10 dB over
            const double fractions[] = {0.46, 0.48, 0.49, 0.497};
            const size_t period = static_cast<size_t>(rate * 0.02), on = static_cast<size_t>(rate * 0.008);
            std::uniform_real_distribution<double> phase(0, 2 * M_PI);
            for (size_t i = 0; i < frames; ++i) {
                // Frames outside the gate keep the zeros the buffer was created with. At 48 kHz,
                // 384 of every 960 frames sound.
                if (i % period >= on) continue;
                const double f = fractions[(i / period) % 4] * rate;
                for (int c = 0; c < channels; ++c)
                    x[i * channels + c] = static_cast<float>(3.0 * std::sin(2 * M_PI * f * static_cast<double>(i) / rate + c));
            }
            break;
        }
        case Hostile::musicMix: {  // partials up to 0.44 x the rate with noisy hits every 125 ms, band-limited
            std::uniform_real_distribution<double> frequency(40, 0.44 * rate), phase(0, 2 * M_PI);
            for (int c = 0; c < channels; ++c) {
                std::vector<double> f(30), ph(30);
                for (int k = 0; k < 30; ++k) f[k] = frequency(gen), ph[k] = phase(gen);
                for (size_t i = 0; i < frames; ++i) {
                    const double t = static_cast<double>(i) / rate;
                    double v = 0;
                    // Later partials are weaker: the first has weight 1, the thirtieth 1/9.7,
                    // about 0.1.
                    for (int k = 0; k < 30; ++k) v += std::sin(2 * M_PI * f[k] * t + ph[k]) / (1 + 0.3 * k);
                    const double sinceHit = std::fmod(t, 0.125);
                    // The hit's envelope has fallen from 6 to about 0.07 by 0.03 s, so ending it
                    // there leaves only a small step.
                    if (sinceHit < 0.03) v += 6 * std::exp(-150 * sinceHit) * normal(gen);
                    x[i * channels + c] = static_cast<float>(0.35 * v);
                }
            }
            // Has to follow the mixing, because the hits are white noise reaching up to Nyquist.
            // The partials stay below the 0.45 edge.
            bandLimit(x, channels, 0.45);
            break;
        }
    }
    return x;
}

// The ideal band-limited peak in dB: every channel interpolated `factor` times
// by zero-padding its spectrum (with silence around it, so the ends do not wrap).
inline double idealPeakDB(const std::vector<float>& x, int channels, int factor) {
    const size_t frames = x.size() / channels;
    // Leaves at least 511 silent frames and makes the length even, so that bin n/2 is exactly
    // Nyquist: 1000 and 1001 frames both give 1512.
    const int n = static_cast<int>((frames + 512) & ~size_t{1});
    const int wide = n * factor;
    std::vector<float> line(n), fine(wide);
    std::vector<fftwf_complex> spectrum(wide / 2 + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, line.data(), spectrum.data(), FFTW_ESTIMATE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(wide, spectrum.data(), fine.data(), FFTW_ESTIMATE);
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        std::fill(line.begin(), line.end(), 0.0f);
        for (size_t i = 0; i < frames; ++i) line[i] = x[i * channels + c];
        fftwf_execute(forward);
        // The forward transform writes only up to bin n/2 and the inverse overwrites its input, so
        // the upper bins must be cleared again for each channel.
        for (int k = n / 2 + 1; k <= wide / 2; ++k) spectrum[k][0] = spectrum[k][1] = 0;
        // Needs a factor of 2 or more, where this bin lies below the new Nyquist.
        spectrum[n / 2][0] *= 0.5f;  // the Nyquist bin splits between its two images
        spectrum[n / 2][1] *= 0.5f;
        fftwf_execute(inverse);
        // Divides by n, not by the longer output length, because the spectrum was summed over n
        // samples; dividing by `wide` would lower the peak by the factor.
        for (float v : fine) peak = std::max(peak, std::fabs(static_cast<double>(v)) / n);
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    return peak > 0 ? 20 * std::log10(peak) : -120.0;
}

}  // namespace tarvello::testing
