#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziKaiser.h"

#include <algorithm>
#include <functional>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <emmintrin.h>
#include <fftw3.h>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace tarvello {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Frames per internal step: keeps every work buffer in the first cache levels
// however large the caller's chunk is.
constexpr size_t kBlockFrames = 2048;
// Outputs the correlation kernels compute together on their narrowest and
// widest vectors; the work buffers keep this much room past their ends.
constexpr int kTile = 32;
constexpr int kWidestTile = 128;
constexpr int kStandardTaps = 72;
constexpr int kQuarterTaps = 12;
constexpr int kSecondHistory = 11;

inline float maxOf(float a, float b) { return a > b ? a : b; }

// out[n] = Σ_p in[n + p] × row[p] for n < count; returns the largest |out|.
// Outputs are summed together, one tap at a time, in kCorrelationRows vectors
// of Width lanes that stay in registers; each output's sum runs over the taps
// in their order, as in the scalar remainder, so every width gives the same bits.
constexpr int kCorrelationRows = 8;

template <int Width>
struct CorrelationVector {
    typedef float Floats __attribute__((vector_size(Width * sizeof(float))));
    typedef std::int32_t Bits __attribute__((vector_size(Width * sizeof(float))));
};

// Each lane of `peak` raised to |v| where that is larger, as fabs and maxOf do.
// Vectors pass by reference and the body is always inlined: it runs at its
// caller's vector width, whatever the width of the code around it.
template <int Width>
[[gnu::always_inline]] inline void raiseCorrelationPeak(typename CorrelationVector<Width>::Floats& peak,
                                                        const typename CorrelationVector<Width>::Floats& v) {
    using V = typename CorrelationVector<Width>::Floats;
    using Bits = typename CorrelationVector<Width>::Bits;
    const V magnitude = __builtin_bit_cast(V, __builtin_bit_cast(Bits, v) & 0x7fffffff);
    peak = peak > magnitude ? peak : magnitude;
}

template <int Taps, bool Store, int Width>
[[gnu::always_inline]] inline float correlateBody(const float* __restrict in, const float* __restrict row,
                                                  size_t count, float* __restrict out) {
    using V = typename CorrelationVector<Width>::Floats;
    constexpr size_t tile = static_cast<size_t>(Width) * kCorrelationRows;
    V peak = {};
    size_t i = 0;
    for (; i + tile <= count; i += tile) {
        V acc[kCorrelationRows] = {};
        for (int p = 0; p < Taps; ++p) {
            const V c = V{} + row[p];
            const float* src = in + i + p;
#pragma GCC unroll 8
            for (int r = 0; r < kCorrelationRows; ++r) {
                V x;
                __builtin_memcpy(&x, src + r * Width, sizeof x);
                acc[r] = acc[r] + c * x;
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < kCorrelationRows; ++r) {
            if constexpr (Store) __builtin_memcpy(out + i + r * Width, &acc[r], sizeof acc[r]);
            raiseCorrelationPeak<Width>(peak, acc[r]);
        }
    }
    for (; i + Width <= count; i += Width) {
        V acc = {};
        for (int p = 0; p < Taps; ++p) {
            V x;
            __builtin_memcpy(&x, in + i + p, sizeof x);
            acc = acc + (V{} + row[p]) * x;
        }
        if constexpr (Store) __builtin_memcpy(out + i, &acc, sizeof acc);
        raiseCorrelationPeak<Width>(peak, acc);
    }
    float m = 0;
    for (int k = 0; k < Width; ++k) m = maxOf(m, peak[k]);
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
    return correlateBody<Taps, Store, 8>(in, row, count, out);
}

// Without fused multiply-adds, which this target would otherwise contract
// to: every width sums to the same bits.
template <int Taps, bool Store>
[[gnu::target("avx512f"), gnu::optimize("fp-contract=off")]] float correlateWidest(const float* in, const float* row, size_t count, float* out) {
    return correlateBody<Taps, Store, 16>(in, row, count, out);
}

template <int Taps, bool Store>
float correlateNarrow(const float* in, const float* row, size_t count, float* out) {
    return correlateBody<Taps, Store, 4>(in, row, count, out);
}

// The same sums on 512-bit or 256-bit vectors where the processor has them.
template <int Taps, bool Store>
float correlate(const float* in, const float* row, size_t count, float* out) {
    static const int width = __builtin_cpu_supports("avx512f") ? 512 : __builtin_cpu_supports("avx2") ? 256 : 128;
    if (width == 512) return correlateWidest<Taps, Store>(in, row, count, out);
    return width == 256 ? correlateWide<Taps, Store>(in, row, count, out)
                        : correlateNarrow<Taps, Store>(in, row, count, out);
}

// The filter tables are made on first use, often on a measuring's own thread,
// and never destroyed: a measuring still running as the process ends (a coded
// WAV's, behind its decode) reads them while the exit destroys statics.
const std::vector<float>& halfPhaseRows() {
    static const auto& rows = *new const std::vector<float>(LoudnessCore::makeReversedPolyphaseRows(2, kStandardTaps));
    return rows;
}
const std::vector<float>& quarterPhaseRows() {
    static const auto& rows = *new const std::vector<float>(LoudnessCore::makeReversedPolyphaseRows(4, kQuarterTaps));
    return rows;
}

// Σ|row| of the largest of `count` rows of `taps` each.
float largestRowGain(const std::vector<float>& rows, int taps, int count) {
    double largest = 0;
    for (int r = 0; r < count; ++r) {
        double sum = 0;
        for (int t = 0; t < taps; ++t) sum += std::fabs(static_cast<double>(rows[static_cast<size_t>(r * taps + t)]));
        largest = std::max(largest, sum);
    }
    return static_cast<float>(largest);
}

// No interpolated value exceeds the largest |sample| it is computed from times
// this: Σ|h| of the widest row, of both stages for the cascade (whose second
// stage also passes the samples through). The margin covers the rounding of
// the float sums many times over.
constexpr float kBoundMargin = 1.001f;
float cascadeGainBound() {
    const float first = std::max(1.0f, largestRowGain(halfPhaseRows(), kStandardTaps, 1));
    const float second = std::max(1.0f, largestRowGain(quarterPhaseRows(), kQuarterTaps, 3));
    return first * second * kBoundMargin;
}

// a[k] and b[k] into out[2k] and out[2k + 1], four pairs to a shuffle: the
// loop by element is not vectorised and cost as much as the sums around it.
void interleave(const float* __restrict a, const float* __restrict b, size_t count, float* __restrict out) {
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128 x = _mm_loadu_ps(a + k), y = _mm_loadu_ps(b + k);
        _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(x, y));
        _mm_storeu_ps(out + 2 * k + 4, _mm_unpackhi_ps(x, y));
    }
    for (; k < count; ++k) {
        out[2 * k] = a[k];
        out[2 * k + 1] = b[k];
    }
}

// In eight lanes, which the compiler keeps in one vector.
float largestMagnitude(const float* x, size_t count) {
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) lanes[k] = maxOf(lanes[k], std::fabs(x[i + k]));
    float m = 0;
    for (int k = 0; k < 8; ++k) m = maxOf(m, lanes[k]);
    for (; i < count; ++i) m = maxOf(m, std::fabs(x[i]));
    return m;
}

