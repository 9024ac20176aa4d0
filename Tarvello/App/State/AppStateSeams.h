#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include "Tarvello/Jobs/System/Recovery/LengthMismatchModel.h"
#include "Tarvello/Matching/MatchDataModel.h"

// Records the state holds whose owners fill them elsewhere: they carry only
// what the state itself reads, and are replaced by the full records.
namespace tarvello {

class AppState;

// Holder of one optional progress fraction of a preparation row.
struct ProgressBox {
    std::optional<double> fraction;
};
using ProgressBoxPtr = std::shared_ptr<ProgressBox>;

// A split-mono group being interleaved.
struct MultiMonoVorbereitung {
    QUuid id;
    std::filesystem::path ordner;
    std::string basisname;
    friend bool operator==(const MultiMonoVorbereitung&, const MultiMonoVorbereitung&) = default;
};

// The black lead-in warning; equal by all three fields.
struct BlackLeadWarning {
    std::string videoName;
    std::int64_t frames = 0;
    std::string seconds;
    friend bool operator==(const BlackLeadWarning&, const BlackLeadWarning&) = default;
};

// The item of the cinema package sheet; identified by `id`, no equality.
struct DCPDialogItem {
    QUuid id;
    std::filesystem::path videoURL;
    std::filesystem::path interleavedURL;
    std::vector<std::string> nachgereichteWarnungen;
    std::string title;
};

// One length question about a matched pair; no equality.
struct DeduzEzuruLengthEntry {
    MatchPair pair;
    double audioDuration = 0;
    double videoDuration = 0;
    std::string videoName;
    double videoFrameRate = 25;
    LengthMismatchKind kind = LengthMismatchKind::shorter;
};

// Content likelihoods of one audio file.
struct VadeziSemanticEvidence {
    std::vector<double> scores;
    friend bool operator==(const VadeziSemanticEvidence&, const VadeziSemanticEvidence&) = default;
};

// A working file the workspace owns, with its key URL.
struct ManagedWorkResource {
    std::filesystem::path keyURL;
    friend bool operator==(const ManagedWorkResource&, const ManagedWorkResource&) = default;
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

// Where a stack entry that comes from a prepared project is bound.
struct AAFPreparedStemBinding {
    std::string projectID;
    std::filesystem::path projectDirectory;
    std::string role;
    friend bool operator==(const AAFPreparedStemBinding&, const AAFPreparedStemBinding&) = default;
};

// The insert store, as far as it records its changes in the state's undo history.
class InsertsStore {
public:
    QPointer<AppState> historyOwner;
};

}  // namespace tarvello
