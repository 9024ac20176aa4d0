#include "Tarvello/Jobs/Recovery/JobRecoveryRecordOwner.h"

#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"

namespace tarvello {

JobRecoveryRecordOwner::JobRecoveryRecordOwner(std::string id, std::shared_ptr<JobRecoveryStore> store,
                                               std::unique_ptr<AAFPreparedProjectDirectoryLease> projectLease,
                                               std::function<void()> onReleased)
    : id_(std::move(id)), store_(std::move(store)), onReleased_(std::move(onReleased)) {
    releaseState_.projectLease = std::move(projectLease);
}

JobRecoveryRecordOwner::~JobRecoveryRecordOwner() {
    // The state leaves under its lock; after that nothing can be appended.
    auto state = std::make_shared<ReleaseState>();
    {
        std::lock_guard guard(releaseLock_);
        state->projectLease = std::move(releaseState_.projectLease);
        state->callbacks = std::move(releaseState_.callbacks);
    }
    auto task = [id = id_, store = store_, state, onReleased = onReleased_] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        if (store) store->remove(id);
        state->projectLease.reset();
        for (const auto& callback : state->callbacks)
            if (callback) callback();
        if (onReleased) onReleased();
    };
    // Never on the thread that dropped the last reference: that may be the main
    // thread, and the removal may wait for the recovery lock file.
    try {
        std::thread(task).detach();
    } catch (const std::exception&) {
        task();
    }
}

void JobRecoveryRecordOwner::markCancelled() {
    using Failure = JobRecoveryArchive::Failure;
    auto marked = store_ ? store_->markArchivedExportCancelled(id_) : std::nullopt;
    if (!marked || !*marked) throw Failure(Failure::Case::invalidRecord);
}

void JobRecoveryRecordOwner::appendReleaseCallback(std::function<void()> callback) {
    std::lock_guard guard(releaseLock_);
    releaseState_.callbacks.push_back(std::move(callback));
}

}  // namespace tarvello