// The high-precision meter: the signal between samples as an ideal band-limited
// reconstruction reads it. Short interpolators lose the content near Nyquist
// that broadband and clipped material carries, and read its peaks tenths of a
// dB low; so the value halfway between samples is taken from the spectrum of
// a long block (a sinc that reaches kBandMargin samples either way), and the
// 2x stream, whose content lies in the lower half of its band, is read at 16
// points per step by short Kaiser rows: 32 points per sample in all, within
// about 0.02 dB of the ideal peak.
//
// Blocks start at fixed multiples of kBandStep from the stream's start and
// each goes through a transform of its own, so the readings do not depend on
// how the stream is cut into chunks. The state moves on a pair of blocks at a
// time.
class BandLimitedPeakScan {
public:
    static constexpr size_t kBandBlock = 8192;
    static constexpr size_t kBandMargin = 2048;
    static constexpr size_t kBandStep = kBandBlock - 2 * kBandMargin;
    static constexpr int kFineRows = 15;
    static constexpr int kFineTaps = 24;

    BandLimitedPeakScan() : fft_(static_cast<int>(kBandBlock)) {}

    // The state: the kBandMargin samples before the first one not yet read,
    // then every sample not yet read.
    static std::vector<float> emptyHistory() { return std::vector<float>(kBandMargin, 0.0f); }

    // Whether the standard meter's reading of `count` samples at `x` (the
    // samples before them readable) exceeds `level`: a value over it as soon as
    // one is found, else the reading or less.
    using Screen = std::function<float(const float* x, size_t count, float level)>;

    // The standard meter reads within this factor of the ideal
    // reconstruction on a block.
    static constexpr float kScreenMargin = standardTruePeakShortfall;

    float run(const float* x, size_t frames, std::vector<float>& pending, float floor, const Screen& screen) {
        pending.insert(pending.end(), x, x + frames);
        size_t read = 0;
        const float m = drain(pending.data(), pending.size(), floor, false, screen, read);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(read));
        return m;
    }

    // The pairs of blocks that `size` samples of pending state hold whole;
    // reading them moves the state on by 2 kBandStep each.
    static size_t wholePairs(size_t size) {
        return size < kBandBlock + kBandStep ? 0 : (size - kBandBlock - kBandStep) / (2 * kBandStep) + 1;
    }
    // The samples from the start of a pair that `pairs` pairs read.
    static size_t pairsReach(size_t pairs) { return pairs * 2 * kBandStep + kBandBlock - kBandStep; }

    // The peak of `pairs` pairs of blocks from `x`, a point of the state where
    // a pair starts: the same readings as run() takes of them, so the pairs
    // of a stream can be read in pieces side by side.
    float runPairs(const float* x, size_t pairs, float floor, const Screen& screen) {
        size_t read = 0;
        return drain(x, pairsReach(pairs), floor, false, screen, read);
    }

    void skip(const float* x, size_t frames, std::vector<float>& pending) {
        pending.insert(pending.end(), x, x + frames);
        if (pending.size() > kBandMargin) pending.erase(pending.begin(), pending.end() - kBandMargin);
    }

    // The samples not yet read, with silence after them.
    float flush(const std::vector<float>& state) {
        if (state.size() <= kBandMargin) return 0;
        std::vector<float> pending = state;
        const size_t unread = pending.size() - kBandMargin;
        // Enough silence that the last sample's neighbourhood is read too.
        const size_t blocks = (unread + kFineTaps + kBandStep - 1) / kBandStep;
        pending.resize(blocks * kBandStep + 2 * kBandMargin, 0.0f);
        size_t read = 0;
        return drain(pending.data(), pending.size(), 0, true, nullptr, read);
    }

private:
    static const std::vector<float>& fineRows() {
        static const auto& rows = *new const std::vector<float>([] {
            std::vector<float> out;
            const double half = kFineTaps / 2.0;
            for (int q = 1; q <= kFineRows; ++q) {
                std::vector<double> c(kFineTaps);
                double sum = 0;
                for (int j = 0; j < kFineTaps; ++j) {
                    const double u = j - (half - 1) - q / 16.0;
                    const double r = u / half;
                    const double sinc = std::sin(kPi * u) / (kPi * u);
                    c[static_cast<size_t>(j)] =
                        sinc * VadeziKaiser::besselI0(7.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / VadeziKaiser::besselI0(7.0);
                    sum += c[static_cast<size_t>(j)];
                }
                for (double v : c) out.push_back(static_cast<float>(v / sum));
            }
            return out;
        }());
        return rows;
    }
    static float fineBound() {
        static const float bound = largestRowGain(fineRows(), kFineTaps, kFineRows) * kBoundMarginHigh;
        return bound;
    }
    // Rounding of the sums, many times over.
    static constexpr float kBoundMarginHigh = 1.001f;

    // Reads every whole pair of blocks the `size` pending samples at `x` hold
    // (with `all`, also a last block alone); `read` is where the rest starts.
    //
    // With a screen, a block whose standard reading times kScreenMargin stays
    // at or under the level reached cannot raise the maximum: its spectrum is
    // not taken; every reading taken has the same bits as without the screen.
    float drain(const float* x, size_t size, float floor, bool all, const Screen& screen, size_t& read) {
        float m = 0;
        size_t start = 0;
        const auto mayRaise = [&](const float* block) {
            if (!screen) return true;
            // The steps read and the rows' reach either side, with room for
            // the cascade's own delay.
            constexpr size_t reach = 64;
            const float level = maxOf(floor, m) / kScreenMargin;
            return !(screen(block + kBandMargin - reach, kBandStep + 2 * reach, level) <= level);
        };
        while (start + kBandBlock + kBandStep <= size || (all && start + kBandBlock <= size)) {
            const bool pair = start + kBandBlock + kBandStep <= size;
            for (const float* block : {x + start, pair ? x + start + kBandStep : nullptr}) {
                if (!block || !mayRaise(block)) continue;
                halfValues(block);
                m = maxOf(m, readBlock(block, half_.data(), maxOf(floor, m)));
            }
            start += pair ? 2 * kBandStep : kBandStep;
        }
        read = start;
        return m;
    }

    // The values halfway after each sample of a block, where readBlock reads
    // them: each block through a transform of its own, so that its readings
    // never depend on which other blocks were read.
    void halfValues(const float* x) {
        double* signal = spectrum_.signal;
        double* bins = spectrum_.bins;
        for (size_t i = 0; i < kBandBlock; ++i) signal[i] = x[i];
        fft_.forward(signal, bins);
        // (r, i) × (c, s) as (r·c − i·s, r·s + i·c), a bin to a vector: the
        // difference as a sum with i·s negated, which is the same value.
        const double* shift = halfSampleShift().data();
        const __m128d negateFirst = _mm_set_pd(0.0, -0.0);
        for (size_t k = 0; k < kBandBlock / 2; ++k) {
            const __m128d bin = _mm_loadu_pd(bins + 2 * k), cs = _mm_loadu_pd(shift + 2 * k);
            const __m128d rc = _mm_mul_pd(_mm_unpacklo_pd(bin, bin), cs);
            const __m128d is = _mm_mul_pd(_mm_unpackhi_pd(bin, bin), _mm_shuffle_pd(cs, cs, 1));
            _mm_storeu_pd(bins + 2 * k, _mm_add_pd(rc, _mm_xor_pd(is, negateFirst)));
        }
        bins[kBandBlock] = bins[kBandBlock + 1] = 0;
        fft_.inverseUnscaled(bins, signal);
        const double scale = 1.0 / static_cast<double>(kBandBlock);
        for (size_t i = kReadFirst; i < kReadLast; ++i) half_[i] = static_cast<float>(signal[i] * scale);
    }

    // The samples of a block whose half values readBlock reads.
    static constexpr size_t kReadFirst = kBandMargin - kFineTaps / 2;
    static constexpr size_t kReadLast = kBandMargin + kBandStep + kFineTaps / 2;

    // A block and its bins where the plans want them.
    struct SpectrumBuffers {
        double* signal = static_cast<double*>(fftw_malloc(sizeof(double) * kBandBlock));
        double* bins = static_cast<double*>(fftw_malloc(sizeof(double) * (kBandBlock + 2)));
        SpectrumBuffers() {
            if (signal && bins) return;
            fftw_free(signal);
            fftw_free(bins);
            throw std::bad_alloc();
        }
        ~SpectrumBuffers() {
            fftw_free(signal);
            fftw_free(bins);
        }
        SpectrumBuffers(const SpectrumBuffers&) = delete;
        SpectrumBuffers& operator=(const SpectrumBuffers&) = delete;
    };

    // e^(iπk/N) for the bins below Nyquist (k signed; the transform of real
    // blocks takes k < N/2), 0 at Nyquist: the spectrum of the signal half a
    // sample later.
    static const std::vector<double>& halfSampleShift() {
        static const auto& shift = *new const std::vector<double>([] {
            std::vector<double> s(2 * kBandBlock, 0.0);
            const long n = static_cast<long>(kBandBlock);
            for (long k = 0; k < n; ++k) {
                if (2 * k == n) continue;
                const long signedK = 2 * k < n ? k : k - n;
                const double phase = kPi * static_cast<double>(signedK) / static_cast<double>(n);
                s[static_cast<size_t>(2 * k)] = std::cos(phase);
                s[static_cast<size_t>(2 * k + 1)] = std::sin(phase);
            }
            return s;
        }());
        return shift;
    }

    // The peak between samples kBandMargin … kBandMargin + kBandStep of a block
    // (each to the next one), or less where it cannot exceed `floor`.
    float readBlock(const float* x, const float* half, float floor) {
        constexpr size_t reach = kFineTaps / 2;  // stream values either side of a step
        constexpr size_t first = kReadFirst, last = kReadLast;
        stream_.resize(2 * (last - first));
        float* z = stream_.data();
        interleave(x + first, half + first, last - first, z);
        // z[o + m] is the stream value 2·kBandMargin + m; the rows read
        // between z[o + m] and the next from z[o + m - 11] on.
        const size_t o = 2 * reach;
        float m = largestMagnitude(z + o, 2 * kBandStep);
        const float bound = fineBound();
        const float* rows = fineRows().data();
        constexpr size_t span = 64;
        for (size_t a = 0; a < 2 * kBandStep; a += span) {
            const size_t count = std::min(span, 2 * kBandStep - a);
            const float* window = z + o + a - (kFineTaps / 2 - 1);
            if (largestMagnitude(window, count + kFineTaps - 1) * bound <= maxOf(floor, m)) continue;
            for (int r = 0; r < kFineRows; ++r)
                m = maxOf(m, correlate<kFineTaps, false>(window, rows + r * kFineTaps, count, nullptr));
        }
        return m;
    }

    VadeziRealFFT fft_;
    SpectrumBuffers spectrum_;
    std::vector<float> half_ = std::vector<float>(kBandBlock);
    std::vector<float> stream_;
};

}  // namespace

