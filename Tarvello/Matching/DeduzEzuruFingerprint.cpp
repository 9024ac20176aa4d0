/*
 * Slides one sound's spectral bands along another's, takes the shift where they correlate best,
 * and judges whether that match stands above chance. compareFingerprints does the measuring and
 * keeps no shared state; soundComparison puts a memo in front of it, and both fingerprintEvidence
 * and soundsAgree go through soundComparison. soundsAgree then asks chanceLevel how high two
 * unrelated sounds with the same inner regularity would score. The memo is one per process, and
 * its mutex is held for lookups and inserts but not while sounds are being compared.
 */
#include <bit>
#include <cmath>
#include <algorithm>
#include <map>
#include <mutex>

#include <emmintrin.h>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// Comparisons of unchanged files are found here on the next run.
struct FingerprintMemo {
    // Guards both maps; hold it for every find, clear, insert or size.
    std::mutex mutex;
    std::map<FingerprintMemoKey, SoundComparison> entries;
    // Verdicts of soundsAgree, kept apart from the comparisons because each map is filled and
    // emptied on its own.
    std::map<FingerprintMemoKey, bool> agreements;
};

// The function-local static is built once, on the first call, even when several threads arrive
// together.
FingerprintMemo& fingerprintMemo() {
    static FingerprintMemo memo;
    return memo;
}

// Audio and video keep their places, so swapping the two gives another key. Only the audio's band
// count and frame length go in: soundComparison has by then required equal bands and nearly equal
// frame lengths, and it compares with the audio's. The frame length enters as its bits, so the key
// matches on the exact value.
FingerprintMemoKey memoKey(const AudioSpectralFingerprint& audio, const AudioSpectralFingerprint& video) {
    return {2,
            audio.digest(),
            video.digest(),
            audio.frameCount(),
            video.frameCount(),
            audio.bands(),
            std::bit_cast<std::uint64_t>(audio.frameSeconds())};
}

// Running sums per band for one shift, allocated once and reused for the next shift.
struct BandSums {
    std::vector<double> x, y, xx, yy, xy;
    explicit BandSums(std::size_t bands) : x(bands), y(bands), xx(bands), yy(bands), xy(bands) {}
    void reset() {
        for (auto* sums : {&x, &y, &xx, &yy, &xy}) std::fill(sums->begin(), sums->end(), 0.0);
    }
};

constexpr std::size_t eightBands = 8;

// The band sums of `frames` frames of eight bands, two bands to a register:
// each band's sums take their terms in the same order as one at a time.
void sumEightBands(BandSums& sums, const float* x, const float* y, std::size_t frames) {
    // Register j holds bands 2j and 2j + 1, so four registers cover the eight bands of a frame.
    __m128d sx[4], sy[4], sxx[4], syy[4], sxy[4];
    for (int j = 0; j < 4; ++j) sx[j] = sy[j] = sxx[j] = syy[j] = sxy[j] = _mm_setzero_pd();
    for (std::size_t i = 0; i < frames; ++i, x += eightBands, y += eightBands) {
        for (int j = 0; j < 4; ++j) {
            // Loads exactly two floats, without any alignment demand and without reading past the
            // last frame, then widens them to double before anything is summed.
            const __m128d xv = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + 2 * j))));
            const __m128d yv = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + 2 * j))));
            sx[j] = _mm_add_pd(sx[j], xv);
            sy[j] = _mm_add_pd(sy[j], yv);
            sxx[j] = _mm_add_pd(sxx[j], _mm_mul_pd(xv, xv));
            syy[j] = _mm_add_pd(syy[j], _mm_mul_pd(yv, yv));
            sxy[j] = _mm_add_pd(sxy[j], _mm_mul_pd(xv, yv));
        }
    }
    for (int j = 0; j < 4; ++j) {
        // Stores over the old sums rather than adding to them, so one call must cover the whole
        // overlap of a shift.
        _mm_storeu_pd(&sums.x[2 * j], sx[j]);
        _mm_storeu_pd(&sums.y[2 * j], sy[j]);
        _mm_storeu_pd(&sums.xx[2 * j], sxx[j]);
        _mm_storeu_pd(&sums.yy[2 * j], syy[j]);
        _mm_storeu_pd(&sums.xy[2 * j], sxy[j]);
    }
}

}  // namespace

