#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Records the state holds whose owners fill them elsewhere: they carry only
// what the state itself reads, and are replaced by the full records.
namespace tarvello {

// Content likelihoods of one audio file.
struct VadeziSemanticEvidence {
    std::vector<double> scores;
    friend bool operator==(const VadeziSemanticEvidence&, const VadeziSemanticEvidence&) = default;
};

// The stem-separation stack of one source.
struct DudarEzeduStackRecord {
    std::filesystem::path mainTrackURL;
    std::vector<std::filesystem::path> additionalTrackURLs;
    friend bool operator==(const DudarEzeduStackRecord&, const DudarEzeduStackRecord&) = default;
};

}  // namespace tarvello
