/*
 * Looks after managed work files from retirement to deletion: interleaved multi-mono files, files
 * in the audio list folder and prepared AAF projects. Retiring deletes nothing directly; the
 * resource goes to the cleanup collector if one is set, otherwise into the deferred map, and a
 * release pass is requested. The pass deletes a deferred entry only when the workspace, the
 * history, the jobs and the AAF recovery no longer need it. What cannot be released returns to the
 * map for a later pass.
 */
#include <algorithm>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

// lstat describes a link itself and not its target, so a link standing in for a folder never
// yields that folder's identity.
std::optional<FileIdentity> identityWithoutFollowing(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity::fromStatus(st);
}

// An empty listing; a folder that cannot be listed counts as not empty.
bool isEmptyFolder(int folder) {
    // closedir also closes the descriptor given to fdopendir, so the listing runs on a duplicate
    // and the caller's descriptor stays open.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return false;
    }
    bool empty = true;
    // readdir returns null at the end as well as on an error. Only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        empty = false;
        break;
    }
    if (errno != 0) empty = false;
    ::closedir(listing);
    return empty;
}

// Folders that are never an asset's own, whatever the asset says.
bool isProtectedFolder(const fs::path& resolvedFolder) {
    // Both sides are compared in resolved form, so a shared folder is recognised even when it is
    // reached through a link.
    if (resolvedFolder == fs::path("/") || resolvedFolder.empty()) return true;
    std::error_code error;
    const fs::path systemTemporary = fs::temp_directory_path(error);
    if (!error && resolvedFolder == resolvedPath(systemTemporary)) return true;
    if (resolvedFolder == resolvedPath(TarvelloTemporaryWorkspace::directory())) return true;
    return resolvedFolder == resolvedPath(audioListWorkFolder());
}

// Removes the interleaved file and, once empty, its folder. The folder is
// opened without following a link and the file removed relative to it, so a
// link put in place of either leads nowhere outside; a link as the file goes
// as a link.
void deleteMultiMonoFiles(const fs::path& folder, const fs::path& file) {
    UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.valid()) return;
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return;
    ::unlinkat(descriptor.get(), name.c_str(), 0);

    // Other files keep the folder in place. Should one arrive after this check, rmdir still
    // refuses a folder that is not empty.
    if (!isEmptyFolder(descriptor.get())) return;
    if (isProtectedFolder(resolvedPath(folder))) return;
    // Only the folder we listed, not one swapped in under its name.
    if (identityWithoutFollowing(folder) != fileIdentity(descriptor.get())) return;
    ::rmdir(folder.c_str());
}

bool deleteMultiMono(const MultiMonoAsset& asset) {
    const fs::path folder = standardizedPath(asset.temporaerOrdner);
    const fs::path file = standardizedPath(asset.interleavedURL);
    if (!file.has_filename() || file.parent_path() != folder) return true;
    // Resolved paths also catch a source that reaches the same file through a link.
    const fs::path resolvedFile = resolvedPath(file);
    for (const fs::path& source : asset.quellenInReihenfolge()) {
        if (resolvedPath(source) == resolvedFile) return true;  // a source file is never ours
    }
    deleteMultiMonoFiles(folder, file);
    MultiMonoStellvertreter::unregister(asset.interleavedURL);
    return true;
}

}  // namespace

// Works from its arguments alone. A path with a multi-mono asset counts as that, even if it lies
// in the audio list folder. A prepared project is entered in addition, under its own key, so one
// path can yield two resources while several stems of one project share a single entry.
AppState::PathMap<ManagedWorkResource> AppState::referencedWorkResources(
    const std::vector<MediaFile>& audioFiles, const StackSumStore& stackSum, const PathMap<MultiMonoAsset>& multiMonoAssets,
    const PathMap<AAFPreparedStemBinding>& preparedAAFProjects) {
    PathMap<ManagedWorkResource> resources;
    for (const Path& url : referencedAudioURLs(audioFiles, stackSum)) {
        if (auto asset = multiMonoAssets.find(url); asset != multiMonoAssets.end()) {
            resources.insert_or_assign(url, ManagedWorkResource::multiMono(asset->second));
        } else if (isInAudioListWorkFolder(url)) {
            resources.insert_or_assign(url, ManagedWorkResource::audioList(url));
        }
        if (auto binding = preparedAAFProjects.find(url); binding != preparedAAFProjects.end()) {
            auto project = ManagedWorkResource::preparedAAF(binding->second.project);
            resources.insert_or_assign(project.keyURL(), std::move(project));
        }
    }
    return resources;
}

