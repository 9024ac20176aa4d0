/*
 * Holds the installed protection behind a mutex and hands it out by reference. Until install is
 * called, and after an install with null, a default that answers true for each path blocks
 * cleanup.
 */
#include "Tarvello/Foundation/Hygiene/RecoveryProtection.h"

#include <mutex>
#include <vector>

namespace tarvello {
namespace {

class ProtectEverything final : public RecoveryProtection {
public:
    void reconcile() noexcept override {}
    bool isProtected(const std::filesystem::path&) const override { return true; }
};

std::mutex& installMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<RecoveryProtection>& installed() {
    static std::shared_ptr<RecoveryProtection> protection = std::make_shared<ProtectEverything>();
    return protection;
}

}  // namespace

RecoveryProtection& RecoveryProtection::shared() {
    // The lock covers fetching the reference, not the calls made through it.
    std::lock_guard lock(installMutex());
    return *installed();
}

void RecoveryProtection::install(std::shared_ptr<RecoveryProtection> protection) {
    std::lock_guard lock(installMutex());
    // Installed protections live for the process: a hygiene run may hold a reference.
    static std::vector<std::shared_ptr<RecoveryProtection>> keep;
    if (!protection) protection = std::make_shared<ProtectEverything>();
    // Without this entry, replacing a protection could destroy it while a reference from shared is
    // still in use.
    keep.push_back(protection);
    installed() = std::move(protection);
}

}  // namespace tarvello
