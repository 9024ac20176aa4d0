#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziKaiser.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvello {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Frames per internal step: keeps every work buffer in the first cache levels
// however large the caller's chunk is.
constexpr size_t kBlockFrames = 2048;
// Outputs computed together in registers by the correlation kernels: eight
// vector registers of accumulators, on 128-bit and on 256-bit vectors.
constexpr int kTile = 32;
constexpr int kWideTile = 64;
constexpr int kStandardTaps = 72;
constexpr int kQuarterTaps = 12;
constexpr int kHighTaps = 64;
constexpr int kSecondHistory = 11;

inline float maxOf(float a, float b) { return a > b ? a : b; }

// out[n] = Σ_p in[n + p] × row[p] for n < count; returns the largest |out|.
// Tile outputs are summed together in registers, one tap at a time.
template <int Taps, bool Store, int Tile>
[[gnu::always_inline]] inline float correlateBody(const float* __restrict in, const float* __restrict row,
                                                  size_t count, float* __restrict out) {
    float lanes[Tile] = {};
    size_t i = 0;
    for (; i + Tile <= count; i += Tile) {
        float acc[Tile] = {};
        for (int p = 0; p < Taps; ++p) {
            const float c = row[p];
            const float* src = in + i + p;
            for (int k = 0; k < Tile; ++k) acc[k] += c * src[k];
        }
        for (int k = 0; k < Tile; ++k) {
            if constexpr (Store) out[i + k] = acc[k];
            lanes[k] = maxOf(lanes[k], std::fabs(acc[k]));
        }
    }
    float m = 0;
    for (int k = 0; k < Tile; ++k) m = maxOf(m, lanes[k]);
    for (; i < count; ++i) {
        float acc = 0;
        for (int p = 0; p < Taps; ++p) acc += row[p] * in[i + p];
        if constexpr (Store) out[i] = acc;
        m = maxOf(m, std::fabs(acc));
    }
    return m;
}

template <int Taps, bool Store>
[[gnu::target("avx2")]] float correlateWide(const float* in, const float* row, size_t count, float* out) {
    return correlateBody<Taps, Store, kWideTile>(in, row, count, out);
}

template <int Taps, bool Store>
float correlateNarrow(const float* in, const float* row, size_t count, float* out) {
    return correlateBody<Taps, Store, kTile>(in, row, count, out);
}

// The same sums on 256-bit vectors where the processor has them.
template <int Taps, bool Store>
float correlate(const float* in, const float* row, size_t count, float* out) {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide ? correlateWide<Taps, Store>(in, row, count, out) : correlateNarrow<Taps, Store>(in, row, count, out);
}

const std::vector<float>& halfPhaseRows() {
    static const std::vector<float> rows = LoudnessCore::makeReversedPolyphaseRows(2, kStandardTaps);
    return rows;
}
const std::vector<float>& quarterPhaseRows() {
    static const std::vector<float> rows = LoudnessCore::makeReversedPolyphaseRows(4, kQuarterTaps);
    return rows;
}
const std::vector<float>& highPrecisionRows() {
    static const std::vector<float> rows = LoudnessCore::makeReversedPolyphaseRows(32, kHighTaps);
    return rows;
}

int subLengthFor(double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > 1e9)
        throw std::invalid_argument("Analyzer: sample rate must be positive and finite");
    return std::max(1, static_cast<int>(std::lround(sampleRate * 0.1)));
}

}  // namespace

int phases(LoudnessTruePeakPrecision precision) { return precision == LoudnessTruePeakPrecision::standard ? 8 : 32; }
int tapsPerPhase(LoudnessTruePeakPrecision precision) {
    return precision == LoudnessTruePeakPrecision::standard ? kStandardTaps : kHighTaps;
}

LoudnessMeasurementError::LoudnessMeasurementError(Case c)
    : LocalizedError("error.stackSum.invalidSourceSamples"), case_(c) {}

std::vector<float> LoudnessCore::makeReversedPolyphaseRows(int phaseCount, int taps) {
    const int n = phaseCount * taps;
    const double centre = phaseCount < 32 ? n / 2.0 : (n - 1) / 2.0;
    const double i0Of3 = VadeziKaiser::besselI0Terms(3.0, 21);
    std::vector<double> h(n);
    for (int i = 0; i < n; ++i) {
        const double d = i - centre;
        const double x = d / phaseCount;
        const double sinc = x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        double w;
        if (phaseCount == 2) {
            const double r = d / centre;
            w = VadeziKaiser::besselI0Terms(3.0 * std::sqrt(std::max(0.0, 1.0 - r * r)), 21) / i0Of3;
        } else {
            w = 0.5 - 0.5 * std::cos(2 * kPi * i / (n - 1));
        }
        h[i] = sinc * w;
    }
    std::vector<float> rows;
    for (int j = phaseCount < 32 ? 1 : 0; j < phaseCount; ++j) {
        std::vector<double> row;
        double sum = 0;
        for (int t = 0; t < taps; ++t) {
            row.push_back(h[j + t * phaseCount]);
            sum += row.back();
        }
        const double scale = sum == 0 ? 1.0 : 1.0 / sum;
        for (int t = taps - 1; t >= 0; --t) rows.push_back(static_cast<float>(row[t] * scale));
    }
    return rows;
}

