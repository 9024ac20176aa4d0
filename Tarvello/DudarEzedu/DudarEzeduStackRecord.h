#pragma once

#include <filesystem>
#include <map>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduJobResult.h"
#include "Tarvello/DudarEzedu/DudarEzeduProvenance.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

// How a stem stack came out of a separation.
struct DudarEzeduStackRecord {
    std::filesystem::path mainTrackURL;
    std::vector<std::filesystem::path> additionalTrackURLs;  // in stack order
    DudarEzeduStemKind mainTrackKind{};
    // The kind of each stem file of the stack, the main track included.
    std::map<std::filesystem::path, DudarEzeduStemKind> stemKinds{};
    std::filesystem::path originalSourceURL{};
    DudarEzeduProvenance provenance{};
    friend bool operator==(const DudarEzeduStackRecord&, const DudarEzeduStackRecord&) = default;
};

namespace DudarEzeduStackSumBuilder {

struct PreparedStack {
    std::filesystem::path mainTrackURL;
    std::vector<std::filesystem::path> additionalTrackURLs;
    DudarEzeduStackRecord record;
};

// Moves the main stem and one stem of every other kind (in display order) into
// the audio-list work folder. Throws DudarEzeduError (finalizationFailed); a
// failure leaves no moved file behind.
PreparedStack prepareStack(const DudarEzeduJobResult& result);

}  // namespace DudarEzeduStackSumBuilder

}  // namespace tarvello
