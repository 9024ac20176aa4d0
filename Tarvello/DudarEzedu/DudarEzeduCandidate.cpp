/*
 * Chooses the best of several versions of a stem and splices two versions into one. Choosing
 * relies on the quality scores the candidates already carry, while splicing measures short cuts of
 * both inputs anew against the same stretch of the mixture and cross-fades the winners. The splice
 * then gets a measurement of its own, so it can be compared with other candidates afterwards.
 * Whether a candidate is faithful or restored decides the margin by which it has to lead.
 */
#include "Tarvello/DudarEzedu/DudarEzeduCandidate.h"

#include <algorithm>
#include <cmath>

#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduQualityMeasurement.h"

namespace tarvello {

namespace {

DudarEzeduQualityScore scoreAgainst(const DudarEzeduAudioBuffer& cut, const DudarEzeduStemKind& kind,
                                    const DudarEzeduAudioBuffer& mixtureCut, double confidence) {
    return dudarEzeduMeasureQuality(cut, kind, {}, mixtureCut, DudarEzeduMixtureContext(mixtureCut.channels),
                                    confidence);
}

}  // namespace

std::optional<DudarEzeduCandidate> DudarEzeduCandidate::best(const std::vector<DudarEzeduCandidate>& among,
                                                             const DudarEzeduStemKind& kind) {
    if (among.empty()) return std::nullopt;
    if (among.size() == 1) return among.front();
    std::vector<const DudarEzeduCandidate*> faithful, restored;
    for (const auto& c : among) (c.origin.isFaithful() ? faithful : restored).push_back(&c);
    const DudarEzeduCandidate* choice = faithful.empty() ? &among.front() : faithful.front();
    double choiceScore = choice->score(kind);
    // The bar stays tied to the first choice while choiceScore moves. With faithful scores 0.70,
    // 0.76 and 0.75 the bar is 0.74: 0.76 wins, and 0.75 clears the bar but not the current
    // choice.
    const double threshold = choiceScore + 0.04;
    for (const auto* c : faithful) {
        if (c == choice) continue;
        const double s = c->score(kind);
        if (s > threshold && s > choiceScore) choice = c, choiceScore = s;
    }
    for (const auto* c : restored) {
        if (c == choice) continue;
        const double s = c->score(kind);
        // Here the margin moves with the choice, so order matters: from 0.60 a restored 0.72 takes
        // over, and a following 0.80 leads that by just 0.08 and loses.
        if (s - choiceScore > 0.10) choice = c, choiceScore = s;
    }
    return *choice;
}

DudarEzeduCandidate DudarEzeduCandidate::combine(const DudarEzeduCandidate& a, const DudarEzeduCandidate& b,
                                                 const DudarEzeduStemKind& kind, const DudarEzeduAudioBuffer& mixture,
                                                 double sampleRate, double segmentSeconds, double crossfadeSeconds) {
    const std::int64_t f = b.audio.channels.empty() ? 0 : std::min(a.audio.frameCount(), b.audio.frameCount());
    const std::int64_t s = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(sampleRate * segmentSeconds)));
    const std::int64_t c = static_cast<std::int64_t>(std::floor(sampleRate * crossfadeSeconds));
    const std::int64_t cPrime = std::max<std::int64_t>(1, c);
    // Compares the stored scores, a tie going to a, and returns the input with its own id and
    // length. At 44100 Hz and 10 s segments this covers up to 882000 frames; it also catches f of
    // 0.
    if (f <= 2 * s) return a.score(kind) >= b.score(kind) ? a : b;

    DudarEzeduAudioBuffer out = DudarEzeduAudioBuffer::zeros(static_cast<std::int64_t>(a.audio.channels.size()), f, sampleRate);
    std::vector<double> weight(static_cast<std::size_t>(f), 0.0);
    std::vector<float> window;
    for (std::int64_t p = 0; p < f;) {
        const std::int64_t length = std::min(f - p, s);
        const auto cutA = a.audio.sliceChannels(p, length);
        const auto cutB = b.audio.sliceChannels(p, length);
        const auto cutM = mixture.sliceChannels(p, length);
        const double scoreA = scoreAgainst(cutA, kind, cutM, a.confidence).weightedScore(kind);
        const double scoreB = scoreAgainst(cutB, kind, cutM, b.confidence).weightedScore(kind);
        // A holds the segment unless B leads by more than 0.04: 0.70 against 0.73 keeps A, 0.70
        // against 0.75 takes B.
        const auto& chosen = scoreA + 0.04 < scoreB ? cutB : cutA;

        window.assign(static_cast<std::size_t>(length), 1.0f);
        if (c >= 2) {
            const std::int64_t w = std::min(length, c);
            // Rises from 0 at i = 0 to 1 at i = w - 1. The case w == 1 is answered first because
            // the formula would divide by zero.
            auto rise = [w](std::int64_t i) {
                if (w == 1) return 1.0f;
                return static_cast<float>(std::sqrt((1 - std::cos(M_PI * static_cast<double>(i) / static_cast<double>(w - 1))) / 2));
            };
            if (p > 0)
                for (std::int64_t i = 0; i < w; ++i) window[static_cast<std::size_t>(i)] = rise(i);
            if (p + length < f)
                for (std::int64_t j = 0; j < w; ++j) {
                    // Mirrors the fade from the end. Where it meets the fade-in of a short
                    // segment, the smaller value stands.
                    auto& v = window[static_cast<std::size_t>(length - 1 - j)];
                    v = std::min(v, rise(j));
                }
        }
        for (std::size_t ch = 0; ch < out.channels.size() && ch < chosen.channels.size(); ++ch) {
            const auto& from = chosen.channels[ch];
            auto& to = out.channels[ch];
            for (std::int64_t k = 0; k < length && k < static_cast<std::int64_t>(from.size()); ++k)
                to[static_cast<std::size_t>(p + k)] += from[static_cast<std::size_t>(k)] * window[static_cast<std::size_t>(k)];
        }
        for (std::int64_t k = 0; k < length; ++k) weight[static_cast<std::size_t>(p + k)] += window[static_cast<std::size_t>(k)];
        // Leaves cPrime frames shared with the next segment: a full segment of 441000 frames with
        // a 4410-frame fade moves p by 436590. At least one frame is added, or the loop would not
        // end.
        p += std::max<std::int64_t>(1, length - cPrime);
    }
    // Square-root Hann weights add up to more than one, so the sum must be divided. Midway both
    // are about 0.707: samples 0.2 and 0.4 give 0.424 / 1.414 = 0.3.
    for (auto& channel : out.channels)
        for (std::size_t i = 0; i < channel.size(); ++i)
            if (weight[i] > 1e-6) channel[i] = static_cast<float>(channel[i] / weight[i]);

    DudarEzeduCandidate fused;
    fused.id = makeUUIDString();
    fused.kind = kind;
    fused.audio = std::move(out);
    // One restored input makes the splice restored, which holds it to the 0.10 margin in best.
    fused.origin = a.origin.isFaithful() && b.origin.isFaithful() ? Origin::faithful() : Origin::restored(a.id);
    fused.modelID = a.modelID + "+" + b.modelID;
    fused.pipelineStages = a.pipelineStages;
    fused.pipelineStages.insert(fused.pipelineStages.end(), b.pipelineStages.begin(), b.pipelineStages.end());
    fused.pipelineStages.push_back("segmentFusion");
    fused.confidence = std::min(a.confidence, b.confidence);
    // Neither input's quality describes the spliced audio, so it is measured over its full length,
    // with the lower of the two confidences.
    fused.quality = scoreAgainst(fused.audio, kind, mixture, fused.confidence);
    return fused;
}

}  // namespace tarvello
