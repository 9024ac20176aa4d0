#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziKaiser.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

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

}  // namespace

// True-peak oversampling of one channel: keeps its own work buffers so that
// several scans run at once, and takes the channel's interpolator state.
class TruePeakScan {
public:
    explicit TruePeakScan(LoudnessTruePeakPrecision precision)
        : cascade_(precision == LoudnessTruePeakPrecision::standard),
          taps_(tapsPerPhase(precision)),
          rows_(cascade_ ? &halfPhaseRows() : &highPrecisionRows()) {}

    static TruePeakHistory emptyHistory(LoudnessTruePeakPrecision precision) {
        return {std::vector<float>(static_cast<size_t>(tapsPerPhase(precision) - 1), 0.0f),
                std::vector<float>(kSecondHistory, 0.0f)};
    }

    // The largest interpolated |value| of `frames` samples after those the state holds.
    float run(const float* x, size_t frames, TruePeakHistory& state) {
        float m = 0;
        for (size_t done = 0; done < frames; done += kBlockFrames) {
            const size_t n = std::min(kBlockFrames, frames - done);
            grow(n);
            const int history = taps_ - 1;
            float* padded = padded_.data();
            std::copy(state.input.begin(), state.input.end(), padded);
            std::copy(x + done, x + done + n, padded + history);
            m = maxOf(m, cascade_ ? cascadePeak(padded, n, state.second.data()) : directPeak(padded, n));
            std::copy(padded + n, padded + n + history, state.input.begin());
        }
        return m;
    }

    // The neighbourhoods of the last samples, read against silence after them.
    float flush(const TruePeakHistory& state) {
        const int history = taps_ - 1;
        const size_t tail = cascade_ ? static_cast<size_t>(history + 6) : static_cast<size_t>(history);
        grow(tail);
        float* padded = padded_.data();
        std::fill(padded, padded + history + tail + kTile + kStandardTaps, 0.0f);
        std::copy(state.input.begin(), state.input.end(), padded);
        if (!cascade_) return directPeak(padded, tail);
        auto second = state.second;
        return cascadePeak(padded, tail, second.data());
    }

private:
    void grow(size_t frames) {
        const size_t slack = kWideTile + kStandardTaps;
        if (padded_.size() < frames + taps_ - 1 + slack) padded_.resize(frames + taps_ - 1 + slack);
        if (stageTwoOutput_.size() < frames + slack) stageTwoOutput_.resize(frames + slack);
        if (stageTwoInput_.size() < 2 * frames + kSecondHistory + slack)
            stageTwoInput_.resize(2 * frames + kSecondHistory + slack);
    }

    float cascadePeak(const float* padded, size_t frames, float* secondHistory) {
        float* y1 = stageTwoOutput_.data();
        float m = correlate<kStandardTaps, true>(padded, rows_->data(), frames, y1);
        float* z = stageTwoInput_.data();
        std::copy(secondHistory, secondHistory + kSecondHistory, z);
        for (size_t k = 0; k < frames; ++k) {
            z[kSecondHistory + 2 * k] = padded[35 + k];
            z[kSecondHistory + 2 * k + 1] = y1[k];
        }
        const float* rows = quarterPhaseRows().data();
        for (int r = 0; r < 3; ++r)
            m = maxOf(m, correlate<kQuarterTaps, false>(z, rows + r * kQuarterTaps, 2 * frames, nullptr));
        std::copy(z + 2 * frames, z + 2 * frames + kSecondHistory, secondHistory);
        return m;
    }

    float directPeak(const float* padded, size_t frames) {
        float m = 0;
        const float* rows = rows_->data();
        for (int r = 0; r < 32; ++r)
            m = maxOf(m, correlate<kHighTaps, false>(padded, rows + r * kHighTaps, frames, nullptr));
        return m;
    }

