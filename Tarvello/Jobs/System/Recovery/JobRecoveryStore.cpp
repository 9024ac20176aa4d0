/*
 * Tells temporary cleanup which paths it must leave alone. A reconciliation gathers the inputs and
 * their workspace roots without the lock, then replaces the protected list under it; isProtected
 * compares against that list as text. An incomplete reading blocks cleanup, which makes every path
 * count as protected until a later reconciliation succeeds.
 */
#include "Tarvello/Jobs/System/Recovery/JobRecoveryStore.h"

#include "Tarvello/Jobs/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Jobs/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Jobs/Workspace/TestIsolation.h"

namespace tarvello {
namespace fs = std::filesystem;

JobRecoveryStore::JobRecoveryStore(std::shared_ptr<Defaults> defaults, std::optional<fs::path> root,
                                   bool cleanupBlocked, DescriptorInputs descriptorInputs)
    : defaults_(std::move(defaults)), root_(std::move(root)), descriptorInputs_(std::move(descriptorInputs)) {
    if (cleanupBlocked) {
        cleanupBlocked_ = true;
        return;
    }
    reconcile();
}

JobRecoveryStore& JobRecoveryStore::shared() {
    static const std::shared_ptr<JobRecoveryStore> store = [] {
        auto made = std::make_shared<JobRecoveryStore>(TarvelloTestEnvironment::defaults(), std::nullopt,
                                                       !currentProcessIsTestHost());
        RecoveryProtection::install(made);
        return made;
    }();
    return *store;
}

void JobRecoveryStore::reconcile() noexcept {
    std::optional<std::vector<fs::path>> inputs;
    try {
        // No descriptors are stored yet unless a source of them was given.
        inputs = descriptorInputs_ ? descriptorInputs_() : std::vector<fs::path>{};
    } catch (...) {
        // A source that throws counts as an incomplete reading, the same as one that returns
        // nothing.
        inputs.reset();
    }
    std::vector<fs::path> protectedPaths;
    if (inputs) {
        std::optional<TarvelloTemporaryWorkspace::Namespace> ns;
        try {
            ns = TarvelloTemporaryWorkspace::temporaryNamespace();
        } catch (...) {
        }
        for (const fs::path& input : *inputs) {
            protectedPaths.push_back(standardizedPath(input));
            if (!ns) continue;
            if (auto root = TarvelloTemporaryWorkspace::namespaceRoot(input, ns->rawBase, ns->canonicalBase))
                protectedPaths.push_back(*root);
        }
    }
    std::lock_guard lock(protectionMutex_);
    // List and flag change under one lock, so isProtected never sees a new list with an old flag;
    // a failed reading keeps the former list.
    if (inputs) protectedPaths_ = std::move(protectedPaths);
    cleanupBlocked_ = !inputs;
}

bool JobRecoveryStore::isProtected(const fs::path& path) const {
    const std::string candidate = standardizedPath(path).string();
    std::lock_guard lock(protectionMutex_);
    if (cleanupBlocked_) return true;
    for (const fs::path& item : protectedPaths_) {
        const std::string text = item.string();
        if (text == candidate) return true;
        // A bare prefix is not enough: with /a/b/c.wav protected, /a/b matches because a slash
        // follows, while /a/b/c does not. The root already ends in its slash, so it needs its own
        // case.
        if (text.size() > candidate.size() && text.compare(0, candidate.size(), candidate) == 0 &&
            (text[candidate.size()] == '/' || candidate == "/"))
            return true;
    }
    return false;
}

}  // namespace tarvello
