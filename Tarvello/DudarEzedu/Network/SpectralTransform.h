#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvello {

// A complex spectrogram [B, C, F, T], row-major.
struct DudarEzeduSpectrogram {
    std::int64_t batch = 0, channels = 0, bins = 0, frames = 0;
    std::vector<std::complex<float>> data;

    std::complex<float>& at(std::int64_t b, std::int64_t c, std::int64_t f, std::int64_t t) {
        return data[static_cast<std::size_t>(((b * channels + c) * bins + f) * frames + t)];
    }
    const std::complex<float>& at(std::int64_t b, std::int64_t c, std::int64_t f, std::int64_t t) const {
        return data[static_cast<std::size_t>(((b * channels + c) * bins + f) * frames + t)];
    }
};

// Centred STFT with constant zero padding of nFFT / 2 on both sides, the window
// applied to every frame and an unscaled forward transform. x is [B, C, L].
DudarEzeduSpectrogram stft(const std::vector<float>& x, std::int64_t batch, std::int64_t channels, std::int64_t length,
                           std::int64_t nFFT, std::int64_t hopLength, const std::vector<float>& window);

// Windowed overlap-add normalised by the summed squared window (at least 1e-6);
// the result is [B, C, length], or [B, C, (T - 1) hop] without a length.
std::vector<float> istft(const DudarEzeduSpectrogram& y, std::int64_t nFFT, std::int64_t hopLength,
                         const std::vector<float>& window, std::optional<std::int64_t> length);

// Zero columns before and after the second axis of a [rows, cols] array.
std::vector<float> padColumns(const std::vector<float>& x, std::int64_t rows, std::int64_t cols, std::int64_t before,
                              std::int64_t after);

}  // namespace tarvello
