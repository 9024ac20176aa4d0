/*
 * Computes the figures behind the presence and quality scores of a stem, weights the quality
 * components by musical role, and stores both scores as JSON. The measures work either on frame
 * energies in the time domain or on STFT magnitudes of the first channel, both with 2048-sample
 * frames and a hop of 512, and they answer fixed fallback values when there is too little signal
 * to judge. The weights, components() and the JSON keys are matched by position, so their order
 * has to change together.
 */
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"
#include "Tarvello/DudarEzedu/DudarEzeduSTFT.h"

namespace tarvello {

namespace {

constexpr std::int64_t measureFFT = 2048;
constexpr std::int64_t measureHop = 512;
constexpr std::int64_t measureBins = measureFFT / 2 + 1;
constexpr std::size_t shortStem = 4096;

// Adds up in double, since a float sum would lose small squares over a long channel.
double sumOfSquares(const float* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Strictly more than 4096 samples, judged by the first channel alone.
bool longEnough(const DudarEzeduChannels& channels) {
    return !channels.empty() && channels[0].size() > shortStem;
}


}  // namespace

// Returns the bare rows of 1025 bins each without the frame count; two results line up bin for bin
// from the start.
std::vector<float> dudarEzeduMeasureMagnitudes(const std::vector<float>& channel) {
    return DudarEzeduSTFT::shared(measureFFT, measureHop)->magnitudes(channel).values;
}

// Without channels the defaults stay: no magnitudes and a mean square of 0. The magnitudes come
// from the first channel, the mean square from all of them.
DudarEzeduMixtureContext::DudarEzeduMixtureContext(const DudarEzeduChannels& mixture) {
    if (mixture.empty()) return;
    if (!mixture[0].empty()) magnitudes = dudarEzeduMeasureMagnitudes(mixture[0]);
    meanSquare = DudarEzeduQualityMeasures::meanSquare(mixture);
}

// Pools the samples of all channels before dividing, so a longer channel would weigh more; no
// samples give 0.
double DudarEzeduQualityMeasures::meanSquare(const DudarEzeduChannels& channels) {
    double sum = 0;
    std::size_t count = 0;
    for (const auto& channel : channels) {
        sum += sumOfSquares(channel.data(), channel.size());
        count += channel.size();
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

// Mean square per frame, taken over all channels together. The first channel's length sets the
// frame count, so the others must be at least as long, and the hop must be positive.
std::vector<double> DudarEzeduQualityMeasures::frameEnergies(const DudarEzeduChannels& channels, std::int64_t frameLength,
                                                          std::int64_t hop) {
    if (channels.empty() || channels[0].empty()) return {};
    const auto c = static_cast<std::int64_t>(channels[0].size());
    // Shorter than one frame: the whole buffer counts as a single frame.
    if (c < frameLength) return {meanSquare(channels)};
    // Whole frames only; the tail is left out. 5000 samples at 2048/512 give 2952 / 512 + 1 = 6
    // frames, the last ending at sample 4608.
    const std::int64_t n = (c - frameLength) / hop + 1;
    std::vector<double> out(static_cast<std::size_t>(n));
    const double divisor = static_cast<double>(frameLength) * static_cast<double>(channels.size());
    for (std::int64_t j = 0; j < n; ++j) {
        double sum = 0;
        for (const auto& channel : channels)
            sum += sumOfSquares(channel.data() + hop * j, static_cast<std::size_t>(frameLength));
        out[static_cast<std::size_t>(j)] = sum / divisor;
    }
    return out;
}

std::vector<bool> DudarEzeduQualityMeasures::onsets(const std::vector<double>& e) {
    std::vector<bool> flags(e.size(), false);
    if (e.size() < 2) return flags;
    const double m = *std::max_element(e.begin(), e.end());
    if (!(m > 1e-20)) return flags;
    // An onset is a rise of more than 2% of the loudest frame. For {0, 0.01, 1, 0.5} only index 2
    // is flagged: the first rise is too small and the last step falls. Index 0 has no predecessor
    // and stays false.
    for (std::size_t i = 1; i < e.size(); ++i) flags[i] = e[i] - e[i - 1] > 0.02 * m;
    return flags;
}

// The share of the reference's onsets that the stem shows as well, from 0 to 1.
double DudarEzeduQualityMeasures::transientPreservation(const DudarEzeduChannels& stem, const DudarEzeduChannels& reference) {
    const auto eS = frameEnergies(stem, measureFFT, measureHop);
    const auto eR = frameEnergies(reference, measureFFT, measureHop);
    const std::size_t n = std::min(eS.size(), eR.size());
    // Five frames take at least 4096 samples; anything shorter gets the neutral 0.5.
    if (n < 5) return 0.5;
    const auto oR = onsets(eR);
    const auto oS = onsets(eS);
    const double m = eS.empty() ? 0 : *std::max_element(eS.begin(), eS.end());
    std::int64_t considered = 0, matched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Only reference onsets where the stem itself sounds are counted, that is within 20 dB of
        // its loudest frame. Hits of other instruments while the stem rests therefore do not lower
        // the result.
        if (!oR[i] || !(m > 1e-20) || !(eS[i] > 0.01 * m)) continue;
        ++considered;
        // The stem's onset may lie one frame to either side: a reference onset at frame 10 is
        // matched by 9, 10 or 11, and counts once even if several are flagged.
        const std::size_t from = i == 0 ? 0 : i - 1;
        const std::size_t to = std::min(i + 1, n - 1);
        for (std::size_t k = from; k <= to; ++k)
            if (oS[k]) {
                ++matched;
                break;
            }
    }
    return considered == 0 ? 0.6 : static_cast<double>(matched) / static_cast<double>(considered);
}

// Normalised correlation of the first two channels without removing their means: 1 for equal
// channels, -1 for inverted ones, 0 when either is silent. {1, 0} against {1, 1} gives 1 /
// sqrt(2), about 0.71.
double DudarEzeduQualityMeasures::stereoCoherence(const DudarEzeduChannels& channels) {
    if (channels.size() < 2) return 1;
    const std::size_t n = std::min(channels[0].size(), channels[1].size());
    if (n == 0) return 0;
    double d = 0, e0 = 0, e1 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = channels[0][i], b = channels[1][i];
        d += a * b;
        e0 += a * a;
        e1 += b * b;
    }
    const double p = std::sqrt(e0 * e1);
    return p > 1e-20 ? std::clamp(d / p, -1.0, 1.0) : 0;
}

double DudarEzeduQualityMeasures::spectralScore(const std::vector<float>* stemMagnitudes, const DudarEzeduChannels& mixture,
                                             const std::vector<float>* mixtureMagnitudes) {
    if (!stemMagnitudes) return 0.5;
    // Declared outside the branch because mixtureMagnitudes may point to it until the end.
    std::vector<float> computed;
    if (!mixtureMagnitudes) {
        if (mixture.empty()) return 0.5;
        computed = dudarEzeduMeasureMagnitudes(mixture[0]);
        mixtureMagnitudes = &computed;
    }
    const auto& s = *stemMagnitudes;
    const auto& m = *mixtureMagnitudes;
    const std::size_t c = std::min(s.size(), m.size());
    if (c == 0) return 0.5;
    double total = 0, shared = 0;
    for (std::size_t k = 0; k < c; ++k) {
        // Only bins where the stem reaches a quarter of the mixture, and the mixture is not
        // practically zero, are judged; the others are taken as not belonging to the stem.
        if (s[k] >= 0.25f * m[k] && m[k] - 1e-7f >= 0) {
            total += m[k];
            // A stem louder than the mixture earns no more than the mixture's level. Mixture {1,
            // 1, 1} and stem {2, 0.5, 0.1} share 1 + 0.5 of a total of 2, giving 0.75, as the
            // third bin is skipped.
            shared += std::min(s[k], m[k]);
        }
    }
    // Counted bins hold at least a quarter of the mixture, so a measured score is about 0.25 or
    // more and the fallback 0.15 ranks below all of them.
    return total > 1e-9 ? std::min(shared / total, 1.0) : 0.15;
}

// The rows do not add up to 1: lead sums to 1.05, lowEndFoundation to 0.99, rhythmFoundation to
// 1.10. Equal components thus give different weighted scores by role.
std::array<double, 8> DudarEzeduQualityScore::weights(DudarEzeduMusicalRole role) {
    switch (role) {
    case DudarEzeduMusicalRole::lead: return {0.30, 0.20, 0.10, 0.15, 0.08, 0.05, 0.10, 0.07};
    case DudarEzeduMusicalRole::harmonicAccompaniment: return {0.22, 0.24, 0.10, 0.16, 0.08, 0.10, 0.10, 0.07};
    case DudarEzeduMusicalRole::lowEndFoundation: return {0.14, 0.30, 0.10, 0.18, 0.04, 0.06, 0.10, 0.07};
    case DudarEzeduMusicalRole::rhythmFoundation: return {0.18, 0.16, 0.10, 0.15, 0.08, 0.26, 0.10, 0.07};
    // Leaves the switch for the last row, which also serves a value outside the enumeration.
    case DudarEzeduMusicalRole::residualMix: break;
    case DudarEzeduMusicalRole::fullAccompaniment: return {0.16, 0.26, 0.10, 0.15, 0.08, 0.10, 0.18, 0.07};
    }
    return {0.10, 0.20, 0.24, 0.15, 0.08, 0.10, 0.18, 0.07};
}

std::array<double, 8> DudarEzeduQualityScore::weights(const DudarEzeduStemKind& kind) {
    return weights(DudarEzeduStemDescriptor::descriptor(kind).role);
}

std::array<double, 8> DudarEzeduQualityScore::components() const {
    return {isolation, fullness, residualContribution, spectralCleanliness,
            stereoCoherence, transientPreservation, mixtureConsistency, confidence};
}

double DudarEzeduQualityScore::weightedScore(const DudarEzeduStemKind& kind) const {
    const auto w = weights(kind);
    const auto c = components();
    double sum = 0;
    for (std::size_t i = 0; i < c.size(); ++i) sum += w[i] * c[i];
    return sum;
}

double DudarEzeduPresenceMeasures::relativeLevelDB(const DudarEzeduChannels& stem, const DudarEzeduChannels& mixture,
                                                std::optional<double> mixtureMeanSquare) {
    const double s = DudarEzeduQualityMeasures::meanSquare(stem);
    double b = 0;
    if (mixtureMeanSquare) {
        // A given mean square takes precedence and the mixture's samples are not looked at.
        b = *mixtureMeanSquare;
    } else {
        bool anySample = false;
        for (const auto& channel : mixture) anySample = anySample || !channel.empty();
        if (!anySample) return -120;
        b = DudarEzeduQualityMeasures::meanSquare(mixture);
    }
    // Written as negated comparisons so that a NaN also ends at the -120 floor instead of passing
    // through.
    if (!(b > 1e-20) || !(s > 1e-20)) return -120;
    // Mean squares are powers, hence the factor 10: a stem with a quarter of the mixture's mean
    // square lies at about -6 dB.
    return std::max(10 * std::log10(s / b), -120.0);
}

// The share of frames that come within thresholdDB of the loud frames. The threshold is relative
// and normally negative: -20 keeps frames from 0.01 of the reference energy upwards.
double DudarEzeduPresenceMeasures::occupancy(const std::vector<double>& v, double thresholdDB) {
    const std::size_t n = v.size();
    if (n == 0) return 0;
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // The reference is the 95th percentile, not the maximum, so a few peaks do not raise the bar.
    // With 100 frames it is index 95 and the four above it have no influence; the cap keeps the
    // index inside the vector.
    const double p = sorted[std::min(n - 1, static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))))];
    if (!(p > 1e-20)) return 0;
    const double floor = std::pow(10.0, thresholdDB / 10) * p;
    const auto count = std::count_if(v.begin(), v.end(), [&](double x) { return x >= floor; });
    return static_cast<double>(count) / static_cast<double>(n);
}

