/*
 * Turns mono audio into log-mel tensors for the audio model. A signal is resampled to 32 kHz, cut
 * into windows of up to 10 seconds, and each window goes through logMelTensor(), which
 * pre-emphasizes, pads, transforms and mel-weights it. modelRateWindows() steps through the whole
 * signal at fixed spacing, while centeredWindowFeatures() cuts around given times first and
 * resamples just those pieces. Resampling holds the filter kernels, so stretches of a long signal
 * can be made separately with equal values. The transform plan, analysis window and filter bank
 * are function-local statics, built on first use and then read without change.
 */
#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fftw3.h>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/FFTWPlanner.h"

namespace tarvello::LocalAudioFeatureExtractor {

namespace {

constexpr int framesPerWindow = 1000;

double melOf(double hertz) { return 1127.0 * std::log(1.0 + hertz / 700.0); }

std::int64_t roundHalfAway(double value) { return std::llround(value); }

// The 1024-point transform, planned once and executed on buffers of the same alignment.
fftwf_plan melPlan() {
    // FFTW's planner is not thread-safe, hence the shared mutex; executing a finished plan on
    // other arrays is. The buffers here only tell the planner the layout and alignment, so they
    // can be freed at once, and callers must bring buffers from the fftwf_alloc functions.
    static fftwf_plan plan = [] {
        std::lock_guard lock(fftwPlannerMutex());
        float* in = fftwf_alloc_real(fftLength);
        fftwf_complex* out = fftwf_alloc_complex(fftLength / 2 + 1);
        fftwf_plan made = fftwf_plan_dft_r2c_1d(fftLength, in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
        return made;
    }();
    return plan;
}

const std::vector<float>& analysisWindow() {
    // A symmetric 800-point Hann window centred in the 1024-point frame: entries 112 to 911 carry
    // it, and the 112 on either side stay zero.
    static const std::vector<float> window = [] {
        std::vector<float> w(fftLength, 0.0f);
        for (int i = 0; i < 800; ++i)
            w[std::size_t(112 + i)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 799.0));
        return w;
    }();
    return window;
}

// Reduces the two rates to L outputs for every M inputs, which needs a whole-number source rate.
// From 44100 to 32000 the divisor is 100, giving L = 320 and M = 441; from 44099 it is 1, so L
// would be 32000 kernels and the answer is false.
bool polyphaseApplies(double source, int target, std::int64_t& L, std::int64_t& M) {
    if (!(source > 0) || std::fabs(source - std::round(source)) > 1e-9) return false;
    const auto s = std::int64_t(std::round(source));
    const std::int64_t g = std::gcd(s, std::int64_t(target));
    if (g <= 0) return false;
    L = target / g;
    M = s / g;
    return L <= 4096;
}

}  // namespace

// Tap j weighs the input sample halfLength - 1 - j places before the centre sample, and d is its
// distance from the output's exact position. The cutoff is in cycles per input sample. At fraction
// 0 the last tap lies exactly halfLength away and stays zero.
std::vector<float> resamplingKernel(int halfLength, double fraction, double cutoff) {
    const int m = halfLength;
    std::vector<double> taps(std::size_t(std::max(0, 2 * m)), 0.0);
    double sum = 0;
    for (int j = 0; j < 2 * m; ++j) {
        const double d = fraction + double(m - 1 - j);
        if (std::fabs(d) >= m) continue;
        const double x = 2.0 * cutoff * d;
        const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double blackman = 0.42 + 0.5 * std::cos(std::numbers::pi * d / m) + 0.08 * std::cos(2 * std::numbers::pi * d / m);
        taps[std::size_t(j)] = blackman * 2.0 * cutoff * sinc;
        sum += taps[std::size_t(j)];
    }
    std::vector<float> kernel(taps.size());
    // Dividing by the sum gives a constant signal the same level at every fractional position; a
    // zero sum leaves the taps undivided.
    for (std::size_t j = 0; j < taps.size(); ++j) kernel[j] = float(sum != 0 ? taps[j] / sum : taps[j]);
    return kernel;
}

Resampling::Resampling(int target, double source, std::int64_t outputs) : target_(target), source_(source) {
    // Written as a negation so that a NaN source rate also counts as unchanged.
    identity_ = !(source > 0) || std::fabs(source - target) <= 0.01 || target <= 0;
    if (identity_) return;
    // The filter is designed around the lower of the two Nyquist frequencies. From 48000 to 32000
    // that is 16000 Hz, the transition width is 2000 Hz, m_ is ceil(48000 * 5.5 / 4000) = 66 and
    // the cutoff 16000 / 48000 = 1/3. When the rate rises, the cutoff drops by half the transition
    // width: from 16000 to 32000 it is 7500 / 16000.
    const double lowNyquist = std::min(source, double(target)) / 2;
    const double tw = std::max(400.0, 0.125 * lowNyquist);
    m_ = std::max(2, int(std::ceil(source * 5.5 / (2 * tw))));
    const double shift = source > target ? 0.0 : tw / 2;
    cutoff_ = (lowNyquist - shift) / source;
    if (polyphaseApplies(source, target, L_, M_)) {
        // One kernel per phase; output k = i + qL reads from q·M + floor(i·M/L).
        for (std::int64_t i = 0, phases = std::min(L_, std::max<std::int64_t>(1, outputs)); i < phases; ++i)
            kernels_.push_back(resamplingKernel(m_, double((i * M_) % L_) / double(L_), cutoff_));
    } else {
        // polyphaseApplies() may have filled both before refusing. Zero is what sends
        // centreInput() and stretch() down the direct road, and what period() reports as none.
        L_ = M_ = 0;
    }
}

std::int64_t Resampling::outputLength(std::int64_t inputs) const {
    if (inputs <= 0) return 0;
    if (identity_) return inputs;
    // The same expression as in resample(), so both agree on the count: 100 samples from 48000 to
    // 32000 give 66.67, rounded to 67. Even one input sample yields at least one output.
    return std::max<std::int64_t>(1, roundHalfAway(double(target_) / source_ * double(inputs)));
}

std::int64_t Resampling::nearestOutput(std::int64_t input) const {
    if (identity_) return input;
    return roundHalfAway(double(input) * double(target_) / source_);
}

std::int64_t Resampling::centreInput(std::int64_t output) const {
    if (identity_) return output;
    // Equals floor(output * M / L) in whole numbers, free of rounding drift, with whole periods
    // taken out first to keep the product small. With L = 2 and M = 3, output 5 gives 2 * 3 + 3 /
    // 2 = 7, the floor of 7.5.
    if (L_ > 0) return (output / L_) * M_ + ((output % L_) * M_) / L_;
    // Must divide by the ratio just as stretch() does, or the two could floor to different centre
    // samples and the ranges reported would not match the samples read.
    return std::int64_t(std::floor(double(output) / (double(target_) / source_)));
}

std::pair<std::int64_t, std::int64_t> Resampling::interior(std::int64_t inputs) const {
    const std::int64_t outputs = outputLength(inputs);
    if (identity_) return {0, outputs};
    // The centre input grows with the output: the first whose taps start at
    // 0 or later, the first whose taps pass the last sample.
    auto firstReaching = [&](std::int64_t centre) {
        const double ratio = double(target_) / source_;
        // Starts a little below the estimated output and walks up to the exact one, so rounding in
        // the estimate does no harm.
        std::int64_t k = std::max<std::int64_t>(0, std::int64_t(double(centre) * ratio) - std::max<std::int64_t>(L_, 1) - 2);
        while (k < outputs && centreInput(k) < centre) ++k;
        return k;
    };
    // An output's taps cover centre - m_ + 1 to centre + m_. From 48000 to 32000 with m_ = 66, the
    // first output with a centre of at least 65 is 44; over 4800 inputs the first to reach 4734 is
    // 3156, so the interior is [44, 3156).
    const std::int64_t lower = firstReaching(m_ - 1);
    const std::int64_t upper = std::min(outputs, firstReaching(inputs - m_));
    // A signal shorter than the taps has no interior; this keeps the range empty instead of
    // reversed.
    return {lower, std::max(lower, upper)};
}

std::pair<std::int64_t, std::int64_t> Resampling::inputsFor(std::int64_t first, std::int64_t count) const {
    if (count <= 0) return {0, 0};
    if (identity_) return {first, first + count};
    // The upper end is exclusive, hence the last + 1. With m_ = 66, L = 2 and M = 3, outputs [0,
    // 2) read inputs [-65, 68).
    return {centreInput(first) - m_ + 1, centreInput(first + count - 1) + m_ + 1};
}

std::vector<float> Resampling::stretch(const float* samples, std::int64_t size, std::int64_t offset,
                                       std::int64_t first, std::int64_t count) const {
    std::vector<float> out(std::size_t(std::max<std::int64_t>(0, count)), 0.0f);
    if (identity_) {
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t i = first + k - offset;
            if (i >= 0 && i < size) out[std::size_t(k)] = samples[i];
        }
        return out;
    }
    // The taps that fall on samples, summed in tap order; those before the
    // first sample or after the last add nothing. Raw pointers over the range
    // found once: this runs for every tap of every output sample.
    auto dot = [&](std::int64_t i0, const std::vector<float>& kernel) {
        float acc = 0;
        const std::int64_t begin = i0 - m_ + 1;
        // Clips the taps to the buffer at both ends. The kernel is not rescaled for what is cut
        // off, so the outputs fade towards a signal's ends as if silence lay beyond.
        const std::int64_t from = std::max<std::int64_t>(0, -begin);
        const std::int64_t to = std::min<std::int64_t>(2 * m_, size - begin);
        if (from >= to) return acc;
        const float* s = samples + (begin + from);
        const float* k = kernel.data() + from;
        for (std::int64_t j = 0, n = to - from; j < n; ++j) acc += s[j] * k[j];
        return acc;
    };
    if (L_ > 0) {
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t output = first + k;
            // Phase output % L_ picks the kernel, so output must not be negative and must stay
            // below the constructor's outputs when that is less than L_.
            out[std::size_t(k)] = dot(centreInput(output) - offset, kernels_[std::size_t(output % L_)]);
        }
        return out;
    }
    // Without a short period the fraction rarely repeats, so a kernel is computed for each output,
    // which costs far more than the polyphase road.
    const double ratio = double(target_) / source_;
    for (std::int64_t k = 0; k < count; ++k) {
        const double p = double(first + k) / ratio;
        const double i0 = std::floor(p);
        out[std::size_t(k)] = dot(std::int64_t(i0) - offset, resamplingKernel(m_, p - i0, cutoff_));
    }
    return out;
}

