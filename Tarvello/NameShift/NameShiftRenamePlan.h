#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/NameShift/NameShiftMediaFacts.h"
#include "Tarvello/NameShift/NameShiftPreviewRow.h"
#include "Tarvello/NameShift/NameShiftRules.h"

namespace tarvello {

// An existing item that may be renamed.
struct NameShiftRenameCandidate {
    enum class Kind { file, folder, package };
    std::string id;  // a UUID; plans and operations carry it
    std::filesystem::path url;
    Kind kind = Kind::file;
    std::string relativeFolder;  // for display only
    friend bool operator==(const NameShiftRenameCandidate&, const NameShiftRenameCandidate&) = default;
};

struct NameShiftRenamePlan {
    struct Decision {
        enum class Case { rename, unchanged, blocked };
        Case kind = Case::unchanged;
        std::string newName;  // rename: the full new name, extension included
        static Decision rename(std::string name) { return {Case::rename, std::move(name)}; }
        static Decision unchanged() { return {Case::unchanged, {}}; }
        static Decision blocked() { return {Case::blocked, {}}; }
        friend bool operator==(const Decision&, const Decision&) = default;
    };
    std::string id;
    Decision decision;
    NameShiftPreviewRow row;
    friend bool operator==(const NameShiftRenamePlan&, const NameShiftRenamePlan&) = default;
};

// What the folders of a set of candidates hold, as the planner needs it.
struct NameShiftFolderSurvey {
    std::map<std::filesystem::path, std::set<std::string>> existing;  // name keys per folder
    std::set<std::filesystem::path> caseSensitiveFolders;
    std::map<std::string, NameShiftMediaFacts> mediaFacts;  // by candidate id
    std::set<std::filesystem::path> inUse;                  // handed back as given
};

namespace NameShiftRenamer {

// Reads the candidates' folders (every entry, hidden ones too) and, when asked,
// the media facts of the files. An unreadable folder counts as empty, an unknown
// volume as case-insensitive. Stops early, with what it has, when `stop` is set.
NameShiftFolderSurvey surveyFolders(const std::vector<NameShiftRenameCandidate>& candidates,
                                    std::set<std::filesystem::path> inUse, bool probeMediaFacts,
                                    std::stop_token stop = {});

// The key of a name in `folder`: decomposed, and folded unless the folder is
// case-sensitive.
std::string nameKey(std::string_view name, const std::filesystem::path& folder,
                    const std::set<std::filesystem::path>& caseSensitiveFolders);

// Whether the folder's volume tells names apart by case; unreadable: not.
bool folderIsCaseSensitive(const std::filesystem::path& folder);
// The keys of every name in the folder, hidden ones included; none when it cannot be listed.
std::set<std::string> nameKeysIn(const std::filesystem::path& folder,
                                 const std::set<std::filesystem::path>& caseSensitiveFolders);

// One plan per candidate, in order; empty when `stop` was set. Reads no file.
std::vector<NameShiftRenamePlan> plan(const std::vector<NameShiftRenameCandidate>& candidates,
                                      const std::optional<NameShiftRules>& rules,
                                      std::chrono::system_clock::time_point date,
                                      const std::map<std::filesystem::path, std::set<std::string>>& existing,
                                      const std::set<std::filesystem::path>& caseSensitiveFolders,
                                      const std::set<std::filesystem::path>& inUse,
                                      const std::map<std::string, NameShiftMediaFacts>& mediaFacts,
                                      const std::map<std::string, NameShiftRules>& renamedWith,
                                      std::stop_token stop = {});

// Where the survey asks whether a folder's volume tells case apart; tests
// install a volume that folds case, empty restores the real question.
using CaseSensitivityProbe = std::function<std::optional<bool>(const std::filesystem::path& folder)>;
void setCaseSensitivityProbe(CaseSensitivityProbe probe);

}  // namespace NameShiftRenamer

}  // namespace tarvello