double DudarEzeduPresenceMeasures::spectralActivity(const DudarEzeduChannels& channels) {
    if (!longEnough(channels)) return 0;
    const auto spectrum = DudarEzeduSTFT::shared(measureFFT, measureHop)->magnitudes(channels[0]);
    if (spectrum.frames < 2) return 0;
    const auto& m = spectrum.values;
    double rise = 0, level = 0;
    for (std::int64_t f = 1; f < spectrum.frames; ++f) {
        const float* now = m.data() + f * measureBins;
        const float* before = now - measureBins;
        for (std::int64_t b = 0; b < measureBins; ++b) {
            // Only increases count, so a decaying note adds level but no rise.
            rise += std::max(0.0, static_cast<double>(now[b]) - before[b]);
            level += now[b];
        }
    }
    // A mean rise of 20% of the level already gives the full 1, a rise of 10% gives 0.5. A steady
    // tone stays near 0.
    return level > 1e-12 ? std::min(rise / level / 0.2, 1.0) : 0;
}

double DudarEzeduPresenceMeasures::structuralActivity(const DudarEzeduChannels& channels, DudarEzeduMusicalRole role) {
    if (!longEnough(channels)) return 0;
    const auto spectrum = DudarEzeduSTFT::shared(measureFFT, measureHop)->magnitudes(channels[0]);
    double flatnessSum = 0;
    std::int64_t contributing = 0;
    for (std::int64_t f = 0; f < spectrum.frames; ++f) {
        const float* row = spectrum.values.data() + f * measureBins;
        double sum = 0, logSum = 0;
        // Bin 0, the constant offset, is left out, which leaves 1024 bins for both means.
        for (std::int64_t b = 1; b < measureBins; ++b) {
            // The small offset keeps the logarithm finite for an empty bin.
            const double x = static_cast<double>(row[b] + 1e-10f);
            sum += x;
            logSum += std::log(x);
        }
        const double count = static_cast<double>(measureBins - 1);
        const double a = sum / count;
        if (!(a > 1e-10)) continue;
        // Flatness is the geometric mean over the arithmetic mean: near 1 for an even, noisy
        // spectrum and near 0 for a few strong partials. Averaging logarithms avoids the underflow
        // of multiplying 1024 small values.
        flatnessSum += std::exp(logSum / count) / a;
        ++contributing;
    }
    if (contributing == 0) return 0;
    const double f = flatnessSum / static_cast<double>(contributing);
    // Here noise scores high and tones score low: a flatness of 0.07 gives 0.2, and 0.35 or more
    // gives 1.
    if (role == DudarEzeduMusicalRole::rhythmFoundation) return std::min(f / 0.35, 1.0);
    // The opposite direction for the other roles: a flatness of 0.02 or less gives 1, 0.185 gives
    // 0.5, and 0.35 or more gives 0.
    return std::clamp((0.35 - f) / 0.33, 0.0, 1.0);
}

