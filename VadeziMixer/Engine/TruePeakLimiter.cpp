#include "VadeziMixer/Engine/TruePeakLimiter.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziKaiser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tarvello {
namespace {

constexpr double kLimiterPi = 3.14159265358979323846;

// The detector reads the signal between samples three ways and keeps the
// largest reading, so that the output holds under the ceiling however a meter
// interpolates it:
// - a cascade as accurate as the long meters: a 2x half-band stage with
//   2 x kHalfTaps taps, then kFinePhases phases of kFineTaps taps on the 2x
//   stream, a grid of 16 points per sample; its half-band stage is that of our
//   standard meter, whose short 4x rows (Hann, 12 taps a phase) read the same
//   2x stream too: on broadband material they read images of the content near
//   Nyquist up to 0.3 dB above the finer grid;
// - the short 4x interpolator of 49 taps (12 a phase, Hann) that common meters
//   use below 96 kHz (2x below 192 kHz): it passes images of high-frequency
//   content and reads them as peaks up to 0.4 dB above the true signal;
// - a share of the content above kNyquistBandEdge x the rate: meters disagree
//   most there, and the gain's movement spreads such content into peaks that
//   no reading of the input shows.
constexpr int kHalfTaps = 36;
// The gain's ramp keeps at least this many frames of the look-ahead: a shorter
// half-band stage is taken where the full one would leave less (low rates).
constexpr int kShortestRamp = 24;
constexpr double kHalfBeta = 3.0;
constexpr int kFineTaps = 12;
constexpr int kFinePhases = 8;
constexpr double kFineBeta = 4.0;
constexpr int kMeterTaps = 49;
constexpr int kNyquistBandTaps = 31;
constexpr double kNyquistBandEdge = 0.42;
constexpr float kNyquistBandShare = 0.2f;
// Interpolated values count this much higher: the 16-point grid misses up to
// 0.034 dB of a peak at 0.45 x the rate, the half-band stage ripples by less
// than 0.01 dB.
constexpr float kInterpolationHeadroom = 1.005f;
constexpr int kDetectionPiece = 4096;

double kaiser(double r, double beta) {
    return VadeziKaiser::besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) /
           VadeziKaiser::besselI0(beta);
}

double sinc(double u) { return u == 0 ? 1.0 : std::sin(kLimiterPi * u) / (kLimiterPi * u); }

// `taps` taps that interpolate at `fraction` past tap taps/2 - 1, Kaiser
// windowed over the row's half-width, scaled to unit DC gain.
std::vector<float> sincRow(int taps, double fraction, double beta) {
    const double half = taps / 2.0;
    std::vector<double> c(taps);
    double sum = 0;
    for (int j = 0; j < taps; ++j) {
        const double u = j - (half - 1) - fraction;
        c[j] = sinc(u) * kaiser(u / half, beta);
        sum += c[j];
    }
    std::vector<float> row;
    for (double v : c) row.push_back(static_cast<float>(sum == 0 ? v : v / sum));
    return row;
}

