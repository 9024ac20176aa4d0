#include "Tarvello/App/Entry/LaunchHooks.h"

#include <atomic>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Log/Log.h"

namespace tarvello {

namespace ToolchainDCPBackend {
namespace {
std::atomic<bool> registered{false};
}

void registerIfAvailable() {
    if (registered.load()) return;
    for (const char* name : toolNames) {
        if (::access(Bundle::toolPath(name).c_str(), X_OK) != 0) {
            Logger("app").info(std::string("DCP-Werkzeug fehlt: ") + name);
            return;
        }
    }
    registered.store(true);
}

bool isRegistered() { return registered.load(); }
}  // namespace ToolchainDCPBackend

namespace DudarEzeduBackendFactory {
namespace {
std::mutex& slotLock() {
    static std::mutex lock;
    return lock;
}
Factory& slot() {
    static Factory factory;
    return factory;
}
}  // namespace

void install(Factory factory) {
    Factory released;
    {
        std::lock_guard guard(slotLock());
        released = std::exchange(slot(), std::move(factory));
    }
}

Factory current() {
    std::lock_guard guard(slotLock());
    return slot();
}

void installDefault() {
    install([](const std::string& modelIdentifier, const std::filesystem::path&) -> std::unique_ptr<InferenceBackend> {
        throw std::runtime_error("no stem separation network for model " + modelIdentifier);
    });
}
}  // namespace DudarEzeduBackendFactory

namespace JobRecoveryOffer {
Hook& hook() {
    static Hook offer;
    return offer;
}
}  // namespace JobRecoveryOffer

}  // namespace tarvello
