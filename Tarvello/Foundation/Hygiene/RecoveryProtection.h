#pragma once

#include <filesystem>
#include <memory>

namespace tarvello {

// What cleanup asks of the job recovery store: which paths jobs waiting for
// recovery still need. The store lives above the ground it protects, so it
// installs itself here; until one is installed, everything counts as protected.
class RecoveryProtection {
public:
    virtual ~RecoveryProtection() = default;

    // Reloads what is stored; never throws.
    virtual void reconcile() noexcept = 0;

    // True while cleanup is blocked, or when `path` is a protected item or a
    // folder that holds one.
    virtual bool isProtected(const std::filesystem::path& path) const = 0;

    // The installed protection, else one that protects everything.
    static RecoveryProtection& shared();
    static void install(std::shared_ptr<RecoveryProtection> protection);
};

}  // namespace tarvello
