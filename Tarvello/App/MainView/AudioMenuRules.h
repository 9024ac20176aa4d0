#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/App/State/AppStateRecords.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"

namespace tarvello {

// Which files an audio row's context menu acts on and which of its actions apply.
struct AudioMenuContext {
    std::vector<std::filesystem::path> audioTargets;
    std::vector<std::filesystem::path> videoTargets;
    std::vector<std::filesystem::path> stacks;
    std::vector<std::filesystem::path> runningStems;
    std::vector<std::filesystem::path> stemCandidates;
    bool canExportAAF = false;
    bool canReveal = false;
    std::string removalTitleKey = "action.removeAudioFiles";
};

// What the menu reads of the clicked row and the application at build time.
struct AudioMenuFacts {
    AudioMenuContext context;
    bool isMember = false;
    bool selectionHasAdditionalTracks = false;
    bool canModify = true;           // the entries the menu removes
    bool canModifyTargets = true;    // the main entries of the audio targets
    bool canModifyStacks = true;     // the main entries of `stacks`
    bool canModifyRowStack = true;   // the row's main entry alone
    bool rowIsAudio = true;
    bool rowIsLoading = false;
    std::optional<int> rowChannels;  // none while the audio facts are unknown
    bool rowHasStack = false;
    std::string rowRemoveTitleKey = "action.removeAudioFile";
    bool vadeziEnabled = false;
    bool hasDCPPicture = false;
    bool dcpNeedsUpmixFirst = false;  // a package picture beside a mix the package cannot take
    bool formatSelected = false;
    bool loudnessSelected = false;
    bool insertsActive = false;
    // Why the chain cannot run the targets (a unit that cannot take their
    // channels); the entries through the inserts are disabled with it then.
    std::string insertsRefusalKey;
    std::vector<DudarEzeduMode> availableStemModes;
};

// The operations behind the entries; a missing one leaves its entry disabled.
struct AudioMenuOperations {
    bool aafExport = false;
    bool stems = false;
    bool upmix = false;
    bool dcp = false;
    bool dissolveStacks = false;
    bool removeStacks = false;
};

enum class AudioMenuCommand {
    none,
    variant,
    aafExport,
    cancelStems,
    startStems,
    upmix51,
    upmix71,
    createDCP,
    explainDCPNeedsUpmix,
    reveal,
    selectAll,
    dissolveStacks,
    removeSelection,
    removeRowStack,
    removeSelectedStacks,
    removeSelectedTracks,
};

struct AudioMenuItem {
    enum class Kind { button, separator, submenu };
    Kind kind = Kind::button;
    std::string titleKey;
    std::optional<int> formatCount;  // the title is a format taking this count
    std::string helpKey;
    bool enabled = true;
    AudioMenuCommand command = AudioMenuCommand::none;
    ContextAudioExportFamily family = ContextAudioExportFamily::save;
    ExtractAudioVariant variant = ExtractAudioVariant::untouched;
    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
    std::vector<AudioMenuItem> children;  // a submenu's entries
};

// The menu's entries, in order: the short form when the selection mixes in
// additional tracks, else the full form of eleven groups.
std::vector<AudioMenuItem> audioMenuItems(const AudioMenuFacts& facts, const AudioMenuOperations& operations);

// The string-table key of a stems mode's entry.
std::string_view stemModeTitleKey(DudarEzeduMode mode);

}  // namespace tarvello
