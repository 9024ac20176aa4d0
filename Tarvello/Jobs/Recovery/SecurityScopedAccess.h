#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvello {

// Access to a file found again after a restart (and the workspace lease that
// keeps it): its stop action runs at most once, on the first stop() or when the
// object ends, from whichever thread.
class SecurityScopedAccess {
public:
    explicit SecurityScopedAccess(std::function<void()> stopAction) : stop_(std::move(stopAction)) {}
    ~SecurityScopedAccess() { stop(); }
    SecurityScopedAccess(const SecurityScopedAccess&) = delete;
    SecurityScopedAccess& operator=(const SecurityScopedAccess&) = delete;

    void stop() {
        std::function<void()> action;
        {
            std::lock_guard guard(lock_);
            action.swap(stop_);
        }
        if (action) action();
    }

private:
    std::mutex lock_;
    std::function<void()> stop_;
};

// The accesses a job rebuilt after a restart holds; stopped in order when it ends.
class RecoveryScopeOwner {
public:
    explicit RecoveryScopeOwner(std::vector<std::shared_ptr<SecurityScopedAccess>> accesses)
        : accesses_(std::move(accesses)) {}
    ~RecoveryScopeOwner() {
        for (const auto& access : accesses_)
            if (access) access->stop();
    }
    RecoveryScopeOwner(const RecoveryScopeOwner&) = delete;
    RecoveryScopeOwner& operator=(const RecoveryScopeOwner&) = delete;

    const std::vector<std::shared_ptr<SecurityScopedAccess>>& accesses() const { return accesses_; }

private:
    std::vector<std::shared_ptr<SecurityScopedAccess>> accesses_;
};

}  // namespace tarvello
