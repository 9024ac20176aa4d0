/*
 * Obtains write access to a destination folder before a job writes into it. A folder already
 * accessed passes at once; otherwise it is probed on a worker lane, and when the probe grants
 * nothing the user is asked through the chooser and the pick is checked on a lane as well. Prompts
 * run one at a time, ordered by folderChooserOpen_ and the queue of waiters. The manager can
 * change or vanish during a co_await, so a preparation asks after each of its waits whether it was
 * overtaken before it uses the result.
 */
#include <QtCore/QMetaObject>
#include <QCoro/QCoroFuture>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/DestinationFolderAccess.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

// Waits for the chooser like a second panel behind a modal one. A closing
// chooser hands its turn straight to the first waiter, so nobody slips in between.
struct JobManager::FolderChooserTurn {
    JobManager* manager;
    bool await_ready() const noexcept {
        // False suspends the caller into the queue. When the turn is free it is taken in the same
        // call that found it free.
        if (manager->folderChooserOpen_) return false;
        manager->folderChooserOpen_ = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> waiter) { manager->folderChooserWaiters_.push_back(waiter); }
    void await_resume() const noexcept {}
};

void JobManager::closeFolderChooser() {
    if (folderChooserWaiters_.empty()) {
        folderChooserOpen_ = false;
        return;
    }
    // folderChooserOpen_ stays true while the turn passes on. With A and B waiting, this close
    // wakes A, B stays queued, and a newcomer lines up behind B.
    auto next = folderChooserWaiters_.front();
    folderChooserWaiters_.pop_front();
    // Queued, so the next prompt starts from the event loop and not inside the destructor that
    // called here.
    QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

std::shared_ptr<Defaults> JobManager::folderBookmarkDefaults() const {
    return folderBookmarkDefaults_ ? folderBookmarkDefaults_ : TarvelloTestEnvironment::defaults();
}

QCoro::Task<std::optional<JobManager::Path>> JobManager::chooseFolderPrompt(Path folder) {
    QPointer<JobManager> self(this);
    FolderChooserTurn turn{this};
    co_await turn;
    // Created only after the turn was won, so each later exit, also one by exception, gives back
    // exactly one turn.
    struct Close {
        QPointer<JobManager> manager;
        ~Close() {
            if (manager) manager->closeFolderChooser();
        }
    } close{self};
    if (!folderChooser) co_return std::nullopt;
    FolderChooserRequest request{folder, localized("action.chooseFolder"), localized("error.writeProtected.message")};
    auto choosing = folderChooser(std::move(request));
    std::optional<Path> chosen = co_await std::move(choosing);
    co_return chosen;
}

// Bookmark and started access are kept even when nothing was granted; only a granted folder is
// noted as accessed.
bool JobManager::rememberFolderAccess(PreparedFolderAccess prepared, const Path& folder) {
    if (prepared.bookmark && prepared.chosen)
        DestinationFolderAccess::saveFolderBookmark(*folderBookmarkDefaults(), *prepared.chosen, *prepared.bookmark);
    if (prepared.access) keepStartedFolderAccess(std::move(prepared.access));
    if (!prepared.granted) return false;
    noteAccessedFolder(folder);
    return true;
}

// Yields true for access and false for a refusal. A stop, a cancel or an overtaken preparation
// throws CancellationError instead, so callers can tell the two apart.
QCoro::Task<bool> JobManager::prepareFolderAccess(Path folder, std::function<bool()> isCancelled, std::stop_token stop) {
    QPointer<JobManager> self(this);
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (stop.stop_requested() || aafTerminationRequested_ || cancelled()) throw CancellationError();
    if (accessedFolders_.contains(standardized(folder))) co_return true;

    const std::string generation = folderAccessGeneration_;
    const auto defaults = folderBookmarkDefaults();
    // What a lane found is dropped (its scope ends) when the preparation was overtaken.
    auto overtaken = [&] {
        // The test of self comes first: it keeps the later reads through self from touching a
        // destroyed manager.
        return !self || stop.stop_requested() || cancelled() || self->aafTerminationRequested_ ||
               self->folderAccessGeneration_ != generation;
    };

    PreparedFolderAccess probed;
    {
        auto probing = AsyncBridge::onLane(stop, [folder, isCancelled, defaults] {
            // The lane may reach this work long after it was queued, so the cancel is asked for
            // again.
            if (isCancelled && isCancelled()) throw CancellationError();
            return DestinationFolderAccess::probeFolderWritable(*defaults, folder);
        });
        probed = co_await probing;
    }
    if (overtaken()) throw CancellationError();
    if (rememberFolderAccess(std::move(probed), folder)) co_return true;

    auto prompt = chooseFolderPrompt(folder);
    const std::optional<Path> chosen = co_await std::move(prompt);
    // A chooser closed by the end of the program or of the request refused nothing.
    if (overtaken()) throw CancellationError();
    // No choice also results when no chooser is installed; both count as a refusal.
    if (!chosen) {
        Q_EMIT folderAccessRefused(QString::fromStdString(folder.string()));
        co_return false;
    }

    PreparedFolderAccess checked;
    {
        auto checking = AsyncBridge::onLane(stop, [chosen = *chosen, folder, isCancelled] {
            if (isCancelled && isCancelled()) throw CancellationError();
            return DestinationFolderAccess::checkChosenFolder(chosen, folder);
        });
        checked = co_await checking;
    }
    if (overtaken()) throw CancellationError();
    const bool granted = rememberFolderAccess(std::move(checked), folder);
    if (!granted) Q_EMIT folderAccessRefused(QString::fromStdString(folder.string()));
    co_return granted;
}

}  // namespace tarvello