bool isSilentFingerprint(const AudioSpectralFingerprint& fingerprint) {
    // A frame's bands are taken relative to their mean: silence leaves each at 0.
    constexpr float still = 1e-4f;
    const auto& values = fingerprint.values();
    // An empty fingerprint does not count as silent, and neither does one holding a NaN, since the
    // comparison with NaN is false.
    return !values.empty() && std::all_of(values.begin(), values.end(), [](float v) { return std::fabs(v) < still; });
}

// For each shift, audio frame i is set against video frame i + shift; the shift's value is the
// mean of the bands' Pearson correlations. An empty result means nothing could be compared,
// whereas a low correlation is still reported, without evidence.
SoundComparison compareFingerprints(std::int64_t bands, const std::vector<float>& audio, const std::vector<float>& video,
                                   double frameSeconds) {
    if (bands < 1 || !std::isfinite(frameSeconds) || frameSeconds <= 0) return {};
    const std::int64_t audioFrames = static_cast<std::int64_t>(audio.size()) / bands;
    const std::int64_t videoFrames = static_cast<std::int64_t>(video.size()) / bands;
    // Checked before anything is sized by it: with frames so short that the
    // overlap outgrows a side, nothing can be compared, unless both sounds are
    // short material, compared over most of the shorter one.
    double overlap = std::round(fingerprintMinimumOverlapSeconds / frameSeconds);
    const auto shorter = static_cast<double>(std::min(audioFrames, videoFrames));
    // Entered when even the longer side falls short of the usual overlap. If only the shorter side
    // does, the check after this block gives up instead. The negated comparisons also turn away
    // NaN.
    if (!(overlap <= static_cast<double>(std::max(audioFrames, videoFrames)))) {
        // Only frames of a usable length make a sound short material: frames
        // of next to no time are no measurement at all.
        if (!(shorter >= static_cast<double>(fingerprintShortestFrames)) || !(frameSeconds >= fingerprintShortestFrameSeconds))
            return {};
        overlap = std::max(static_cast<double>(fingerprintShortestFrames), std::ceil(fingerprintShortOverlapShare * shorter));
    }
    // Must come before the cast below: it bounds the overlap by a real frame count, so an infinite
    // or huge value is never converted to an integer.
    if (!(overlap <= shorter)) return {};
    // Two frames at least, because a single frame has no spread to correlate.
    const std::int64_t minimumOverlap = std::max<std::int64_t>(static_cast<std::int64_t>(overlap), 2);
    if (audioFrames < minimumOverlap || videoFrames < minimumOverlap) return {};
    const auto largest = static_cast<std::int64_t>(std::round(fingerprintMaximumShiftSeconds / frameSeconds));
    // At least one shift either way, even when frames are longer than the shift limit.
    const std::int64_t maximumShift = largest < 2 ? 1 : largest;
    // Half the bands, rounded up: 4 of 8, 4 of 7, 1 of 1.
    const std::int64_t minimumBands = bands / 2 + bands % 2;

    const auto b = static_cast<std::size_t>(bands);
    BandSums sums(b);
    // The value of each shift, at index shift + maximumShift.
    std::vector<std::optional<double>> values(static_cast<std::size_t>(2 * maximumShift + 1));
    // Empty both for a shift out of range and for one that was skipped, so callers may ask for the
    // neighbours of an edge.
    const auto valueAt = [&](std::int64_t s) -> std::optional<double> {
        if (s < -maximumShift || s > maximumShift) return std::nullopt;
        return values[static_cast<std::size_t>(s + maximumShift)];
    };
    std::optional<std::int64_t> best;
    std::int64_t shiftsCompared = 0, leastOverlap = 0;
    for (std::int64_t shift = -maximumShift; shift <= maximumShift; ++shift) {
        // The audio frames whose partner exists in the video. With 100 audio and 80 video frames,
        // shift -10 gives frames 10 to 89, n = 80; shift 30 gives 0 to 49, n = 50.
        const std::int64_t first = std::max<std::int64_t>(0, -shift);
        const std::int64_t last = std::min(videoFrames - shift, audioFrames);
        const std::int64_t n = last - first;
        // Goes on instead of stopping, as the overlap is short at the ends of the range and can be
        // long enough between them.
        if (n < minimumOverlap) continue;
        sums.reset();
        // Both branches must leave the same sums; the register version is just the quicker way for
        // this band count.
        if (b == eightBands) {
            sumEightBands(sums, audio.data() + static_cast<std::size_t>(first) * b,
                          video.data() + static_cast<std::size_t>(first + shift) * b, static_cast<std::size_t>(n));
        } else {
            for (std::int64_t i = first; i < last; ++i) {
                const float* x = audio.data() + static_cast<std::size_t>(i) * b;
                const float* y = video.data() + static_cast<std::size_t>(i + shift) * b;
                for (std::size_t k = 0; k < b; ++k) {
                    const double xv = x[k], yv = y[k];
                    sums.x[k] += xv;
                    sums.y[k] += yv;
                    sums.xx[k] += xv * xv;
                    sums.yy[k] += yv * yv;
                    sums.xy[k] += xv * yv;
                }
            }
        }
        const auto count = static_cast<double>(n);
        double total = 0;
        std::int64_t usable = 0;
        for (std::size_t k = 0; k < b; ++k) {
            // Squared deviations from the mean without a second pass: values 1, 2, 3 give 14 - 36
            // / 3 = 2.
            const double sxx = sums.xx[k] - sums.x[k] * sums.x[k] / count;
            const double syy = sums.yy[k] - sums.y[k] * sums.y[k] / count;
            // A band that hardly moves on either side would divide by almost zero, so it is left
            // out of the mean. Written negated so that NaN is left out too.
            if (!(sxx > 1e-9) || !(syy > 1e-9)) continue;
            total += (sums.xy[k] - sums.x[k] * sums.y[k] / count) / std::sqrt(sxx * syy);
            ++usable;
        }
        // Too few moving bands would let one or two of them decide the shift.
        if (usable < minimumBands) continue;
        const double value = total / static_cast<double>(usable);
        if (!std::isfinite(value)) continue;  // damaged values never win
        values[static_cast<std::size_t>(shift + maximumShift)] = value;
        ++shiftsCompared;
        // Zero stands for none yet; a real overlap is never below 2.
        leastOverlap = leastOverlap == 0 ? n : std::min(leastOverlap, n);
        // Strictly greater, so equal values keep the earliest shift, the most negative one. The
        // best shift always has a stored value to read.
        if (!best || value > *valueAt(*best)) best = shift;
    }
    if (!best) return {};
    const double bestValue = *valueAt(*best);

    // The best rival away from the peak. Shifts close to the winner are passed over because they
    // score high merely by lying on its slope.
    std::optional<double> secondPeak;
    for (std::int64_t shift = -maximumShift; shift <= maximumShift; ++shift) {
        const auto value = valueAt(shift);
        if (value && std::llabs(shift - *best) > fingerprintPeakExclusionFrames && (!secondPeak || *value > *secondPeak))
            secondPeak = value;
    }
    // With no rival outside the excluded window the peak counts as reliable.
    const bool reliable = !secondPeak || bestValue - *secondPeak >= fingerprintReliableMargin;

    // Fits a parabola through the peak and its two neighbours to place it between frames. Values
    // 0.6, 0.9, 0.8 give a curvature of -0.4 and a delta of 0.5 * -0.2 / -0.4 = 0.25, towards the
    // higher neighbour. Without both neighbours, or on a flat top, the whole frame stands.
    double delta = 0;
    const auto before = valueAt(*best - 1);
    const auto after = valueAt(*best + 1);
    if (before && after) {
        const double curvature = *before - 2 * bestValue + *after;
        if (std::fabs(curvature) > 1e-9) {
            const double refined = 0.5 * (*before - *after) / curvature;
            if (std::fabs(refined) <= 1) delta = refined;
        }
    }

    SoundComparison out;
    out.correlation = bestValue;
    out.shiftsCompared = shiftsCompared;
    out.leastOverlap = leastOverlap;
    // The correlation, shift count and least overlap are already filled in, since soundsAgree and
    // chanceLevel work from them whether or not there is evidence.
    if (bestValue < fingerprintSupportiveCorrelation) return out;
    const FingerprintTier tier =
        bestValue >= fingerprintDecisiveCorrelation ? FingerprintTier::decisive : FingerprintTier::supportive;
    // The offset is in seconds, positive where the sound comes later in the video: shift 12 with
    // delta 0.25 at 0.1 s a frame gives 1.225 s.
    out.evidence = FingerprintEvidence{tier, frameSeconds * (static_cast<double>(*best) + delta), bestValue, reliable};
    return out;
}

