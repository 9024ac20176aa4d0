#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Tarvello/AAF/AAFPreparedProjectStore.h"

namespace tarvello {

class JobRecoveryStore;

// Keeps an AAF export's archive record, the lease on its prepared project and
// the read counts of its inputs alive until the export job and every read lease
// of its inputs are done with them. When the last holder lets go, a background
// thread removes the record, closes the project, runs the release callbacks in
// order and then `onReleased`.
class JobRecoveryRecordOwner {
public:
    JobRecoveryRecordOwner(std::string id, std::shared_ptr<JobRecoveryStore> store,
                           std::unique_ptr<AAFPreparedProjectDirectoryLease> projectLease,
                           std::function<void()> onReleased);
    ~JobRecoveryRecordOwner();
    JobRecoveryRecordOwner(const JobRecoveryRecordOwner&) = delete;
    JobRecoveryRecordOwner& operator=(const JobRecoveryRecordOwner&) = delete;

    const std::string& id() const { return id_; }

    // Tombstones the record when the user cancels the export, so that a crash
    // before the owner ends does not offer it again. Throws the archive's error,
    // and JobRecoveryArchive::Failure invalidRecord when there is no record or
    // no archive.
    void markCancelled();

    // Run when the owner ends (a read lease hands its count release over here).
    void appendReleaseCallback(std::function<void()> callback);

private:
    struct ReleaseState {
        std::unique_ptr<AAFPreparedProjectDirectoryLease> projectLease;
        std::vector<std::function<void()>> callbacks;
    };

    std::string id_;
    std::shared_ptr<JobRecoveryStore> store_;
    std::mutex releaseLock_;
    ReleaseState releaseState_;
    std::function<void()> onReleased_;
};

}  // namespace tarvello
