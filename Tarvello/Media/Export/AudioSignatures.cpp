#include "Tarvello/Media/Export/AudioSignatures.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <numbers>

#include <fftw3.h>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/FFTWPlanner.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

constexpr double analysedSeconds = 60;
constexpr double assumedRate = 48000;
constexpr std::size_t minimumWindows = 12;
constexpr int fftSize = 4096;
constexpr int fftBins = fftSize / 2;
constexpr double bandEdges[9] = {50, 120, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr float floorPower = 1e-9f;
constexpr std::size_t minimumFingerprintValues = 640;
constexpr int cancellationInterval = 8;

// What one buffer of the first minute hands on: interleaved samples, rate and channels.
using Buffer = std::function<void(const float* samples, std::size_t count, double rate, int channels)>;

// Reads the first sound track's first minute as interleaved float; false when
// it cannot be read or the stop came (checked every 8th buffer). The reader
// finds the track itself: the file is opened and probed once.
bool readFirstMinute(const fs::path& url, const std::stop_token& stop, const Buffer& buffer) {
    SampleReaderOptions options;
    options.trackIndex = SampleReaderOptions::firstSoundTrack;
    options.stop = stop;
    SampleReader reader(url, options);
    const double rate = reader.sampleRate() > 0 ? reader.sampleRate() : assumedRate;
    const int channels = std::max(reader.channels(), 1);
    const auto limit = static_cast<std::int64_t>(std::llround(analysedSeconds * rate));
    std::int64_t frames = 0;
    int buffers = 0;
    while (frames < limit) {
        if (++buffers % cancellationInterval == 0 && stop.stop_requested()) return false;
        auto chunk = reader.nextChunk();
        if (!chunk) break;
        const std::int64_t take = std::min(chunk->frames, limit - frames);
        frames += take;
        if (take <= 0) continue;
        buffer(chunk->samples.data(), static_cast<std::size_t>(take) * static_cast<std::size_t>(channels), rate, channels);
    }
    return !stop.stop_requested();
}

template <class Work>
auto onLane(const std::stop_token& stop, Work work) -> decltype(work()) {
    try {
        return runOnMediaIOLane(stop, work);
    } catch (...) {
        return std::nullopt;
    }
}

struct FFT {
    float* input = nullptr;
    fftwf_complex* output = nullptr;
    fftwf_plan plan = nullptr;

    FFT() {
        std::lock_guard lock(fftwPlannerMutex());
        input = fftwf_alloc_real(fftSize);
        output = fftwf_alloc_complex(fftBins + 1);
        if (input && output) plan = fftwf_plan_dft_r2c_1d(fftSize, input, output, FFTW_ESTIMATE);
    }
    ~FFT() {
        std::lock_guard lock(fftwPlannerMutex());
        if (plan) fftwf_destroy_plan(plan);
        fftwf_free(input);
        fftwf_free(output);
    }
    FFT(const FFT&) = delete;
    FFT& operator=(const FFT&) = delete;
};

// The periodic Hann window of the FFT size.
const std::vector<float>& hannWindow() {
    static const std::vector<float> window = [] {
        std::vector<float> w(fftSize);
        for (int i = 0; i < fftSize; ++i)
            w[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / fftSize)));
        return w;
    }();
    return window;
}

std::vector<float> bandFrame(FFT& fft, const float* samples, std::size_t count, double rate) {
    const auto& window = hannWindow();
    const std::size_t used = std::min<std::size_t>(count, fftSize);
    for (std::size_t i = 0; i < used; ++i) fft.input[i] = samples[i] * window[i];
    std::fill(fft.input + used, fft.input + fftSize, 0.0f);
    fftwf_execute(fft.plan);

    const double binWidth = rate / fftSize;
    std::vector<float> values(8);
    for (int b = 0; b < 8; ++b) {
        const int lower = std::max(1, static_cast<int>(bandEdges[b] / binWidth));
        const int upper = std::min(fftBins - 1, static_cast<int>(bandEdges[b + 1] / binWidth));
        float power = 0;
        for (int k = lower; k <= upper; ++k) {
            const float re = fft.output[k][0], im = fft.output[k][1];
            power += re * re + im * im;
        }
        values[static_cast<std::size_t>(b)] = std::log10(power + floorPower);
    }
    float mean = 0;
    for (float v : values) mean += v;
    mean /= 8;
    for (float& v : values) v -= mean;
    return values;
}