// True-peak oversampling of one channel: keeps its own work buffers so that
// several scans run at once, and takes the channel's interpolator state.
//
// A stretch of output whose input samples, times the interpolators' gain
// bound, stay at or under a level already reached cannot raise the maximum:
// it is skipped, and so is the cascade's second stage where its own input,
// times its bound, stays there. Whatever is computed is computed as without
// skipping, so the maximum is the same to the bit.
class TruePeakScan {
public:
    explicit TruePeakScan(LoudnessTruePeakPrecision precision)
        : cascade_(precision == LoudnessTruePeakPrecision::standard),
          taps_(kStandardTaps),
          gainBound_(cascadeBound()),
          secondGainBound_(secondStageBound()) {
        if (!cascade_) band_ = std::make_unique<BandLimitedPeakScan>();
    }

    static TruePeakHistory emptyHistory(LoudnessTruePeakPrecision precision) {
        if (precision == LoudnessTruePeakPrecision::high) return {BandLimitedPeakScan::emptyHistory(), {}};
        return {std::vector<float>(static_cast<size_t>(kStandardTaps - 1), 0.0f),
                std::vector<float>(kSecondHistory, 0.0f)};
    }

    // The largest interpolated |value| of `frames` samples after those the
    // state holds, or less where that cannot exceed `floor`: a level the
    // measurement has already reached (a sample's magnitude or an
    // interpolated value), which the caller keeps in its maximum.
    float run(const float* x, size_t frames, TruePeakHistory& state, float floor = 0) {
        if (band_) return band_->run(x, frames, state.input, floor, screen());
        return runCascade(x, frames, state, floor);
    }

    // The high-precision meter's reading of `pairs` pairs of blocks from `x`,
    // a point of its state where a pair starts (see BandLimitedPeakScan).
    float runBandPairs(const float* x, size_t pairs, float floor) {
        return band_->runPairs(x, pairs, floor, screen());
    }

private:
    // The standard reading of a stretch, from the interpolators' state its
    // last samples give.
    //
    // The samples it reads, times the cascade's gain bound, settle a stretch
    // that cannot exceed the level before the cascade runs: the cascade would
    // compute nothing over it either.
    BandLimitedPeakScan::Screen screen() {
        return [this](const float* p, size_t count, float level) {
            const float bound = largestMagnitude(p - kScreenLeadIn, kScreenLeadIn + count) * gainBound_;
            if (bound <= level) return bound;
            TruePeakHistory& h = screenHistory_;
            h.input.assign(static_cast<size_t>(kStandardTaps - 1), 0.0f);
            h.second.assign(kSecondHistory, 0.0f);
            runCascade(p - kScreenLeadIn, kScreenLeadIn, h, std::numeric_limits<float>::infinity());
            return runCascade<true>(p, count, h, level);
        };
    }

    // The cascade's state depends on this many samples before a stretch.
    static constexpr size_t kScreenLeadIn = 77;

    // With OnceOver, stops as soon as a value exceeds `floor` and leaves the
    // state spoiled: the screen only asks whether one does. A parameter of
    // the template, so that the standard meter's own loop stays as it was.
    template <bool OnceOver = false>
    float runCascade(const float* x, size_t frames, TruePeakHistory& state, float floor) {
        float m = 0;
        for (size_t done = 0; done < frames && !(OnceOver && m > floor); done += kBlockFrames) {
            const size_t n = std::min(kBlockFrames, frames - done);
            grow(n);
            const int history = taps_ - 1;
            float* padded = padded_.data();
            std::copy(state.input.begin(), state.input.end(), padded);
            std::copy(x + done, x + done + n, padded + history);
            const float reached = maxOf(floor, m);
            m = maxOf(m, cascadePeak<OnceOver>(padded, n, state.second.data(), reached));
            std::copy(padded + n, padded + n + history, state.input.begin());
        }
        return m;
    }

public:
    // Moves the state past `frames` samples without reading their peaks.
    void skip(const float* x, size_t frames, TruePeakHistory& state) {
        if (band_) return band_->skip(x, frames, state.input);
        run(x, frames, state, std::numeric_limits<float>::infinity());
    }

    // The neighbourhoods of the last samples, read against silence after them.
    float flush(const TruePeakHistory& state) {
        if (band_) return band_->flush(state.input);
        const int history = taps_ - 1;
        const size_t tail = static_cast<size_t>(history + 6);
        grow(tail);
        float* padded = padded_.data();
        std::fill(padded, padded + history + tail + kTile + kStandardTaps, 0.0f);
        std::copy(state.input.begin(), state.input.end(), padded);
        auto second = state.second;
        return cascadePeak(padded, tail, second.data(), 0);
    }

private:
    // Outputs decided on together: the cost of a decision stays small beside
    // the sums it saves.
    static constexpr size_t kSpan = 64;
    // The stage-two output of frame k reads the stage-one outputs and samples
    // of frames k - 6 ... k.
    static constexpr size_t kSecondReach = 6;