std::optional<FingerprintEvidence> correlateFingerprints(std::int64_t bands, const std::vector<float>& audio,
                                                         const std::vector<float>& video, double frameSeconds) {
    return compareFingerprints(bands, audio, video, frameSeconds).evidence;
}

SoundComparison soundComparison(const std::optional<AudioSpectralFingerprint>& audio,
                                const std::optional<AudioSpectralFingerprint>& video) {
    // Fingerprints of different layout have no common frames to set side by side; they return
    // before the memo is touched.
    if (!audio || !video || audio->bands() < 1 || audio->bands() != video->bands() ||
        !(std::fabs(audio->frameSeconds() - video->frameSeconds()) < 1e-6))
        return {};
    const FingerprintMemoKey key = memoKey(*audio, *video);
    FingerprintMemo& memo = fingerprintMemo();
    {
        // Released before the comparison so that other threads need not wait for it. Two threads
        // may then work out the same pair; the later one stores an equal result over the first.
        std::lock_guard lock(memo.mutex);
        if (const auto hit = memo.entries.find(key); hit != memo.entries.end()) return hit->second;
    }
    SoundComparison result = compareFingerprints(audio->bands(), audio->values(), video->values(), audio->frameSeconds());
    std::lock_guard lock(memo.mutex);
    // When full, the whole map is dropped rather than single entries, which costs no more than
    // comparing again.
    if (memo.entries.size() >= fingerprintMemoCapacity) memo.entries.clear();
    memo.entries.insert_or_assign(key, result);
    return result;
}

