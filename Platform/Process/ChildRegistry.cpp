/*
 * Holds one process-wide registry pointer and falls back to a registry that ignores its children,
 * so callers of shared() need no null check.
 */
#include "Platform/Process/ChildRegistry.h"

#include <atomic>

namespace tarvello {
namespace {

class UnkeptChildren final : public ChildRegistry {
public:
    void registerChild(const std::shared_ptr<ChildProcess>&) override {}
};

std::atomic<ChildRegistry*>& installedChildRegistry() {
    static std::atomic<ChildRegistry*> installed{nullptr};
    return installed;
}

}  // namespace

ChildRegistry& ChildRegistry::shared() {
    static UnkeptChildren unkept;
    ChildRegistry* registry = installedChildRegistry().load();
    return registry ? *registry : unkept;
}

// The pointer is not owned: it must stay valid while installed, and null restores the fallback.
void ChildRegistry::install(ChildRegistry* registry) { installedChildRegistry().store(registry); }

}  // namespace tarvello