AppState::PathMap<ManagedWorkResource> AppState::referencedWorkURLs() const {
    return referencedWorkResources(audioFiles(), stackSum(), multiMonoAssets, preparedAAFProjects());
}

// The live asset comes first, then the deferred copy, which still describes a file whose asset was
// already forgotten. The folder test is last because it knows only the path.
std::optional<ManagedWorkResource> AppState::workResource(const Path& url) const {
    if (auto asset = multiMonoAssets.find(url); asset != multiMonoAssets.end())
        return ManagedWorkResource::multiMono(asset->second);
    if (auto deferred = aufgeschobeneArbeitsdateien.find(url); deferred != aufgeschobeneArbeitsdateien.end())
        return deferred->second;
    if (isInAudioListWorkFolder(url)) return ManagedWorkResource::audioList(url);
    return std::nullopt;
}

// Paths and projects are each reduced to one mention, so eight stems of one project retire it
// once. The bindings themselves stay; the release pass drops them when their stems have left the
// workspace.
void AppState::retireWorkResourcesOfURLs(const std::vector<Path>& urls) {
    const PathSet retired(urls.begin(), urls.end());
    std::vector<AAFPreparedProjectReference> projects;
    const auto& bindings = preparedAAFProjects();
    for (const Path& url : retired) {
        auto binding = bindings.find(url);
        if (binding == bindings.end()) continue;
        if (std::find(projects.begin(), projects.end(), binding->second.project) == projects.end())
            projects.push_back(binding->second.project);
    }
    std::vector<ManagedWorkResource> resources;
    for (const Path& url : retired) {
        if (auto resource = workResource(url)) resources.push_back(std::move(*resource));
    }
    for (auto& project : projects) resources.push_back(ManagedWorkResource::preparedAAF(std::move(project)));

    // With a collector set, the resources are only gathered: nothing is deferred and no pass is
    // requested from here.
    if (workCleanupCollector) {
        workCleanupCollector->insert(workCleanupCollector->end(), resources.begin(), resources.end());
    } else {
        deferWorkResources(resources);
    }
}

void AppState::retireMultiMonoAssets() {
    std::vector<ManagedWorkResource> resources;
    for (auto& [key, resource] : referencedWorkURLs()) resources.push_back(std::move(resource));
    // Adds the assets whose path the workspace no longer names. Those already gathered above
    // appear twice, which the deferred map evens out by key.
    for (const auto& [url, asset] : multiMonoAssets) resources.push_back(ManagedWorkResource::multiMono(asset));
    if (workCleanupCollector) {
        workCleanupCollector->insert(workCleanupCollector->end(), resources.begin(), resources.end());
    } else {
        deferWorkResources(resources);
    }
}

// Deferring a key again replaces its entry. Resources still in use may be passed in as well,
// because the pass checks each one before deleting it.
void AppState::deferWorkResources(const std::vector<ManagedWorkResource>& resources) {
    for (const ManagedWorkResource& resource : resources) aufgeschobeneArbeitsdateien.insert_or_assign(resource.keyURL(), resource);
    // Through the hook, so that the application decides how a pass runs.
    if (hooks.releaseUnreferencedWorkFiles) hooks.releaseUnreferencedWorkFiles(*this);
    else releaseUnreferencedWorkFiles();
}

void AppState::deferOrphanedPreparedProjects() {
    const auto& bindings = preparedAAFProjects();
    if (bindings.empty()) return;  // spares building the workspace set on every pass
    const PathSet workspace = referencedAudioURLs(audioFiles(), stackSum());
    PathMap<AAFPreparedStemBinding> kept;
    bool orphans = false;
    for (const auto& [url, binding] : bindings) {
        // If one stem of a project has gone and another remains, the project is deferred all the
        // same. The remaining binding keeps its key among the referenced ones, so the pass does
        // not delete it yet.
        if (workspace.contains(url)) {
            kept.emplace(url, binding);
            continue;
        }
        orphans = true;
        auto resource = ManagedWorkResource::preparedAAF(binding.project);
        aufgeschobeneArbeitsdateien.insert_or_assign(resource.keyURL(), std::move(resource));
    }
    if (!orphans) return;
    if (kept != bindings) preparedAAFProjects.set(std::move(kept));
}

