#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/NameShift/NameShiftMediaFacts.h"
#include "Tarvello/NameShift/NameShiftRenamePlan.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "Tarvello/NameShift/NameShiftRules.h"

namespace tarvello {

// What the walk of dropped items collects.
struct NameShiftExistingOptions {
    bool files = true;
    bool folders = false;
    bool subfolders = false;
    friend bool operator==(const NameShiftExistingOptions&, const NameShiftExistingOptions&) = default;

    // {"files", "folders", "subfolders"}, all three Booleans; none otherwise.
    static std::optional<NameShiftExistingOptions> fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;
};

// The files and folders the user renames in place: the dropped roots, the
// candidates walked from them, the state of the last run and its undo. Lives on
// the main thread; the walk and the file operations run on threads of their own
// and come back through `post`, which runs a function on the main thread.
class NameShiftExistingFiles : public std::enable_shared_from_this<NameShiftExistingFiles> {
public:
    using Post = std::function<void(std::function<void()>)>;
    using SaveHook = std::function<void(const NameShiftExistingOptions&)>;

    struct Root {
        std::string id;
        std::filesystem::path url;
        friend bool operator==(const Root&, const Root&) = default;
    };
    struct Counts {
        int renamed = 0;
        int failed = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    struct WalkEntry {
        std::filesystem::path url;
        NameShiftRenameCandidate::Kind kind = NameShiftRenameCandidate::Kind::file;
        std::string relativeFolder;
        friend bool operator==(const WalkEntry&, const WalkEntry&) = default;
    };

    static std::shared_ptr<NameShiftExistingFiles> create(NameShiftExistingOptions options, SaveHook save, Post post);

    // Observed state.
    const std::vector<Root>& roots() const { return roots_; }
    const NameShiftExistingOptions& options() const { return options_; }
    const std::vector<NameShiftRenameCandidate>& candidates() const { return candidates_; }
    bool isEnumerating() const { return isEnumerating_; }
    const std::map<std::string, NameShiftRules>& renamedWith() const { return renamedWith_; }
    const std::optional<Counts>& lastRun() const { return lastRun_; }
    // The last undo: names given back, and items left because they changed since.
    const std::optional<Counts>& lastUndo() const { return lastUndo_; }
    const std::optional<NameShiftUndoPlan>& undoPlan() const { return undoPlan_; }
    bool isRunning() const { return isRunning_; }
    const std::map<std::string, std::string>& failures() const { return failures_; }
    // The failures of an undo: items that could not be given their former name back.
    const std::set<std::string>& restoreFailures() const { return restoreFailures_; }
    const std::set<std::string>& missing() const { return missing_; }
    std::uint64_t generation() const { return generation_; }
    const std::map<std::string, NameShiftMediaFacts>& mediaFactsCache() const { return mediaFactsCache_; }
    const std::set<std::filesystem::path>& excluded() const { return excluded_; }

    // Called after every real change of the observed state.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    void setOptions(NameShiftExistingOptions options);
    void addRoots(const std::vector<std::filesystem::path>& urls);
    void refresh();
    void remove(const std::set<std::string>& ids);
    void markMissing(const std::filesystem::path& url);
    void reset();
    bool canReset() const;
    bool hasNoOptions() const;
    bool spansSeveralFolders() const;
    void storeMediaFactsCache(std::map<std::string, NameShiftMediaFacts> cache);

    // Renames what the plans decide; `done` gets the counts on the main thread,
    // (0, 0) at once when nothing runs.
    void rename(const std::vector<NameShiftRenamePlan>& plans, const NameShiftRules& rules,
                std::function<void(Counts)> done = {});
    // Takes the last run back; (0, 0) when there is none or a run is under way.
    void undoLastRename(std::function<void(Counts)> done = {});

    // The walk of the roots: any thread, reads only the file system.
    static std::vector<WalkEntry> enumerate(const std::vector<Root>& roots, const NameShiftExistingOptions& options,
                                            const std::set<std::filesystem::path>& excluded, std::stop_token stop = {});

    struct Planned {
        std::vector<NameShiftRenamePlan> plans;  // empty when stopped
        std::map<std::string, NameShiftMediaFacts> cache;
    };
    // Plans every candidate; probes media facts only for candidates the cache lacks.
    static Planned plans(const std::vector<NameShiftRenameCandidate>& candidates,
                         std::map<std::string, NameShiftMediaFacts> cache, std::set<std::filesystem::path> inUse,
                         const std::optional<NameShiftRules>& rules, std::chrono::system_clock::time_point date,
                         const std::map<std::string, NameShiftRules>& renamedWith, bool needsMediaFacts,
                         std::stop_token stop = {});

    // Where a URL is after the renames of a run (old path → final path).
    static std::filesystem::path relocated(const std::filesystem::path& url,
                                           const std::unordered_map<std::string, std::string>& renames);

    ~NameShiftExistingFiles();

private:
    NameShiftExistingFiles(NameShiftExistingOptions options, SaveHook save, Post post);
    void finishWalk(const std::string& token, const std::stop_token& stop, std::vector<WalkEntry> entries);
    void applyEntries(const std::vector<WalkEntry>& entries);
    void applyOutcomes(const std::vector<NameShiftRenameOutcome>& outcomes, const std::optional<NameShiftRules>& rules);
    void cancelWalk();
    void changed();

    std::vector<Root> roots_;
    NameShiftExistingOptions options_;
    std::vector<NameShiftRenameCandidate> candidates_;
    bool isEnumerating_ = false;
    std::map<std::string, NameShiftRules> renamedWith_;
    std::optional<Counts> lastRun_;
    std::optional<Counts> lastUndo_;
    std::optional<NameShiftUndoPlan> undoPlan_;
    bool isRunning_ = false;
    std::map<std::string, std::string> failures_;
    std::set<std::string> restoreFailures_;
    std::set<std::string> missing_;
    std::uint64_t generation_ = 0;
    SaveHook save_;
    Post post_;
    std::optional<std::stop_source> enumerationTask_;
    std::string enumerationToken_;
    std::map<std::filesystem::path, std::string> identities_;
    std::set<std::filesystem::path> excluded_;
    std::map<std::string, NameShiftMediaFacts> mediaFactsCache_;
    std::function<void()> observer_;
};

}  // namespace tarvello
