#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"

namespace tarvello {

// One version of a stem: from a model, an augmentation, or a restoration.
struct DudarEzeduCandidate {
    // Faithful when no base is named; restored from `baseCandidateID` otherwise.
    struct Origin {
        std::optional<std::string> baseCandidateID;
        bool isFaithful() const { return !baseCandidateID; }
        static Origin faithful() { return {}; }
        static Origin restored(std::string base) { return {std::move(base)}; }
        friend bool operator==(const Origin&, const Origin&) = default;
    };

    std::string id;
    DudarEzeduStemKind kind;
    DudarEzeduAudioBuffer audio;
    Origin origin;
    std::string modelID;
    std::vector<std::string> pipelineStages;
    double confidence = 0;
    DudarEzeduQualityScore quality;

    double score() const { return quality.weightedScore(kind); }
    double score(const DudarEzeduStemKind& as) const { return quality.weightedScore(as); }

    // A faithful challenger must lead the first choice by more than 0.04, a
    // restored one the current choice by more than 0.10. None for no candidate.
    static std::optional<DudarEzeduCandidate> best(const std::vector<DudarEzeduCandidate>& among,
                                                   const DudarEzeduStemKind& kind);
    // A or B whole when they are too short to cut, else segment by segment the
    // better of the two, joined with square-root Hann fades.
    static DudarEzeduCandidate combine(const DudarEzeduCandidate& a, const DudarEzeduCandidate& b,
                                       const DudarEzeduStemKind& kind, const DudarEzeduAudioBuffer& mixture,
                                       double sampleRate, double segmentSeconds, double crossfadeSeconds);
};

}  // namespace tarvello