    static float cascadeBound() {
        static const float bound = cascadeGainBound();
        return bound;
    }
    static float secondStageBound() {
        static const float bound = largestRowGain(quarterPhaseRows(), kQuarterTaps, 3) * kBoundMargin;
        return bound;
    }

    void grow(size_t frames) {
        const size_t slack = kWidestTile + kStandardTaps;
        if (padded_.size() < frames + taps_ - 1 + slack) padded_.resize(frames + taps_ - 1 + slack);
        if (stageTwoOutput_.size() < frames + slack) stageTwoOutput_.resize(frames + slack);
        if (stageTwoInput_.size() < 2 * frames + kSecondHistory + slack)
            stageTwoInput_.resize(2 * frames + kSecondHistory + slack);
        const size_t spans = (frames + taps_ - 1 + kSpan - 1) / kSpan + 1;
        if (spanPeaks_.size() < spans) spanPeaks_.resize(spans);
    }

    // The largest |sample| of each kSpan of the padded input, the last one short.
    void measureSpans(const float* padded, size_t length) {
        for (size_t s = 0; s * kSpan < length; ++s)
            spanPeaks_[s] = largestMagnitude(padded + s * kSpan, std::min(kSpan, length - s * kSpan));
    }

    // Output spans [first, end) that must be computed given `reached`, found one
    // run at a time; false when none is left.
    template <typename Bound>
    static bool nextRun(size_t& first, size_t& end, size_t spans, float reached, const Bound& bound) {
        while (first < spans && bound(first) <= reached) ++first;
        if (first == spans) return false;
        end = first + 1;
        while (end < spans && !(bound(end) <= reached)) ++end;
        return true;
    }

    template <bool OnceOver = false>
    float cascadePeak(const float* padded, size_t frames, float* secondHistory, float floor) {
        float* y1 = stageTwoOutput_.data();
        float* z = stageTwoInput_.data();
        const float* quarterRows = quarterPhaseRows().data();
        const float* halfRow = halfPhaseRows().data();
        std::copy(secondHistory, secondHistory + kSecondHistory, z);
        const float historyPeak = largestMagnitude(secondHistory, kSecondHistory);
        const size_t length = frames + static_cast<size_t>(taps_ - 1);
        measureSpans(padded, length);
        const size_t spans = (frames + kSpan - 1) / kSpan;
        const size_t lastSpan = (length - 1) / kSpan;
        // Span s reads samples [s·kSpan - 6, (s + 1)·kSpan + 71), the part before 0
        // from the second stage's history.
        auto bound = [&](size_t s) {
            float w = s == 0 ? historyPeak : spanPeaks_[s - 1];
            for (size_t k = s; k <= std::min(s + 2, lastSpan); ++k) w = maxOf(w, spanPeaks_[k]);
            return w * gainBound_;
        };
        // Stage one and the second stage's input of frames [a, b).
        auto prepare = [&](size_t a, size_t b, float& m) {
            m = maxOf(m, correlate<kStandardTaps, true>(padded + a, halfRow, b - a, y1 + a));
            interleave(padded + 35 + a, y1 + a, b - a, z + kSecondHistory + 2 * a);
        };
        // With stage one done, the second stage's bound is its own input's
        // peak: span s reads z[2·s·kSpan, 2·(s + 1)·kSpan + 11).
        auto secondBound = [&](size_t s) {
            const size_t from = 2 * s * kSpan, to = 2 * std::min((s + 1) * kSpan, frames) + kSecondHistory;
            return largestMagnitude(z + from, to - from) * secondGainBound_;
        };
        float m = 0;
        size_t first = 0, end = 0;
        bool lastDone = false;
        while (nextRun(first, end, spans, maxOf(floor, m), bound)) {
            const size_t a = first * kSpan, b = std::min(end * kSpan, frames);
            prepare(a >= kSecondReach ? a - kSecondReach : 0, b, m);
            size_t from = first, to = first;
            while (nextRun(from, to, end, maxOf(floor, m), secondBound)) {
                const size_t a2 = from * kSpan, b2 = std::min(to * kSpan, frames);
                for (int r = 0; r < 3; ++r)
                    m = maxOf(m, correlate<kQuarterTaps, false>(z + 2 * a2, quarterRows + r * kQuarterTaps,
                                                                2 * (b2 - a2), nullptr));
                from = to;
            }
            lastDone = b == frames;
            first = end;
            if constexpr (OnceOver)
                if (m > floor) return m;
        }
        // The next block's second stage starts from this one's last frames.
        if (!lastDone) prepare(frames >= kSecondReach ? frames - kSecondReach : 0, frames, m);
        std::copy(z + 2 * frames, z + 2 * frames + kSecondHistory, secondHistory);
        return m;
    }

    bool cascade_;
    int taps_;
    float gainBound_;
    float secondGainBound_;
    std::vector<float> padded_;
    std::vector<float> stageTwoInput_;
    std::vector<float> stageTwoOutput_;
    std::vector<float> spanPeaks_;
    TruePeakHistory screenHistory_;  // the screen's, kept for its buffers
    std::unique_ptr<BandLimitedPeakScan> band_;
};

namespace {

// Samples before a stretch from which its interpolator state is rebuilt: the
// state depends on the last 77 samples (71 of input history, six frames of the
// second stage) and, before the first sample, on silence.
constexpr size_t kLeadIn = 128;

// K-weighting of one channel: shelf then high-pass, in double.
void kWeight(const KWeightingCoefficients& c, std::array<double, 4>& s, const float* x, double* out, size_t frames) {
    double s1 = s[0], s2 = s[1], s3 = s[2], s4 = s[3];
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

// The same filters for two channels at once, one in each half of a vector:
// every lane does the scalar version's operations in its order, without fused
// multiply-adds, so each channel is filtered to the same bits.
void kWeightPair(const KWeightingCoefficients& c, std::array<double, 4>& s0, std::array<double, 4>& s1,
                 const float* x0, const float* x1, double* out0, double* out1, size_t frames) {
    const __m128d b0 = _mm_set1_pd(c.shelfB[0]), b1 = _mm_set1_pd(c.shelfB[1]), b2 = _mm_set1_pd(c.shelfB[2]);
    const __m128d a0 = _mm_set1_pd(c.shelfA[0]), a1 = _mm_set1_pd(c.shelfA[1]);
    const __m128d h0 = _mm_set1_pd(c.highPassA[0]), h1 = _mm_set1_pd(c.highPassA[1]);
    const __m128d minusTwo = _mm_set1_pd(-2.0);
    __m128d t1 = _mm_set_pd(s1[0], s0[0]), t2 = _mm_set_pd(s1[1], s0[1]);
    __m128d t3 = _mm_set_pd(s1[2], s0[2]), t4 = _mm_set_pd(s1[3], s0[3]);
    for (size_t n = 0; n < frames; ++n) {
        const __m128d in = _mm_set_pd(static_cast<double>(x1[n]), static_cast<double>(x0[n]));
        const __m128d y = _mm_add_pd(_mm_mul_pd(b0, in), t1);
        t1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, in), _mm_mul_pd(a0, y)), t2);
        t2 = _mm_sub_pd(_mm_mul_pd(b2, in), _mm_mul_pd(a1, y));
        const __m128d v = _mm_add_pd(y, t3);
        t3 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(minusTwo, y), _mm_mul_pd(h0, v)), t4);
        t4 = _mm_sub_pd(y, _mm_mul_pd(h1, v));
        _mm_storel_pd(out0 + n, v);
        _mm_storeh_pd(out1 + n, v);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, t1);
    s0[0] = lanes[0], s1[0] = lanes[1];
    _mm_storeu_pd(lanes, t2);
    s0[1] = lanes[0], s1[1] = lanes[1];
    _mm_storeu_pd(lanes, t3);
    s0[2] = lanes[0], s1[2] = lanes[1];
    _mm_storeu_pd(lanes, t4);
    s0[3] = lanes[0], s1[3] = lanes[1];
}