    bool cascade_;
    int taps_;
    const std::vector<float>* rows_;
    std::vector<float> padded_;
    std::vector<float> stageTwoInput_;
    std::vector<float> stageTwoOutput_;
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
// one, so the owner (which reads and decodes the programme) only waits when the
// crew falls behind, not at the end of every batch. A channel's K-weighting and
// 100 ms sums carry from batch to batch: its piece of one batch waits for its
// piece of the batch before, which was taken from the queue first.
struct Analyzer::Batches {
    struct Batch {
        std::uint64_t sequence = 0;
        std::vector<std::vector<float>> planar;  // per channel, capacity long
        size_t frames = 0;
        std::vector<uint32_t> blocks;                     // lengths of the blocks as the owner fed them
        std::vector<std::pair<uint32_t, bool>> segments;  // stretches of 100 ms sums; true closes one
        std::vector<std::vector<float>> leadIn;           // per channel, the kLeadIn samples before the batch
        std::vector<BlockLevels> levels;                  // block by block, channel by channel
        std::vector<std::vector<double>> closed;          // per channel, the 100 ms sums it completes
        std::vector<float> peaks;                         // per true-peak piece
        WorkerCrew::Group group;
    };

    Batches(std::shared_ptr<WorkerCrew> crew, int channels, KWeightingCoefficients biquad, std::vector<double> weights,
            LoudnessTruePeakPrecision precision)
        : crew(std::move(crew)),
          channels(static_cast<size_t>(channels)),
          capacity(std::max<size_t>(kBlockFrames, std::min<size_t>(65536, (size_t{1} << 20) / this->channels))),
          biquad(biquad),
          weights(std::move(weights)),
          precision(precision),
          delay(this->channels, std::array<double, 4>{}),
          subEnergy(this->channels, 0.0),
          lastSamples(this->channels, std::vector<float>(kLeadIn, 0.0f)),
          channelsDone(this->channels, 0),
          filling(freshBatch()) {}

    // Waits for the batches still being measured; pieces not yet started return at once.
    ~Batches() {
        abandon = true;
        while (!inFlight.empty()) {
            try {
                crew->wait(inFlight.front()->group);
            } catch (...) {
                // An abandoned measurement has no result to spoil.
            }
            inFlight.pop_front();
        }
    }

    std::unique_ptr<Batch> freshBatch() {
        std::unique_ptr<Batch> b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        } else {
            b = std::make_unique<Batch>();
            b->planar.assign(channels, std::vector<float>(capacity));
        }
        b->frames = 0;
        b->blocks.clear();
        return b;
    }

    // Work buffers of one piece, kept for the next: fresh ones for every piece
    // would be zeroed and faulted in page by page each time.
    struct Scratch {
        explicit Scratch(LoudnessTruePeakPrecision precision) : scan(precision) {}
        std::vector<double> filtered;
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
        for (size_t j = 0; j < channels; ++j) {
            float* out = b.planar[j].data() + b.frames;
            const float* in = interleaved + j;
            for (size_t n = 0; n < frames; ++n) out[n] = in[n * channels];
        }
        b.frames += frames;
        b.blocks.push_back(static_cast<uint32_t>(frames));
    }

    // K-weighting, 100 ms sums and level statistics of one channel of a batch.
    void measureChannel(Batch& b, size_t j) {
        {
            std::unique_lock lock(chainMutex);
            chainChanged.wait(lock, [&] { return channelsDone[j] == b.sequence; });
        }
        // The next batch's piece of this channel goes on however this one ends.
        struct Done {
            Batches& batches;
            const Batch& b;
            size_t j;
            ~Done() {
                {
                    std::lock_guard lock(batches.chainMutex);
                    batches.channelsDone[j] = b.sequence + 1;
                }
                batches.chainChanged.notify_all();
            }
        } done{*this, b, j};
        if (abandon) return;
        const Borrowed scratch(*this);
        const float* x = b.planar[j].data();
        size_t at = 0;
        for (size_t k = 0; k < b.blocks.size(); ++k) {
            b.levels[k * channels + j] = blockLevels(x + at, b.blocks[k]);
            at += b.blocks[k];
        }
        auto& closed = b.closed[j];
        closed.clear();
        if (!(weight(j) > 0)) {
            for (const auto& segment : b.segments)
                if (segment.second) closed.push_back(0.0);
            return;
        }
        double* f = atLeast(scratch->filtered, b.frames);
        kWeight(biquad, delay[j], x, f, b.frames);
        at = 0;
        for (const auto& [length, closes] : b.segments) {
            subEnergy[j] += energy(f + at, length);
            at += length;
            if (closes) {
                closed.push_back(subEnergy[j]);
                subEnergy[j] = 0;
            }
        }
    }