namespace {

// Each band of a fingerprint less its mean and scaled to a unit spread over
// the whole sound, band after band; an empty band where it does not move.
std::vector<std::vector<double>> standardizedBands(const AudioSpectralFingerprint& fingerprint) {
    const auto bands = static_cast<std::size_t>(fingerprint.bands());
    const auto frames = static_cast<std::size_t>(fingerprint.frameCount());
    const auto& values = fingerprint.values();
    std::vector<std::vector<double>> out(bands);
    for (std::size_t k = 0; k < bands; ++k) {
        std::vector<double> band(frames);
        double mean = 0;
        // Values lie frame after frame, so band k of frame i is at i * bands + k.
        for (std::size_t i = 0; i < frames; ++i) mean += band[i] = values[i * bands + k];
        mean /= static_cast<double>(frames);
        double spread = 0;
        for (double& v : band) {
            v -= mean;
            spread += v * v;
        }
        spread = std::sqrt(spread / static_cast<double>(frames));
        // Also catches a sound without frames, whose mean is 0 / 0, and bands with damaged values:
        // the NaN fails the comparison and the band stays empty.
        if (!(spread > 1e-6) || !std::isfinite(spread)) continue;
        for (double& v : band) v /= spread;
        out[k] = std::move(band);
    }
    return out;
}

// How band k at frame i goes with band l at frame i + lag, over the sound:
// at [(k * bands + l) * (lags + 1) + lag] for lags 0…`lags`.
std::vector<double> bandCorrelations(const std::vector<std::vector<double>>& bands, std::size_t lags) {
    const std::size_t count = bands.size();
    std::vector<double> out(count * count * (lags + 1), 0.0);
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t l = 0; l < count; ++l) {
            if (bands[k].empty() || bands[l].empty()) continue;
            const std::size_t frames = bands[k].size();
            for (std::size_t lag = 0; lag <= lags && lag < frames; ++lag) {
                double sum = 0;
                for (std::size_t i = 0; i + lag < frames; ++i) sum += bands[k][i] * bands[l][i + lag];
                // Divided by all frames, not by the frames left at this lag, so thinly supported
                // long lags shrink towards 0 and no value exceeds 1 in size beyond rounding. A
                // moving band against itself at lag 0 gives 1.
                out[(k * count + l) * (lags + 1) + lag] = sum / static_cast<double>(frames);
            }
        }
    return out;
}

}  // namespace