namespace {

constexpr std::array<std::string_view, 6> presenceKeys{"relativeLevelDB", "occupancy", "spectralActivity",
                                                       "structuralActivity", "confidence", "isPresent"};
constexpr std::array<std::string_view, 8> qualityKeys{"isolation", "fullness", "residualContribution",
                                                      "spectralCleanliness", "stereoCoherence", "transientPreservation",
                                                      "mixtureConsistency", "confidence"};

nlohmann::json parseObject(std::string_view text) {
    // With exceptions switched off, a syntax error comes back as a discarded value and is reported
    // through RecordDecoding like other bad records.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) RecordDecoding::failCorrupted("", "The data is not valid JSON");
    RecordDecoding::requireObject(j, "");
    return j;
}

}  // namespace

std::string DudarEzeduPresenceScore::encodedJSON() const {
    // The ordered type writes the keys in the order of insertion; the plain one would sort them by
    // name.
    nlohmann::ordered_json j;
    j[presenceKeys[0]] = relativeLevelDB;
    j[presenceKeys[1]] = occupancy;
    j[presenceKeys[2]] = spectralActivity;
    j[presenceKeys[3]] = structuralActivity;
    j[presenceKeys[4]] = confidence;
    j[presenceKeys[5]] = isPresent;
    return j.dump();
}

