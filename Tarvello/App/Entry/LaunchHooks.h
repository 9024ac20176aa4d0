#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"

namespace tarvello {

class AppState;

// The stem model manager's slot for the factory of its inference backends.
namespace DudarEzeduBackendFactory {

// A catalogue entry and its weight file, when one was found.
using Factory = std::function<std::shared_ptr<DudarEzeduBackend>(const DudarEzeduModelManifest& manifest,
                                                                 const std::optional<std::filesystem::path>& weights)>;

// Replaces the held factory under the slot's lock.
void install(Factory factory);
// The held factory, read under the slot's lock; empty until installed.
Factory current();
// The network on the CPU: a backend for the vocal and the four-stem model,
// loaded by the manager; any other model is refused as unavailable.
void installDefault();

}  // namespace DudarEzeduBackendFactory

// The separation models a launch works with: what a launcher of the program sets
// before the application object is made; empty members keep the built-in ones.
namespace DudarEzeduLaunchCatalogue {
struct Catalogue {
    // The primary model of a mode, in place of the built-in catalogue's.
    std::function<std::optional<DudarEzeduModelManifest>(DudarEzeduMode)> primaryFor;
    // The backends the launch installs, in place of the network on the CPU.
    DudarEzeduBackendFactory::Factory backends;
};
Catalogue& catalogue();
}  // namespace DudarEzeduLaunchCatalogue

// Offers the recovery of jobs an earlier run left queued, in a message box
// unless the state already has its own question.
namespace JobRecoveryOffer {
using Hook = std::function<void(AppState&)>;
Hook& hook();
}  // namespace JobRecoveryOffer

}  // namespace tarvello
