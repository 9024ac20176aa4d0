#include "Tarvello/Media/Export/AudioSignatures.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>

#include <fftw3.h>
#include <emmintrin.h>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/FFTWPlanner.h"
#include "Tarvello/Media/Loudness/PCMChunkReader.h"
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
// Eight frames of eight bands: short material (a sting, a one-second spot)
// is measured too, and compared with sounds as short (the matching engine's
// `fingerprintShortestFrames`).
constexpr std::size_t minimumFingerprintValues = 64;
constexpr int cancellationInterval = 8;
constexpr std::size_t directChunkFrames = 16384;

// What one buffer of the first minute hands on: interleaved samples, rate and channels.
using Buffer = std::function<void(const float* samples, std::size_t count, double rate, int channels)>;

// Hands the buffers of the first minute on until `next` runs dry; false when
// the stop came (checked every 8th buffer).
template <class Next>
bool passFirstMinute(double rate, int channels, const std::stop_token& stop, Next next, const Buffer& buffer) {
    const auto limit = static_cast<std::int64_t>(std::llround(analysedSeconds * rate));
    std::int64_t frames = 0;
    int buffers = 0;
    while (frames < limit) {
        if (++buffers % cancellationInterval == 0 && stop.stop_requested()) return false;
        const std::optional<std::pair<const float*, std::int64_t>> chunk = next();
        if (!chunk) break;
        const std::int64_t take = std::min(chunk->second, limit - frames);
        frames += take;
        if (take <= 0) continue;
        buffer(chunk->first, static_cast<std::size_t>(take) * static_cast<std::size_t>(channels), rate, channels);
    }
    return !stop.stop_requested();
}

// A WAV a reader already found to hold plain samples is read from its bytes:
// the same values, without a decoder's cost.
std::optional<bool> readFirstMinuteDirectly(const fs::path& url, const std::stop_token& stop, const Buffer& buffer) {
    if (!SampleReader::isKnownPlainSampleFile(url)) return std::nullopt;
    auto pcm = LoudnessAnalyzer::PCMChunkReader::open(url, stop);
    if (!pcm || !isSupportedSampleRate(pcm->sampleRate())) return std::nullopt;
    const auto channels = static_cast<int>(pcm->channels());
    std::vector<float> samples;
    return passFirstMinute(pcm->sampleRate(), channels, stop, [&]() -> std::optional<std::pair<const float*, std::int64_t>> {
        if (!pcm->next(samples, directChunkFrames)) return std::nullopt;
        return std::pair{samples.data(), static_cast<std::int64_t>(samples.size() / static_cast<std::size_t>(channels))};
    }, buffer);
}

// Reads the first sound track's first minute as interleaved float; false when
// it cannot be read or the stop came (checked every 8th buffer). The reader
// finds the track itself: the file is opened and probed once.
bool readFirstMinute(const fs::path& url, const std::stop_token& stop, const Buffer& buffer) {
    if (const auto read = readFirstMinuteDirectly(url, stop, buffer)) return *read;
    SampleReaderOptions options;
    options.trackIndex = SampleReaderOptions::firstSoundTrack;
    options.stop = stop;
    SampleReader reader(url, options);
    const double rate = reader.sampleRate() > 0 ? reader.sampleRate() : assumedRate;
    const int channels = std::max(reader.channels(), 1);
    std::optional<PCMChunk> chunk;
    return passFirstMinute(rate, channels, stop, [&]() -> std::optional<std::pair<const float*, std::int64_t>> {
        chunk = reader.nextChunk();
        if (!chunk) return std::nullopt;
        return std::pair{static_cast<const float*>(chunk->samples.data()), chunk->frames};
    }, buffer);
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

// The summed power of bins lower…upper, two bins to a register in four
// running sums: the sum of one band does not wait on each addition before it.
float binPower(const fftwf_complex* bins, int lower, int upper) {
    const float* values = &bins[lower][0];
    const int count = upper >= lower ? upper - lower + 1 : 0;
    __m128 sum = _mm_setzero_ps();
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128 pair = _mm_loadu_ps(values + 2 * k);
        sum = _mm_add_ps(sum, _mm_mul_ps(pair, pair));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sum);
    float power = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; k < count; ++k) {
        const float re = values[2 * k], im = values[2 * k + 1];
        power += re * re + im * im;
    }
    return power;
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
        values[static_cast<std::size_t>(b)] = std::log10(binPower(fft.output, lower, upper) + floorPower);
    }
    float mean = 0;
    for (float v : values) mean += v;
    mean /= 8;
    for (float& v : values) v -= mean;
    return values;
}

// Appends each whole frame's mean over its channels; a sample that is not
// finite counts as silence.
void appendChannelMean(std::vector<float>& out, const float* s, std::size_t n, std::size_t c) {
    const std::size_t frames = n / c;
    const std::size_t first = out.size();
    out.resize(first + frames);
    float* to = out.data() + first;
    const auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    // Four frames at a time: a value is finite when its magnitude is at most
    // the largest float (NaN fails the comparison), and halving is exact.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    const auto finite4 = [&](__m128 v) { return _mm_and_ps(v, _mm_cmple_ps(_mm_and_ps(v, magnitude), largest)); };
    std::size_t f = 0;
    if (c == 1) {
        for (; f + 4 <= frames; f += 4) _mm_storeu_ps(to + f, finite4(_mm_loadu_ps(s + f)));
        for (; f < frames; ++f) to[f] = finite(s[f]);
    } else if (c == 2) {
        const __m128 half = _mm_set1_ps(0.5f);
        for (; f + 4 <= frames; f += 4) {
            const __m128 a = finite4(_mm_loadu_ps(s + 2 * f));
            const __m128 b = finite4(_mm_loadu_ps(s + 2 * f + 4));
            const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(to + f, _mm_mul_ps(_mm_add_ps(left, right), half));
        }
        for (; f < frames; ++f) to[f] = (finite(s[2 * f]) + finite(s[2 * f + 1])) / 2.0f;
    } else {
        const auto divisor = static_cast<float>(c);
        for (; f < frames; ++f) {
            float sum = 0;
            for (std::size_t k = 0; k < c; ++k) sum += finite(s[f * c + k]);
            to[f] = sum / divisor;
        }
    }
}

}  // namespace

std::optional<FirstMinuteSound> readFirstMinuteSound(const fs::path& url, std::stop_token stop) {
    try {
        FirstMinuteSound out;
        const bool read = readFirstMinute(url, stop, [&](const float* s, std::size_t n, double rate, int channels) {
            if (out.rate == 0) {
                out.rate = rate;
                out.samples.reserve(static_cast<std::size_t>(analysedSeconds * rate));
            }
            appendChannelMean(out.samples, s, n, static_cast<std::size_t>(channels));
        });
        if (!read) return std::nullopt;
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<AudioSpectralFingerprint> spectralFingerprintOf(const FirstMinuteSound& sound) {
    if (!(sound.rate > 0)) return std::nullopt;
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
    const auto sound = onLane(stop, [&] { return readFirstMinuteSound(url, stop); });
    if (!sound || stop.stop_requested()) return std::nullopt;
    return spectralFingerprintOf(*sound);
}

}  // namespace tarvello
