#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvello {

// Magnitudes in frame-major order: all bins of frame 0, then frame 1, ...
struct DudarEzeduMagnitudes {
    std::vector<float> values;
    std::int64_t frames = 0;
    std::int64_t bins = 0;
};

// A short-time Fourier analysis of one channel into magnitudes, with a periodic
// Hann window and frames centred on multiples of the hop (zero padding, no
// reflection). Immutable once made; one object may serve many threads.
class DudarEzeduSTFT {
public:
    // N must be a power of two of at least 2 and the hop positive; anything else stops the process.
    DudarEzeduSTFT(std::int64_t fftSize, std::int64_t hopSize);
    ~DudarEzeduSTFT();
    DudarEzeduSTFT(const DudarEzeduSTFT&) = delete;
    DudarEzeduSTFT& operator=(const DudarEzeduSTFT&) = delete;

    // The process-wide set-up for (N, hop), made on first request and kept.
    static std::shared_ptr<const DudarEzeduSTFT> shared(std::int64_t fftSize, std::int64_t hopSize);

    DudarEzeduMagnitudes magnitudes(const std::vector<float>& channel) const;

    std::int64_t fftSize() const { return fftSize_; }
    std::int64_t hopSize() const { return hopSize_; }
    std::uint64_t log2n() const { return log2n_; }
    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& windowNormalizer() const { return windowNormalizer_; }
    const std::vector<float>& windowSquared() const { return windowSquared_; }

private:
    std::int64_t fftSize_;
    std::int64_t hopSize_;
    std::uint64_t log2n_ = 0;
    void* plan_ = nullptr;
    std::vector<float> window_;
    std::vector<float> windowNormalizer_;
    std::vector<float> windowSquared_;
};

}  // namespace tarvello
