#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"
#include "Tarvello/DudarEzedu/DudarEzeduProvenance.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

// One written stem file of a job.
struct DudarEzeduProducedStem {
    DudarEzeduStemKind kind;
    std::filesystem::path url;  // in the job's staging folder
    bool restorationApplied = false;
    std::string producingModelID;
    DudarEzeduPresenceScore presence;
    DudarEzeduQualityScore quality;

    friend bool operator==(const DudarEzeduProducedStem&, const DudarEzeduProducedStem&) = default;
};

// What a separation job hands back.
struct DudarEzeduJobResult {
    std::string jobID;
    std::filesystem::path sourceURL;
    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
    std::vector<DudarEzeduProducedStem> stems;  // in output order
    DudarEzeduStemKind mainTrackKind;
    DudarEzeduProvenance provenance;
    std::vector<std::string> diagnostics;  // in the order they arose

    friend bool operator==(const DudarEzeduJobResult&, const DudarEzeduJobResult&) = default;
};

}  // namespace tarvello
