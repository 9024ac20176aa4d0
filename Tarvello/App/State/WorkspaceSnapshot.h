#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/App/State/AppStateRecords.h"
#include "Tarvello/App/State/AppStateSeams.h"
#include "Tarvello/App/State/CustodyRecords.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/MediaFile.h"
#include "Tarvello/Media/Multichannel/MultiMonoAsset.h"

// The workspace as the undo history keeps it: full copies, bare structures and
// the history's entries.
namespace tarvello {

using LernDelta = DeduzEzuruLernspeicher::LernDelta;

// The bare URL structure of the workspace; a redo applies only onto the
// structure its undo left behind.
struct BestandStruktur {
    std::optional<std::filesystem::path> referenceVideo;
    std::vector<std::filesystem::path> extraVideos;
    std::vector<std::filesystem::path> audioFiles;
    std::vector<std::filesystem::path> deduzEzuruVideos;
    std::map<std::filesystem::path, std::vector<std::filesystem::path>> stacks;
    friend bool operator==(const BestandStruktur&, const BestandStruktur&) = default;
};

// Everything the main window's lists show, copied at one moment. Never changed after capture.
struct BestandSnapshot {
    using Path = std::filesystem::path;

    std::optional<MediaFile> referenceVideo;
    std::vector<MediaFile> extraVideos;
    std::vector<MediaFile> audioFiles;
    std::vector<MediaFile> deduzEzuruVideos;
    StackSumStore stackSum;
    std::optional<MatchResult> deduzEzuruResult;
    std::vector<MatchPair> deduzEzuruSettledPairs;
    std::set<Path> deduzEzuruManuallyUnassignedAudio;
    std::set<MatchPair> deduzEzuruRejectedPairs;
    std::set<MatchPair> oneToManyDeduzEzuruPairs;
    std::set<MatchPair> versionAutomationDeduzEzuruPairs;
    std::int64_t deduzEzuruRetryStep = 0;
    bool isDeduzEzuruPaused = false;
    bool deduzEzuruAutomationEnded = false;
    std::set<Path> selectedVideoURLs;
    std::set<Path> selectedAudioURLs;
    std::optional<AudioSelectionContext> activeAudioSelection;
    std::optional<AudioEntryIdentity> focusedAudioEntry;
    std::optional<AudioEntryIdentity> audioEntryAnchor;
    std::set<AdditionalTrackRef> selectedAdditionalTracks;
    std::map<Path, std::vector<std::uint8_t>> inputBookmarks;
    std::map<std::string, Path> inputSecurityScopedURLs;
    std::map<Path, Path> directVideoAdditionalTrackOrigins;
    std::map<Path, DudarEzeduStackRecord> dudarEzeduStacks;
    std::map<Path, MultiMonoAsset> multiMonoAssets;
    std::map<Path, AAFPreparedStemBinding> preparedAAFProjects;

    // Whether the two differ in nothing the user could undo: URLs, structure,
    // matching decisions and selections; focus, bookmarks, retry state and
    // probed facts do not count. Stops at the first difference.
    bool hasSameContent(const BestandSnapshot& other) const;
    bool isEquivalent(const BestandSnapshot& other) const { return hasSameContent(other); }
    BestandStruktur struktur() const;
};

// One finished job taken out of the job list, with the position it held.
struct RemovedJob {
    JobPtr job;
    std::int64_t index = 0;
};

// One step of the workspace's undo history.
class UndoEntry {
public:
    struct Bestand {
        BestandSnapshot before;
        BestandSnapshot after;
        // Released by the edit; kept on disk while the entry is in the history.
        std::vector<ManagedWorkResource> deferredWork;
        // In the order they were recorded.
        std::vector<LernDelta> lernDeltas;
    };
    struct Tasks {
        // Descending by index.
        std::vector<RemovedJob> jobs;
    };
    struct Inserts {
        InsertsWorkspace workspace;
        bool keepsLaterPluginState = false;
    };

    UndoEntry(Bestand value) : value_(std::move(value)) {}
    UndoEntry(Tasks value) : value_(std::move(value)) {}
    UndoEntry(Inserts value) : value_(std::move(value)) {}

    const Bestand* bestand() const { return std::get_if<Bestand>(&value_); }
    const Tasks* tasks() const { return std::get_if<Tasks>(&value_); }
    const Inserts* inserts() const { return std::get_if<Inserts>(&value_); }
    Inserts* inserts() { return std::get_if<Inserts>(&value_); }

private:
    std::variant<Bestand, Tasks, Inserts> value_;
};

// The audio URLs a workspace uses: every listed file and every additional track
// of every stack (main tracks count only through the list).
std::set<std::filesystem::path> referencedAudioURLs(const std::vector<MediaFile>& audioFiles,
                                                    const StackSumStore& stackSum);

}  // namespace tarvello
