#include "VadeziMixer/Engine/IntegerPCMDither.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tarvello {

EWeightedShaper::EWeightedShaper(int channels) : fehler(std::max(channels, 1), std::array<double, 5>{}) {}

double EWeightedShaper::rueckfuehrung(int kanal) const {
    const auto& e = fehler[kanal];
    double sum = 0;
    for (size_t k = 0; k < koeffizienten.size(); ++k) sum += koeffizienten[k] * e[k];
    return sum;
}

void EWeightedShaper::melde(double fehlerWert, int kanal) {
    auto& e = fehler[kanal];
    for (size_t k = e.size() - 1; k > 0; --k) e[k] = e[k - 1];
    e[0] = std::clamp(fehlerWert, -2.0, 2.0);
}

bool IntegerPCMDither::shapingSuitable(std::optional<double> sampleRate) {
    return !sampleRate || *sampleRate >= 44100;
}

IntegerPCMDither::IntegerPCMDither(int bits, int channels, bool shaped, std::optional<uint64_t> seed,
                                   std::optional<double> sampleRate)
    : channels_(std::max(channels, 1)) {
    if (bits == 8) {
        // WAV's 8-bit samples are unsigned around 128; packed so.
        scale_ = 128.0f;
        maxCode_ = 127;
        minCode_ = -128;
        bytesPerSample_ = 1;
    } else if (bits == 16) {
        scale_ = 32768.0f;
        maxCode_ = 32767;
        minCode_ = -32768;
        bytesPerSample_ = 2;
        if (shaped && shapingSuitable(sampleRate)) shaper_.emplace(channels_);
    } else {
        scale_ = 8388608.0f;
        maxCode_ = 8388607;
        minCode_ = -8388608;
        bytesPerSample_ = 3;
    }
    if (seed) {
        rng_ = *seed;
    } else {
        std::random_device device;
        rng_ = (static_cast<uint64_t>(device()) << 32) | device();
    }
}

int32_t IntegerPCMDither::quantize(double x) {
    // The channel matters only to the shaper; the division is costly per sample.
    const int c = shaper_ ? static_cast<int>(sampleIndex_ % channels_) : 0;
    ++sampleIndex_;
    if (std::isnan(x) || (keepsSilence_ && x == 0.0)) {
        if (shaper_) shaper_->melde(0.0, c);
        return 0;
    }
    rng_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = rng_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const double d = (static_cast<double>(z >> 32) / 4294967296.0 - 0.5) +
                     (static_cast<double>(z & 0xFFFFFFFFull) / 4294967296.0 - 0.5);

    double v = x * scale_;
    if (shaper_) v -= shaper_->rueckfuehrung(c);
    const double s = v + d;
    // Clamp before the integer conversion: infinities and huge values must not reach it.
    const double rounded = s < 0 ? std::trunc(s - 0.5) : std::trunc(s + 0.5);
    const double q = std::clamp(rounded, static_cast<double>(minCode_), static_cast<double>(maxCode_));
    if (shaper_) shaper_->melde(q - v, c);
    return static_cast<int32_t>(q);
}

void IntegerPCMDither::pack(int32_t code, std::vector<uint8_t>& out) const {
    if (bytesPerSample_ == 1) {
        out.push_back(static_cast<uint8_t>(code + 128));
    } else if (bytesPerSample_ == 2) {
        const auto u = static_cast<uint16_t>(code);
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    } else {
        const uint32_t u = code < 0 ? static_cast<uint32_t>(code + (1 << 24)) : static_cast<uint32_t>(code);
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>((u >> 8) & 0xFF));
        out.push_back(static_cast<uint8_t>((u >> 16) & 0xFF));
    }
}

std::vector<uint8_t> IntegerPCMDither::quantizeToBytes(std::span<const double> samples, double gain) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * bytesPerSample_);
    for (double x : samples) pack(quantize(x * gain), out);
    return out;
}

std::vector<uint8_t> IntegerPCMDither::quantizeToBytes(std::span<const float> samples) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * bytesPerSample_);
    for (float x : samples) pack(quantize(static_cast<double>(x)), out);
    return out;
}

std::vector<int32_t> IntegerPCMDither::quantizeCodes(std::span<const float> samples) {
    std::vector<int32_t> out;
    out.reserve(samples.size());
    for (float x : samples) out.push_back(quantize(static_cast<double>(x)));
    return out;
}

}  // namespace tarvello