LoudnessSampleStatistics LoudnessCore::sampleStatistics(const float* samples, int64_t count, int64_t stride) {
    if (count < 1 || stride < 1) return {};
    float peak[8] = {}, sum[8] = {};
    int64_t i = 0;
    if (stride == 1) {
        for (; i + 8 <= count; i += 8) {
            for (int k = 0; k < 8; ++k) {
                const float v = samples[i + k];
                sum[k] += v * v;
                // A NaN must win so that the caller sees it.
                const float a = std::fabs(v);
                peak[k] = (a > peak[k] || a != a) ? a : peak[k];
            }
        }
    }
    float p = 0, s = 0;
    for (int k = 0; k < 8; ++k) {
        s += sum[k];
        p = (peak[k] > p || peak[k] != peak[k]) ? peak[k] : p;
    }
    for (; i < count; ++i) {
        const float v = samples[i * stride];
        s += v * v;
        const float a = std::fabs(v);
        p = (a > p || a != a) ? a : p;
    }
    return {p, s};
}

double LoudnessCore::wideSumSquares(const float* samples, int64_t count, int64_t stride) {
    if (count < 1 || stride < 1) return 0;
    double sum[4] = {};
    int64_t i = 0;
    if (stride == 1) {
        for (; i + 4 <= count; i += 4)
            for (int k = 0; k < 4; ++k) {
                const double v = samples[i + k];
                sum[k] += v * v;
            }
    }
    double s = sum[0] + sum[1] + sum[2] + sum[3];
    for (; i < count; ++i) {
        const double v = samples[i * stride];
        s += v * v;
    }
    return s;
}

LoudnessMeasurement LoudnessCore::measureBuffer(std::span<const float> interleaved, int channels, double sampleRate) {
    Analyzer analyzer(std::max(channels, 1), sampleRate);
    analyzer.process(interleaved);
    return analyzer.finish();
}

KWeightingCoefficients Analyzer::kWeighting(double fs) {
    KWeightingCoefficients k{};
    {
        const double K = std::tan(kPi * 1681.974450955533 / fs);
        const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
        const double a0 = 1 + K / Q + K * K;
        k.shelfB[0] = (Vh + Vb * K / Q + K * K) / a0;
        k.shelfB[1] = 2 * (K * K - Vh) / a0;
        k.shelfB[2] = (Vh - Vb * K / Q + K * K) / a0;
        k.shelfA[0] = 2 * (K * K - 1) / a0;
        k.shelfA[1] = (1 - K / Q + K * K) / a0;
    }
    {
        const double K = std::tan(kPi * 38.13547087602444 / fs);
        const double Q = 0.5003270373238773;
        const double a0 = 1 + K / Q + K * K;
        k.highPassB[0] = 1;
        k.highPassB[1] = -2;
        k.highPassB[2] = 1;
        k.highPassA[0] = 2 * (K * K - 1) / a0;
        k.highPassA[1] = (1 - K / Q + K * K) / a0;
    }
    return k;
}

int64_t Analyzer::minimumIntegratedFrameCount(double sampleRate) { return 4 * int64_t{subLengthFor(sampleRate)}; }

Analyzer::Analyzer(int channels, double sampleRate, std::optional<std::vector<double>> gewichte,
                   LoudnessTruePeakPrecision precision)
    : channels_(std::max(channels, 0)),
      subLength_(subLengthFor(sampleRate)),
      subEnergy_(channels_, 0.0),
      phases_(tarvello::phases(precision)),
      usesCascade_(precision == LoudnessTruePeakPrecision::standard),
      tapsPerPhase_(tarvello::tapsPerPhase(precision)),
      tpReversedRows_(usesCascade_ ? &halfPhaseRows() : &highPrecisionRows()),
      tpHistory_(channels_, std::vector<float>(tapsPerPhase_ - 1, 0.0f)),
      secondHistory_(channels_, std::vector<float>(kSecondHistory, 0.0f)),
      secondRows_(&quarterPhaseRows()),
      filteredBuffers_(channels_),
      biquad_(kWeighting(sampleRate)),
      biquadDelay_(channels_, std::array<double, 4>{}),
      gewichte_(gewichte ? std::move(*gewichte) : std::vector<double>(channels_, 1.0)) {}