std::vector<float> resample(const std::vector<float>& samples, int target, double source) {
    if (samples.empty() || !(source > 0) || std::fabs(source - target) <= 0.01 || target <= 0) return samples;
    const auto n = std::int64_t(samples.size());
    const auto outputs = std::max<std::int64_t>(1, roundHalfAway(double(target) / source * double(n)));
    // Passing the output count keeps a short signal from building phases it never reaches.
    const Resampling resampling(target, source, outputs);
    return resampling.stretch(samples.data(), n, 0, 0, outputs);
}

// {1, 2, 3} padded by 2 becomes {3, 2, 1, 2, 3, 2, 1}. An empty signal has nothing to mirror and
// comes back empty.
std::vector<float> reflectPadded(const std::vector<float>& samples, int n) {
    const auto size = std::int64_t(samples.size());
    if (n <= 0 || size == 0) return samples;
    std::vector<float> padded;
    padded.reserve(samples.size() + 2 * std::size_t(n));
    // Mirrors without repeating the edge samples; an index beyond a short signal bounces back.
    auto mirrored = [&](std::int64_t i) {
        // One sample would make the period 0, and the remainder below would divide by zero.
        if (size == 1) return samples[0];
        const std::int64_t period = 2 * (size - 1);
        i %= period;
        // The remainder keeps the sign of a negative index, so it is moved up into the period.
        if (i < 0) i += period;
        return samples[std::size_t(i < size ? i : period - i)];
    };
    for (std::int64_t i = n; i >= 1; --i) padded.push_back(mirrored(i));
    padded.insert(padded.end(), samples.begin(), samples.end());
    for (std::int64_t i = 1; i <= n; ++i) padded.push_back(mirrored(size - 1 - i));
    return padded;
}