// The channels filtered together: weighted ones in pairs (the last alone when
// odd), then each weightless one alone, which only needs its levels.
std::vector<std::vector<size_t>> filterGroups(size_t channels, const std::vector<double>& weights) {
    std::vector<std::vector<size_t>> groups;
    std::vector<size_t> weightless;
    for (size_t j = 0; j < channels; ++j) {
        if (!(j < weights.size() ? weights[j] > 0 : true)) {
            weightless.push_back(j);
        } else if (!groups.empty() && groups.back().size() == 1) {
            groups.back().push_back(j);
        } else {
            groups.push_back({j});
        }
    }
    for (size_t j : weightless) groups.push_back({j});
    return groups;
}

double energy(const double* f, size_t m) {
    double acc[4] = {};
    size_t i = 0;
    for (; i + 4 <= m; i += 4)
        for (int l = 0; l < 4; ++l) acc[l] += f[i + l] * f[i + l];
    double e = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < m; ++i) e += f[i] * f[i];
    return e;
}

// Level statistics of one block of one channel; `valid` false for non-finite samples.
struct BlockLevels {
    float peak = 0;
    double sum = 0;
    bool valid = true;
};

BlockLevels blockLevels(const float* x, size_t frames) {
    const auto stats = LoudnessCore::sampleStatistics(x, static_cast<int64_t>(frames));
    double sum = stats.sumSquares;
    if (!std::isfinite(sum)) sum = LoudnessCore::wideSumSquares(x, static_cast<int64_t>(frames));
    return {stats.peak, sum, static_cast<bool>(std::isfinite(sum))};
}

// Two, or four and more, channels of interleaved frames into one run each:
// four frames at a time through a 4 × 4 transpose of four neighbouring
// channels (the last four overlapping the ones before when the count is no
// multiple of four), or through one shuffle for stereo.
constexpr size_t kMaximumSplitChannels = 64;

