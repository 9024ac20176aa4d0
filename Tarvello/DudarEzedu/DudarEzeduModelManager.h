#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduLockedBox.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"

namespace tarvello {

// The one place where stem models come into memory. A model is loaded once
// however many callers ask for it at the same time (downloading and checking its
// weight file first when needed), counted while held and dropped when idle under
// memory pressure. All state sits under one mutex; a waiting caller leaves at
// once when its stop token fires, and the load goes on for the others.
class DudarEzeduModelManager {
public:
    using Backend = std::shared_ptr<DudarEzeduBackend>;
    // A catalogue entry and its weight file, when one was found.
    using Factory = std::function<Backend(const DudarEzeduModelManifest& manifest,
                                          const std::optional<std::filesystem::path>& weights)>;
    using Progress = std::function<void(double)>;

    struct Folders {
        std::filesystem::path weights;  // downloaded files, which a failed check deletes
        std::filesystem::path shipped;  // the program's own files, which win and stay
    };

    // Created on first use, with the pressure monitor's handler installed.
    static DudarEzeduModelManager& shared();
    // Empty until the application installs the network's factory at launch.
    static DudarEzeduLockedBox<Factory>& backendFactory();

    DudarEzeduModelManager();
    explicit DudarEzeduModelManager(Folders folders);
    ~DudarEzeduModelManager();
    DudarEzeduModelManager(const DudarEzeduModelManager&) = delete;
    DudarEzeduModelManager& operator=(const DudarEzeduModelManager&) = delete;

    // The loaded backend of the entry's model; blocks until it is there. Every
    // return obliges the caller to one release(). Progress gets download
    // fractions only. Throws CancellationError when `stop` fires, else the load's
    // DudarEzeduError.
    Backend backend(const DudarEzeduModelManifest& manifest, bool allowDownload, Progress progress = {},
                    std::stop_token stop = {});
    void release(const std::string& modelID);
    // The weight file a load would use: shipped, else downloaded, else none.
    std::optional<std::filesystem::path> weightsURL(const DudarEzeduModelManifest& manifest) const;
    // Where a user places a model's weight file (created when missing).
    std::filesystem::path weightsFolder() const;

    // Unloads every resident model that nobody holds and nobody is loading.
    void unloadUnusedModels();
    // Fails every waiter, cancels every load and unloads everything.
    void unloadAll();

    std::int64_t useCount(const std::string& modelID) const;
    bool isResident(const std::string& modelID) const;
    bool isInFlight(const std::string& modelID) const;
    // Callers waiting for the model's load under way.
    std::int64_t waiterCount(const std::string& modelID) const;
    // Least recently used first.
    std::vector<std::string> usageOrder() const;

    // Models made resident outside a flight, with their own clear action.
    void addResidentModel(const std::string& key, std::function<void()> clear);
    void setUseCount(const std::string& key, std::int64_t uses);
    // A model held as being loaded is never unloaded as unused.
    void setLoading(const std::string& key, bool loading);
    std::vector<std::string> residentModelKeys() const { return usageOrder(); }
    void unloadIdleModels() { unloadUnusedModels(); }

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tarvello