    // True peak of frames [first, first + count) of one channel, its state
    // rebuilt from the samples before them.
    void measurePeak(Batch& b, size_t piece, size_t j, size_t first, size_t count) {
        if (abandon) return;
        const Borrowed scratch(*this);
        // Stretches start at multiples of kStretchFrames, so a later one finds
        // its lead-in in the batch.
        const float* x = b.planar[j].data();
        const float* lead = first == 0 ? b.leadIn[j].data() : x + first - kLeadIn;
        auto state = TruePeakScan::emptyHistory(precision);
        scratch->scan.run(lead, kLeadIn, state);
        b.peaks[piece] = scratch->scan.run(x + first, count, state);
    }

    // Hands the gathered batch to the crew; at most kBatchesInFlight may be unmerged.
    void start(int& subFill, int subLength) {
        std::unique_ptr<Batch> started = std::exchange(filling, freshBatch());
        Batch& b = *started;
        b.sequence = sequence++;
        b.leadIn = lastSamples;
        for (size_t j = 0; j < channels; ++j) {
            auto& last = lastSamples[j];
            const size_t keep = b.frames >= kLeadIn ? 0 : kLeadIn - b.frames;
            std::copy(last.end() - static_cast<std::ptrdiff_t>(keep), last.end(), last.begin());
            const size_t take = kLeadIn - keep;
            const float* in = b.planar[j].data() + (b.frames - take);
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
        b.closed.resize(channels);
        const size_t stretches = (b.frames + kStretchFrames - 1) / kStretchFrames;
        b.peaks.assign(stretches * channels, 0.0f);
        Batch* p = &b;
        inFlight.push_back(std::move(started));
        // The long pieces first, so that the short ones fill the gaps at the end.
        for (size_t j = 0; j < channels; ++j) crew->submit(b.group, [this, p, j] { measureChannel(*p, j); });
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
        crew->wait(inFlight.front()->group);
        return inFlight.front().get();
    }

    void recycleOldest() {
        spare.push_back(std::move(inFlight.front()));
        inFlight.pop_front();
    }

    static constexpr size_t kStretchFrames = 8192;
    static_assert(kStretchFrames >= kLeadIn);
    static constexpr size_t kBatchesInFlight = 2;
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
    std::vector<std::uint64_t> channelsDone;  // per channel, the batches its K-weighting has passed
    std::uint64_t sequence = 0;
    std::mutex scratchMutex;
    std::vector<std::unique_ptr<Scratch>> scratch;
    std::vector<std::unique_ptr<Batch>> spare;
    std::unique_ptr<Batch> filling;
    std::deque<std::unique_ptr<Batch>> inFlight;
    std::atomic<bool> abandon{false};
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
      gewichte_(gewichte ? std::move(*gewichte) : std::vector<double>(channels_, 1.0)) {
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
    if (channelBuffer_.size() < frames) channelBuffer_.resize(frames);
    if (filteredBuffer_.size() < frames * channels_) filteredBuffer_.resize(frames * channels_);
    for (int j = 0; j < channels_; ++j) {
        float* x = channelBuffer_.data();
        for (size_t n = 0; n < frames; ++n) x[n] = interleaved[n * channels_ + j];

        const BlockLevels levels = blockLevels(x, frames);
        if (!levels.valid) {
            invalidSamples_ = true;
            continue;
        }
        sumSquares_ += levels.sum;
        samplePeak_ = maxOf(samplePeak_, levels.peak);
        peak_ = maxOf(peak_, scan_->run(x, frames, tpHistory_[j]));
        if (weight(j) > 0) kWeight(biquad_, biquadDelay_[j], x, filteredBuffer_.data() + j * frames, frames);
    }
    if (invalidSamples_) return;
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
            tpHistory_[j] = TruePeakScan::emptyHistory(precision_);
            scan_->run(batches_->lastSamples[static_cast<size_t>(j)].data(), kLeadIn, tpHistory_[j]);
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
