#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

// Records the state holds whose owners fill them elsewhere: they carry only
// what the state itself reads, and are replaced by the full records.
namespace tarvello {

// Content likelihoods of one audio file: the six scores as the audio model gives them.
using VadeziSemanticEvidence = LocalAudioSemanticScores;

// The stem-separation stack of one source.
struct DudarEzeduStackRecord {
    std::filesystem::path mainTrackURL;
    std::vector<std::filesystem::path> additionalTrackURLs;
    DudarEzeduStemKind mainTrackKind;
    // The kind of each stem file of the stack, the main track included.
    std::map<std::filesystem::path, DudarEzeduStemKind> stemKinds;
    friend bool operator==(const DudarEzeduStackRecord&, const DudarEzeduStackRecord&) = default;
};

}  // namespace tarvello
