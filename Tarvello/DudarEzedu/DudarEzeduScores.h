#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"

namespace tarvello {

// The channels of one buffer, all of one length.
using DudarEzeduChannels = std::vector<std::vector<float>>;

// What the measures need of the mixture, computed once per separation.
struct DudarEzeduMixtureContext {
    std::vector<float> magnitudes;  // first channel at 2048/512; empty without samples
    double meanSquare = 0;

    DudarEzeduMixtureContext() = default;
    explicit DudarEzeduMixtureContext(const DudarEzeduChannels& mixture);
};

// Is a stem really in the mixture, and how strongly.
struct DudarEzeduPresenceScore {
    double relativeLevelDB = -120;
    double occupancy = 0;
    double spectralActivity = 0;
    double structuralActivity = 0;
    double confidence = 0;
    bool isPresent = false;

    friend bool operator==(const DudarEzeduPresenceScore&, const DudarEzeduPresenceScore&) = default;

    std::string encodedJSON() const;
    // Throws PlanDecodingError; every key is required.
    static DudarEzeduPresenceScore decodeJSON(std::string_view text);
};

// How cleanly a stem was separated; each component from 0 to 1.
struct DudarEzeduQualityScore {
    double isolation = 0;
    double fullness = 0;
    double residualContribution = 0;
    double spectralCleanliness = 0;
    double stereoCoherence = 0;
    double transientPreservation = 0;
    double mixtureConsistency = 0;
    double confidence = 0;

    friend bool operator==(const DudarEzeduQualityScore&, const DudarEzeduQualityScore&) = default;

    std::array<double, 8> components() const;
    // The components weighted for the kind's role, unnormalised.
    double weightedScore(const DudarEzeduStemKind& kind) const;

    static std::array<double, 8> weights(const DudarEzeduStemKind& kind);
    static std::array<double, 8> weights(DudarEzeduMusicalRole role);

    std::string encodedJSON() const;
    static DudarEzeduQualityScore decodeJSON(std::string_view text);
};

// The measures that fill the presence score.
struct DudarEzeduPresenceMeasures {
    static double relativeLevelDB(const DudarEzeduChannels& stem, const DudarEzeduChannels& mixture,
                                  std::optional<double> mixtureMeanSquare = std::nullopt);
    static double occupancy(const std::vector<double>& frameEnergies, double thresholdDB);
    // The change of the spectrum over time: positive flux against the level.
    static double spectralActivity(const DudarEzeduChannels& channels);
    // How tonal (or, for rhythm, how noisy) the spectrum is: mean flatness by role.
    static double structuralActivity(const DudarEzeduChannels& channels, DudarEzeduMusicalRole role);
};

// The measures that fill the quality score.
struct DudarEzeduQualityMeasures {
    static double meanSquare(const DudarEzeduChannels& channels);
    static std::vector<double> frameEnergies(const DudarEzeduChannels& channels, std::int64_t frameLength,
                                             std::int64_t hop);
    static std::vector<bool> onsets(const std::vector<double>& curve);
    static double transientPreservation(const DudarEzeduChannels& stem, const DudarEzeduChannels& reference);
    // Needs two channels; fewer answer 1 (a mono stem cannot disagree with itself).
    static double stereoCoherence(const DudarEzeduChannels& channels);
    static double spectralScore(const std::vector<float>* stemMagnitudes, const DudarEzeduChannels& mixture,
                                const std::vector<float>* mixtureMagnitudes);
};

// The magnitudes every measure shares: first channel, FFT 2048, hop 512.
std::vector<float> dudarEzeduMeasureMagnitudes(const std::vector<float>& channel);

}  // namespace tarvello
