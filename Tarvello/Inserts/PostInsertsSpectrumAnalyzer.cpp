#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "VadeziMixer/Engine/VadeziFFT.h"

namespace tarvello {

double PostInsertsSpectrumTransform::bandLow(int j, double sampleRate) {
    return 20 * std::pow(sampleRate / 2 / 20, double(j) / 1023);
}

std::unique_ptr<PostInsertsSpectrumTransform> PostInsertsSpectrumTransform::make(int size, double sampleRate) {
    if (size < 16 || (size & (size - 1)) != 0 || !(sampleRate > 0)) return nullptr;
    return std::unique_ptr<PostInsertsSpectrumTransform>(new PostInsertsSpectrumTransform(size, sampleRate));
}

PostInsertsSpectrumTransform::PostInsertsSpectrumTransform(int size, double sampleRate)
    : size_(size),
      window_(std::size_t(size)),
      fft_(std::make_unique<VadeziFFT>(size)),
      real_(std::size_t(size)),
      imag_(std::size_t(size)),
      mean_(std::size_t(size / 2 + 1)),
      db_(std::size_t(size / 2 + 1)) {
    double squares = 0;
    for (int j = 0; j < size; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / size);
        window_[std::size_t(j)] = float(w);
        sumWindow_ += w;
        squares += w * w;
    }
    enbw_ = size * squares / (sumWindow_ * sumWindow_);
    const double binWidth = sampleRate / size;
    const int half = size / 2;
    for (int j = 0; j < bands; ++j) {
        const double low = bandLow(j, sampleRate);
        const double high = bandLow(j + 1, sampleRate);
        Band band;
        band.first = std::max(std::min(int(std::trunc(low / binWidth)), half), 1);
        band.last = std::max(std::min(int(std::trunc(high / binWidth)), half), band.first);
        band.fraction = std::clamp(low / binWidth - band.first, 0.0, 1.0);
        ranges_[std::size_t(j)] = band;
    }
}

PostInsertsSpectrumTransform::~PostInsertsSpectrumTransform() = default;

std::optional<PostInsertsSpectrumFrame> PostInsertsSpectrumTransform::analyze(const float* samples,
                                                                             std::int64_t stride, int channels,
                                                                             bool hasPresentationTime,
                                                                             std::uint64_t epoch, double sampleRate,
                                                                             double presentationEnd) {
    const int n = size_;
    const int half = n / 2;
    std::fill(mean_.begin(), mean_.end(), 0.0f);
    const double scale = 4 / (sumWindow_ * sumWindow_ * channels);
    for (int c = 0; c < channels; ++c) {
        const float* x = samples + std::size_t(c) * std::size_t(stride);
        float m = 0;
        for (int j = 0; j < n; ++j) m = std::max(m, std::fabs(x[j]));
        for (int j = 0; j < n; ++j)
            if (!std::isfinite(x[j])) return std::nullopt;
        if (m == 0) continue;
        for (int j = 0; j < n; ++j) {
            real_[std::size_t(j)] = double(x[j]) * window_[std::size_t(j)];
            imag_[std::size_t(j)] = 0;
        }
        fft_->forward(real_.data(), imag_.data());
        for (int k = 0; k <= half; ++k) {
            const double power = real_[std::size_t(k)] * real_[std::size_t(k)] + imag_[std::size_t(k)] * imag_[std::size_t(k)];
            if (k == 0 && !std::isfinite(power)) return std::nullopt;
            mean_[std::size_t(k)] += float(scale * power);
        }
    }
    mean_[0] *= 0.25f;
    mean_[std::size_t(half)] *= 0.25f;
    double total = 0;
    for (float v : mean_) total += v;
    PostInsertsSpectrumFrame frame;
    frame.windowMeanSquare = (total + mean_[0] + mean_[std::size_t(half)]) * 0.5 / enbw_;
    for (int k = 0; k <= half; ++k) {
        const float v = std::max(mean_[std::size_t(k)], 1e-18f);
        db_[std::size_t(k)] = 10 * std::log10(v);
    }
    frame.binDB = db_;
    frame.contourDB.resize(bands);
    for (int j = 0; j < bands; ++j) {
        const auto& band = ranges_[std::size_t(j)];
        float value;
        if (band.first < band.last) {
            value = *std::max_element(db_.begin() + band.first, db_.begin() + band.last + 1);
        } else {
            const float at = db_[std::size_t(band.first)];
            const float next = db_[std::size_t(std::min(band.first + 1, half))];
            value = float(at + (next - at) * band.fraction);
        }
        frame.contourDB[std::size_t(j)] = value;
    }
    frame.sampleRate = sampleRate;
    frame.fftSize = n;
    frame.channels = channels;
    frame.equivalentNoiseBandwidthBins = enbw_;
    frame.hasPresentationTime = hasPresentationTime;
    frame.epoch = epoch;
    frame.presentationEnd = presentationEnd;
    return frame;
}

std::unique_ptr<PostInsertsSpectrumAnalyzer> PostInsertsSpectrumAnalyzer::make(const PostInsertsSpectrumFormat& format) {
    auto analyzer = std::unique_ptr<PostInsertsSpectrumAnalyzer>(new PostInsertsSpectrumAnalyzer());
    analyzer->format_ = format;
    for (int divisor : {1, 2, 4, 8}) {
        auto transform = PostInsertsSpectrumTransform::make(format.fftSize / divisor, format.sampleRate);
        if (!transform) return nullptr;
        analyzer->transforms_[format.fftSize / divisor] = std::move(transform);
    }
    for (int j = 0; j < PostInsertsSpectrumTransform::bands; ++j) {
        const double a = std::clamp(std::log(PostInsertsSpectrumTransform::bandLow(j, format.sampleRate) / 300) /
                                        std::log(4.0),
                                    0.0, 1.0);
        analyzer->shortWeights_[std::size_t(j)] = a * a * (3 - 2 * a);
    }
    return analyzer;
}

PostInsertsSpectrumTransform* PostInsertsSpectrumAnalyzer::transform(int size) const {
    const auto found = transforms_.find(size);
    return found == transforms_.end() ? nullptr : found->second.get();
}

}  // namespace tarvello
