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

// Offers the recovery of jobs an earlier run left queued, in a message box
// unless the state already has its own question.
namespace JobRecoveryOffer {
using Hook = std::function<void(AppState&)>;
Hook& hook();
}  // namespace JobRecoveryOffer

}  // namespace tarvello
