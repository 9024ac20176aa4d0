/*
 * Improves a separation by running the model more than once. separateWithAugmentations separates
 * altered copies of the mixture, undoes each alteration on the stems and averages them, with the
 * lowest correlation between passes as a measure of agreement. refine feeds blends of the mixture
 * and the current target estimate back into the model; it tries the blend ratios on the loudest
 * window and applies the winner to the full length. Both check for cancellation between passes and
 * use separateInChunks for full-length work.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduQualityMeasurement.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"

namespace tarvello {

namespace {

// Exact sample equality, which loadSource guarantees for mono sources by copying the channel after
// resampling.
bool isDualMono(const DudarEzeduAudioBuffer& b) { return b.channels.size() == 2 && b.channels[0] == b.channels[1]; }

// The mean over the samples of all channels together, not per channel, and 0 for an empty buffer.
// Each channel is summed in float, then added in double.
double windowMeanSquare(const DudarEzeduAudioBuffer& b) {
    double sum = 0;
    std::size_t count = 0;
    for (const auto& channel : b.channels) {
        float part = 0;
        for (float v : channel) part += v * v;
        sum += part;
        count += channel.size();
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

// How good the target comes out of one blend, by the target role's weights;
// the blend stands in for the mixture.
double blendScore(const DudarEzeduStemKind& target, const DudarEzeduAudioBuffer& t, const DudarEzeduStems& others,
                  const DudarEzeduAudioBuffer& j) {
    std::vector<const DudarEzeduAudioBuffer*> rest;
    // Holds pointers into `others`, which must stay unchanged until the measurement returns.
    for (const auto& [kind, other] : others) rest.push_back(&other);
    return dudarEzeduMeasureQuality(t, target, rest, j, DudarEzeduMixtureContext(j.channels), 0.5).weightedScore(target);
}

}  // namespace

std::pair<DudarEzeduStems, double> DudarEzeduEngine::separateWithAugmentations(DudarEzeduBackend& backend,
                                                                               const DudarEzeduAudioBuffer& mixture,
                                                                               const std::function<void(double)>& progress,
                                                                               std::stop_token stop) {
    const auto& profile = backend.manifest().inferenceProfile;
    const auto& augmentations = profile.testTimeAugmentations;
    const std::size_t n = augmentations.size();
    // With fewer than two entries the plain mixture is separated once, without applying a lone
    // entry. There is no second pass to compare, so the agreement is a fixed 0.75.
    if (n < 2) return {separateInChunks(backend, mixture, progress, stop), 0.75};

    const std::int64_t shift = profile.chunkSamples / 2;
    const bool dualMono = isDualMono(mixture);
    DudarEzeduStems sum, reference;
    std::optional<DudarEzeduStems> identityResult;
    double agreement = 1;
    for (std::size_t p = 0; p < n; ++p) {
        throwIfCancelled(stop);
        const DudarEzeduAugmentation a = augmentations[p];
        DudarEzeduStems output;
        // The shortcut needs the identity pass to have come earlier in the list; otherwise the
        // swapped mixture is separated like any other. The reused stems still go through the undo
        // step below, just as a computed pass would.
        if (a == DudarEzeduAugmentation::channelSwap && dualMono && identityResult) {
            // Exchanged channels of a dual-mono mixture are the same signal.
            output = *identityResult;
            if (progress) progress(static_cast<double>(p + 1) / static_cast<double>(n));
        } else {
            // Maps a pass's own 0..1 progress into its share of the whole: with 4 passes, the
            // third one (p = 2) at half way reports 0.625.
            const auto forward = [&](double f) {
                if (progress) progress((static_cast<double>(p) + f) / static_cast<double>(n));
            };
            output = separateInChunks(backend, mixture.augmented(a, shift), forward, stop);
            if (a == DudarEzeduAugmentation::identity) identityResult = output;
        }
        // Must happen before summing and comparing, or the stems would be swapped, inverted or out
        // of time against each other. The negated shift cancels the rotation when a stem has the
        // mixture's length.
        for (auto& [kind, stem] : output) stem = stem.augmented(a, -shift);
        for (auto& [kind, stem] : output) {
            const auto s = sum.find(kind);
            const auto r = reference.find(kind);
            if (s != sum.end() && r != reference.end()) {
                auto& into = s->second.channels;
                for (std::size_t c = 0; c < std::min(into.size(), stem.channels.size()); ++c)
                    for (std::size_t i = 0; i < std::min(into[c].size(), stem.channels[c].size()); ++i)
                        into[c][i] += stem.channels[c][i];
                // The worst pair decides: the minimum over all stems and later passes, each
                // compared with the first pass that delivered that stem. Negative correlation
                // counts as 0.
                agreement = std::min(agreement, std::clamp(dudarEzeduFirstChannelCorrelation(r->second, stem), 0.0, 1.0));
            } else {
                sum[kind] = stem;
                reference[kind] = stem;
            }
        }
    }
    const float scale = 1.0f / static_cast<float>(n);
    for (auto& [kind, stem] : sum) stem = stem.scaled(scale);
    return {std::move(sum), agreement};
}

std::int64_t DudarEzeduEngine::loudestWindowStart(const DudarEzeduAudioBuffer& buffer, std::int64_t length) {
    const std::int64_t m = buffer.frameCount();
    if (buffer.channels.empty() || length < 1 || length >= m) return 0;
    // Windows advance by an eighth of their length, at least one frame. With length 44100 in
    // 100000 frames the step is 5512, giving 11 starts from 0 to 55120.
    const std::int64_t step = std::max<std::int64_t>(length, 8) / 8;
    std::int64_t best = 0;
    double loudest = -1;
    for (std::int64_t s = 0; s + length <= m; s += step) {
        const double level = windowMeanSquare(buffer.sliceChannels(s, length));
        // The strict comparison keeps the earliest of equally loud windows. Starting at -1 lets a
        // silent window win too, so silence gives 0.
        if (level > loudest) {
            loudest = level;
            best = s;
        }
    }
    return best;
}

DudarEzeduStems DudarEzeduEngine::stems(const DudarEzeduStems& stems, const DudarEzeduStemKind& excluding) {
    DudarEzeduStems out = stems;
    out.erase(excluding);
    return out;
}

std::pair<DudarEzeduStems, std::vector<double>> DudarEzeduEngine::refine(DudarEzeduBackend& backend,
                                                                         const DudarEzeduAudioBuffer& mixture,
                                                                         const DudarEzeduStems& given,
                                                                         const DudarEzeduStemKind& target,
                                                                         std::int64_t maxSteps, std::int64_t searchPoints,
                                                                         const std::function<void(double)>& progress,
                                                                         std::stop_token stop) {
    std::vector<double> applied;
    // At least two search points are needed, as alpha divides by searchPoints - 1.
    if (maxSteps < 1 || searchPoints < 2 || given.empty() || !given.contains(target)) return {given, applied};
    const std::int64_t chunk = backend.manifest().inferenceProfile.chunkSamples;
    // A mixture shorter than a chunk is searched whole; its blends are padded to chunk length for
    // the model.
    const std::int64_t win = std::min(chunk, mixture.frameCount());
    const std::int64_t start = loudestWindowStart(mixture, win);
    const auto report = [&](double f) {
        if (progress) progress(f);
    };
    DudarEzeduStems current = given;
    for (std::int64_t u = 0; u < maxSteps; ++u) {
        throwIfCancelled(stop);
        if (current.empty() || !current.contains(target)) return {current, applied};
        // Refers into `current`, so it is valid until `current` is replaced at the end of the
        // step. The full-length blend has to be built before that.
        const DudarEzeduAudioBuffer& est = current.at(target);
        const DudarEzeduAudioBuffer window = mixture.sliceChannels(start, win);
        const DudarEzeduAudioBuffer estimate = est.sliceChannels(start, win);
        // Alpha 1 is the unchanged mixture. If no candidate gets a usable score, it stays the best
        // and the search stops with the current stems.
        double bestAlpha = 1, bestScore = -std::numeric_limits<double>::infinity();
        for (std::int64_t k = 0; k < searchPoints; ++k) {
            throwIfCancelled(stop);
            // Five points give 0, 0.25, 0.5, 0.75 and 1. Alpha weights the mixture, and the
            // remainder goes to the current estimate.
            const double alpha = static_cast<double>(k) / static_cast<double>(searchPoints - 1);
            const float a = static_cast<float>(alpha);
            const DudarEzeduAudioBuffer j = window.blended(estimate, a, 1.0f - a);
            auto output = backend.separateChunk(j.fitted(chunk), stop);
            const auto found = output.find(target);
            if (found == output.end()) continue;
            // Cut back to the window so that padding added for the model does not enter the score.
            const DudarEzeduAudioBuffer t = found->second.fitted(win);
            DudarEzeduStems others = stems(output, target);
            for (auto& [kind, other] : others) other = other.fitted(win);
            const double score = blendScore(target, t, others, j);
            // Candidates rise in alpha, so a tie goes to the smaller one, which holds more of the
            // estimate.
            if (score > bestScore) {
                bestScore = score;
                bestAlpha = alpha;
            }
            // Dividing by searchPoints + 1 reserves the last share of each step for the full
            // separation: with 5 points and 2 steps, the third point of the second step reports
            // (3/6 + 1) / 2 = 0.75.
            report((static_cast<double>(k + 1) / static_cast<double>(searchPoints + 1) + static_cast<double>(u)) /
                   static_cast<double>(maxSteps));
        }
        // The mixture itself won, so another pass would gain nothing over it. The ratio is not
        // recorded, and `applied` holds one entry per full-length step carried out.
        if (bestAlpha >= 0.999) return {current, applied};
        applied.push_back(bestAlpha);
        const float a = static_cast<float>(bestAlpha);
        const DudarEzeduAudioBuffer blend = mixture.blended(est, a, 1.0f - a);
        current = separateInChunks(backend, blend, {}, stop);
        report(static_cast<double>(u + 1) / static_cast<double>(maxSteps));
    }
    return {current, applied};
}

}  // namespace tarvello
