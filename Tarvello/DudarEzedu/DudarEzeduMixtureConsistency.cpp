/*
 * Makes stems add up to their mixture, describes what they leave over, and ranks stems for the
 * main track. Both the correction and the analysis start from the same residual, mixture minus the
 * sum of the stems. The correction hands that residual back to the stems in weighted shares, while
 * the analysis only measures it. The selector works apart from the audio, on presence scores
 * alone, trying roles in a fixed order and using the score within a role.
 */
#include <algorithm>
#include <cmath>

#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduMainTrackSelector.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"

namespace tarvello {

namespace {

// Mixture minus the sum of the stems, over the channels and samples they share;
// the sum has the mixture's channels, each as long as its first one.
DudarEzeduAudioBuffer mixtureResidual(const DudarEzeduAudioBuffer& mixture, const DudarEzeduStems& stems,
                                      double sampleRate) {
    const std::size_t length = mixture.channels.empty() ? 0 : mixture.channels[0].size();
    std::vector<std::vector<float>> sum(mixture.channels.size(), std::vector<float>(length, 0.0f));
    for (const auto& [kind, stem] : stems)
        for (std::size_t c = 0; c < std::min(sum.size(), stem.channels.size()); ++c) {
            // Channels and samples beyond the shared range are ignored. A mono stem thus lowers
            // only the first channel of a stereo mixture.
            const std::size_t n = std::min(sum[c].size(), stem.channels[c].size());
            for (std::size_t i = 0; i < n; ++i) sum[c][i] += stem.channels[c][i];
        }
    DudarEzeduAudioBuffer residual = mixture;
    residual.sampleRate = sampleRate;
    for (std::size_t c = 0; c < residual.channels.size(); ++c) {
        const std::size_t n = std::min(residual.channels[c].size(), sum[c].size());
        for (std::size_t i = 0; i < n; ++i) residual.channels[c][i] -= sum[c][i];
    }
    return residual;
}

// A power ratio in decibels: a residual with a hundredth of the mixture's mean square gives -20.
// Silence on either side gives the floor of -120, which avoids a division by zero or a logarithm
// of zero.
double residualLevelDB(double mixtureMeanSquare, double residualMeanSquare) {
    if (mixtureMeanSquare > 1e-20 && residualMeanSquare > 1e-20)
        return std::max(10.0 * std::log10(residualMeanSquare / mixtureMeanSquare), -120.0);
    return -120;
}

}  // namespace

std::pair<DudarEzeduStems, double> DudarEzeduEngine::enforceMixtureConsistency(
    const DudarEzeduStems& stems, const std::map<DudarEzeduStemKind, double>& priors, const DudarEzeduAudioBuffer& mixture) {
    if (stems.empty()) return {stems, -120};
    const DudarEzeduAudioBuffer residual = mixtureResidual(mixture, stems, mixture.sampleRate);

    std::map<DudarEzeduStemKind, double> weights;
    double total = 0;
    for (const auto& [kind, stem] : stems) {
        const auto prior = priors.find(kind);
        // A kind without a prior counts as 0.5, and the floor of 0.05 lets a stem with no
        // confidence still take some of the residual.
        const double p = prior == priors.end() ? 0.5 : std::max(prior->second, 0.05);
        // Louder and more trusted stems absorb more. Mean squares of 0.04 and 0.01 with priors 0.5
        // and 1.0 give weights 0.02 and 0.01, so shares of two thirds and one third.
        const double w = DudarEzeduQualityMeasures::meanSquare(stem.channels) * p;
        weights[kind] = w;
        total += w;
    }
    // Written as a negation so that a total that is not a number also takes this branch.
    if (!(total > 1e-20)) {
        // Silent stems share the residual equally.
        for (auto& [kind, w] : weights) w = 1.0 / static_cast<double>(stems.size());
        // The equal weights already add up to 1, so the division below must leave them as they
        // are.
        total = 1;
    }

    DudarEzeduStems corrected;
    for (const auto& [kind, stem] : stems) {
        // The shares add up to the whole residual, so stems shaped like the mixture sum to it
        // afterwards, within float rounding.
        const DudarEzeduAudioBuffer share = residual.scaled(static_cast<float>(weights[kind] / total));
        DudarEzeduAudioBuffer out = stem;
        for (std::size_t c = 0; c < std::min(out.channels.size(), share.channels.size()); ++c) {
            const std::size_t n = std::min(out.channels[c].size(), share.channels[c].size());
            for (std::size_t i = 0; i < n; ++i) out.channels[c][i] += share.channels[c][i];
        }
        corrected.emplace(kind, std::move(out));
    }
    // The level is that of the residual before correction, so it tells how much had to be
    // corrected.
    const double level = residualLevelDB(DudarEzeduQualityMeasures::meanSquare(mixture.channels),
                                         DudarEzeduQualityMeasures::meanSquare(residual.channels));
    return {std::move(corrected), level};
}

DudarEzeduResidualAnalysis DudarEzeduEngine::analyzeResidual(const DudarEzeduAudioBuffer& mixture,
                                                             const DudarEzeduStems& stems, double sampleRate) {
    using R = DudarEzeduMusicalRole;
    DudarEzeduResidualAnalysis a;
    a.residual = mixtureResidual(mixture, stems, sampleRate);
    const auto& channels = a.residual.channels;
    const double m = DudarEzeduQualityMeasures::meanSquare(mixture.channels);
    const double r = DudarEzeduQualityMeasures::meanSquare(channels);
    a.levelDB = residualLevelDB(m, r);
    a.occupancy = DudarEzeduPresenceMeasures::occupancy(DudarEzeduQualityMeasures::frameEnergies(channels, 2048, 512), -35);
    // Role-weighted flatness for the two roles, and the spectral flux.
    const double harmonic = DudarEzeduPresenceMeasures::structuralActivity(channels, R::harmonicAccompaniment);
    const double rhythmic = DudarEzeduPresenceMeasures::structuralActivity(channels, R::rhythmFoundation);
    const double flux = DudarEzeduPresenceMeasures::spectralActivity(channels);
    // Half flux, half the stronger role: a flux of 0.4 and a role value of 0.5 give 0.45.
    a.structure = std::min(0.5 * flux + 0.5 * std::max(harmonic, rhythmic), 1.0);
    // A mixture mean square of 0.01 with 0.002 left over means 0.8 explained. A residual stronger
    // than the mixture clamps to 0, and a silent mixture counts as fully explained.
    a.explainedShare = m > 1e-20 ? std::clamp(1.0 - r / m, 0.0, 1.0) : 1.0;
    // A role is suggested only for a residual that is both loud and structured; completeSeparation
    // tests the same limits before reporting it. On a tie the harmonic role wins.
    if (a.structure > 0.35 && a.levelDB > -18) a.suggestedMissingRole = harmonic < rhythmic ? R::rhythmFoundation : R::harmonicAccompaniment;
    return a;
}

namespace DudarEzeduMainTrackSelector {

double score(const DudarEzeduPresenceScore& p) {
    // Maps -45 dB to 0 and -6 dB to 1, so -25.5 dB gives 0.5. The negated test below also turns a
    // level that is not a number into 0.
    double level = (p.relativeLevelDB + 45) / 39;
    if (!(level >= 0)) level = 0;
    level = std::min(level, 1.0);
    return 0.42 * level + 0.28 * p.occupancy + 0.18 * p.spectralActivity + 0.12 * p.structuralActivity + 0.35 * p.occupancy;
}

namespace {
std::optional<DudarEzeduStemKind> bestOf(const std::vector<Entry>& entries) {
    if (entries.empty()) return std::nullopt;
    const Entry* best = &entries.front();
    double bestScore = score(best->presence);
    for (const auto& entry : entries) {
        const double s = score(entry.presence);
        // The strict comparison lets the earlier entry win a tie, so the order of the entries
        // matters.
        if (s > bestScore) {
            best = &entry;
            bestScore = s;
        }
    }
    return best->kind;
}
}  // namespace

std::vector<Entry> eligible(const std::vector<Entry>& entries, DudarEzeduMusicalRole role) {
    std::vector<Entry> out;
    for (const auto& entry : entries) {
        const auto d = DudarEzeduStemDescriptor::descriptor(entry.kind);
        if (d.role == role && d.eligibleAsMainTrack) out.push_back(entry);
    }
    return out;
}

std::optional<DudarEzeduStemKind> select(const std::vector<Entry>& entries) {
    using R = DudarEzeduMusicalRole;
    std::vector<Entry> present;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(present), [](const Entry& e) { return e.presence.isPresent; });
    if (present.empty()) return std::nullopt;
    // A lone present stem is taken without asking whether its kind may head a stack.
    if (present.size() == 1) return present.front().kind;
    if (auto harmonic = eligible(present, R::harmonicAccompaniment); !harmonic.empty()) return bestOf(harmonic);
    for (const auto& entry : present)
        if (entry.carriesHarmonicAccompaniment && DudarEzeduStemDescriptor::descriptor(entry.kind).role == R::residualMix)
            return entry.kind;
    // Role order outranks the score: an eligible bass is chosen even when the drums score higher.
    for (R role : {R::lowEndFoundation, R::rhythmFoundation, R::lead})
        if (auto list = eligible(present, role); !list.empty()) return bestOf(list);
    // Reached when no role above matched; eligibility is no longer asked for, so a present stem is
    // still found.
    return bestOf(present);
}

}  // namespace DudarEzeduMainTrackSelector

}  // namespace tarvello