DudarEzeduPresenceScore DudarEzeduPresenceScore::decodeJSON(std::string_view text) {
    using namespace RecordDecoding;
    const auto j = parseObject(text);
    DudarEzeduPresenceScore s;
    // Same order as the first five presenceKeys; the sixth is the flag and is read separately.
    double* fields[] = {&s.relativeLevelDB, &s.occupancy, &s.spectralActivity, &s.structuralActivity, &s.confidence};
    for (std::size_t i = 0; i < 5; ++i)
        *fields[i] = readDouble(member(j, presenceKeys[i], ""), std::string(presenceKeys[i]));
    s.isPresent = readBool(member(j, presenceKeys[5], ""), std::string(presenceKeys[5]));
    return s;
}

std::string DudarEzeduQualityScore::encodedJSON() const {
    nlohmann::ordered_json j;
    const auto c = components();
    for (std::size_t i = 0; i < c.size(); ++i) j[qualityKeys[i]] = c[i];
    return j.dump();
}

DudarEzeduQualityScore DudarEzeduQualityScore::decodeJSON(std::string_view text) {
    using namespace RecordDecoding;
    const auto j = parseObject(text);
    DudarEzeduQualityScore s;
    // Must follow qualityKeys entry by entry; a swap here would still decode, but into the wrong
    // fields.
    double* fields[] = {&s.isolation, &s.fullness, &s.residualContribution, &s.spectralCleanliness,
                        &s.stereoCoherence, &s.transientPreservation, &s.mixtureConsistency, &s.confidence};
    for (std::size_t i = 0; i < 8; ++i) *fields[i] = readDouble(member(j, qualityKeys[i], ""), std::string(qualityKeys[i]));
    return s;
}

}  // namespace tarvello
