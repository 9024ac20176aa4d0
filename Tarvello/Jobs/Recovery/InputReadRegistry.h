#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Tarvello/Jobs/Recovery/JobRecoveryRecordOwner.h"
#include "Tarvello/Jobs/Recovery/SecurityScopedAccess.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"

namespace tarvello {

// Counts, per file, the readers that hold it, so that renaming and cleanup keep
// away from files being read. URLs are compared exactly as given.
class InputReadRegistry : public std::enable_shared_from_this<InputReadRegistry> {
public:
    class Lease;

    // `onReaderFinished` runs after a reading ended and its counts were lowered,
    // on whichever thread released it.
    static std::shared_ptr<InputReadRegistry> make(std::function<void()> onReaderFinished = {});

    // Raises the counts of `urls` and takes shared leases on the owned temporary
    // workspaces that hold any of them. Never fails: a workspace that cannot be
    // leased is reported by Lease::checkValid.
    std::shared_ptr<Lease> acquireLease(std::set<std::filesystem::path> urls,
                                        std::shared_ptr<RecoveryScopeOwner> recovery = nullptr,
                                        std::shared_ptr<JobRecoveryRecordOwner> record = nullptr);

    bool isReading(const std::filesystem::path& url) const;

private:
    explicit InputReadRegistry(std::function<void()> onReaderFinished) : onReaderFinished_(std::move(onReaderFinished)) {}
    void retain(const std::set<std::filesystem::path>& urls);  // lock_ held
    void finishReading(const std::set<std::filesystem::path>& urls);

    mutable std::mutex lock_;
    std::map<std::filesystem::path, std::int64_t> counts_;
    std::function<void()> onReaderFinished_;
};

// One reading of a set of files. The reading ends once, at the first release or
// when the lease ends. With an AAF export's record owner the counts drop only
// when that owner has ended (after its record and project are gone).
class InputReadRegistry::Lease {
public:
    struct Payload {
        std::shared_ptr<InputReadRegistry> registry;
        std::set<std::filesystem::path> urls;
        std::shared_ptr<RecoveryScopeOwner> recovery;
        std::shared_ptr<JobRecoveryRecordOwner> record;
        std::shared_ptr<const TarvelloTemporaryWorkspace::InputCustody> temporary;
    };

    explicit Lease(Payload payload) : payload_(std::move(payload)) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Any number of times, from any thread; only the first call acts.
    void release();
    // A second, independent lease on the same files sharing the recovery owner,
    // the record owner and the workspace custody. Only for a lease not released.
    std::shared_ptr<Lease> duplicate() const;
    // Throws FileOperationError fileReadNoPermission when the lease was released
    // or a workspace holding its files could not be leased.
    void checkValid() const;

private:
    mutable std::mutex lock_;
    std::optional<Payload> payload_;
};

}  // namespace tarvello
