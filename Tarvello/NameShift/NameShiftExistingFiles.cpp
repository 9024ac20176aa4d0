#include "Tarvello/NameShift/NameShiftExistingFiles.h"

#include <algorithm>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/LocalizedStandard.h"

namespace fs = std::filesystem;

namespace tarvello {
namespace {

using Kind = NameShiftRenameCandidate::Kind;

std::optional<NameShiftExistingOptions> defaultExistingOptionsIfUnread(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    NameShiftExistingOptions options;
    for (auto [key, field] : {std::pair{"files", &options.files}, std::pair{"folders", &options.folders},
                              std::pair{"subfolders", &options.subfolders}}) {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_boolean()) return std::nullopt;
        *field = found->get<bool>();
    }
    return options;
}

// Symlinks to folders are left out, so a walk never follows one; packages do
// not exist here, a folder is a folder.
std::optional<Kind> classifiedItem(const struct stat& status, const fs::path& path) {
    if (S_ISLNK(status.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return std::nullopt;
        return Kind::file;
    }
    if (S_ISDIR(status.st_mode)) return Kind::folder;
    if (S_ISREG(status.st_mode)) return Kind::file;
    return std::nullopt;
}

struct ListedItem {
    std::string name;
    Kind kind;
    FileIdentity identity;
};

// The folder's visible entries with their kinds, in the order a file browser
// shows them; none when the folder cannot be listed.
std::optional<std::vector<ListedItem>> listedFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<ListedItem> items;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;  // hidden, "." and ".."
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto kind = classifiedItem(status, folder / name);
        if (kind) items.push_back({name, *kind, FileIdentity::fromStatus(status)});
    }
    ::closedir(directory);
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(item.name);
    std::vector<ListedItem> sorted;
    sorted.reserve(items.size());
    for (std::size_t index : unicode::localizedStandardOrder(names)) sorted.push_back(std::move(items[index]));
    return sorted;
}

std::string relativeFolderOf(const fs::path& item, const fs::path& root) {
    const std::string parent = NameShiftRenamer::standardized(item).parent_path().string();
    const std::string base = NameShiftRenamer::standardized(root).parent_path().string();
    const std::string lead = base == "/" ? "/" : base + "/";
    if (!parent.starts_with(lead) || parent.size() == lead.size()) return {};
    std::string rest = parent.substr(lead.size());
    std::string out;
    for (char c : rest) {
        if (c == '/') out += " \u203A ";
        else out += c;
    }
    return out;
}

fs::path standardizedURL(const fs::path& url) { return NameShiftRenamer::standardized(fs::absolute(url)); }

}  // namespace

std::optional<NameShiftExistingOptions> NameShiftExistingOptions::fromJSON(const nlohmann::json& json) {
    return defaultExistingOptionsIfUnread(json);
}

nlohmann::json NameShiftExistingOptions::toJSON() const {
    return {{"files", files}, {"folders", folders}, {"subfolders", subfolders}};
}

std::shared_ptr<NameShiftExistingFiles> NameShiftExistingFiles::create(NameShiftExistingOptions options, SaveHook save,
                                                                       Post post) {
    return std::shared_ptr<NameShiftExistingFiles>(
        new NameShiftExistingFiles(options, std::move(save), std::move(post)));
}

NameShiftExistingFiles::NameShiftExistingFiles(NameShiftExistingOptions options, SaveHook save, Post post)
    : options_(options), save_(std::move(save)), post_(std::move(post)), enumerationToken_(makeUUIDString()) {
    if (!post_) post_ = [](std::function<void()>) {};  // no main thread to return to: results are dropped
}

NameShiftExistingFiles::~NameShiftExistingFiles() { cancelWalk(); }

void NameShiftExistingFiles::changed() {
    if (observer_) observer_();
}

void NameShiftExistingFiles::cancelWalk() {
    if (enumerationTask_) enumerationTask_->request_stop();
}

void NameShiftExistingFiles::setOptions(NameShiftExistingOptions options) {
    if (options == options_) return;
    options_ = options;
    changed();
    if (save_) save_(options_);
    refresh();
}

