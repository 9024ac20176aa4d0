/*
 * Rates how well a mixture was split. A correlation of first channels feeds the score of a single
 * stem, which adds spectrum, energy, stereo image and transients, and the weighted stem scores are
 * averaged into one number for the whole set. separatePrimary uses that number to choose between
 * two sets. The context holds measurements of the mixture taken beforehand, so it must belong to
 * the same mixture that is passed in.
 */
#include "Tarvello/DudarEzedu/DudarEzeduQualityMeasurement.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

// Normalised product from -1 to 1 that ignores level: {1, 2} against {2, 4} gives 10 / sqrt(5 ×
// 20) = 1. The mean is not removed, so a constant offset counts as similarity.
double dudarEzeduFirstChannelCorrelation(const DudarEzeduAudioBuffer& a, const DudarEzeduAudioBuffer& b) {
    if (a.channels.empty() || b.channels.empty()) return 0;
    const auto& x = a.channels[0];
    const auto& y = b.channels[0];
    // Buffers of different length are compared over their common part.
    const std::size_t n = std::min(x.size(), y.size());
    if (n == 0) return 0;
    double d = 0, ex = 0, ey = 0;
    for (std::size_t i = 0; i < n; ++i) {
        d += static_cast<double>(x[i]) * y[i];
        ex += static_cast<double>(x[i]) * x[i];
        ey += static_cast<double>(y[i]) * y[i];
    }
    const double p = std::sqrt(ex * ey);
    // A silent channel makes the product zero, and the guard then returns 0 instead of dividing by
    // it.
    return p > 1e-20 ? d / p : 0;
}

DudarEzeduQualityScore dudarEzeduMeasureQuality(const DudarEzeduAudioBuffer& stem, const DudarEzeduStemKind&,
                                                const std::vector<const DudarEzeduAudioBuffer*>& others,
                                                const DudarEzeduAudioBuffer& mixture,
                                                const DudarEzeduMixtureContext& context, double confidence) {
    DudarEzeduQualityScore q;
    double worst = 0;
    bool anyOther = false;
    for (const auto* other : others) {
        // A missing or channelless neighbour is left out and does not count as something to
        // compare with.
        if (!other || other->channels.empty()) continue;
        anyOther = true;
        // The sign is dropped because an inverted copy is leakage too. The strongest match
        // decides: correlations of 0.1 and -0.4 give an isolation of 0.6.
        worst = std::max(worst, std::abs(dudarEzeduFirstChannelCorrelation(stem, *other)));
    }
    q.isolation = anyOther ? std::clamp(1 - worst, 0.0, 1.0) : 0.5;
    // With 4096 samples or fewer no spectrum is measured and fullness stays neutral.
    if (!stem.channels.empty() && stem.channels[0].size() > 4096) {
        const auto magnitudes = dudarEzeduMeasureMagnitudes(stem.channels[0]);
        q.fullness = DudarEzeduQualityMeasures::spectralScore(&magnitudes, mixture.channels, &context.magnitudes);
    } else {
        q.fullness = 0.5;
    }
    // The stem's share of the mixture's energy: 0.02 of 0.08 gives 0.25. It is capped at 1, since
    // a stem can carry more energy than the mixture, and a silent mixture gives 0.
    q.residualContribution =
        context.meanSquare > 1e-20
            ? std::min(DudarEzeduQualityMeasures::meanSquare(stem.channels) / context.meanSquare, 1.0)
            : 0;
    // Constant, so it does not tell one stem from another; the same goes for mixtureConsistency
    // below.
    q.spectralCleanliness = 1;
    // Rates how close the stem's stereo coherence is to the mixture's, not how high it is. With
    // fewer than two channels on either side there is nothing to lose, hence 1.
    q.stereoCoherence =
        stem.channels.size() < 2 || mixture.channels.size() < 2
            ? 1
            : std::clamp(1 - std::abs(DudarEzeduQualityMeasures::stereoCoherence(stem.channels) -
                                      DudarEzeduQualityMeasures::stereoCoherence(mixture.channels)),
                         0.0, 1.0);
    q.transientPreservation = DudarEzeduQualityMeasures::transientPreservation(stem.channels, mixture.channels);
    q.mixtureConsistency = 0.5;
    q.confidence = std::clamp(confidence, 0.0, 1.0);
    return q;
}

double dudarEzeduSetQualityScore(const std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer>& stems,
                                 const DudarEzeduAudioBuffer& mixture, const DudarEzeduMixtureContext& context,
                                 double sampleRate, DudarEzeduMode mode, double confidence) {
    // A copy, because the instrumental may be added below and the caller's stems must stay
    // unchanged.
    auto set = stems;
    const DudarEzeduStemKind vocals{"vocals"}, instrumental{"instrumental"};
    // Vocals alone would have no neighbour and get the neutral isolation of 0.5, so the missing
    // counterpart is derived and the pair is scored.
    if (mode == DudarEzeduMode::vocalsAndInstrumental && !set.empty() && !set.contains(instrumental) &&
        set.contains(vocals)) {
        auto rest = mixture.subtracting(set.at(vocals).fitted(mixture.frameCount()));
        rest.sampleRate = sampleRate;
        set.emplace(instrumental, std::move(rest));
    }
    // Also keeps the average below from dividing by zero.
    if (set.empty()) return 0;
    double sum = 0;
    for (const auto& [kind, audio] : set) {
        std::vector<const DudarEzeduAudioBuffer*> others;
        for (const auto& [otherKind, otherAudio] : set)
            if (otherKind != kind) others.push_back(&otherAudio);
        sum += dudarEzeduMeasureQuality(audio, kind, others, mixture, context, confidence).weightedScore(kind);
    }
    // A mean rather than a sum, so the number of stems does not raise the score by itself: 0.6 and
    // 0.8 give 0.7.
    return sum / static_cast<double>(set.size());
}

}  // namespace tarvello
