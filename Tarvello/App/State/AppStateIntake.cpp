/*
 * Sorts dropped entries into projects, cloud files, videos, audio and refused files, and passes
 * each group on. Local media are added at once, with audio first tried for multi-mono groups
 * together with candidates already in the workspace. Cloud files are prepared first and then come
 * back through the same sorting as a drop of their own. Callbacks hold the state weakly, since it
 * may be gone by the time they run.
 */
#include <sys/stat.h>

#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/Multichannel/MultiMonoErkennung.h"

namespace tarvello {

namespace {

QString localizedText(std::string_view key, const std::vector<FormatArgument>& arguments) {
    return QString::fromStdString(localizedFormat(key, arguments));
}

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

// A FIFO, socket or device named like media: opening it for reading can block
// for good, so it is never handed on as a file.
bool isSpecialFile(const std::filesystem::path& url) {
    // stat follows links, so a link to a FIFO is caught as well. If stat fails, as for a missing
    // file, the answer is false and the caller's own `exists` decides.
    struct stat info {};
    return ::stat(url.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

}  // namespace

bool AppState::hasContent() const {
    return referenceVideo().has_value() || !audioFiles().empty() || !extraVideos().empty() ||
           !deduzEzuruVideos().empty() || !multiMonoVorbereitungen().empty() || !aafVorbereitungen().empty();
}

// The path built from the key is both started and stored, so that a later stop is given exactly
// the path access was started with.
void AppState::startFolderSecurityScope(const Path& folder) {
    const std::string key = inputScopeKey(folder);
    if (inputSecurityScopedURLs().contains(key)) return;
    const Path resolved(key);
    if (!inputScopeAccess.start || !inputScopeAccess.start(resolved)) return;
    inputSecurityScopedURLs.modify([&](auto& registry) { registry[key] = resolved; });
    static const Logger log("security-scope");
    log.debug("Ordner-Scope gestartet: " + logPrivate(key));
}

void AppState::classifyDroppedEntries(const std::vector<DroppedMediaEntry>& entries, bool projectOnly) {
    PathSet seen;
    std::vector<DroppedMediaEntry> cloudEntries;
    std::vector<Path> projects, skippedProjects, unsupported, missing, videos, audio;
    std::vector<std::pair<Path, MediaKind>> dropOrder;

    for (const DroppedMediaEntry& entry : entries) {
        // A file reached twice, say on its own and again inside a dropped folder, is taken in
        // once; the first entry wins.
        if (seen.contains(entry.resolvedURL)) continue;
        if (entry.isAAF) {
            seen.insert(entry.resolvedURL);
            // A project is imported only from a project drop and only if dropped directly. In a
            // mixed drop or inside a folder it is skipped, and the notice names the first one
            // skipped.
            if (!projectOnly || entry.insideFolder)
                skippedProjects.push_back(entry.url);
            else if (entry.exists)
                projects.push_back(entry.url);
            else
                missing.push_back(entry.url);
            continue;
        }
        // Here and below, what cannot be used is reported only if it was dropped directly. A
        // folder may hold all sorts of other files, which are passed over silently.
        if (!entry.kind || (entry.exists && isSpecialFile(entry.url))) {
            if (entry.insideFolder) continue;
            (entry.exists ? unsupported : missing).push_back(entry.url);
            continue;
        }
        // Asked before `exists`, so that the container check, which reads the file, is not run on
        // an entry that still has to be fetched.
        if (entry.needsCloudMaterialization) {
            seen.insert(entry.resolvedURL);
            cloudEntries.push_back(entry);
        } else if (entry.exists) {
            // Bytes that are no picture container are refused here, not at Start.
            if (*entry.kind == MediaKind::video && !MediaAsset::startsLikeKnownContainer(entry.url)) {
                if (!entry.insideFolder) unsupported.push_back(entry.url);
                continue;
            }
            seen.insert(entry.resolvedURL);
            (*entry.kind == MediaKind::video ? videos : audio).push_back(entry.url);
            // Keeps videos and audio in one common order, which the two separate lists lose.
            dropOrder.emplace_back(entry.url, *entry.kind);
        } else if (!entry.insideFolder) {
            missing.push_back(entry.url);
        }
    }

    const QPointer<AppState> weak(this);
    const QUuid session = sessionID();
    for (const DroppedMediaEntry& entry : cloudEntries) {
        const bool insideFolder = entry.insideFolder;
        cloudPrep().prepare(
            entry.url, [weak, session] { return isCurrentSession(weak, session); },
            [weak, insideFolder](const Path& url) { intakeMaterializedFile(weak, url, insideFolder); },
            [weak](const Path& url) { reportCloudMaterializationFailure(weak, url); });
    }
    for (const Path& project : projects) startAAFImport(project, std::nullopt);
    if (!skippedProjects.empty())
        showNotice(localizedText("aaf.notice.projectSkippedInDrop", {fileName(skippedProjects.front())}));
    // Every refused file is named, a line each.
    for (const Path& url : unsupported) showIntakeProblem(localizedText("error.unsupportedFile", {fileName(url)}));
    for (const Path& url : missing) showIntakeProblem(localizedText("error.sourceMissing", {fileName(url)}));

    std::vector<Path> orderURLs;
    orderURLs.reserve(dropOrder.size());
    for (const auto& [url, kind] : dropOrder) orderURLs.push_back(url);
    recordMiniDropOrder(orderURLs);
    retainForceFieldCandidate(dropOrder);

    const PathSet droppedAudio(audio.begin(), audio.end());
    // Listed files join the candidates so that a dropped channel can complete a group begun by an
    // earlier drop.
    std::vector<Path> candidates = audio;
    for (const Path& url : multiMonoCandidatesInWorkspace()) {
        if (!droppedAudio.contains(url)) candidates.push_back(url);
    }
    MultiMonoErkennung::Gruppierung grouping = MultiMonoErkennung::groupCandidates(candidates);
    std::vector<MultiMonoErkennung::Gruppe> groups;
    for (MultiMonoErkennung::Gruppe& group : grouping.gruppen) {
        const std::vector<Path> urls = group.urls();
        // Groups made up solely of listed files are left as they are. If the left channel is
        // listed and the right one dropped, their group counts; two channels that were both listed
        // before do not.
        if (std::any_of(urls.begin(), urls.end(), [&](const Path& url) { return droppedAudio.contains(url); }))
            groups.push_back(std::move(group));
    }
    if (groups.empty()) {
        addDroppedMedia(videos, audio);
        return;
    }
    std::vector<Path> singles;
    // The rest can also hold files from the workspace. They are listed already, so only dropped
    // ones go on as singles.
    for (const Path& url : grouping.rest) {
        if (droppedAudio.contains(url)) singles.push_back(url);
    }
    groupMultiMonoFiles(groups, singles, videos);
}

bool AppState::isCurrentSession(const QPointer<AppState>& state, QUuid session) {
    return state && state->sessionID() == session;
}

void AppState::intakeMaterializedFile(const QPointer<AppState>& state, const Path& url, bool insideFolder) {
    if (!state) return;
    state->classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{url, insideFolder}}), false);
}

void AppState::reportCloudMaterializationFailure(const QPointer<AppState>& state, const Path& url) {
    if (!state) return;
    state->errorMessage.set(localizedText("error.cloudMaterialization", {fileName(url)}));
}

}  // namespace tarvello