void NameShiftExistingFiles::addRoots(const std::vector<fs::path>& urls) {
    std::set<fs::path> known;
    for (const auto& root : roots_) known.insert(standardizedURL(root.url));
    bool added = false;
    for (const auto& url : urls) {
        if (url.empty() || !url.is_absolute()) continue;  // only file URLs name items
        const fs::path standard = standardizedURL(url);
        if (!known.insert(standard).second) continue;
        roots_.push_back({makeUUIDString(), standard});
        added = true;
    }
    if (!added) return;
    changed();
    refresh();
}

void NameShiftExistingFiles::refresh() {
    cancelWalk();
    enumerationToken_ = makeUUIDString();
    if (roots_.empty()) {
        candidates_.clear();
        isEnumerating_ = false;
        ++generation_;
        changed();
        return;
    }
    isEnumerating_ = true;
    changed();
    std::stop_source stop;
    enumerationTask_ = stop;
    std::weak_ptr<NameShiftExistingFiles> weak = weak_from_this();
    std::thread([weak, post = post_, roots = roots_, options = options_, excluded = excluded_,
                 token = enumerationToken_, stop]() mutable {
        auto entries = enumerate(roots, options, excluded, stop.get_token());
        post([weak, token, stop, entries = std::move(entries)]() mutable {
            if (auto self = weak.lock()) self->finishWalk(token, stop.get_token(), std::move(entries));
        });
    }).detach();
}

void NameShiftExistingFiles::finishWalk(const std::string& token, const std::stop_token& stop,
                                        std::vector<WalkEntry> entries) {
    if (token != enumerationToken_ || stop.stop_requested()) return;
    applyEntries(entries);
    isEnumerating_ = false;
    changed();
}

void NameShiftExistingFiles::applyEntries(const std::vector<WalkEntry>& entries) {
    std::set<fs::path> seen;
    std::vector<NameShiftRenameCandidate> list;
    for (const auto& entry : entries) {
        if (!seen.insert(entry.url).second) continue;
        auto& id = identities_[entry.url];
        if (id.empty()) id = makeUUIDString();
        list.push_back({id, entry.url, entry.kind, entry.relativeFolder});
    }
    candidates_ = std::move(list);
    std::set<std::string> ids;
    for (const auto& candidate : candidates_) ids.insert(candidate.id);
    std::erase_if(renamedWith_, [&](const auto& item) { return !ids.count(item.first); });
    std::erase_if(failures_, [&](const auto& item) { return !ids.count(item.first); });
    std::erase_if(restoreFailures_, [&](const auto& id) { return !ids.count(id); });
    ++generation_;
}

void NameShiftExistingFiles::remove(const std::set<std::string>& ids) {
    if (ids.empty()) return;
    for (const auto& id : ids) missing_.erase(id);
    std::set<fs::path> urls;
    for (const auto& candidate : candidates_)
        if (ids.count(candidate.id)) urls.insert(candidate.url);
    std::erase_if(roots_, [&](const Root& root) { return urls.count(root.url) > 0; });
    excluded_.insert(urls.begin(), urls.end());
    std::erase_if(candidates_, [&](const auto& candidate) { return ids.count(candidate.id) > 0; });
    for (const auto& id : ids) {
        renamedWith_.erase(id);
        failures_.erase(id);
        restoreFailures_.erase(id);
    }
    if (candidates_.empty()) {
        roots_.clear();
        excluded_.clear();
    }
    ++generation_;
    changed();
}

void NameShiftExistingFiles::markMissing(const fs::path& url) {
    for (const auto& candidate : candidates_) {
        if (candidate.url != url) continue;
        if (missing_.insert(candidate.id).second) changed();
        return;
    }
}

void NameShiftExistingFiles::reset() {
    cancelWalk();
    enumerationTask_.reset();
    isEnumerating_ = false;
    roots_.clear();
    candidates_.clear();
    excluded_.clear();
    renamedWith_.clear();
    failures_.clear();
    restoreFailures_.clear();
    identities_.clear();
    mediaFactsCache_.clear();
    missing_.clear();
    lastRun_.reset();
    lastUndo_.reset();
    undoPlan_.reset();
    setOptions(NameShiftExistingOptions{});
    ++generation_;
    changed();
}

bool NameShiftExistingFiles::canReset() const {
    return !roots_.empty() || options_ != NameShiftExistingOptions{} || undoPlan_.has_value();
}

bool NameShiftExistingFiles::hasNoOptions() const { return !options_.files && !options_.folders && !options_.subfolders; }