double Analyzer::weight(int channel) const {
    return channel < static_cast<int>(gewichte_.size()) ? gewichte_[channel] : 1.0;
}

void Analyzer::growBuffers(size_t frames) {
    const size_t slack = kWideTile + kStandardTaps;
    if (channelBuffer_.size() < frames) channelBuffer_.resize(frames);
    if (paddedBuffer_.size() < frames + tapsPerPhase_ - 1 + slack) paddedBuffer_.resize(frames + tapsPerPhase_ - 1 + slack);
    if (stageTwoOutput_.size() < frames + slack) stageTwoOutput_.resize(frames + slack);
    if (stageTwoInput_.size() < 2 * frames + kSecondHistory + slack) stageTwoInput_.resize(2 * frames + kSecondHistory + slack);
    for (auto& f : filteredBuffers_)
        if (f.size() < frames) f.resize(frames);
}

void Analyzer::process(std::span<const float> interleaved) {
    if (invalidSamples_ || channels_ == 0) return;
    if (interleaved.size() % channels_ != 0) {
        invalidSamples_ = true;
        return;
    }
    process(interleaved.data(), interleaved.size() / channels_);
}

void Analyzer::process(const float* interleaved, size_t frames) {
    if (invalidSamples_ || channels_ == 0) return;
    for (size_t done = 0; done < frames && !invalidSamples_; done += kBlockFrames)
        processBlock(interleaved + done * channels_, std::min(kBlockFrames, frames - done));
}

float Analyzer::cascadePeak(const float* padded, size_t frames, float* secondHistory) {
    float* y1 = stageTwoOutput_.data();
    float m = correlate<kStandardTaps, true>(padded, tpReversedRows_->data(), frames, y1);
    float* z = stageTwoInput_.data();
    std::copy(secondHistory, secondHistory + kSecondHistory, z);
    for (size_t k = 0; k < frames; ++k) {
        z[kSecondHistory + 2 * k] = padded[35 + k];
        z[kSecondHistory + 2 * k + 1] = y1[k];
    }
    const float* rows = secondRows_->data();
    for (int r = 0; r < 3; ++r)
        m = maxOf(m, correlate<kQuarterTaps, false>(z, rows + r * kQuarterTaps, 2 * frames, nullptr));
    std::copy(z + 2 * frames, z + 2 * frames + kSecondHistory, secondHistory);
    return m;
}

float Analyzer::directPeak(const float* padded, size_t frames) {
    float m = 0;
    const float* rows = tpReversedRows_->data();
    for (int r = 0; r < 32; ++r) m = maxOf(m, correlate<kHighTaps, false>(padded, rows + r * kHighTaps, frames, nullptr));
    return m;
}

void Analyzer::processBlock(const float* interleaved, size_t frames) {
    if (frames == 0) return;
    growBuffers(frames);
    const int history = tapsPerPhase_ - 1;
    for (int j = 0; j < channels_; ++j) {
        float* x = channelBuffer_.data();
        for (size_t n = 0; n < frames; ++n) x[n] = interleaved[n * channels_ + j];

        const auto stats = LoudnessCore::sampleStatistics(x, static_cast<int64_t>(frames));
        double sum = stats.sumSquares;
        if (!std::isfinite(sum)) sum = LoudnessCore::wideSumSquares(x, static_cast<int64_t>(frames));
        if (!std::isfinite(sum)) {
            invalidSamples_ = true;
            continue;
        }
        sumSquares_ += sum;
        samplePeak_ = maxOf(samplePeak_, stats.peak);

        float* padded = paddedBuffer_.data();
        auto& hist = tpHistory_[j];
        std::copy(hist.begin(), hist.end(), padded);
        std::copy(x, x + frames, padded + history);
        peak_ = maxOf(peak_, usesCascade_ ? cascadePeak(padded, frames, secondHistory_[j].data())
                                          : directPeak(padded, frames));
        std::copy(padded + frames, padded + frames + history, hist.begin());

        if (!(weight(j) > 0)) continue;
        const auto& c = biquad_;
        auto& s = biquadDelay_[j];
        double s1 = s[0], s2 = s[1], s3 = s[2], s4 = s[3];
        double* out = filteredBuffers_[j].data();
        for (size_t n = 0; n < frames; ++n) {
            const double in = x[n];
            const double y = c.shelfB[0] * in + s1;
            s1 = c.shelfB[1] * in - c.shelfA[0] * y + s2;
            s2 = c.shelfB[2] * in - c.shelfA[1] * y;
            const double v = y + s3;
            s3 = -2.0 * y - c.highPassA[0] * v + s4;
            s4 = y - c.highPassA[1] * v;
            out[n] = v;
        }
        s = {s1, s2, s3, s4};
    }
    if (invalidSamples_) return;
    totalSamples_ += static_cast<int64_t>(frames) * channels_;

    size_t pos = 0;
    while (pos < frames) {
        const size_t m = std::min(frames - pos, static_cast<size_t>(subLength_ - subFill_));
        for (int k = 0; k < channels_; ++k) {
            if (!(weight(k) > 0)) continue;
            const double* f = filteredBuffers_[k].data() + pos;
            double acc[4] = {};
            size_t i = 0;
            for (; i + 4 <= m; i += 4)
                for (int l = 0; l < 4; ++l) acc[l] += f[i + l] * f[i + l];
            double e = (acc[0] + acc[1]) + (acc[2] + acc[3]);
            for (; i < m; ++i) e += f[i] * f[i];
            subEnergy_[k] += e;
        }
        subFill_ += static_cast<int>(m);
        pos += m;
        if (subFill_ == subLength_) {
            subBlocks_.push_back(subEnergy_);
            std::fill(subEnergy_.begin(), subEnergy_.end(), 0.0);
            subFill_ = 0;
        }
    }
}