// Rows of the short meter interpolator, phase f's row applied to the newest
// sample first; no rows at 192 kHz and above, where such meters read samples.
std::vector<std::vector<float>> meterRows(double sampleRate) {
    const int factor = sampleRate < 96000 ? 4 : (sampleRate < 192000 ? 2 : 1);
    std::vector<std::vector<float>> rows;
    for (int f = 1; f < factor; ++f) {
        std::vector<float> row;
        for (int j = f; j < kMeterTaps; j += factor) {
            const double m = (j - (kMeterTaps - 1) / 2.0) / factor;
            const double hann = 0.5 - 0.5 * std::cos(2 * kLimiterPi * j / (kMeterTaps - 1));
            row.push_back(static_cast<float>(sinc(m) * hann));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Odd-length high-pass that keeps the content above kNyquistBandEdge.
std::vector<float> nyquistBandFilter() {
    const int half = kNyquistBandTaps / 2;
    std::vector<float> h(kNyquistBandTaps);
    for (int j = 0; j < kNyquistBandTaps; ++j) {
        const double m = j - half;
        const double lowPass = 2 * kNyquistBandEdge * sinc(2 * kNyquistBandEdge * m) * kaiser(m / half, 6.0);
        h[j] = static_cast<float>((m == 0 ? 1.0 : 0.0) - lowPass);
    }
    return h;
}

// out[n] = sum over p of src[n + p × step] × row[p], n < count, summed in the
// order of p: outputs are kept in registers a tile at a time.
template <int Tile>
[[gnu::always_inline]] inline void polyphaseBody(const float* src, std::ptrdiff_t step, const float* row, int taps,
                                                 float* out, size_t count) {
    size_t i = 0;
    for (; i + Tile <= count; i += Tile) {
        float acc[Tile] = {};
        for (int p = 0; p < taps; ++p) {
            const float c = row[p];
            const float* s = src + i + p * step;
            for (int k = 0; k < Tile; ++k) acc[k] += c * s[k];
        }
        for (int k = 0; k < Tile; ++k) out[i + k] = acc[k];
    }
    for (; i < count; ++i) {
        float acc = 0;
        for (int p = 0; p < taps; ++p) acc += row[p] * src[i + p * step];
        out[i] = acc;
    }
}

// The same tile of 32 sums as four vectors of eight, each multiplied and then
// added as the plain loop does: they stay in registers even where the compiler
// neither vectorises nor keeps an array in registers (the checked test build).
[[gnu::target("avx2")]] void polyphaseWide(const float* src, std::ptrdiff_t step, const float* row, int taps,
                                           float* out, size_t count) {
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        const float* s = src + i;
        for (int p = 0; p < taps; ++p, s += step) {
            const __m256 c = _mm256_set1_ps(row[p]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(c, _mm256_loadu_ps(s)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(c, _mm256_loadu_ps(s + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(c, _mm256_loadu_ps(s + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(c, _mm256_loadu_ps(s + 24)));
        }
        _mm256_storeu_ps(out + i, a0);
        _mm256_storeu_ps(out + i + 8, a1);
        _mm256_storeu_ps(out + i + 16, a2);
        _mm256_storeu_ps(out + i + 24, a3);
    }
    polyphaseBody<32>(src + i, step, row, taps, out + i, count - i);
}

void polyphaseNarrow(const float* src, std::ptrdiff_t step, const float* row, int taps, float* out, size_t count) {
    polyphaseBody<16>(src, step, row, taps, out, count);
}

// The same sums on 256-bit vectors where the processor has them (without
// fused multiply-add, so the result does not depend on it).
void polyphase(const float* src, std::ptrdiff_t step, const float* row, int taps, float* out, size_t count) {
    static const bool wide = __builtin_cpu_supports("avx2");
    (wide ? polyphaseWide : polyphaseNarrow)(src, step, row, taps, out, count);
}

void polyphase(const float* src, const float* row, int taps, float* out, size_t count) {
    polyphase(src, 1, row, taps, out, count);
}

// Σ|h| of a row.
double rowGain(const std::vector<float>& row) {
    double sum = 0;
    for (float v : row) sum += std::fabs(static_cast<double>(v));
    return sum;
}

// Σ|h| of each fine row over the samples themselves: the fine stage reads
// samples and half-band values in turn, starting on either; the largest.
double cascadeRowGain(const std::vector<float>& halfRow, int halfTaps, const std::vector<float>& fineRows) {
    double largest = 0;
    for (size_t q = 0; q + kFineTaps <= fineRows.size(); q += kFineTaps)
        for (int start = 0; start < 2; ++start) {
            // Coefficient of each sample from 2 × halfTaps before the first one read.
            std::vector<double> c(static_cast<size_t>(2 * halfTaps + kFineTaps + 2), 0.0);
            for (int p = 0; p < kFineTaps; ++p) {
                const int i = start + p;
                const int m = 2 * halfTaps + i / 2;
                const double f = fineRows[q + static_cast<size_t>(p)];
                if (i % 2 == 0)
                    c[static_cast<size_t>(m - halfTaps)] += f;
                else
                    for (int j = 0; j < 2 * halfTaps; ++j)
                        c[static_cast<size_t>(m - (2 * halfTaps - 1) + j)] += f * halfRow[static_cast<size_t>(j)];
            }
            double sum = 0;
            for (double v : c) sum += std::fabs(v);
            largest = std::max(largest, sum);
        }
    return largest;
}

// The larger of two magnitudes, not-a-number winning.
inline float largerMagnitude(float a, float b) { return a > b || a != a ? a : b; }

// Stretches are judged in segments of this many frames: short enough that a
// loud moment costs little quiet time around it.
constexpr size_t kBoundSegment = 256;
constexpr size_t kSegmentsPerPiece = (kDetectionPiece + kBoundSegment - 1) / kBoundSegment;
// Covers the rounding of the float sums many times over.
constexpr double kReadingBoundMargin = 1.001;

}  // namespace

// Threads that run one task per index with the caller's thread among them.
class TruePeakLimiter::DetectionWorkers {
public:
    explicit DetectionWorkers(int helpers) {
        try {
            for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~DetectionWorkers() { stop(); }
    DetectionWorkers(const DetectionWorkers&) = delete;
    DetectionWorkers& operator=(const DetectionWorkers&) = delete;

    void run(int count, const std::function<void(int)>& task) {
        {
            std::lock_guard lock(mutex_);
            task_ = &task;
            count_ = count;
            next_.store(0);
            busy_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        wake_.notify_all();
        drain(task, count);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        task_ = nullptr;
    }

private:
    void drain(const std::function<void(int)>& task, int count) {
        for (int i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) task(i);
    }
    void work() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            const auto* task = task_;
            const int count = count_;
            lock.unlock();
            drain(*task, count);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* task_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    int busy_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

bool MutableSampleFloats::withFloats(SampleBuffer& buffer, const std::function<void(float*, int64_t)>& body) {
    if (buffer.format) {
        const auto& f = *buffer.format;
        if (f.mediaType != FormatDescription::MediaType::audio || !(f.formatFlags & FormatDescription::flagFloat) ||
            f.bitsPerChannel != 32)
            return false;
    }
    const size_t count = buffer.data.size() / sizeof(float);
    if (count < 1) return false;
    // The bytes are copied out and back: reading them in place as floats would
    // alias the byte storage.
    std::vector<float> floats(count);
    std::memcpy(floats.data(), buffer.data.data(), count * sizeof(float));
    body(floats.data(), static_cast<int64_t>(count));
    std::memcpy(buffer.data.data(), floats.data(), count * sizeof(float));
    return true;
}

TruePeakLimiter::TruePeakLimiter(double sampleRate, int channels, double ceilingDB, double lookAheadMs,
                                 double releaseMs, std::optional<int> detectionChannels,
                                 std::optional<ChannelRange> referenceOnlyChannels)
    : channels_(std::max(channels, 1)) {
    detectionChannels_ = std::clamp(detectionChannels.value_or(channels_), 1, channels_);
    if (referenceOnlyChannels) {
        const auto [first, last] = *referenceOnlyChannels;
        if (first < 0 || last > detectionChannels_ || last < first)
            throw std::invalid_argument("TruePeakLimiter: reference-only channels lie outside the detection channels");
        if (first < last) referenceOnlyChannels_ = referenceOnlyChannels;
    }
    ceiling_ = static_cast<float>(std::pow(10.0, ceilingDB / 20.0));
    // A non-finite or huge look-ahead must not reach the integer conversion.
    const double frames = sampleRate * lookAheadMs / 1000.0;
    constexpr double maximumFrames = 1 << 24;
    if (!(frames >= 9))
        lookAhead_ = 8;
    else
        lookAhead_ = static_cast<int>(std::min(frames, maximumFrames));
    releaseCoeff_ = static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * releaseMs / 1000.0)));

    // The detector sees the signal between frame f and f + 1 once frame
    // f + detectionDelay_ has arrived; the rest of the look-ahead is the gain's
    // ramp. Short look-aheads (low rates) get a shorter half-band stage.
    halfTaps_ = lookAhead_ - kHalfTaps - kFineTaps / 4 >= kShortestRamp ? kHalfTaps : std::max(2, (lookAhead_ - 3) / 2);
    detectionDelay_ = halfTaps_ + kFineTaps / 4;
    halfRow_ = sincRow(2 * halfTaps_, 0.5, kHalfBeta);
    for (int q = 1; q < kFinePhases; ++q) {
        const auto row = sincRow(kFineTaps, static_cast<double>(q) / kFinePhases, kFineBeta);
        fineRows_.insert(fineRows_.end(), row.begin(), row.end());
    }
    // The standard meter's rows read between stream values 5 and 6 of their
    // 12, as the fine rows do.
    if (halfTaps_ == kHalfTaps) {
        const auto rows = LoudnessCore::makeReversedPolyphaseRows(4, kFineTaps);
        fineRows_.insert(fineRows_.end(), rows.begin(), rows.end());
    }
    history_ = 2 * halfTaps_ - 1;
    meterRows_ = meterRows(sampleRate);
    if (!meterRows_.empty()) {
        const int factor = static_cast<int>(meterRows_.size()) + 1;
        if (detectionDelay_ < kMeterTaps / 2 / factor)
            meterRows_.clear();
        else
            history_ = std::max(history_, detectionDelay_ - kMeterTaps / 2 / factor + static_cast<int>(meterRows_[0].size()) - 1);
    }
    if (detectionDelay_ > kNyquistBandTaps / 2) {
        nyquistBand_ = nyquistBandFilter();
        history_ = std::max(history_, detectionDelay_ + kNyquistBandTaps / 2);
    }

    double band = std::max(rowGain(halfRow_), cascadeRowGain(halfRow_, halfTaps_, fineRows_));
    for (const auto& row : meterRows_) band = std::max(band, rowGain(row));
    double reading = band * kInterpolationHeadroom;
    if (!nyquistBand_.empty()) reading += kNyquistBandShare * rowGain(nyquistBand_);
    readingGainBound_ = static_cast<float>(std::max(1.0, reading) * kReadingBoundMargin);

    convHistory_.assign(channels_, std::vector<float>(history_, 0.0f));
    fineHistory_.assign(channels_, std::vector<float>(kFineTaps - 1, 0.0f));
    delayLine_.assign(static_cast<size_t>(lookAhead_) * channels_, 0.0f);
    gainRing_.assign(lookAhead_ - detectionDelay_ + 1, 1.0f);
    minDeque_.assign(lookAhead_ + 2, DequeEntry{0, 1.0f});
}

void TruePeakLimiter::resetState() {
    for (auto& h : convHistory_) std::fill(h.begin(), h.end(), 0.0f);
    for (auto& h : fineHistory_) std::fill(h.begin(), h.end(), 0.0f);
    std::fill(delayLine_.begin(), delayLine_.end(), 0.0f);
    std::fill(gainRing_.begin(), gainRing_.end(), 1.0f);
    std::fill(minDeque_.begin(), minDeque_.end(), DequeEntry{0, 1.0f});
    delayWrite_ = delayCount_ = 0;
    minDequeHead_ = minDequeCount_ = 0;
    inputIndex_ = 0;
    envelope_ = 1.0f;
    minimumDetectorAttenuation = 1.0f;
    lastBlockMinimumAppliedGain_ = 1.0f;
    gainRingWrite_ = 0;
    gainRingSum_ = 0;
    gainRingCount_ = 0;
    recentPeak_ = 0;
}

void TruePeakLimiter::DetectionScratch::grow(size_t f, size_t history) {
    if (padded.size() < f + history) padded.resize(f + history);
    if (half.size() < f) half.resize(f);
    if (stream.size() < 2 * f + kFineTaps - 1) stream.resize(2 * f + kFineTaps - 1);
    if (interp.size() < 2 * f) interp.resize(2 * f);
    if (band.size() < f + 1) band.resize(f + 1);
    if (reading.size() < f) reading.resize(f);
}

void TruePeakLimiter::growScratch(int frames) {
    const size_t f = static_cast<size_t>(frames);
    const size_t history = static_cast<size_t>(history_);
    scratch_.grow(f, history);
    for (auto& s : channelScratch_) s.grow(f, history);
    if (framePeakScratch_.size() < f) framePeakScratch_.resize(f);
}

void TruePeakLimiter::setDetectionThreads(int threads) {
    cpu_set_t set;
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0
                               ? CPU_COUNT(&set)
                               : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int wanted = std::clamp(std::min(threads, processors), 1, detectionChannels_);
    workers_.workers.reset();
    channelScratch_.clear();
    if (wanted < 2) return;
    try {
        workers_.workers = std::make_shared<DetectionWorkers>(wanted - 1);
    } catch (const std::system_error&) {
        return;  // no threads to be had: the caller's thread reads every channel
    }
    channelScratch_.resize(static_cast<size_t>(detectionChannels_));
    if (preparedFrameCapacity_ > 0) growScratch(preparedFrameCapacity_);
}

void TruePeakLimiter::prepareCapacity(int frames) {
    if (frames <= 0) return;
    growScratch(frames);
    preparedFrameCapacity_ = std::max(preparedFrameCapacity_, frames);
}

bool TruePeakLimiter::processPrepared(float* interleaved, int frames) {
    if (frames < 0 || frames > preparedFrameCapacity_) return false;
    processFrames(interleaved, frames);
    return true;
}

namespace {

// Limits whole frames of `floats` in pieces that an int frame count can hold.
void processInPieces(TruePeakLimiter& limiter, float* floats, size_t count) {
    const size_t channels = static_cast<size_t>(limiter.channels());
    const size_t frames = count / channels;
    constexpr size_t step = 1 << 20;
    for (size_t done = 0; done < frames; done += step)
        limiter.processFrames(floats + done * channels, static_cast<int>(std::min(step, frames - done)));
}

}  // namespace

void TruePeakLimiter::process(std::vector<float>& interleaved) {
    processInPieces(*this, interleaved.data(), interleaved.size());
}

void TruePeakLimiter::apply(SampleBuffer& buffer) {
    MutableSampleFloats::withFloats(
        buffer, [this](float* floats, int64_t count) { processInPieces(*this, floats, static_cast<size_t>(count)); });
}

void TruePeakLimiter::processFrames(float* io, int frames) {
    if (frames <= 0) return;
    lastBlockMinimumAppliedGain_ = 1.0f;
    // The detector's filters pass over their scratch once per tap: pieces that
    // stay in cache keep that cheap, and the result does not depend on them.
    const size_t memory = static_cast<size_t>(detectionMemoryFrames());
    for (int done = 0; done < frames;) {
        const int piece = std::min(frames - done, kDetectionPiece);
        growScratch(piece);
        float* at = io + static_cast<size_t>(done) * channels_;
        const size_t F = static_cast<size_t>(piece);
        // A segment whose samples, and those its readings depend on, stay so
        // low that no interpolation can read them above the ceiling gets a
        // gain of one for every frame whatever its readings: they are skipped.
        std::array<bool, kSegmentsPerPiece> quiet{};
        float before = recentPeak_;
        for (size_t s = 0, first = 0; first < F; ++s, first += kBoundSegment) {
            const size_t last = std::min(F, first + kBoundSegment);
            const float own = largestMagnitude(at, first, last);
            quiet[s] = largerMagnitude(own, before) * readingGainBound_ <= ceiling_;
            before = last - first >= memory ? own : largerMagnitude(own, before);
        }
        float* peaks = framePeakScratch_.data();
        for (size_t s = 0, first = 0; first < F;) {
            const bool skip = quiet[s];
            size_t last = first;
            while (last < F && quiet[s] == skip) {
                last = std::min(F, last + kBoundSegment);
                ++s;
            }
            if (skip) {
                passOver(at + first * channels_, last - first);
                std::fill(peaks + first, peaks + last, 0.0f);
            } else {
                detect(at + first * channels_, last - first, peaks + first);
            }
            first = last;
        }
        limit(at, peaks, 1.0f, F);
        done += piece;
    }
}

void TruePeakLimiter::readPeaks(const float* interleaved, int frames, float* peaks) {
    for (int done = 0; done < frames;) {
        const int piece = std::min(frames - done, kDetectionPiece);
        growScratch(piece);
        detect(interleaved + static_cast<size_t>(done) * channels_, static_cast<size_t>(piece), peaks + done);
        done += piece;
    }
}

void TruePeakLimiter::primeDetector(const float* interleaved, int frames) {
    for (auto& h : convHistory_) std::fill(h.begin(), h.end(), 0.0f);
    for (auto& h : fineHistory_) std::fill(h.begin(), h.end(), 0.0f);
    recentPeak_ = 0;
    for (int done = 0; done < frames;) {
        const int piece = std::min(frames - done, kDetectionPiece);
        growScratch(piece);
        detect(interleaved + static_cast<size_t>(done) * channels_, static_cast<size_t>(piece), framePeakScratch_.data());
        done += piece;
    }
}

void TruePeakLimiter::processFramesWithPeaks(float* io, const float* peaks, float peakScale, int frames) {
    if (frames <= 0) return;
    lastBlockMinimumAppliedGain_ = 1.0f;
    limit(io, peaks, peakScale, static_cast<size_t>(frames));
}

void TruePeakLimiter::limit(float* io, const float* peaks, float peakScale, size_t F) {
    // Rings wrap by comparison: a division per frame would cost more than the rest.
    const int dequeCapacity = static_cast<int>(minDeque_.size());
    const int ringLength = static_cast<int>(gainRing_.size());
    const auto wrapped = [](int i, int length) { return i >= length ? i - length : i; };
    // Channels [0, gainedBefore) and [gainedFrom, channels_) are delayed and gained.
    const int gainedBefore = referenceOnlyChannels_ ? referenceOnlyChannels_->first : channels_;
    const int gainedFrom = referenceOnlyChannels_ ? referenceOnlyChannels_->second : channels_;
    for (size_t t = 0; t < F; ++t) {
        float* frame = io + t * channels_;
        const float peak = peaks[t] * peakScale;
        const float a = ceiling_ < peak ? ceiling_ / peak : 1.0f;
        minimumDetectorAttenuation = std::min(minimumDetectorAttenuation, a);

        ++inputIndex_;
        while (minDequeCount_ > 0 &&
               minDeque_[wrapped(minDequeHead_ + minDequeCount_ - 1, dequeCapacity)].attenuation >= a)
            --minDequeCount_;
        if (minDequeCount_ == dequeCapacity) {  // cannot happen while the window holds lookAhead + 1 frames
            minDequeHead_ = wrapped(minDequeHead_ + 1, dequeCapacity);
            --minDequeCount_;
        }
        minDeque_[wrapped(minDequeHead_ + minDequeCount_, dequeCapacity)] = {inputIndex_, a};
        ++minDequeCount_;

        float* slot = delayLine_.data() + static_cast<size_t>(delayWrite_) * channels_;
        delayWrite_ = wrapped(delayWrite_ + 1, lookAhead_);
        if (delayCount_ < lookAhead_) {
            for (int c = 0; c < channels_; ++c) {
                slot[c] = frame[c];
                frame[c] = 0.0f;
            }
            ++delayCount_;
            continue;
        }

        while (minDequeCount_ > 0 && minDeque_[minDequeHead_].index < inputIndex_ - delayCount_) {
            minDequeHead_ = wrapped(minDequeHead_ + 1, dequeCapacity);
            --minDequeCount_;
        }
        const float g = minDequeCount_ > 0 ? minDeque_[minDequeHead_].attenuation : 1.0f;

        if (g < envelope_)
            envelope_ = g;
        else
            envelope_ = std::min(envelope_ + (1.0f - envelope_) * releaseCoeff_, g);

        if (gainRingCount_ < ringLength) {
            gainRingSum_ += envelope_;
            ++gainRingCount_;
        } else {
            gainRingSum_ += static_cast<double>(envelope_) - gainRing_[gainRingWrite_];
        }
        gainRing_[gainRingWrite_] = envelope_;
        gainRingWrite_ = wrapped(gainRingWrite_ + 1, ringLength);
        const float gain = static_cast<float>(gainRingSum_ / gainRingCount_);
        lastBlockMinimumAppliedGain_ = std::min(lastBlockMinimumAppliedGain_, gain);

        const auto delayAndGain = [&](int from, int to) {
            for (int c = from; c < to; ++c) {
                const float delayed = slot[c];
                slot[c] = frame[c];
                frame[c] = delayed * gain * outputTrimLinear;
            }
        };
        delayAndGain(0, gainedBefore);
        delayAndGain(gainedFrom, channels_);
    }
}

float TruePeakLimiter::largestMagnitude(const float* io, size_t first, size_t last) const {
    float m = 0;
    float spoiled = 0;  // stays zero unless a sample is not finite
    for (size_t n = first; n < last; ++n) {
        const float* frame = io + n * channels_;
        for (int k = 0; k < detectionChannels_; ++k) {
            m = std::max(m, std::fabs(frame[k]));
            spoiled += frame[k] * 0.0f;
        }
    }
    return spoiled == 0 ? m : std::numeric_limits<float>::quiet_NaN();
}

void TruePeakLimiter::noteRecentPeak(const float* io, size_t F) {
    const size_t memory = static_cast<size_t>(detectionMemoryFrames());
    const float m = largestMagnitude(io, F > memory ? F - memory : 0, F);
    recentPeak_ = F >= memory ? m : largerMagnitude(m, recentPeak_);
}

void TruePeakLimiter::passOver(const float* io, size_t F) {
    float* padded = scratch_.padded.data();
    float* half = scratch_.half.data();
    float* stream = scratch_.stream.data();
    const int fineHistory = kFineTaps - 1;
    // The fine history is the stream's last values: the samples and half-band
    // values of the last frames, computed as the detector computes them.
    const size_t tail = std::min(F, static_cast<size_t>((kFineTaps + 1) / 2));
    const size_t from = F - tail;
    for (int k = 0; k < detectionChannels_; ++k) {
        auto& hist = convHistory_[k];
        std::copy(hist.begin(), hist.end(), padded);
        for (size_t n = 0; n < F; ++n) padded[history_ + n] = io[n * channels_ + k];
        const float* x = padded + history_;
        polyphase(x - (2 * halfTaps_ - 1) + from, halfRow_.data(), 2 * halfTaps_, half, tail);
        auto& fineHist = fineHistory_[k];
        std::copy(fineHist.begin(), fineHist.end(), stream);
        for (size_t i = 0; i < tail; ++i) {
            stream[fineHistory + 2 * i] = x[static_cast<long>(from + i) - halfTaps_];
            stream[fineHistory + 2 * i + 1] = half[i];
        }
        std::copy(stream + 2 * tail, stream + 2 * tail + fineHistory, fineHist.begin());
        std::copy(padded + F, padded + F + history_, hist.begin());
    }
    noteRecentPeak(io, F);
}

void TruePeakLimiter::detect(const float* io, size_t F, float* framePeak) {
    if (workers_.workers && !channelScratch_.empty()) {
        const std::function<void(int)> task = [&](int k) {
            detectChannel(k, io, F, channelScratch_[static_cast<size_t>(k)]);
        };
        workers_.workers->run(detectionChannels_, task);
        for (int k = 0; k < detectionChannels_; ++k)
            foldChannel(k, io, F, channelScratch_[static_cast<size_t>(k)].reading.data(), framePeak);
    } else {
        for (int k = 0; k < detectionChannels_; ++k) {
            detectChannel(k, io, F, scratch_);
            foldChannel(k, io, F, scratch_.reading.data(), framePeak);
        }
    }
    noteRecentPeak(io, F);
}

void TruePeakLimiter::foldChannel(int k, const float* io, size_t F, const float* reading, float* framePeak) const {
    // The order of the comparisons is that of one pass over the channels, so
    // that a reading that is not a number wins or loses as it always did.
    if (k == 0)
        for (size_t n = 0; n < F; ++n) framePeak[n] = std::fabs(io[n * channels_]);
    else
        for (size_t n = 0; n < F; ++n) framePeak[n] = std::max(framePeak[n], std::fabs(io[n * channels_ + k]));
    for (size_t n = 0; n < F; ++n) framePeak[n] = std::max(framePeak[n], reading[n]);
}

void TruePeakLimiter::detectChannel(int k, const float* io, size_t F, DetectionScratch& scratch) {
    float* padded = scratch.padded.data();
    float* half = scratch.half.data();
    float* stream = scratch.stream.data();
    float* interp = scratch.interp.data();
    float* band = scratch.band.data();
    float* reading = scratch.reading.data();
    const int fineHistory = kFineTaps - 1;
    const long delay = detectionDelay_;

    auto& hist = convHistory_[k];
    std::copy(hist.begin(), hist.end(), padded);
    for (size_t n = 0; n < F; ++n) padded[history_ + n] = io[n * channels_ + k];
    const float* x = padded + history_;  // x[-history_] … x[F - 1]

    // Interpolated peaks of [n - delay, n - delay + 1], before headroom.
    // Half-band: half[n] lies halfway between x[n - halfTaps_] and the next.
    polyphase(x - (2 * halfTaps_ - 1), halfRow_.data(), 2 * halfTaps_, half, F);
    auto& fineHist = fineHistory_[k];
    std::copy(fineHist.begin(), fineHist.end(), stream);
    for (size_t n = 0; n < F; ++n) {
        stream[fineHistory + 2 * n] = x[static_cast<long>(n) - halfTaps_];
        stream[fineHistory + 2 * n + 1] = half[n];
        band[n] = std::fabs(half[n]);
    }
    for (size_t q = 0; q + kFineTaps <= fineRows_.size(); q += kFineTaps) {
        polyphase(stream, fineRows_.data() + q, kFineTaps, interp, 2 * F);
        for (size_t n = 0; n < F; ++n)
            band[n] = std::max(band[n], std::max(std::fabs(interp[2 * n]), std::fabs(interp[2 * n + 1])));
    }
    std::copy(stream + 2 * F, stream + 2 * F + fineHistory, fineHist.begin());
    // Short meter rows, shifted so that they read the same stretch.
    const int factor = static_cast<int>(meterRows_.size()) + 1;
    for (const auto& row : meterRows_) {
        const int taps = static_cast<int>(row.size());
        const float* newest = x - delay + kMeterTaps / 2 / factor;
        polyphase(newest, -1, row.data(), taps, interp, F);
        for (size_t n = 0; n < F; ++n) band[n] = std::max(band[n], std::fabs(interp[n]));
    }
    if (nyquistBand_.empty()) {
        for (size_t n = 0; n < F; ++n) reading[n] = band[n] * kInterpolationHeadroom;
    } else {
        // Content near Nyquist around x[n - delay] and x[n - delay + 1]
        // raises the interpolated reading (not the samples themselves).
        polyphase(x - delay - kNyquistBandTaps / 2, nyquistBand_.data(), kNyquistBandTaps, interp, F + 1);
        for (size_t n = 0; n < F; ++n) {
            const float near = std::max(std::fabs(interp[n]), std::fabs(interp[n + 1]));
            reading[n] = band[n] * kInterpolationHeadroom + kNyquistBandShare * near;
        }
    }
    std::copy(padded + F, padded + F + history_, hist.begin());
}

std::vector<float> TruePeakLimiter::flush() {
    if (delayCount_ < 1) return {};
    std::vector<float> tail(static_cast<size_t>(lookAhead_) * channels_, 0.0f);
    processFrames(tail.data(), lookAhead_);
    delayCount_ = 0;
    return tail;
}

std::vector<float> TruePeakLimiter::flushWithPeaks(const float* peaks, float peakScale) {
    if (delayCount_ < 1) return {};
    std::vector<float> tail(static_cast<size_t>(lookAhead_) * channels_, 0.0f);
    processFramesWithPeaks(tail.data(), peaks, peakScale, lookAhead_);
    delayCount_ = 0;
    return tail;
}

double TruePeakLimiter::lastBlockGainReductionDB() const {
    if (!(lastBlockMinimumAppliedGain_ > 0)) return 96.0;
    return std::max(-20.0 * std::log10(static_cast<double>(lastBlockMinimumAppliedGain_)), 0.0);
}

double TruePeakLimiter::maximumRequiredGainReductionDB() const {
    if (!(minimumDetectorAttenuation > 0)) return INFINITY;
    return std::max(-20.0 * std::log10(static_cast<double>(minimumDetectorAttenuation)), 0.0);
}

double deliveryTrimDB(double ceilingDB, double exactPeakDBTP, double marginDB) {
    const double over = exactPeakDBTP - (ceilingDB - marginDB);
    return over > 0 ? -over : 0.0;
}

}  // namespace tarvello
