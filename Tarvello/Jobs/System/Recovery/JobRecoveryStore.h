#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Jobs/Hygiene/RecoveryProtection.h"

namespace tarvello {

// The job recovery store, so far only as far as temporary cleanup needs it: which
// inputs jobs waiting for recovery still need, and whether cleanup is blocked
// because the stored descriptors could not be read completely.
class JobRecoveryStore final : public RecoveryProtection {
public:
    // Reads the inputs of the stored recovery descriptors; none when the reading
    // was incomplete (then every cleanup stays blocked).
    using DescriptorInputs = std::function<std::optional<std::vector<std::filesystem::path>>()>;

    // With `cleanupBlocked` the store protects everything until a reconciliation
    // reads complete descriptors; without it, it reconciles at once.
    JobRecoveryStore(std::shared_ptr<Defaults> defaults, std::optional<std::filesystem::path> root,
                     bool cleanupBlocked, DescriptorInputs descriptorInputs = {});
    JobRecoveryStore(const JobRecoveryStore&) = delete;
    JobRecoveryStore& operator=(const JobRecoveryStore&) = delete;

    // The process-wide store on TarvelloTestEnvironment::defaults(), made once and
    // installed as the protection that temporary cleanup consults.
    static JobRecoveryStore& shared();

    // Reloads the descriptors and replaces the protected paths (each input and the
    // owned workspace that holds it). Never throws.
    void reconcile() noexcept override;

    // True while cleanup is blocked; else when `path` is a protected item or a
    // folder that holds one.
    bool isProtected(const std::filesystem::path& path) const override;

private:
    std::shared_ptr<Defaults> defaults_;
    std::optional<std::filesystem::path> root_;
    DescriptorInputs descriptorInputs_;
    mutable std::mutex protectionMutex_;
    std::vector<std::filesystem::path> protectedPaths_;
    bool cleanupBlocked_ = false;
};

}  // namespace tarvello
