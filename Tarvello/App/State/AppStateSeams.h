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