// The first minute as the channels' mean, read on a lane.
struct FirstMinuteSound {
    std::vector<float> samples;
    double rate = 0;
};

std::optional<FirstMinuteSound> readFirstMinuteSound(const fs::path& url, const std::stop_token& stop) {
    return onLane(stop, [&]() -> std::optional<FirstMinuteSound> {
        FirstMinuteSound out;
        const bool read = readFirstMinute(url, stop, [&](const float* s, std::size_t n, double rate, int channels) {
            if (out.rate == 0) {
                out.rate = rate;
                out.samples.reserve(static_cast<std::size_t>(analysedSeconds * rate));
            }
            const auto c = static_cast<std::size_t>(channels);
            for (std::size_t f = 0; f + c <= n; f += c) {
                float sum = 0;
                for (std::size_t k = 0; k < c; ++k)
                    if (std::isfinite(s[f + k])) sum += s[f + k];
                out.samples.push_back(sum / static_cast<float>(c));
            }
        });
        if (!read) return std::nullopt;
        return out;
    });
}

std::optional<AudioSpectralFingerprint> spectralFingerprintOf(const FirstMinuteSound& sound) {
    FFT fft;
    if (!fft.plan) return std::nullopt;
    const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(0.1 * sound.rate));
    std::vector<float> values;
    for (std::size_t start = 0; start + hop <= sound.samples.size(); start += hop) {
        const auto frame = bandFrame(fft, sound.samples.data() + start, hop, sound.rate);
        values.insert(values.end(), frame.begin(), frame.end());
    }
    if (values.size() < minimumFingerprintValues) return std::nullopt;
    return AudioSpectralFingerprint(8, std::move(values), 0.1);
}

}  // namespace

std::vector<float> spectralBandFrame(const float* samples, std::size_t count, double rate) {
    FFT fft;
    if (!fft.plan) return {};
    return bandFrame(fft, samples, count, rate);
}

std::optional<AudioTemporalSignature> computeAudioTemporalSignature(const fs::path& url, std::stop_token stop) {
    return onLane(stop, [&]() -> std::optional<AudioTemporalSignature> {
        std::vector<double> windows;
        std::size_t windowSize = 0, count = 0;
        double sum = 0;
        const bool read = readFirstMinute(url, stop, [&](const float* s, std::size_t n, double rate, int channels) {
            if (windowSize == 0)
                windowSize = std::max<std::size_t>(1, static_cast<std::size_t>(channels) *
                                                          static_cast<std::size_t>(rate * 0.5));
            for (std::size_t i = 0; i < n; ++i) {
                if (!std::isfinite(s[i])) continue;
                sum += static_cast<double>(s[i]) * s[i];
                if (++count == windowSize) {
                    windows.push_back(std::sqrt(sum / static_cast<double>(count)));
                    sum = 0;
                    count = 0;
                }
            }
        });
        if (!read) return std::nullopt;
        if (windowSize > 0 && count > windowSize / 2) windows.push_back(std::sqrt(sum / static_cast<double>(count)));
        if (windows.size() < minimumWindows) return std::nullopt;
        return AudioTemporalSignature{0.5, std::move(windows)};
    });
}

std::optional<AudioSpectralFingerprint> computeAudioSpectralFingerprint(const fs::path& url, std::stop_token stop) {
    // Only the reading holds the lane: the bands are worked out on the
    // caller's thread while the lane reads the next file.
    const auto sound = readFirstMinuteSound(url, stop);
    if (!sound || stop.stop_requested()) return std::nullopt;
    return spectralFingerprintOf(*sound);
}

}  // namespace tarvello