// Gives the correlation that the best of the compared shifts could reach by chance, with the
// standard deviation behind it. Sounds that change slowly get a higher level, because their
// neighbouring frames say much the same thing.
std::optional<ChanceLevel> chanceLevel(const AudioSpectralFingerprint& audio, const AudioSpectralFingerprint& video,
                                       const SoundComparison& comparison) {
    if (comparison.shiftsCompared < 1 || comparison.leastOverlap < 2 || audio.bands() != video.bands() ||
        !(audio.frameSeconds() > 0))
        return std::nullopt;
    const auto x = standardizedBands(audio), y = standardizedBands(video);
    const std::size_t count = x.size();
    std::vector<char> usable(count, 0);
    double used = 0;
    // A band counts only if it moves in both sounds, as in the comparison itself.
    for (std::size_t k = 0; k < count; ++k)
        if (!x[k].empty() && !y[k].empty()) usable[k] = 1, ++used;
    if (used == 0) return std::nullopt;
    const auto overlap = static_cast<double>(comparison.leastOverlap);
    const auto longest = static_cast<std::size_t>(std::llround(chanceLagSeconds / audio.frameSeconds()));
    // Keeping lags below the overlap leaves the weight 1 - lag / overlap positive; the other limit
    // keeps them inside both sounds.
    const std::size_t lags = std::min({longest, static_cast<std::size_t>(comparison.leastOverlap - 1),
                                       static_cast<std::size_t>(std::min(audio.frameCount(), video.frameCount()) - 1)});
    const std::vector<double> cx = bandCorrelations(x, lags), cy = bandCorrelations(y, lags);
    // Bartlett: the variance of the mean of the usable bands' correlations of
    // two independent series is the sum, over band pairs and lags, of the
    // products of their own correlations, weighted by the overlap left.
    double variance = 0;
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t l = 0; l < count; ++l) {
            if (!usable[k] || !usable[l]) continue;
            const double* a = &cx[(k * count + l) * (lags + 1)];
            const double* b = &cy[(k * count + l) * (lags + 1)];
            // A negative lag of k against l is a positive one of l against k.
            const double* aBack = &cx[(l * count + k) * (lags + 1)];
            const double* bBack = &cy[(l * count + k) * (lags + 1)];
            // Lag 0 enters once, while each later lag enters twice, forwards and backwards.
            variance += a[0] * b[0];
            for (std::size_t lag = 1; lag <= lags; ++lag)
                variance += (1 - static_cast<double>(lag) / overlap) * (a[lag] * b[lag] + aBack[lag] * bBack[lag]);
        }
    // Squared band count because the bands are averaged, overlap because each correlation is a
    // mean over frames. One band of pure noise over 100 frames leaves 1 / 100, a deviation of 0.1.
    variance /= used * used * overlap;
    if (!(variance > 0) || !std::isfinite(variance)) return std::nullopt;
    const double deviation = std::sqrt(variance);
    const double shifts = static_cast<double>(comparison.shiftsCompared);
    // The highest of many normal draws grows as the root of twice the log of their number. A
    // deviation of 0.1 over 21 shifts gives a level near 0.247; a single shift gives 0.
    return ChanceLevel{deviation * std::sqrt(2 * std::log(std::max(shifts, 1.0))), deviation};
}

// Asks for two things: a fixed minimum correlation, then a clear distance above what chance would
// give these two sounds.
bool soundsAgree(const std::optional<AudioSpectralFingerprint>& audio,
                 const std::optional<AudioSpectralFingerprint>& video) {
    const SoundComparison comparison = soundComparison(audio, video);
    // Missing or unlike fingerprints have no correlation and leave here, so the dereferences below
    // always find a value. These quick refusals are not put in the agreements map.
    if (!comparison.correlation || *comparison.correlation < soundAgreementCorrelation) return false;
    const FingerprintMemoKey key = memoKey(*audio, *video);
    FingerprintMemo& memo = fingerprintMemo();
    {
        std::lock_guard lock(memo.mutex);
        if (const auto hit = memo.agreements.find(key); hit != memo.agreements.end()) return hit->second;
    }
    const auto chance = chanceLevel(*audio, *video, comparison);
    // The margin is counted in deviations above the chance level. Where no chance level can be
    // worked out the answer is no, and that is remembered too.
    const bool agree = chance && *comparison.correlation >= chance->level + soundAgreementMargin * chance->deviation;
    std::lock_guard lock(memo.mutex);
    if (memo.agreements.size() >= fingerprintMemoCapacity) memo.agreements.clear();
    memo.agreements.insert_or_assign(key, agree);
    return agree;
}

std::optional<FingerprintEvidence> fingerprintEvidence(const std::optional<AudioSpectralFingerprint>& audio,
                                                       const std::optional<AudioSpectralFingerprint>& video) {
    return soundComparison(audio, video).evidence;
}

// Counts remembered comparisons, not the verdicts of soundsAgree.
std::size_t fingerprintMemoCount() {
    FingerprintMemo& memo = fingerprintMemo();
    std::lock_guard lock(memo.mutex);
    return memo.entries.size();
}

}  // namespace tarvello::DeduzEzuruEngine
