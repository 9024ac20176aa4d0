/*
 * Plans the renaming of existing items: surveyFolders reads the disk, and plan then decides for
 * each candidate whether it is renamed, left alone or blocked. The survey's name keys,
 * case-sensitive folders, media facts and paths in use are what plan takes as arguments. Both
 * sides build their keys with nameKey and look folders up by the parent of the standardized path,
 * so names and folders compare alike. The installed case probe is the one piece of shared state,
 * guarded by a mutex.
 */
#include "Tarvello/NameShift/NameShiftRenamePlan.h"

#include <mutex>

#include <dirent.h>

#include "Platform/Files/VolumeCase.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace fs = std::filesystem;

namespace tarvello::NameShiftRenamer {
namespace {

std::mutex caseProbeLock;
CaseSensitivityProbe& installedCaseProbe() {
    static CaseSensitivityProbe probe;
    return probe;
}

// A folder that cannot be opened gives an empty list. Names are copied at once because readdir may
// reuse its entry on the next call.
std::vector<std::string> folderEntryNames(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

// Files and packages keep their extension; a folder's whole name is its base name.
std::pair<std::string, std::string> baseAndExtension(const NameShiftRenameCandidate& candidate) {
    if (candidate.kind == NameShiftRenameCandidate::Kind::folder) return {candidate.url.filename().string(), ""};
    return OutputPlanner::baseNameAndExtension(candidate.url);
}

// A row for an item that keeps its name: old and new are the same and nothing is marked. The
// candidate's index serves as the row's id.
NameShiftPreviewRow plainRow(std::size_t index, const std::string& name, std::vector<NameShiftPreviewRow::Note> notes = {}) {
    return {static_cast<std::int64_t>(index), name, name, {}, {}, std::move(notes)};
}

}  // namespace

bool folderIsCaseSensitive(const fs::path& folder) {
    CaseSensitivityProbe probe;
    {
        std::lock_guard guard(caseProbeLock);
        // The probe is copied under the lock and called outside it, so a slow probe does not hold
        // up others, and one that installs another probe does not deadlock.
        probe = installedCaseProbe();
    }
    // An unknown answer counts as case-insensitive, so names that differ only in case are treated
    // as clashing.
    return (probe ? probe(folder) : volumeSupportsCaseSensitiveNames(folder)).value_or(false);
}

std::set<std::string> nameKeysIn(const fs::path& folder, const std::set<fs::path>& caseSensitiveFolders) {
    std::set<std::string> keys;
    for (const auto& name : folderEntryNames(folder)) keys.insert(nameKey(name, folder, caseSensitiveFolders));
    return keys;
}

std::string nameKey(std::string_view name, const fs::path& folder, const std::set<fs::path>& caseSensitiveFolders) {
    // The folder must be spelled as it is in the set, since this is an exact path lookup; a
    // differently written path would get the folded key.
    return caseSensitiveFolders.count(folder) ? unicode::decomposed(name) : nameKey(name);
}

NameShiftFolderSurvey surveyFolders(const std::vector<NameShiftRenameCandidate>& candidates, std::set<fs::path> inUse,
                                    bool probeMediaFacts, std::stop_token stop) {
    NameShiftFolderSurvey survey;
    // Taken over before any early return, so even a stopped survey hands the paths in use back.
    survey.inUse = std::move(inUse);
    if (probeMediaFacts) {
        for (const auto& candidate : candidates) {
            if (stop.stop_requested()) return survey;
            if (candidate.kind != NameShiftRenameCandidate::Kind::file) continue;
            // A file whose facts cannot be read gets no entry, and plan then leaves the media part
            // of its context unset.
            if (auto facts = NameShiftMediaFacts::load(candidate.url, stop)) survey.mediaFacts[candidate.id] = *facts;
        }
    }
    std::vector<fs::path> folders;
    // The set drops repeated folders while the vector keeps them in the order of the candidates,
    // so each folder is listed once.
    std::set<fs::path> seen;
    for (const auto& candidate : candidates) {
        fs::path folder = standardized(candidate.url).parent_path();
        if (seen.insert(folder).second) folders.push_back(std::move(folder));
    }
    for (const auto& folder : folders) {
        if (stop.stop_requested()) return survey;
        // The case question has to come before the names are read: nameKeysIn looks in this set,
        // and without the entry it would fold the keys of a case-sensitive folder.
        if (folderIsCaseSensitive(folder)) survey.caseSensitiveFolders.insert(folder);
        survey.existing[folder] = nameKeysIn(folder, survey.caseSensitiveFolders);
    }
    return survey;
}

std::vector<NameShiftRenamePlan> plan(const std::vector<NameShiftRenameCandidate>& candidates,
                                      const std::optional<NameShiftRules>& rules,
                                      std::chrono::system_clock::time_point date,
                                      const std::map<fs::path, std::set<std::string>>& existing,
                                      const std::set<fs::path>& caseSensitiveFolders, const std::set<fs::path>& inUse,
                                      const std::map<std::string, NameShiftMediaFacts>& mediaFacts,
                                      const std::map<std::string, NameShiftRules>& renamedWith, std::stop_token stop) {
    using Note = NameShiftPreviewRow::Note;
    // Planning takes two passes. The first applies the rules to all candidates and collects the
    // names they would give up; the second needs that full collection, because an item may take a
    // name held by one further down the list.
    std::map<std::string, NameShiftResult> results;
    std::map<fs::path, std::set<std::string>> vacated;
    if (rules) {
        std::int64_t counter = 0;
        for (const auto& candidate : candidates) {
            const auto [base, extension] = baseAndExtension(candidate);
            NameShiftContext context;
            context.date = date;
            context.fileExtension = extension;
            // The sequence starts at 0 and is the position among counted items, not the index in
            // the list.
            context.sequence = counter;
            if (const auto facts = mediaFacts.find(candidate.id); facts != mediaFacts.end()) context.media = facts->second;
            context.fillDisplaySettings();
            NameShiftResult result = NameShiftEngine::applyRules(*rules, base, context, NameShiftSpelling::shared());
            // A missing token rules out a change, and names that are canonically equal count as
            // the same name.
            const bool changes = result.missingTokens.empty() && !NameShiftText::canonicallyEqual(result.name, base);
            const auto previous = renamedWith.find(candidate.id);
            // An item already renamed with these same rules still uses up its number, so the items
            // after it continue the count. If the second of three new candidates would not change,
            // the three get the sequences 0, 1 and 1.
            if ((previous != renamedWith.end() && previous->second == *rules) || changes) ++counter;
            if (changes) {
                const fs::path folder = standardized(candidate.url).parent_path();
                // Keeps the key of the present full name, extension included, to match the form of
                // the keys in existing.
                vacated[folder].insert(nameKey(candidate.url.filename().string(), folder, caseSensitiveFolders));
            }
            results.emplace(candidate.id, std::move(result));
        }
    }

    std::vector<NameShiftRenamePlan> plans;
    plans.reserve(candidates.size());
    std::map<fs::path, std::set<std::string>> renamedTo;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // A stop discards the plans made so far, so the caller gets a full list or an empty one.
        if (stop.stop_requested()) return {};
        const auto& candidate = candidates[i];
        const std::string name = candidate.url.filename().string();
        const auto previous = renamedWith.find(candidate.id);
        const auto found = results.find(candidate.id);
        // Without rules there are no results, so every item is left unchanged. An item already
        // renamed with these rules is left alone too, which keeps an added prefix from being added
        // a second time.
        if ((rules && previous != renamedWith.end() && previous->second == *rules) || found == results.end()) {
            plans.push_back({candidate.id, NameShiftRenamePlan::Decision::unchanged(), plainRow(i, name)});
            continue;
        }
        const NameShiftResult& result = found->second;
        std::vector<Note> notes;
        if (rules->mode != NameShiftNamingMode::rebuild)
            for (const auto& unknown : result.unknownTokens) notes.push_back(Note::withText(Note::Case::unknown, unknown));
        for (const auto& adjustment : result.adjustments)
            if (adjustment.kind != NameShiftResult::Adjustment::Case::missingKeptOriginal)
                notes.push_back(Note::adjusted(adjustment));
        if (!result.missingTokens.empty()) {
            // Only the first missing token is named in the note, even when several are missing.
            notes.push_back(Note::withToken(Note::Case::missingBlocksRename, result.missingTokens.front()));
            plans.push_back({candidate.id, NameShiftRenamePlan::Decision::blocked(), plainRow(i, name, std::move(notes))});
            continue;
        }
        const auto [base, extension] = baseAndExtension(candidate);
        if (NameShiftText::canonicallyEqual(result.name, base)) {
            // The notes are kept, so an unchanged item can still explain an unknown token or an
            // adjustment.
            plans.push_back({candidate.id, NameShiftRenamePlan::Decision::unchanged(), plainRow(i, name, std::move(notes))});
            continue;
        }
        std::string newName = result.name;
        // The rules work on the base name alone, so the extension is put back here: "clip" and
        // "mov" give "clip.mov".
        if (candidate.kind != NameShiftRenameCandidate::Kind::folder && !extension.empty()) newName += "." + extension;
        auto [removed, changed] = NameShiftPreviewRow::markedRanges(base, result, newName);

        const fs::path url = standardized(candidate.url);
        const fs::path folder = url.parent_path();
        const std::string newKey = nameKey(newName, folder, caseSensitiveFolders);
        const std::string currentKey = nameKey(name, folder, caseSensitiveFolders);
        // The tests run in order and the first that holds supplies the single blocking note, so an
        // item in a work folder is reported as such even when it is also in use.
        std::optional<Note> blocker;
        if (isInAudioListWorkFolder(url)) {
            blocker = Note::of(Note::Case::workFile);
        } else if (inUse.count(url)) {
            blocker = Note::of(Note::Case::inUse);
        } else if (renamedTo[folder].count(newKey)) {
            blocker = Note::of(Note::Case::sameAsEntry);
        } else if (newKey != currentKey) {
            // Reached only when the key changes. Turning "Clip.mov" into "clip.mov" in a
            // case-insensitive folder keeps the key, and the survey would otherwise report the
            // item's own name as taken.
            const auto held = existing.find(folder);
            const auto freed = vacated.find(folder);
            // A held name counts as free when the first pass lists it as given up. If "a" becomes
            // "b" while "b" becomes "a", both keys are in vacated and neither item is blocked
            // here.
            if (held != existing.end() && held->second.count(newKey) &&
                (freed == vacated.end() || !freed->second.count(newKey)))
                blocker = Note::withText(Note::Case::taken, newName);
        }
        if (blocker) {
            notes.push_back(*blocker);
            plans.push_back({candidate.id, NameShiftRenamePlan::Decision::blocked(),
                             {static_cast<std::int64_t>(i), name, name, {}, std::move(removed), std::move(notes)}});
            continue;
        }
        // Reserved only for accepted renames, so a blocked item does not keep its wished name from
        // a later one.
        renamedTo[folder].insert(newKey);
        plans.push_back({candidate.id, NameShiftRenamePlan::Decision::rename(newName),
                         {static_cast<std::int64_t>(i), name, newName, std::move(changed), std::move(removed),
                          std::move(notes)}});
    }
    return plans;
}

void setCaseSensitivityProbe(CaseSensitivityProbe probe) {
    std::lock_guard guard(caseProbeLock);
    // Replaced under the same lock that folderIsCaseSensitive takes for its copy, so a call
    // already under way finishes with the probe it copied.
    installedCaseProbe() = std::move(probe);
}

}  // namespace tarvello::NameShiftRenamer
