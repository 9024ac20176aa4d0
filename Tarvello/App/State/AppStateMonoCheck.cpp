#include <algorithm>
#include <exception>

#include <QCoro/QCoroFuture>
#include <QtCore/QPointer>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MonoCandidates.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace {

bool monoCheckEnabled() {
    try {
        const auto defaults = TarvelloTestEnvironment::defaults();
        // Unset reads as the registered default, which is on.
        return !defaults->object("check.mono.enabled") || defaults->boolean("check.mono.enabled");
    } catch (const std::exception&) {
        return true;
    }
}

// `list` followed by every URL of `more` it does not hold yet, in order.
std::vector<AppState::Path> appendingNew(std::vector<AppState::Path> list, const std::vector<AppState::Path>& more) {
    for (const auto& url : more)
        if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(url);
    return list;
}

}  // namespace

QCoro::Task<std::vector<AppState::Path>> AppState::findMonoCandidates(std::vector<Path> urls, std::stop_token stop) {
    if (!monoCheckEnabled()) co_return std::vector<Path>{};
    // The telephony formats are mono anyway.
    if (const auto settings = settingsRef().lock();
        settings && (settings->audioFormat() == AudioFormatOption::g711uLaw ||
                     settings->audioFormat() == AudioFormatOption::g711aLaw))
        co_return std::vector<Path>{};
    // A stem the program rendered from a project's clips carries a mono clip on
    // both channels by design: the question is for the user's own files.
    std::erase_if(urls, [](const Path& url) { return ProjektHerkunft::lookup(url).has_value(); });
    if (urls.empty()) co_return std::vector<Path>{};
    QPointer<AppState> self(this);
    beginCheckingFiles();
    std::vector<Path> result;
    try {
        auto checking = AsyncBridge::inBackground(
            [urls = std::move(urls), stop] { return checkMonoCandidates(urls, monoCheckConcurrency, stop); });
        result = co_await std::move(checking);
    } catch (const std::exception&) {
        result.clear();  // a check that could not run finds nothing
    }
    if (self) self->endCheckingFiles();
    co_return result;
}

void AppState::continueAfterMonoCheck(const std::vector<Path>& urls, QUuid session, const std::vector<Path>& mono,
                                      std::stop_token stop) {
    if (sessionID() != session) return;  // a reset already gave everything back
    if (stop.stop_requested()) {
        // Cancelled without a reset: nothing else would give these files back.
        releaseStartReservations(urls);
        return;
    }
    if (mono.empty()) {
        proceedAfterMonoCheck(urls);
        return;
    }
    pendingMonoWarning.set(appendingNew(pendingMonoWarning().value_or(std::vector<Path>{}), mono));
    pendingMonoChainURLs.set(appendingNew(pendingMonoChainURLs(), urls));
}

void AppState::proceedAfterMonoCheck(const std::vector<Path>& urls) {
    if (!referenceVideo())
        startAudioJobsWithoutReference(urls);
    else
        startReferenceLengthCheck(urls);
}

void AppState::continueAfterMonoWarning(bool keepMono) {
    if (!pendingMonoWarning()) return;
    const std::vector<Path> mono = *pendingMonoWarning();
    pendingMonoWarning.set(std::nullopt);
    const std::vector<Path> chain = pendingMonoChainURLs();
    pendingMonoChainURLs.set({});

    PathSet listed;
    for (const MediaFile& file : audioFiles()) listed.insert(file.url());
    const PathSet chained(chain.begin(), chain.end());
    std::vector<Path> start;
    for (const Path& url : chain)
        if (listed.contains(url) && !processedAudioURLs().contains(url)) start.push_back(url);
    // Files added while the question was open and held by no other start.
    for (const MediaFile& file : audioFiles()) {
        const Path& url = file.url();
        if (!processedAudioURLs().contains(url) && !startreservierungen().contains(url) && !chained.contains(url) &&
            std::find(start.begin(), start.end(), url) == start.end())
            start.push_back(url);
    }
    startreservierungen.modify([&](PathSet& reserved) { reserved.insert(start.begin(), start.end()); });

    if (keepMono) {
        proceedAfterMonoCheck(start);
        return;
    }
    const PathSet monoSet(mono.begin(), mono.end());
    std::vector<Path> filtered;
    for (const Path& url : start)
        if (!monoSet.contains(url)) filtered.push_back(url);
    releaseStartReservations(mono);
    for (const Path& url : mono) {
        if (!stackSum().stacks.contains(url)) continue;
        std::vector<Path> leaving;
        stackSum.modify([&](StackSumStore& store) { leaving = store.removeStack(url); });
        retireWorkResourcesOfURLs(leaving);
    }
    audioFiles.modify([&](std::vector<MediaFile>& files) {
        std::erase_if(files, [&](const MediaFile& file) { return monoSet.contains(file.url()); });
    });
    audioFileIndexStale = true;
    skippedMonoFiles.set(appendingNew(skippedMonoFiles(), mono));
    scheduleInspectorReveal();
    proceedAfterMonoCheck(filtered);
}

void AppState::cancelMonoWarning() {
    if (!pendingMonoWarning()) return;
    const std::vector<Path> chain = pendingMonoChainURLs();
    pendingMonoWarning.set(std::nullopt);
    pendingMonoChainURLs.set({});
    // The waiting starts end here; their files are free for the next Start.
    releaseStartReservations(chain);
}

void AppState::scheduleInspectorReveal() { updateInspectorVisibility(true, true); }

void AppState::dismissSkippedMonoFile(const Path& url) {
    skippedMonoFiles.modify([&](std::vector<Path>& files) { std::erase(files, url); });
    updateInspectorVisibility(false);
}

}  // namespace tarvello
