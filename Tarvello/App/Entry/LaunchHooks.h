#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tarvello {

class AppState;

// The cinema toolchain: the frame encoder, "asdcp-wrap" and "asdcp-info" among
// the bundle's tools. Registered once when all three are there.
namespace ToolchainDCPBackend {
inline constexpr const char* toolNames[] = {"vadezi-jcodec", "asdcp-wrap", "asdcp-info"};
void registerIfAvailable();
bool isRegistered();
}  // namespace ToolchainDCPBackend

// The slot through which the stem model manager makes its inference backend.
namespace DudarEzeduBackendFactory {

// What the model manager needs of a loaded network.
class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;
};

// The model's identifier and its weights file.
using Factory =
    std::function<std::unique_ptr<InferenceBackend>(const std::string& modelIdentifier, const std::filesystem::path& weights)>;

// Replaces the held factory under the slot's lock.
void install(Factory factory);
// The held factory, read under the slot's lock; empty until installed.
Factory current();
// The network backend of the application: this build knows no model, so every
// call throws std::runtime_error, and the manager reports the model as unusable.
void installDefault();

}  // namespace DudarEzeduBackendFactory

// Offers the recovery of jobs an earlier run left queued, in a message box
// unless the state already has its own question.
namespace JobRecoveryOffer {
using Hook = std::function<void(AppState&)>;
Hook& hook();
}  // namespace JobRecoveryOffer

}  // namespace tarvello