void splitChannels(const float* in, size_t frames, size_t channels, float* const* out) {
    size_t n = 0;
    if (channels == 2) {
        // The runs in registers: a store may alias the array, so out[1] would
        // be loaded again behind every store to out[0].
        float* const left = out[0];
        float* const right = out[1];
        for (; n + 4 <= frames; n += 4) {
            const __m128 a = _mm_loadu_ps(in + 2 * n), b = _mm_loadu_ps(in + 2 * n + 4);
            _mm_storeu_ps(left + n, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(right + n, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    } else if (channels >= 4) {
        for (; n + 4 <= frames; n += 4) {
            const float* f = in + n * channels;
            for (size_t c = 0; c < channels; c += 4) {
                const size_t base = std::min(c, channels - 4);
                __m128 r0 = _mm_loadu_ps(f + base), r1 = _mm_loadu_ps(f + channels + base);
                __m128 r2 = _mm_loadu_ps(f + 2 * channels + base), r3 = _mm_loadu_ps(f + 3 * channels + base);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(out[base] + n, r0);
                _mm_storeu_ps(out[base + 1] + n, r1);
                _mm_storeu_ps(out[base + 2] + n, r2);
                _mm_storeu_ps(out[base + 3] + n, r3);
            }
        }
    }
    for (; n < frames; ++n)
        for (size_t j = 0; j < channels; ++j) out[j][n] = in[n * channels + j];
}

// Interleaved frames into one run per channel, `run(j)` being channel j's:
// a copy for mono, splitChannels where it applies. Measuring on one thread
// splits as the crew's batches do: the strided loop is slow, and how slow
// hangs on where the compiler happens to place it.
template <class Run>
void splitIntoRuns(const float* interleaved, size_t frames, size_t channels, const Run& run) {
    if (channels == 1) {
        std::copy(interleaved, interleaved + frames, run(0));
    } else if (channels > kMaximumSplitChannels || (channels < 4 && channels != 2)) {
        for (size_t j = 0; j < channels; ++j) {
            float* planar = run(j);
            const float* in = interleaved + j;
            for (size_t n = 0; n < frames; ++n) planar[n] = in[n * channels];
        }
    } else {
        float* out[kMaximumSplitChannels];
        for (size_t j = 0; j < channels; ++j) out[j] = run(j);
        splitChannels(interleaved, frames, channels, out);
    }
}

int subLengthFor(double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > 1e9)
        throw std::invalid_argument("Analyzer: sample rate must be positive and finite");
    return std::max(1, static_cast<int>(std::lround(sampleRate * 0.1)));
}

}  // namespace

double standardTruePeakShortfallDB() { return 20 * std::log10(static_cast<double>(standardTruePeakShortfall)); }

int phases(LoudnessTruePeakPrecision precision) { return precision == LoudnessTruePeakPrecision::standard ? 8 : 32; }
int tapsPerPhase(LoudnessTruePeakPrecision precision) {
    return precision == LoudnessTruePeakPrecision::standard ? kStandardTaps : BandLimitedPeakScan::kFineTaps;
}

LoudnessMeasurementError::LoudnessMeasurementError(Case c)
    : LocalizedError("error.stackSum.invalidSourceSamples"), case_(c) {}

std::vector<float> LoudnessCore::makeReversedPolyphaseRows(int phaseCount, int taps) {
    const int n = phaseCount * taps;
    const double centre = phaseCount < 32 ? n / 2.0 : (n - 1) / 2.0;
    const double i0Of3 = VadeziKaiser::besselI0(3.0);
    std::vector<double> h(n);
    for (int i = 0; i < n; ++i) {
        const double d = i - centre;
        const double x = d / phaseCount;
        const double sinc = x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        double w;
        if (phaseCount == 2) {
            const double r = d / centre;
            w = VadeziKaiser::besselI0(3.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Of3;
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

LoudnessMeasurement LoudnessCore::measureBuffer(std::span<const float> interleaved, int channels, double sampleRate,
                                               std::shared_ptr<WorkerCrew> crew) {
    Analyzer analyzer(std::max(channels, 1), sampleRate, std::nullopt, LoudnessTruePeakPrecision::standard,
                      std::move(crew));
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

// Batches gathered for the crew. Everything the crew's pieces touch lives here,
// on the heap, so that a moved analyzer never pulls it from under them.
//
// Up to kBatchesInFlight batches are measured while the owner fills the next
// one, so the owner (which feeds the programme) only waits when the
// crew falls behind, not at the end of every batch. A channel's K-weighting and
// 100 ms sums carry from batch to batch: each group of channels has a chain
// that passes the batches in their order (runChain), beside the pieces that
// need no state.
struct Analyzer::Batches {
    struct Batch {
        // Per channel, capacity long; left unset, as only what append() wrote is read.
        std::vector<std::unique_ptr<float[]>> planar;
        size_t frames = 0;
        std::vector<uint32_t> blocks;                     // lengths of the blocks as the owner fed them
        std::vector<std::pair<uint32_t, bool>> segments;  // stretches of 100 ms sums; true closes one
        std::vector<std::vector<float>> leadIn;           // per channel, the kLeadIn samples before the batch
        std::vector<BlockLevels> levels;                  // block by block, channel by channel
        std::vector<std::vector<double>> closed;          // per channel, the 100 ms sums it completes
        std::vector<float> peaks;                         // per true-peak piece
        // The high-precision meter's pieces of whole pairs of blocks, read side
        // by side; per channel, the state its last batch left (the samples it
        // read no pair of) joined to the first samples of this one, which the
        // pairs that start in that state read.
        std::vector<std::vector<float>> bandHead;
        struct BandPiece {
            const float* x;  // where its first pair starts
            size_t pairs;
        };
        std::vector<BandPiece> bandPieces;
        size_t chained = 0;                               // groups whose filters have passed it
        WorkerCrew::Group group;
    };

    Batches(std::shared_ptr<WorkerCrew> crew, int channels, KWeightingCoefficients biquad, std::vector<double> weights,
            LoudnessTruePeakPrecision precision)
        : crew(std::move(crew)),
          channels(static_cast<size_t>(channels)),
          capacity(std::max<size_t>(kBlockFrames, std::min<size_t>(kBatchFrames, (size_t{1} << 22) / this->channels))),
          biquad(biquad),
          weights(std::move(weights)),
          precision(precision),
          delay(this->channels, std::array<double, 4>{}),
          subEnergy(this->channels, 0.0),
          lastSamples(this->channels, std::vector<float>(kLeadIn, 0.0f)),
          groups(filterGroups(this->channels, this->weights)),
          chains(groups.size()),
          filling(freshBatch()),
          bandState(precision == LoudnessTruePeakPrecision::high ? this->channels : 0,
                    BandLimitedPeakScan::emptyHistory()) {
        const std::lock_guard lock(shelf().mutex);
        ++shelf().measuring;
    }

    // Waits for the batches still being measured and for the chains, which may
    // still hold them; pieces not yet started return at once.
    ~Batches() {
        abandon = true;
        for (auto& b : inFlight) {
            try {
                crew->wait(b->group);
            } catch (...) {
                // An abandoned measurement has no result to spoil.
            }
        }
        try {
            crew->wait(chainGroup);
        } catch (...) {
        }
        for (auto& b : inFlight) shelve(*b);
        for (auto& b : spare) shelve(*b);
        if (filling) shelve(*filling);
        // The last measurement of a run of them gives the runs back: kept from
        // file to file of an intake, not beside what a delivery measures next.
        Shelf& kept = shelf();
        const std::lock_guard lock(kept.mutex);
        if (--kept.measuring == 0) kept.runs.clear();
    }

    // Runs of whole batches kept for the measurements that follow this one
    // while it runs: freed, their pages went back to the system and were
    // faulted in again, file after file. Never destroyed, so that a
    // measurement ending while the process ends still finds it.
    struct Shelf {
        static constexpr size_t kKept = 8;
        std::mutex mutex;
        std::vector<std::unique_ptr<float[]>> runs;
        int measuring = 0;
    };
    static Shelf& shelf() {
        static Shelf& kept = *new Shelf;
        return kept;
    }
    std::unique_ptr<float[]> takeRun() const {
        if (capacity == kBatchFrames) {
            Shelf& kept = shelf();
            const std::lock_guard lock(kept.mutex);
            if (!kept.runs.empty()) {
                auto run = std::move(kept.runs.back());
                kept.runs.pop_back();
                return run;
            }
        }
        return std::unique_ptr<float[]>(new float[capacity]);
    }
    void shelve(Batch& b) const {
        if (capacity != kBatchFrames) return;
        Shelf& kept = shelf();
        const std::lock_guard lock(kept.mutex);
        for (auto& run : b.planar)
            if (run && kept.runs.size() < Shelf::kKept) kept.runs.push_back(std::move(run));
    }

    std::unique_ptr<Batch> freshBatch() {
        std::unique_ptr<Batch> b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        } else {
            b = std::make_unique<Batch>();
            b->planar.resize(channels);
            for (auto& run : b->planar) run = takeRun();
        }
        b->frames = 0;
        b->chained = 0;
        b->blocks.clear();
        b->closed.resize(channels);
        for (auto& sums : b->closed) sums.clear();
        return b;
    }

    // Work buffers of one piece, kept for the next: fresh ones for every piece
    // would be zeroed and faulted in page by page each time.
    struct Scratch {
        explicit Scratch(LoudnessTruePeakPrecision precision) : scan(precision) {}
        TruePeakScan scan;
    };

    class Borrowed {
    public:
        explicit Borrowed(Batches& batches) : batches_(batches) {
            {
                std::lock_guard lock(batches_.scratchMutex);
                if (!batches_.scratch.empty()) {
                    scratch_ = std::move(batches_.scratch.back());
                    batches_.scratch.pop_back();
                }
            }
            if (!scratch_) scratch_ = std::make_unique<Scratch>(batches_.precision);
        }
        ~Borrowed() {
            std::lock_guard lock(batches_.scratchMutex);
            batches_.scratch.push_back(std::move(scratch_));
        }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;
        Scratch* operator->() const { return scratch_.get(); }

    private:
        Batches& batches_;
        std::unique_ptr<Scratch> scratch_;
    };

    template <typename T>
    static T* atLeast(std::vector<T>& buffer, size_t size) {
        if (buffer.size() < size) buffer.resize(size);
        return buffer.data();
    }

    double weight(size_t channel) const { return channel < weights.size() ? weights[channel] : 1.0; }

    // Splits one block the owner feeds into the channels of the batch being
    // filled, while the block is still in the nearest cache: every piece then
    // reads its channel as one run of samples.
    void append(const float* interleaved, size_t frames) {
        Batch& b = *filling;
        splitIntoRuns(interleaved, frames, channels, [&b](size_t j) { return b.planar[j].get() + b.frames; });
        b.frames += frames;
        b.blocks.push_back(static_cast<uint32_t>(frames));
    }

    // Level statistics of one group of channels of a batch; they need no filter state.
    void measureLevels(Batch& b, size_t g) {
        if (abandon) return;
        for (size_t j : groups[g]) {
            const float* x = b.planar[j].get();
            size_t at = 0;
            for (size_t k = 0; k < b.blocks.size(); ++k) {
                b.levels[k * channels + j] = blockLevels(x + at, b.blocks[k]);
                at += b.blocks[k];
            }
        }
    }

    // K-weighting and 100 ms sums of one group over the batches handed to its
    // chain, in their order, until none is waiting. While the owner keeps it
    // fed, one thread carries the chain from batch to batch: handing it from
    // piece to piece made every batch wait for a thread to wake, and the chain
    // is the longest path of a measurement. The filters run segment by segment,
    // each summed while it is still in the nearest cache.
    void runChain(size_t g) {
        Chain& chain = chains[g];
        double* filtered[2] = {atLeast(chain.filtered[0], kBlockFrames), atLeast(chain.filtered[1], kBlockFrames)};
        for (;;) {
            Batch* b = nullptr;
            {
                std::lock_guard lock(chainMutex);
                if (chain.waiting.empty()) {
                    chain.running = false;
                    return;
                }
                b = chain.waiting.front();
                chain.waiting.pop_front();
            }
            if (!abandon) {
                const auto& group = groups[g];
                const bool weighted = weight(group[0]) > 0;
                size_t at = 0;
                // Segments never outgrow the blocks they are cut from.
                for (const auto& [length, closes] : b->segments) {
                    if (group.size() == 2) {
                        kWeightPair(biquad, delay[group[0]], delay[group[1]], b->planar[group[0]].get() + at,
                                    b->planar[group[1]].get() + at, filtered[0], filtered[1], length);
                    } else if (weighted) {
                        kWeight(biquad, delay[group[0]], b->planar[group[0]].get() + at, filtered[0], length);
                    }
                    for (size_t i = 0; i < group.size(); ++i) {
                        const size_t j = group[i];
                        if (weighted) subEnergy[j] += energy(filtered[i], length);
                        if (closes) {
                            b->closed[j].push_back(weighted ? subEnergy[j] : 0.0);
                            subEnergy[j] = 0;
                        }
                    }
                    at += length;
                }
            }
            {
                std::lock_guard lock(chainMutex);
                ++b->chained;
            }
            chainChanged.notify_all();
        }
    }

    // True peak of frames [first, first + count) of one channel, its state
    // rebuilt from the samples before them.
    void measurePeak(Batch& b, size_t piece, size_t j, size_t first, size_t count) {
        if (abandon) return;
        const Borrowed scratch(*this);
        // Stretches start at multiples of kStretchFrames, so a later one finds
        // its lead-in in the batch.
        const float* x = b.planar[j].get();
        const float* lead = first == 0 ? b.leadIn[j].data() : x + first - kLeadIn;
        auto state = TruePeakScan::emptyHistory(precision);
        scratch->scan.skip(lead, kLeadIn, state);
        // Any level reached anywhere in the programme ends in its maximum.
        const float samples = largestMagnitude(x + first, count);
        const float floor = maxOf(reached.load(std::memory_order_relaxed), samples);
        const float peak = scratch->scan.run(x + first, count, state, floor);
        b.peaks[piece] = peak;
        raiseReached(maxOf(peak, samples));
    }

    // The high-precision meter's pieces of a batch, and each channel's state
    // after it. Pairs sit at fixed places from the stream's start, so the
    // pieces read the same blocks as one pass over the stream.
    void cutBandPieces(Batch& b) {
        using Scan = BandLimitedPeakScan;
        constexpr size_t pairStep = 2 * Scan::kBandStep;
        b.bandHead.resize(channels);
        b.bandPieces.clear();
        const auto cut = [&](const float* x, size_t pairs) {
            for (size_t first = 0; first < pairs; first += kBandPiecePairs)
                b.bandPieces.push_back({x + first * pairStep, std::min(kBandPiecePairs, pairs - first)});
        };
        for (size_t j = 0; j < channels; ++j) {
            const std::vector<float>& state = bandState[j];
            const float* planar = b.planar[j].get();
            const size_t carried = state.size();
            const size_t pairs = Scan::wholePairs(carried + b.frames);
            const size_t joined = std::min(pairs, (carried + pairStep - 1) / pairStep);
            auto& head = b.bandHead[j];
            head.assign(state.begin(), state.end());
            if (joined > 0) head.insert(head.end(), planar, planar + (Scan::pairsReach(joined) - carried));
            cut(head.data(), joined);
            if (pairs > joined) cut(planar + (joined * pairStep - carried), pairs - joined);
            // The state after the batch: from the first pair not read on.
            const size_t next = pairs * pairStep;
            std::vector<float> rest;
            if (next < carried) rest.assign(state.begin() + static_cast<std::ptrdiff_t>(next), state.end());
            const size_t from = next < carried ? 0 : next - carried;
            rest.insert(rest.end(), planar + from, planar + b.frames);
            bandState[j] = std::move(rest);
        }
    }

    void measureBandPiece(Batch& b, size_t i) {
        if (abandon) return;
        const Borrowed scratch(*this);
        const auto& piece = b.bandPieces[i];
        const float* x = piece.x;
        const float samples = largestMagnitude(x, BandLimitedPeakScan::pairsReach(piece.pairs));
        const float floor = maxOf(reached.load(std::memory_order_relaxed), samples);
        const float peak = scratch->scan.runBandPairs(x, piece.pairs, floor);
        b.peaks[b.peaks.size() - b.bandPieces.size() + i] = peak;
        raiseReached(maxOf(peak, samples));
    }

    void raiseReached(float level) {
        float seen = reached.load(std::memory_order_relaxed);
        while (level > seen && !reached.compare_exchange_weak(seen, level, std::memory_order_relaxed)) {
        }
    }

    // Hands the gathered batch to the crew; at most kBatchesInFlight may be unmerged.
    void start(int& subFill, int subLength) {
        std::unique_ptr<Batch> started = std::exchange(filling, freshBatch());
        Batch& b = *started;
        b.leadIn = lastSamples;
        for (size_t j = 0; j < channels; ++j) {
            auto& last = lastSamples[j];
            const size_t keep = b.frames >= kLeadIn ? 0 : kLeadIn - b.frames;
            std::copy(last.end() - static_cast<std::ptrdiff_t>(keep), last.end(), last.begin());
            const size_t take = kLeadIn - keep;
            const float* in = b.planar[j].get() + (b.frames - take);
            std::copy(in, in + take, last.begin() + static_cast<std::ptrdiff_t>(keep));
        }
        b.segments.clear();
        for (const uint32_t length : b.blocks) {
            uint32_t pos = 0;
            while (pos < length) {
                const auto m = std::min<uint32_t>(length - pos, static_cast<uint32_t>(subLength - subFill));
                subFill += static_cast<int>(m);
                pos += m;
                const bool closes = subFill == subLength;
                if (closes) subFill = 0;
                b.segments.emplace_back(m, closes);
            }
        }
        b.levels.assign(b.blocks.size() * channels, BlockLevels{});
        // The high-precision meter reads past the end of a stretch: its
        // pieces are the whole pairs of blocks that its state and the batch hold.
        const size_t stretches =
            precision == LoudnessTruePeakPrecision::high ? 0 : (b.frames + kStretchFrames - 1) / kStretchFrames;
        if (precision == LoudnessTruePeakPrecision::high) cutBandPieces(b);
        b.peaks.assign(stretches * channels + b.bandPieces.size(), 0.0f);
        Batch* p = &b;
        inFlight.push_back(std::move(started));
        // The chains first, so that the short pieces fill the gaps at the end.
        std::vector<size_t> idle;
        {
            std::lock_guard lock(chainMutex);
            for (size_t g = 0; g < groups.size(); ++g) {
                chains[g].waiting.push_back(p);
                if (!std::exchange(chains[g].running, true)) idle.push_back(g);
            }
        }
        for (size_t g : idle) crew->submit(chainGroup, [this, g] { runChain(g); });
        for (size_t g = 0; g < groups.size(); ++g) crew->submit(b.group, [this, p, g] { measureLevels(*p, g); });
        for (size_t i = 0; i < b.bandPieces.size(); ++i)
            crew->submit(b.group, [this, p, i] { measureBandPiece(*p, i); });
        for (size_t s = 0; s < stretches; ++s)
            for (size_t j = 0; j < channels; ++j) {
                const size_t first = s * kStretchFrames;
                const size_t count = std::min(kStretchFrames, b.frames - first);
                crew->submit(b.group, [this, p, piece = s * channels + j, j, first, count] {
                    measurePeak(*p, piece, j, first, count);
                });
            }
    }

    // Waits for the oldest batch and hands it out for merging; nothing when none is measured.
    Batch* waitForOldest() {
        if (inFlight.empty()) return nullptr;
        Batch& b = *inFlight.front();
        crew->wait(b.group);
        std::unique_lock lock(chainMutex);
        chainChanged.wait(lock, [&] { return b.chained == groups.size(); });
        return &b;
    }

    void recycleOldest() {
        spare.push_back(std::move(inFlight.front()));
        inFlight.pop_front();
    }

    // Pieces long enough that waking a helper costs little beside them: a
    // stretch's true peak takes a few hundred microseconds.
    static constexpr size_t kStretchFrames = 65536;
    static constexpr size_t kBatchFrames = 262144;
    static_assert(kStretchFrames >= kLeadIn);
    static constexpr size_t kBatchesInFlight = 3;
    // Eight pairs of blocks are 64k samples, as long as a standard stretch.
    static constexpr size_t kBandPiecePairs = 8;
    std::shared_ptr<WorkerCrew> crew;
    size_t channels;
    size_t capacity;
    KWeightingCoefficients biquad;
    std::vector<double> weights;
    LoudnessTruePeakPrecision precision;
    std::vector<std::array<double, 4>> delay;
    std::vector<double> subEnergy;
    std::vector<std::vector<float>> lastSamples;
    std::mutex chainMutex;
    std::condition_variable chainChanged;
    std::vector<std::vector<size_t>> groups;  // channels filtered together
    struct Chain {
        std::deque<Batch*> waiting;  // started batches its filters have not passed
        bool running = false;        // a piece of the crew runs it
        std::vector<double> filtered[2];
    };
    std::vector<Chain> chains;  // per group
    WorkerCrew::Group chainGroup;
    std::mutex scratchMutex;
    std::vector<std::unique_ptr<Scratch>> scratch;
    std::vector<std::unique_ptr<Batch>> spare;
    std::unique_ptr<Batch> filling;
    std::deque<std::unique_ptr<Batch>> inFlight;
    std::atomic<bool> abandon{false};
    std::atomic<float> reached{0.0f};  // the largest level measured so far
    // The high-precision meter's state of each channel between batches.
    std::vector<std::vector<float>> bandState;
};

Analyzer::Analyzer(int channels, double sampleRate, std::optional<std::vector<double>> gewichte,
                   LoudnessTruePeakPrecision precision, std::shared_ptr<WorkerCrew> crew)
    : channels_(std::max(channels, 0)),
      subLength_(subLengthFor(sampleRate)),
      subEnergy_(channels_, 0.0),
      precision_(precision),
      tpHistory_(channels_, TruePeakScan::emptyHistory(precision)),
      scan_(std::make_unique<TruePeakScan>(precision)),
      biquad_(kWeighting(sampleRate)),
      biquadDelay_(channels_, std::array<double, 4>{}),
      gewichte_(gewichte ? std::move(*gewichte) : std::vector<double>(channels_, 1.0)),
      filterGroups_(filterGroups(static_cast<size_t>(channels_), gewichte_)) {
    if (crew && crew->threads() > 1 && channels_ > 0)
        batches_ = std::make_unique<Batches>(std::move(crew), channels_, biquad_, gewichte_, precision_);
}

Analyzer::~Analyzer() = default;

Analyzer::Analyzer(Analyzer&&) noexcept = default;
Analyzer& Analyzer::operator=(Analyzer&&) noexcept = default;

int Analyzer::threads() const { return batches_ ? batches_->crew->threads() : 1; }

double Analyzer::weight(int channel) const {
    return channel < static_cast<int>(gewichte_.size()) ? gewichte_[channel] : 1.0;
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
    for (size_t done = 0; done < frames && !invalidSamples_; done += kBlockFrames) {
        const size_t n = std::min(kBlockFrames, frames - done);
        const float* block = interleaved + done * channels_;
        if (!batches_) {
            processBlock(block, n);
            continue;
        }
        if (batches_->filling->frames + n > batches_->capacity) {
            if (batches_->inFlight.size() >= Batches::kBatchesInFlight) mergeBatch();
            batches_->start(subFill_, subLength_);
        }
        batches_->append(block, n);
    }
}

// Waits for the oldest batch the crew measures and adds its results in their order.
void Analyzer::mergeBatch() {
    auto& batches = *batches_;
    const Batches::Batch* oldest = batches.waitForOldest();
    if (!oldest) return;
    const auto& b = *oldest;
    const size_t channels = static_cast<size_t>(channels_);
    for (size_t k = 0; k < b.blocks.size() && !invalidSamples_; ++k) {
        for (size_t j = 0; j < channels; ++j) {
            const BlockLevels& levels = b.levels[k * channels + j];
            if (!levels.valid) {
                invalidSamples_ = true;
                continue;
            }
            sumSquares_ += levels.sum;
            samplePeak_ = maxOf(samplePeak_, levels.peak);
        }
        if (!invalidSamples_) totalSamples_ += static_cast<int64_t>(b.blocks[k]) * channels_;
    }
    for (float p : b.peaks) peak_ = maxOf(peak_, p);
    const size_t completed = b.closed.empty() ? 0 : b.closed[0].size();
    for (size_t i = 0; i < completed; ++i) {
        std::vector<double> row(channels);
        for (size_t j = 0; j < channels; ++j) row[j] = b.closed[j][i];
        subBlocks_.push_back(std::move(row));
    }
    batches.recycleOldest();
}

void Analyzer::processBlock(const float* interleaved, size_t frames) {
    if (frames == 0) return;
    const size_t width = static_cast<size_t>(channels_);
    if (channelBuffer_.size() < frames * width) channelBuffer_.resize(frames * width);
    if (filteredBuffer_.size() < frames * width) filteredBuffer_.resize(frames * width);
    splitIntoRuns(interleaved, frames, width, [this, frames](size_t j) { return channelBuffer_.data() + j * frames; });
    for (int j = 0; j < channels_; ++j) {
        const float* x = channelBuffer_.data() + j * frames;
        const BlockLevels levels = blockLevels(x, frames);
        if (!levels.valid) {
            invalidSamples_ = true;
            continue;
        }
        sumSquares_ += levels.sum;
        samplePeak_ = maxOf(samplePeak_, levels.peak);
        peak_ = maxOf(peak_, scan_->run(x, frames, tpHistory_[j], maxOf(peak_, samplePeak_)));
    }
    if (invalidSamples_) return;
    auto input = [&](size_t j) { return channelBuffer_.data() + j * frames; };
    auto output = [&](size_t j) { return filteredBuffer_.data() + j * frames; };
    for (const auto& group : filterGroups_) {
        if (group.size() == 2)
            kWeightPair(biquad_, biquadDelay_[group[0]], biquadDelay_[group[1]], input(group[0]), input(group[1]),
                        output(group[0]), output(group[1]), frames);
        else if (weight(static_cast<int>(group[0])) > 0)
            kWeight(biquad_, biquadDelay_[group[0]], input(group[0]), output(group[0]), frames);
    }
    totalSamples_ += static_cast<int64_t>(frames) * channels_;

    size_t pos = 0;
    while (pos < frames) {
        const size_t m = std::min(frames - pos, static_cast<size_t>(subLength_ - subFill_));
        for (int k = 0; k < channels_; ++k)
            if (weight(k) > 0) subEnergy_[k] += energy(filteredBuffer_.data() + k * frames + pos, m);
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
    if (batches_) {
        while (!batches_->inFlight.empty()) mergeBatch();
        if (batches_->filling->frames > 0 && !invalidSamples_) {
            batches_->start(subFill_, subLength_);
            mergeBatch();
        }
        // The interpolators' state at the end, rebuilt from the last samples.
        for (int j = 0; j < channels_; ++j) {
            if (precision_ == LoudnessTruePeakPrecision::high) {
                tpHistory_[j].input = batches_->bandState[static_cast<size_t>(j)];
                continue;
            }
            tpHistory_[j] = TruePeakScan::emptyHistory(precision_);
            scan_->skip(batches_->lastSamples[static_cast<size_t>(j)].data(), kLeadIn, tpHistory_[j]);
        }
    }
    if (invalidSamples_ || !std::isfinite(sumSquares_) || !std::isfinite(peak_) || !std::isfinite(samplePeak_))
        throw LoudnessMeasurementError();

    // Flush the interpolators so the last samples' neighbourhoods are measured.
    for (int j = 0; j < channels_; ++j) peak_ = maxOf(peak_, scan_->flush(tpHistory_[j]));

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
    m.gatingBlocks = static_cast<int64_t>(s - 3);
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
                                             std::optional<std::vector<double>> channelWeights,
                                             std::shared_ptr<WorkerCrew> crew)
    : inner(channels, sampleRate, std::move(channelWeights), precision, std::move(crew)) {}

}  // namespace tarvello