// An asset is forgotten only if it was retired and the workspace no longer names it; merely being
// unreferenced is not enough. Its deletion does not need this entry, as the retired resource
// carries the asset.
void AppState::forgetRetiredMultiMonoAssets() {
    if (multiMonoAssets.empty()) return;
    PathSet candidates;
    for (const auto& [key, resource] : aufgeschobeneArbeitsdateien) candidates.insert(key);
    if (workCleanupCollector) {
        for (const auto& resource : *workCleanupCollector) candidates.insert(resource.keyURL());
    }
    if (candidates.empty()) return;
    const PathSet workspace = referencedAudioURLs(audioFiles(), stackSum());
    for (const Path& url : candidates) {
        if (!workspace.contains(url)) multiMonoAssets.erase(url);
    }
}

void AppState::releaseUnreferencedWorkFiles() {
    forgetRetiredMultiMonoAssets();
    deferOrphanedPreparedProjects();
    // The two steps above come first, so projects orphaned just now are considered in this same
    // pass. During an undo capture nothing is deleted and the entries wait.
    if (undoCaptureDepth != 0 || aufgeschobeneArbeitsdateien.empty()) return;

    PathSet referenced = referencedAudioURLs(audioFiles(), stackSum());
    for (const auto& [key, resource] : referencedWorkURLs()) referenced.insert(key);
    // Being listed is what protects a path here; the count is not read.
    for (const auto& [url, count] : historyURLReferences) referenced.insert(url);
    const auto readers = jobManager().inputReaders();
    const auto& recovery = jobManager().aafRecoveryStore();

    std::vector<Path> released;
    // Collected first and deleted afterwards, because the second loop erases from the map that
    // this one walks.
    for (const auto& [url, resource] : aufgeschobeneArbeitsdateien) {
        if (referenced.contains(url)) continue;
        if (readers && readers->isReading(url)) continue;
        if (recovery && recovery->protectionContains(url)) continue;
        if (jobManager().isJobInput(url)) continue;
        released.push_back(url);
    }
    for (const Path& url : released) {
        auto entry = aufgeschobeneArbeitsdateien.find(url);
        if (entry == aufgeschobeneArbeitsdateien.end()) continue;
        ManagedWorkResource resource = std::move(entry->second);
        // Taken out before the deletion and put back if that reports failure, so the next pass
        // tries it again.
        aufgeschobeneArbeitsdateien.erase(entry);
        directVideoAdditionalTrackOrigins.modify([&](auto& origins) { origins.erase(url); });
        if (!deleteWorkResource(resource)) aufgeschobeneArbeitsdateien.insert_or_assign(url, std::move(resource));
    }
}

// Only a prepared project can report failure; the other two kinds answer true in every case. The
// last line relies on a resource being one of these three kinds.
bool AppState::deleteWorkResource(const ManagedWorkResource& resource) {
    if (const auto* url = resource.audioListURL()) {
        removeIfInAudioListWorkFolder(*url);
        return true;
    }
    if (const auto* asset = resource.multiMonoAsset()) return deleteMultiMono(*asset);
    return AAFPreparedProjectStore::shared()->release(*resource.preparedProject(), AAFPreparedProjectStore::defaultRoot());
}

// ---- Pruning

void AppState::pruneSelectionToRemainingAudio() {
    PathSet remaining;
    for (const MediaFile& file : audioFiles()) remaining.insert(file.url());
    PathSet selected;
    for (const Path& url : selectedAudioURLs()) {
        if (remaining.contains(url)) selected.insert(url);
    }
    selectedAudioURLs.set(std::move(selected));
    // An additional track stays selected only while the file of its main track is still listed.
    std::set<AdditionalTrackRef> tracks;
    for (const AdditionalTrackRef& track : selectedAdditionalTracks()) {
        if (remaining.contains(track.mainTrack)) tracks.insert(track);
    }
    selectedAdditionalTracks.set(std::move(tracks));
}

// Only the reference and the extra videos count here; a picture listed solely for matching is left
// out of the answer.
AppState::PathSet AppState::workspaceVideos(const PathSet& among) const {
    PathSet kept;
    for (const Path& url : among) {
        const bool isReference = referenceVideo() && referenceVideo()->url() == url;
        const bool isExtra = std::any_of(extraVideos().begin(), extraVideos().end(),
                                         [&](const MediaFile& file) { return file.url() == url; });
        if (isReference || isExtra) kept.insert(url);
    }
    return kept;
}

}  // namespace tarvello