const std::vector<std::vector<float>>& melBank() {
    static const std::vector<std::vector<float>> bank = [] {
        std::vector<std::vector<float>> rows(melBands, std::vector<float>(powerBins, 0.0f));
        // Bands are triangles evenly spaced on the mel scale: 128 of them need 130 edge points,
        // hence 129 steps. Each band's centre is the next one's lower edge, so neighbours overlap
        // by half.
        const double step = melOf(15000.0) / (melBands + 1);
        for (int b = 0; b < melBands; ++b) {
            const double lower = b * step;
            const double centre = (b + 1) * step;
            const double upper = (b + 2) * step;
            const double rise = std::max(centre - lower, 1e-20);
            const double fall = std::max(upper - centre, 1e-20);
            for (int j = 0; j < powerBins; ++j) {
                // Bins lie 32000 / 1024 = 31.25 Hz apart. The smaller of the rising and falling
                // slopes forms the triangle, and anything negative lies outside it.
                const double x = melOf(31.25 * j);
                rows[std::size_t(b)][std::size_t(j)] = float(std::max(0.0, std::min((x - lower) / rise, (upper - x) / fall)));
            }
        }
        return rows;
    }();
    return bank;
}

const std::vector<MelBankSlice>& melBankSlices() {
    static const std::vector<MelBankSlice> slices = [] {
        std::vector<MelBankSlice> made;
        for (const auto& row : melBank()) {
            MelBankSlice slice;
            // Keeps the span from the first to the last positive weight, so logMelTensor() skips
            // the zeros that fill most of a row. One slice is added per band, even an empty one,
            // because slices are looked up by band number.
            int first = -1;
            int last = -1;
            for (int j = 0; j < powerBins; ++j) {
                if (row[std::size_t(j)] > 0) {
                    if (first < 0) first = j;
                    last = j;
                }
            }
            if (first >= 0) {
                slice.firstBin = first;
                slice.weights.assign(row.begin() + first, row.begin() + last + 1);
            }
            made.push_back(std::move(slice));
        }
        return made;
    }();
    return slices;
}

