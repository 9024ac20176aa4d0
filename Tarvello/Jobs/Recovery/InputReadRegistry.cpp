/*
 * Counts current readings per path and hands out leases that raise the counts when made and lower
 * them when released. Releasing a lease moves its payload out under the lease's own lock, so its
 * counts drop once, either at once or through a callback on the record owner. The registry's lock
 * guards the counts alone.
 */
#include "Tarvello/Jobs/Recovery/InputReadRegistry.h"

#include <cerrno>

#include "Tarvello/Foundation/Output/FileOperationError.h"

namespace tarvello {
namespace fs = std::filesystem;

std::shared_ptr<InputReadRegistry> InputReadRegistry::make(std::function<void()> onReaderFinished) {
    return std::shared_ptr<InputReadRegistry>(new InputReadRegistry(std::move(onReaderFinished)));
}

std::shared_ptr<InputReadRegistry::Lease> InputReadRegistry::acquireLease(std::set<fs::path> urls,
                                                                          std::shared_ptr<RecoveryScopeOwner> recovery,
                                                                          std::shared_ptr<JobRecoveryRecordOwner> record) {
    auto custody = std::make_shared<const TarvelloTemporaryWorkspace::InputCustody>(
        TarvelloTemporaryWorkspace::retainInputs(urls));
    {
        std::lock_guard guard(lock_);
        retain(urls);
    }
    return std::make_shared<Lease>(
        Lease::Payload{shared_from_this(), std::move(urls), std::move(recovery), std::move(record), std::move(custody)});
}

bool InputReadRegistry::isReading(const fs::path& url) const {
    std::lock_guard guard(lock_);
    return counts_.contains(url);
}

void InputReadRegistry::retain(const std::set<fs::path>& urls) {
    for (const fs::path& url : urls) ++counts_[url];
}

void InputReadRegistry::finishReading(const std::set<fs::path>& urls) {
    {
        std::lock_guard guard(lock_);
        for (const fs::path& url : urls) {
            auto count = counts_.find(url);
            if (count == counts_.end()) continue;
            // isReading asks only whether an entry exists, so the last reading erases it instead
            // of leaving a zero. Two leases on one file give 2, then 1, then no entry.
            if (count->second <= 1)
                counts_.erase(count);
            else
                --count->second;
        }
    }
    // Runs after the lock is dropped, so the callback can call isReading without deadlocking on
    // the same mutex.
    if (onReaderFinished_) onReaderFinished_();
}

void InputReadRegistry::Lease::release() {
    std::optional<Payload> payload;
    {
        std::lock_guard guard(lock_);
        payload.swap(payload_);
    }
    if (!payload) return;
    auto registry = payload->registry;
    auto urls = payload->urls;
    if (auto record = payload->record) {
        // The captured copies keep the registry and the paths alive until the record owner runs
        // the callback.
        record->appendReleaseCallback([registry, urls] { registry->finishReading(urls); });
        record.reset();
        payload.reset();
        return;
    }
    // Drops this lease's custody and recovery references before the finished callback can run.
    payload.reset();
    registry->finishReading(urls);
}

std::shared_ptr<InputReadRegistry::Lease> InputReadRegistry::Lease::duplicate() const {
    std::lock_guard guard(lock_);
    if (!payload_) throw FileOperationError(FileOperationError::Code::fileReadNoPermission);
    Payload copy = *payload_;
    {
        // Lock order is lease first, then registry; finishReading takes no lease lock, so the
        // order is not reversed.
        std::lock_guard registryGuard(copy.registry->lock_);
        copy.registry->retain(copy.urls);
    }
    return std::make_shared<Lease>(std::move(copy));
}

void InputReadRegistry::Lease::checkValid() const {
    std::lock_guard guard(lock_);
    if (!payload_) throw FileOperationError(FileOperationError::Code::fileReadNoPermission);
    if (payload_->temporary && payload_->temporary->failure)
        throw FileOperationError(FileOperationError::Code::fileReadNoPermission, {}, EACCES);
}

}  // namespace tarvello