bool NameShiftExistingFiles::spansSeveralFolders() const {
    std::set<fs::path> folders;
    for (const auto& candidate : candidates_) {
        folders.insert(candidate.url.parent_path());
        if (folders.size() > 1) return true;
    }
    return false;
}

void NameShiftExistingFiles::storeMediaFactsCache(std::map<std::string, NameShiftMediaFacts> cache) {
    mediaFactsCache_ = std::move(cache);
}

std::vector<NameShiftExistingFiles::WalkEntry> NameShiftExistingFiles::enumerate(const std::vector<Root>& roots,
                                                                                 const NameShiftExistingOptions& options,
                                                                                 const std::set<fs::path>& excluded,
                                                                                 std::stop_token stop) {
    std::vector<WalkEntry> entries;
    for (const auto& root : roots) {
        if (stop.stop_requested()) return {};
        struct stat status {};
        if (::lstat(withoutTrailingSlash(root.url).c_str(), &status) != 0) continue;
        const auto kind = classifiedItem(status, root.url);
        if (!kind) continue;
        if (*kind != Kind::folder) {
            if (options.files && !excluded.count(root.url)) entries.push_back({root.url, *kind, ""});
            continue;
        }
        if (options.folders && !excluded.count(root.url)) entries.push_back({root.url, Kind::folder, ""});
        // Bind mounts and some FUSE volumes can show a folder inside itself: a
        // folder already visited is not entered again.
        std::set<std::pair<std::uint64_t, std::uint64_t>> visited{{FileIdentity::fromStatus(status).device,
                                                                   FileIdentity::fromStatus(status).inode}};
        std::vector<fs::path> stack{root.url};
        while (!stack.empty()) {
            const fs::path folder = stack.back();
            stack.pop_back();
            if (stop.stop_requested()) return {};
            const auto listed = listedFolder(folder);
            if (!listed) continue;
            std::vector<fs::path> subfolders;
            for (const auto& item : *listed) {
                if (item.name == "__MACOSX") continue;
                const fs::path url = NameShiftRenamer::standardized(folder / item.name);
                if (item.kind == Kind::folder) {
                    if (!options.subfolders) continue;
                    if (options.folders && !excluded.count(url))
                        entries.push_back({url, Kind::folder, relativeFolderOf(url, root.url)});
                    if (visited.insert({item.identity.device, item.identity.inode}).second) subfolders.push_back(url);
                } else if (options.files && !excluded.count(url)) {
                    entries.push_back({url, item.kind, relativeFolderOf(url, root.url)});
                }
            }
            stack.insert(stack.end(), subfolders.begin(), subfolders.end());
        }
    }
    return entries;
}

NameShiftExistingFiles::Planned NameShiftExistingFiles::plans(const std::vector<NameShiftRenameCandidate>& candidates,
                                                              std::map<std::string, NameShiftMediaFacts> cache,
                                                              std::set<fs::path> inUse,
                                                              const std::optional<NameShiftRules>& rules,
                                                              std::chrono::system_clock::time_point date,
                                                              const std::map<std::string, NameShiftRules>& renamedWith,
                                                              bool needsMediaFacts, std::stop_token stop) {
    if (needsMediaFacts) {
        std::vector<NameShiftRenameCandidate> unprobed;
        for (const auto& candidate : candidates)
            if (!cache.count(candidate.id)) unprobed.push_back(candidate);
        auto probed = NameShiftRenamer::surveyFolders(unprobed, {}, true, stop);
        cache.merge(probed.mediaFacts);
    }
    const auto survey = NameShiftRenamer::surveyFolders(candidates, std::move(inUse), false, stop);
    auto planned = NameShiftRenamer::plan(candidates, rules, date, survey.existing, survey.caseSensitiveFolders,
                                          survey.inUse, cache, renamedWith, stop);
    if (stop.stop_requested()) planned.clear();
    return {std::move(planned), std::move(cache)};
}