LocalMLTensor melTensor(const std::vector<std::vector<float>>& frames) {
    LocalMLTensor tensor;
    const auto count = std::int64_t(frames.size());
    tensor.shape = {1, 1, melBands, count};
    // Row-major order puts all frames of one band together: with 1000 frames, band 2 of frame 5 is
    // at 2005. Bands missing from a short frame become silentValue.
    tensor.values.resize(std::size_t(melBands * count));
    for (std::int64_t f = 0; f < count; ++f)
        for (int b = 0; b < melBands; ++b)
            tensor.values[std::size_t(b * count + f)] =
                std::size_t(b) < frames[std::size_t(f)].size() ? frames[std::size_t(f)][std::size_t(b)] : silentValue;
    return tensor;
}

LocalMLTensor logMelTensor(const std::vector<float>& window) {
    const auto given = std::int64_t(window.size());
    // The window brought to 320000 samples (zeros appended, or cut), pre-emphasized
    // and reflect-padded, built in one buffer.
    const std::int64_t n = windowSamples - 1;
    auto x = [&](std::int64_t i) { return i < given ? window[std::size_t(i)] : 0.0f; };
    auto y = [&](std::int64_t i) { return x(i + 1) - 0.97f * x(i); };
    std::vector<float> padded(std::size_t(n + 2 * reflectPad));
    for (std::int64_t i = 0; i < reflectPad; ++i) padded[std::size_t(i)] = y(reflectPad - i);
    const std::int64_t live = std::min(n, given);  // beyond it y is 0
    for (std::int64_t i = 0; i < live; ++i) padded[std::size_t(reflectPad + i)] = y(i);
    for (std::int64_t i = 1; i <= reflectPad; ++i) padded[std::size_t(reflectPad + n - 1 + i)] = y(n - 1 - i);
    const auto frameCount = (std::int64_t(padded.size()) - fftLength) / hop + 1;

    const fftwf_plan plan = melPlan();
    // Without a plan the result has no frames: shape [1, 1, 128, 0].
    if (!plan) return melTensor({});
    float* in = fftwf_alloc_real(fftLength);
    fftwf_complex* out = fftwf_alloc_complex(fftLength / 2 + 1);
    const auto& hann = analysisWindow();
    const auto& slices = melBankSlices();
    // Every value starts as silentValue, which is also what zero energy works out to below, so
    // skipped frames match computed ones.
    std::vector<std::vector<float>> frames(std::size_t(frameCount), std::vector<float>(melBands, silentValue));
    std::vector<double> power(powerBins);
    for (std::int64_t f = 0; f < frameCount; ++f) {
        // Frames wholly inside the zeros appended to a short window are silent.
        if (n - given >= 513 && hop * f >= given + reflectPad) continue;
        // The frame is copied into the aligned buffer the plan requires, since padded itself has
        // no such guarantee.
        for (int i = 0; i < fftLength; ++i) in[i] = padded[std::size_t(hop * f + i)] * hann[std::size_t(i)];
        fftwf_execute_dft_r2c(plan, in, out);
        for (int k = 0; k < powerBins; ++k)
            power[std::size_t(k)] = double(out[k][0] * out[k][0] + out[k][1] * out[k][1]);
        auto& values = frames[std::size_t(f)];
        for (int b = 0; b < melBands; ++b) {
            const auto& slice = slices[std::size_t(b)];
            if (slice.weights.empty()) continue;
            double energy = 0;
            for (std::size_t j = 0; j < slice.weights.size(); ++j)
                energy += double(slice.weights[j]) * std::max(power[std::size_t(slice.firstBin) + j], 0.0);
            values[std::size_t(b)] = float((std::log(energy + 1e-5) + 4.5) / 5.0);
        }
    }
    fftwf_free(in);
    fftwf_free(out);
    return melTensor(frames);
}