LoudnessMeasurement Analyzer::finish() {
    if (invalidSamples_ || !std::isfinite(sumSquares_) || !std::isfinite(peak_) || !std::isfinite(samplePeak_))
        throw LoudnessMeasurementError();

    // Flush the interpolators so the last samples' neighbourhoods are measured.
    const int history = tapsPerPhase_ - 1;
    const size_t tail = usesCascade_ ? static_cast<size_t>(history + 6) : static_cast<size_t>(history);
    growBuffers(tail);
    for (int j = 0; j < channels_; ++j) {
        float* padded = paddedBuffer_.data();
        std::fill(padded, padded + history + tail + kTile + kStandardTaps, 0.0f);
        std::copy(tpHistory_[j].begin(), tpHistory_[j].end(), padded);
        if (usesCascade_) {
            auto second = secondHistory_[j];
            peak_ = maxOf(peak_, cascadePeak(padded, tail, second.data()));
        } else {
            peak_ = maxOf(peak_, directPeak(padded, tail));
        }
    }

    LoudnessMeasurement m;
    const float tp = maxOf(samplePeak_, peak_);
    if (!std::isfinite(tp)) throw LoudnessMeasurementError();
    m.truePeakDBTP = tp > 0 ? 20 * std::log10(static_cast<double>(tp)) : -120.0;
    m.samplePeakDBFS = samplePeak_ > 0 ? 20 * std::log10(static_cast<double>(samplePeak_)) : -120.0;
    m.rmsDBFS = totalSamples_ >= 1
                    ? 10 * std::log10(std::max(sumSquares_ / static_cast<double>(totalSamples_), 1e-12))
                    : -120.0;

    const size_t s = subBlocks_.size();
    if (s < 4) return m;
    std::vector<double> power(s - 3);
    const double norm = 4.0 * subLength_;
    for (size_t b = 0; b + 3 < s; ++b) {
        double z = 0;
        for (int k = 0; k < channels_; ++k) {
            const double w = weight(k);
            if (!(w > 0)) continue;
            z += w * (subBlocks_[b][k] + subBlocks_[b + 1][k] + subBlocks_[b + 2][k] + subBlocks_[b + 3][k]) / norm;
        }
        power[b] = z;
    }
    auto loudness = [](double z) { return 10 * std::log10(std::max(z, 1e-12)) - 0.691; };
    double sum = 0;
    size_t kept = 0;
    for (double z : power)
        if (loudness(z) > -70.0) {
            sum += z;
            ++kept;
        }
    if (kept == 0) return m;
    const double relativeGate = loudness(sum / kept) - 10.0;
    sum = 0;
    kept = 0;
    for (double z : power) {
        const double l = loudness(z);
        if (l > -70.0 && l > relativeGate) {
            sum += z;
            ++kept;
        }
    }
    if (kept > 0) m.integratedLUFS = loudness(sum / kept);
    return m;
}

LoudnessChunkAnalyzer::LoudnessChunkAnalyzer(int channels, double sampleRate, LoudnessTruePeakPrecision precision,
                                             std::optional<std::vector<double>> channelWeights)
    : inner(channels, sampleRate, std::move(channelWeights), precision) {}

}  // namespace tarvello