void NameShiftExistingFiles::rename(const std::vector<NameShiftRenamePlan>& plans, const NameShiftRules& rules,
                                    std::function<void(Counts)> done) {
    auto finish = [&done](Counts counts) {
        if (done) done(counts);
    };
    if (isRunning_) return finish({});
    std::map<std::string, const NameShiftRenameCandidate*> byId;
    for (const auto& candidate : candidates_) byId[candidate.id] = &candidate;
    std::vector<NameShiftRenameOperation> operations;
    for (const auto& plan : plans) {
        if (plan.decision.kind != NameShiftRenamePlan::Decision::Case::rename) continue;
        const auto found = byId.find(plan.id);
        if (found == byId.end()) continue;
        operations.push_back({plan.id, found->second->url, plan.decision.newName});
    }
    if (operations.empty()) return finish({});
    isRunning_ = true;
    cancelWalk();
    changed();
    std::weak_ptr<NameShiftExistingFiles> weak = weak_from_this();
    std::thread([weak, post = post_, operations, rules, done = std::move(done)]() mutable {
        auto outcomes = NameShiftRenamer::perform(operations);
        post([weak, operations = std::move(operations), outcomes = std::move(outcomes), rules,
              done = std::move(done)]() {
            Counts counts;
            for (const auto& outcome : outcomes) (outcome.failure ? counts.failed : counts.renamed)++;
            if (auto self = weak.lock()) {
                self->applyOutcomes(outcomes, rules);
                self->lastRun_ = counts;
                self->lastUndo_.reset();
                auto plan = NameShiftRenamer::undoPlan(operations, outcomes);
                if (plan.operations.empty()) self->undoPlan_.reset();
                else self->undoPlan_ = std::move(plan);
                self->isRunning_ = false;
                self->changed();
            }
            if (done) done(counts);
        });
    }).detach();
}

void NameShiftExistingFiles::undoLastRename(std::function<void(Counts)> done) {
    if (isRunning_ || !undoPlan_) {
        if (done) done({});
        return;
    }
    isRunning_ = true;
    NameShiftUndoPlan plan = std::move(*undoPlan_);
    undoPlan_.reset();
    changed();
    std::weak_ptr<NameShiftExistingFiles> weak = weak_from_this();
    std::thread([weak, post = post_, plan = std::move(plan), done = std::move(done)]() mutable {
        auto outcomes = NameShiftRenamer::undo(plan.operations, plan.identities);
        post([weak, outcomes = std::move(outcomes), done = std::move(done)]() {
            Counts counts;
            for (const auto& outcome : outcomes) (outcome.failure ? counts.failed : counts.renamed)++;
            if (auto self = weak.lock()) {
                self->applyOutcomes(outcomes, std::nullopt);
                self->lastRun_.reset();
                self->lastUndo_ = counts;
                self->isRunning_ = false;
                self->changed();
            }
            if (done) done(counts);
        });
    }).detach();
}

void NameShiftExistingFiles::applyOutcomes(const std::vector<NameShiftRenameOutcome>& outcomes,
                                           const std::optional<NameShiftRules>& rules) {
    std::unordered_map<std::string, std::string> folderRenames;
    for (const auto& outcome : outcomes)
        if (!outcome.failure && outcome.from != outcome.to)
            folderRenames.emplace(NameShiftRenamer::standardized(outcome.from).string(),
                                  NameShiftRenamer::standardized(outcome.to).string());
    std::map<std::string, const NameShiftRenameOutcome*> byId;
    for (const auto& outcome : outcomes) byId[outcome.id] = &outcome;

    std::map<fs::path, std::string> identities;
    for (auto& candidate : candidates_) {
        candidate.url = relocated(candidate.url, folderRenames);
        if (const auto found = byId.find(candidate.id); found != byId.end()) {
            if (found->second->failure) {
                failures_[candidate.id] = *found->second->failure;
                // Outcomes without rules are those of an undo.
                if (rules) restoreFailures_.erase(candidate.id);
                else restoreFailures_.insert(candidate.id);
            } else {
                failures_.erase(candidate.id);
                restoreFailures_.erase(candidate.id);
                missing_.erase(candidate.id);
                if (rules) renamedWith_[candidate.id] = *rules;
                else renamedWith_.erase(candidate.id);
            }
        }
        identities[candidate.url] = candidate.id;
    }
    identities_ = std::move(identities);
    for (auto& root : roots_) root.url = relocated(root.url, folderRenames);
    std::set<fs::path> moved;
    for (const auto& url : excluded_) moved.insert(relocated(url, folderRenames));
    excluded_ = std::move(moved);
    ++generation_;
}

fs::path NameShiftExistingFiles::relocated(const fs::path& url,
                                           const std::unordered_map<std::string, std::string>& renames) {
    return fs::path(NameShiftRenamer::followingMoves(NameShiftRenamer::standardized(url).string(), renames, true, true));
}

}  // namespace tarvello