std::vector<LocalTimedMLTensor> windowedFeatures(const std::vector<float>& samples, double sampleRate) {
    return modelRateWindows(resample(samples, modelSampleRate, sampleRate));
}

std::vector<LocalTimedMLTensor> modelRateWindows(const std::vector<float>& signal) {
    std::vector<LocalTimedMLTensor> tensors;
    if (signal.empty()) return tensors;
    const auto length = std::int64_t(signal.size());
    // 400000 samples give windows [0, 320000) and [160000, 400000); logMelTensor() fills the
    // second with zeros. The stop test keeps start below the length, and a signal of one window or
    // less yields one tensor.
    for (std::int64_t start = 0;; start += windowSpacing) {
        const std::int64_t end = std::min<std::int64_t>(start + windowSamples, length);
        std::vector<float> window(signal.begin() + start, signal.begin() + end);
        tensors.push_back({{double(start) / modelSampleRate, double(end) / modelSampleRate}, logMelTensor(window)});
        if (start + windowSamples >= length) break;
    }
    return tensors;
}

std::vector<LocalTimedMLTensor> centeredWindowFeatures(const std::vector<float>& samples,
                                                       const std::vector<double>& centers, int maxWindows,
                                                       double sampleRate, std::stop_token stop) {
    std::vector<LocalTimedMLTensor> tensors;
    if (samples.empty() || !(sampleRate > 0) || maxWindows <= 0) return tensors;
    const auto length = std::int64_t(samples.size());
    // Starts are counted at the source rate. At 48000 Hz a window is 480000 samples and the least
    // spacing 160000.
    const std::int64_t win = std::max<std::int64_t>(1, roundHalfAway(sampleRate * 10));
    const std::int64_t spacing = win / 3;
    const std::int64_t half = win / 2;
    const std::int64_t latest = std::max<std::int64_t>(0, length - win);
    std::vector<std::int64_t> starts;
    for (double t : centers) {
        if (std::ssize(starts) >= maxWindows) break;
        // Must come before the clamp, which would let NaN through to the rounding.
        if (!std::isfinite(t)) continue;
        t = std::clamp(t, 0.0, double(length) / sampleRate);
        const std::int64_t centre = roundHalfAway(sampleRate * t);
        const std::int64_t start = std::min(std::max<std::int64_t>(0, centre - half), latest);
        // Earlier centres win. In a minute at 48000 Hz, centres 2, 7 and 9 s start at 0, 96000 and
        // 192000; the second is too near the first and is dropped, the third stays. Results keep
        // this order, not time order.
        if (std::all_of(starts.begin(), starts.end(), [&](std::int64_t s) { return std::llabs(s - start) >= spacing; }))
            starts.push_back(start);
    }
    for (std::int64_t start : starts) {
        throwIfCancelled(stop);
        const std::int64_t end = std::min(start + win, length);
        const std::vector<float> piece(samples.begin() + start, samples.begin() + end);
        tensors.push_back({{double(start) / sampleRate, double(end) / sampleRate},
                           logMelTensor(resample(piece, modelSampleRate, sampleRate))});
    }
    return tensors;
}

}  // namespace tarvello::LocalAudioFeatureExtractor
