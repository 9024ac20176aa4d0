#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QtCore/QPointer>

#include "Tarvello/App/State/CustodyRecords.h"

// Records the state holds whose owners fill them elsewhere: they carry only
// what the state itself reads, and are replaced by the full records.
namespace tarvello {

class AppState;

// Content likelihoods of one audio file.
struct VadeziSemanticEvidence {
    std::vector<double> scores;
    friend bool operator==(const VadeziSemanticEvidence&, const VadeziSemanticEvidence&) = default;
};

// Workspace structure and undo entries of the undoable edits.
struct BestandStruktur {
    std::vector<std::filesystem::path> urls;
    friend bool operator==(const BestandStruktur&, const BestandStruktur&) = default;
};
struct UndoEntry {
    std::string kind;
    friend bool operator==(const UndoEntry&, const UndoEntry&) = default;
};

// One recorded change of the learning store of matching corrections.
struct LernDelta {
    std::string regel;
    friend bool operator==(const LernDelta&, const LernDelta&) = default;
};

// The stem-separation stack of one source.
struct DudarEzeduStackRecord {
    std::filesystem::path mainTrackURL;
    std::vector<std::filesystem::path> additionalTrackURLs;
    friend bool operator==(const DudarEzeduStackRecord&, const DudarEzeduStackRecord&) = default;
};

// The insert store, as far as it records its changes in the state's undo history.
class InsertsStore {
public:
    QPointer<AppState> historyOwner;
};

}  // namespace tarvello
