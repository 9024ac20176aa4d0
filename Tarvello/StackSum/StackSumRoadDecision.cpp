/*
 * Chooses between rendering a stem sum in memory and over staged files by estimating the peak
 * bytes from frame counts, channels and rates. decideRoad reads the additional tracks' headers
 * through trackLengths, gets a factor from route, feeds both to estimatedPeakBytes and lets
 * roadFor hold the result against the budget. A length that is unusable or a term that overflows
 * gives an empty estimate, which roadFor turns into the staged road. writeFloatWAV stands apart
 * from this decision and writes a finished buffer through the stage writer.
 */
#include "Tarvello/StackSum/StackSumRoadDecision.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/StackSum/StackSumStreamRenderer.h"

namespace tarvello::StackSumRenderer {

namespace {
// A sum of products in 64-bit integers that turns invalid on the first overflow.
class PeakTotal {
public:
    // Multiplies the factors and adds the product to the sum, so {4, N, K} adds 4 × N × K. After
    // an overflow later calls do nothing and value() stays empty, which lets a caller check once
    // at the end.
    void add(std::initializer_list<std::int64_t> factors) {
        if (!valid_) return;
        std::int64_t product = 1;
        for (std::int64_t factor : factors)
            if (__builtin_mul_overflow(product, factor, &product)) {
                valid_ = false;
                return;
            }
        if (__builtin_add_overflow(sum_, product, &sum_)) valid_ = false;
    }
    std::optional<std::int64_t> value() const { return valid_ ? std::optional(sum_) : std::nullopt; }

private:
    std::int64_t sum_ = 0;
    bool valid_ = true;
};

// ceil(to × frames ÷ from) in double precision, as the estimate counts frames
// after a rate change; none when it is not finite or reaches 2^57.
std::optional<std::int64_t> framesAtRate(double to, std::int64_t frames, double from) {
    // 3 frames taken from 44100 to 48000 Hz give 3.27, rounded up to 4.
    const double m = std::ceil(to * double(frames) / from);
    // Tested before the cast, since converting NaN or an out-of-range double to an integer is
    // undefined.
    if (!std::isfinite(m) || m >= 144115188075855872.0) return std::nullopt;
    return std::int64_t(m);
}

bool usableRate(double rate) { return std::isfinite(rate) && rate > 0; }
}  // namespace

std::vector<SpurLaenge> trackLengths(const std::vector<std::filesystem::path>& files) {
    std::vector<SpurLaenge> lengths;
    lengths.reserve(files.size());
    for (const auto& file : files) {
        SpurLaenge length;
        try {
            const SampleReader reader(file);
            length.channels = reader.channels();
            length.rate = reader.sampleRate();
            // A promised PCM count wins over the duration, which only yields rounded frames; with
            // neither, frames stays 0.
            const MediaTrack& track = reader.track();
            if (auto promised = promisedPCMFrames(file, track)) {
                length.frames = *promised;
            } else if (track.durationSeconds) {
                const double frames = std::round(*track.durationSeconds * length.rate);
                // The upper bound lies just under the 64-bit maximum of about 9.22e18, so the cast
                // stays defined; NaN gives 0.
                length.frames = std::isfinite(frames) && frames > 0 && frames < 9.2e18 ? std::int64_t(frames) : 0;
            }
        } catch (const std::exception&) {
            // Clears a record that was half filled before the throw. The zero record still goes
            // in, which keeps the result in step with files and later makes the estimate empty.
            length = {};
        }
        lengths.push_back(length);
    }
    return lengths;
}

int route(int additionalCount, bool insertsEnabled, const std::optional<InsertsConfig>& chain) {
    const int plain = additionalCount <= 0 ? 1 : 2;
    if (!insertsEnabled) return plain;
    // The persisted chain is read only when inserts are on and no chain was given. Two additional
    // tracks with an active slot give 2 + 2 = 4.
    const InsertsConfig used = chain ? *chain : persistedActiveInserts();
    return used.hasActiveSlots() ? plain + 2 : plain;
}

std::optional<std::int64_t> estimatedPeakBytes(std::int64_t mainFrames, int mainChannels,
                                               const std::vector<SpurLaenge>& additional, int route,
                                               double sampleRate) {
    const double R = sampleRate;
    if (!usableRate(R) || route < 0) return std::nullopt;
    // The main track enters as a layer already at R, so the rate-change terms below do not count
    // for it.
    std::vector<SpurLaenge> layers{{mainFrames, mainChannels, R}};
    layers.insert(layers.end(), additional.begin(), additional.end());
    int widest = 0;
    for (const SpurLaenge& layer : layers) {
        if (layer.frames < 1 || layer.channels < 1 || !usableRate(layer.rate)) return std::nullopt;
        widest = std::max(widest, layer.channels);
    }
    // widest is at least 1 here, so K is 1 or 2, while wider layers still count all their channels
    // in the terms that use layer.channels.
    const std::int64_t K = std::min(2, widest);
    const std::int64_t N = mainFrames;

    PeakTotal total;
    for (const SpurLaenge& layer : layers) {
        const auto m = framesAtRate(R, layer.frames, layer.rate);
        if (!m) return std::nullopt;
        total.add({4, *m, K});
        total.add({12, layer.frames, layer.channels});
        if (layer.rate != R) {
            total.add({4, layer.frames, layer.channels});
            total.add({4, *m, K});
        }
    }
    // The mix size gets its own total because M serves as a factor afterwards and must be known
    // valid first.
    PeakTotal mix;
    mix.add({4, N, K});
    const auto M = mix.value();
    if (!M) return std::nullopt;
    // One stereo layer of 1,000,000 frames at R, with route 1 and an analysis rate equal to R,
    // adds 32,000,000 bytes in the loop, 8,000,000 here, then 24,000,000, 64,000,000 and a capped
    // 1,048,576: 129,048,576 in all.
    total.add({route, *M});
    total.add({3, *M});
    total.add({4, N, 2 * K + 12});
    const double analysis = LoudnessAnalyzer::analysisRate(R);
    if (analysis != R) {
        const auto mB = framesAtRate(analysis, N, R);
        if (!mB) return std::nullopt;
        total.add({*M});
        total.add({8, *mB, K});
        total.add({4, *mB, 2 * K + 9});
    }
    std::int64_t samples = 0;
    if (__builtin_mul_overflow(N, K, &samples)) return std::nullopt;
    total.add({4, std::min<std::int64_t>(samples, 262144)});
    if (!additional.empty()) total.add({20, std::min<std::int64_t>(K * 262144, samples)});
    return total.value();
}

Road roadFor(std::optional<std::int64_t> estimate, std::uint64_t physicalMemory) {
    if (!estimate || *estimate < 0) return Road::staged;
    // An estimate exactly equal to the budget still goes in memory.
    return std::uint64_t(*estimate) <= decodeMemoryBudget(physicalMemory) ? Road::inMemory : Road::staged;
}

Road decideRoad(std::int64_t mainFrames, int mainChannels, double sampleRate,
                const std::vector<std::filesystem::path>& additional, bool insertsEnabled,
                const std::optional<InsertsConfig>& chain, std::uint64_t physicalMemory) {
    const std::vector<SpurLaenge> lengths = trackLengths(additional);
    const int r = route(int(additional.size()), insertsEnabled, chain);
    return roadFor(estimatedPeakBytes(mainFrames, mainChannels, lengths, r, sampleRate), physicalMemory);
}

Road decideRoad(std::int64_t mainFrames, int mainChannels, double sampleRate,
                const std::vector<std::filesystem::path>& additional, bool insertsEnabled,
                const std::optional<InsertsConfig>& chain) {
    return decideRoad(mainFrames, mainChannels, sampleRate, additional, insertsEnabled, chain, physicalMemoryBytes());
}

void writeFloatWAV(const std::vector<float>& samples, int channels, const std::filesystem::path& to,
                   double sampleRate) {
    if (channels < 1 || samples.empty()) throw StackSumError::validationFailed("Ungültiges Float-WAV-Format");
    const auto format = StackSumStreamRenderer::StageFormat::make(sampleRate, channels);
    // Integer division drops an incomplete last frame: 7 stereo samples give 3 frames, and 6
    // samples are written.
    const std::size_t frames = samples.size() / std::size_t(channels);
    if (frames == 0) throw StackSumError::validationFailed("Puffer-Allokation fehlgeschlagen");
    StackSumStreamRenderer::StageWriter writer(to, format);
    writer.write(std::span<const float>(samples.data(), frames * std::size_t(channels)));
    writer.finish();
}

}  // namespace tarvello::StackSumRenderer
