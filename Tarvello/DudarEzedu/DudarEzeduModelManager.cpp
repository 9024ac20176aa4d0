#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduWeights.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

const Logger& managerLog() {
    static const Logger log("processing");
    return log;
}

// A model that someone else loaded: unloading runs its own clear action once.
class ClearingBackend final : public DudarEzeduBackend {
public:
    explicit ClearingBackend(std::function<void()> clear) : clear_(std::move(clear)) {}
    const DudarEzeduModelManifest& manifest() const override { return manifest_; }
    void load() override {}
    void unload() override {
        std::function<void()> clear;
        {
            std::lock_guard lock(mutex_);
            clear = std::exchange(clear_, {});
        }
        if (clear) clear();
    }
    bool isLoaded() const override {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(clear_);
    }
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer&,
                                                                      std::stop_token) override {
        throw DudarEzeduError::withText(DudarEzeduError::Case::inferenceFailed, "Modell nicht geladen");
    }

private:
    DudarEzeduModelManifest manifest_;
    mutable std::mutex mutex_;
    std::function<void()> clear_;
};

bool isInside(const fs::path& file, const fs::path& folder) {
    const std::string f = file.lexically_normal().string();
    std::string d = folder.lexically_normal().string();
    if (!d.empty() && d.back() != '/') d += '/';
    return !d.empty() && f.rfind(d, 0) == 0;
}

}  // namespace

struct DudarEzeduModelManager::Core : std::enable_shared_from_this<Core> {
    struct Waiter {
        std::shared_ptr<DudarEzeduLockedBox<bool>> cancelled;
        Progress progress;
        bool answered = false;
        Backend backend;
        std::exception_ptr error;
    };
    using WaiterPtr = std::shared_ptr<Waiter>;

    struct Flight {
        std::string id;
        std::string generation;
        std::map<std::string, WaiterPtr> waiters;
        std::shared_ptr<std::stop_source> worker;
    };

    struct Result {
        Backend backend;
        std::exception_ptr error;
    };

    Folders folders;
    mutable std::mutex mutex;
    std::condition_variable_any answered;
    std::map<std::string, Backend> resident;
    std::vector<std::string> usageOrder;
    std::map<std::string, Flight> inFlight;
    std::string generation = makeUUIDString();
    std::map<std::string, std::int64_t> uses;
    std::set<std::string> pinned;

    fs::path weightsFolder() const {
        if (folders.weights.empty()) return DudarEzeduWeights::weightsDirectory();
        std::error_code ignored;
        fs::create_directories(folders.weights, ignored);
        return folders.weights;
    }
    fs::path shippedFolder() const {
        return folders.shipped.empty() ? DudarEzeduWeights::shippedDirectory() : folders.shipped;
    }

    void markUsedLocked(const std::string& modelID) {
        std::erase(usageOrder, modelID);
        usageOrder.push_back(modelID);
    }

    void releaseLocked(const std::string& modelID) {
        const auto it = uses.find(modelID);
        const std::int64_t left = (it == uses.end() ? 0 : it->second) - 1;
        if (left > 0)
            uses[modelID] = left;
        else if (it != uses.end())
            uses.erase(it);
    }

    static void answer(Waiter& waiter, Backend backend, std::exception_ptr error) {
        waiter.answered = true;
        waiter.backend = std::move(backend);
        waiter.error = std::move(error);
    }

    // The waiter goes; the last one takes its flight and stops its worker.
    void cancelWaiterLocked(const std::string& waiterID, const std::string& modelID) {
        const auto flight = inFlight.find(modelID);
        if (flight == inFlight.end()) return;
        const auto waiter = flight->second.waiters.find(waiterID);
        if (waiter == flight->second.waiters.end()) return;
        const WaiterPtr removed = waiter->second;
        flight->second.waiters.erase(waiter);
        if (flight->second.waiters.empty()) {
            if (flight->second.worker) flight->second.worker->request_stop();
            inFlight.erase(flight);
        }
        answer(*removed, nullptr, std::make_exception_ptr(CancellationError()));
    }

    void ensureFlightIsWanted(const std::string& modelID, const std::string& flightID, const std::string& flightGeneration,
                              const std::stop_token& stop) const {
        throwIfCancelled(stop);
        std::lock_guard lock(mutex);
        if (flightGeneration != generation) throw CancellationError();
        const auto flight = inFlight.find(modelID);
        if (flight == inFlight.end() || flight->second.id != flightID || flight->second.generation != flightGeneration)
            throw CancellationError();
        const bool live = std::any_of(flight->second.waiters.begin(), flight->second.waiters.end(),
                                      [](const auto& entry) { return !entry.second->cancelled->get(); });
        if (!live) throw CancellationError();
    }

    void reportProgress(const std::string& modelID, const std::string& flightID, double fraction) const {
        std::vector<Progress> callbacks;
        {
            std::lock_guard lock(mutex);
            const auto flight = inFlight.find(modelID);
            if (flight == inFlight.end() || flight->second.id != flightID) return;
            for (const auto& [id, waiter] : flight->second.waiters)
                if (waiter->progress && !waiter->cancelled->get()) callbacks.push_back(waiter->progress);
        }
        for (const auto& callback : callbacks) callback(fraction);
    }

    Backend loadBackend(const DudarEzeduModelManifest& manifest, bool allowDownload, const std::string& flightID,
                        const std::string& flightGeneration, const std::stop_token& stop) {
        using E = DudarEzeduError::Case;
        const std::string& modelID = manifest.modelID;
        ensureFlightIsWanted(modelID, flightID, flightGeneration, stop);
        const Factory factory = backendFactory().get();
        if (!factory) throw DudarEzeduError::withText(E::modelUnavailable, "no backend factory registered");

        const fs::path weights = weightsFolder();
        const fs::path shipped = shippedFolder();
        std::optional<fs::path> file = DudarEzeduWeights::localWeightsURL(manifest, weights, shipped);
        if (!file && manifest.downloadURL && allowDownload) {
            file = DudarEzeduWeights::download(
                manifest, *manifest.downloadURL, flightID,
                [this, &modelID, &flightID](double fraction) { reportProgress(modelID, flightID, fraction); }, stop,
                weights);
            ensureFlightIsWanted(modelID, flightID, flightGeneration, stop);
        } else if (!manifest.weightSHA256.empty()) {
            if (!file) throw DudarEzeduError::withText(E::modelUnavailable, modelID);
            const std::string actual = DudarEzeduValidator::sha256Hex(*file, stop);
            if (actual != manifest.weightSHA256) {
                // Only a file that can be fetched again goes: one placed by hand
                // for a model with no download address stays the user's.
                if (manifest.downloadURL && isInside(*file, weights) && !DudarEzeduWeights::isShipped(*file, shipped)) {
                    std::error_code ignored;
                    fs::remove(*file, ignored);
                }
                throw DudarEzeduError::modelHashMismatch(modelID, manifest.weightSHA256, actual);
            }
        }
        ensureFlightIsWanted(modelID, flightID, flightGeneration, stop);

        Backend backend = factory(manifest, file);
        if (!backend) throw DudarEzeduError::withText(E::modelUnavailable, modelID);
        try {
            backend->load();
            ensureFlightIsWanted(modelID, flightID, flightGeneration, stop);
        } catch (...) {
            backend->unload();
            throw;
        }
        return backend;
    }

    void finishFlight(const std::string& modelID, const std::string& flightID, const std::string& flightGeneration,
                      Result result) {
        Backend unneeded;
        {
            std::lock_guard lock(mutex);
            const auto it = inFlight.find(modelID);
            if (flightGeneration != generation || it == inFlight.end() || it->second.id != flightID ||
                it->second.generation != flightGeneration) {
                unneeded = std::move(result.backend);
            } else {
                Flight flight = std::move(it->second);
                inFlight.erase(it);
                // One reading per waiter: who counts as live is also answered as live.
                std::vector<std::pair<WaiterPtr, bool>> readings;
                std::int64_t live = 0;
                for (auto& [id, waiter] : flight.waiters) {
                    const bool isLive = !waiter->cancelled->get();
                    live += isLive ? 1 : 0;
                    readings.emplace_back(waiter, isLive);
                }
                if (live == 0) {
                    unneeded = std::move(result.backend);
                } else if (result.backend) {
                    resident[modelID] = result.backend;
                    markUsedLocked(modelID);
                    uses[modelID] += live;
                    managerLog().info("Dudar Ezedu: Modell " + modelID + " geladen");
                }
                const auto cancelled = std::make_exception_ptr(CancellationError());
                for (auto& [waiter, isLive] : readings) {
                    if (!isLive || live == 0)
                        answer(*waiter, nullptr, cancelled);
                    else if (result.backend)
                        answer(*waiter, result.backend, nullptr);
                    else
                        answer(*waiter, nullptr, result.error ? result.error : cancelled);
                }
            }
        }
        answered.notify_all();
        if (unneeded) unneeded->unload();
    }
};

DudarEzeduModelManager& DudarEzeduModelManager::shared() {
    // Never destroyed: a load may still be on its worker when the process ends.
    static DudarEzeduModelManager& manager = [] () -> DudarEzeduModelManager& {
        auto* made = new DudarEzeduModelManager();
        // Memory pressure drops idle models; without a manager nothing is resident.
        SystemPressureMonitor::addMemoryPressureHandler([made] { made->unloadUnusedModels(); });
        return *made;
    }();
    return manager;
}

DudarEzeduLockedBox<DudarEzeduModelManager::Factory>& DudarEzeduModelManager::backendFactory() {
    static auto* slot = new DudarEzeduLockedBox<Factory>();
    return *slot;
}

DudarEzeduModelManager::DudarEzeduModelManager() : DudarEzeduModelManager(Folders{}) {}

DudarEzeduModelManager::DudarEzeduModelManager(Folders folders) : core_(std::make_shared<Core>()) {
    core_->folders = std::move(folders);
}

DudarEzeduModelManager::~DudarEzeduModelManager() { unloadAll(); }

DudarEzeduModelManager::Backend DudarEzeduModelManager::backend(const DudarEzeduModelManifest& manifest,
                                                                bool allowDownload, Progress progress,
                                                                std::stop_token stop) {
    throwIfCancelled(stop);
    Core& core = *core_;
    const std::string modelID = manifest.modelID;
    std::unique_lock lock(core.mutex);
    if (const auto it = core.resident.find(modelID); it != core.resident.end()) {
        core.markUsedLocked(modelID);
        ++core.uses[modelID];
        return it->second;
    }

    auto waiter = std::make_shared<Core::Waiter>();
    waiter->cancelled = std::make_shared<DudarEzeduLockedBox<bool>>(false);
    waiter->progress = std::move(progress);
    const std::string waiterID = makeUUIDString();
    if (stop.stop_requested()) throw CancellationError();

    if (const auto it = core.inFlight.find(modelID); it != core.inFlight.end()) {
        it->second.waiters.emplace(waiterID, waiter);
    } else {
        Core::Flight flight{makeUUIDString(), core.generation, {{waiterID, waiter}}, std::make_shared<std::stop_source>()};
        const std::string flightID = flight.id, flightGeneration = flight.generation;
        const std::stop_token workerStop = flight.worker->get_token();
        core.inFlight.emplace(modelID, std::move(flight));
        try {
            std::thread([core = core_, manifest, allowDownload, flightID, flightGeneration, workerStop] {
                Core::Result result;
                try {
                    result.backend = core->loadBackend(manifest, allowDownload, flightID, flightGeneration, workerStop);
                } catch (...) {
                    result.error = std::current_exception();
                }
                core->finishFlight(manifest.modelID, flightID, flightGeneration, std::move(result));
            }).detach();
        } catch (const std::system_error& e) {
            core.inFlight.erase(modelID);
            throw DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, e.what());
        }
    }

    core.answered.wait(lock, stop, [&] { return waiter->answered; });
    if (!waiter->answered) {
        waiter->cancelled->set(true);
        core.cancelWaiterLocked(waiterID, modelID);
        throw CancellationError();
    }
    if (waiter->error) std::rethrow_exception(waiter->error);
    if (stop.stop_requested()) {
        // Handed over just as the caller gave up: the use is given back.
        core.releaseLocked(modelID);
        throw CancellationError();
    }
    return waiter->backend;
}

void DudarEzeduModelManager::release(const std::string& modelID) {
    std::lock_guard lock(core_->mutex);
    core_->releaseLocked(modelID);
}

std::optional<fs::path> DudarEzeduModelManager::weightsURL(const DudarEzeduModelManifest& manifest) const {
    return DudarEzeduWeights::localWeightsURL(manifest, core_->weightsFolder(), core_->shippedFolder());
}

fs::path DudarEzeduModelManager::weightsFolder() const { return core_->weightsFolder(); }

void DudarEzeduModelManager::unloadUnusedModels() {
    std::vector<std::pair<std::string, Backend>> idle;
    {
        std::lock_guard lock(core_->mutex);
        for (auto it = core_->resident.begin(); it != core_->resident.end();) {
            const std::string& id = it->first;
            if (core_->uses.contains(id) || core_->inFlight.contains(id) || core_->pinned.contains(id)) {
                ++it;
                continue;
            }
            idle.emplace_back(id, std::move(it->second));
            std::erase(core_->usageOrder, id);
            it = core_->resident.erase(it);
        }
    }
    for (auto& [id, backend] : idle) {
        if (backend) backend->unload();
        managerLog().info("Dudar Ezedu: unbenutztes Modell " + id + " freigegeben");
    }
}

void DudarEzeduModelManager::unloadAll() {
    std::vector<Backend> dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->generation = makeUUIDString();
        const auto cancelled = std::make_exception_ptr(CancellationError());
        for (auto& [id, flight] : core_->inFlight) {
            if (flight.worker) flight.worker->request_stop();
            for (auto& [waiterID, waiter] : flight.waiters) Core::answer(*waiter, nullptr, cancelled);
        }
        core_->inFlight.clear();
        for (auto& [id, backend] : core_->resident) dropped.push_back(std::move(backend));
        core_->resident.clear();
        core_->usageOrder.clear();
        core_->uses.clear();
        core_->pinned.clear();
    }
    core_->answered.notify_all();
    for (auto& backend : dropped)
        if (backend) backend->unload();
}

std::int64_t DudarEzeduModelManager::useCount(const std::string& modelID) const {
    std::lock_guard lock(core_->mutex);
    const auto it = core_->uses.find(modelID);
    return it == core_->uses.end() ? 0 : it->second;
}

bool DudarEzeduModelManager::isResident(const std::string& modelID) const {
    std::lock_guard lock(core_->mutex);
    return core_->resident.contains(modelID);
}

bool DudarEzeduModelManager::isInFlight(const std::string& modelID) const {
    std::lock_guard lock(core_->mutex);
    return core_->inFlight.contains(modelID);
}

std::int64_t DudarEzeduModelManager::waiterCount(const std::string& modelID) const {
    std::lock_guard lock(core_->mutex);
    const auto it = core_->inFlight.find(modelID);
    return it == core_->inFlight.end() ? 0 : static_cast<std::int64_t>(it->second.waiters.size());
}

std::vector<std::string> DudarEzeduModelManager::usageOrder() const {
    std::lock_guard lock(core_->mutex);
    return core_->usageOrder;
}

void DudarEzeduModelManager::addResidentModel(const std::string& key, std::function<void()> clear) {
    Backend previous;
    {
        std::lock_guard lock(core_->mutex);
        auto& slot = core_->resident[key];
        previous = std::exchange(slot, std::make_shared<ClearingBackend>(std::move(clear)));
        core_->markUsedLocked(key);
    }
    (void)previous;  // replaced, not unloaded: its owner made the new one
}

void DudarEzeduModelManager::setUseCount(const std::string& key, std::int64_t uses) {
    std::lock_guard lock(core_->mutex);
    if (!core_->resident.contains(key)) return;
    if (uses > 0)
        core_->uses[key] = uses;
    else
        core_->uses.erase(key);
}

void DudarEzeduModelManager::setLoading(const std::string& key, bool loading) {
    std::lock_guard lock(core_->mutex);
    if (!core_->resident.contains(key)) return;
    if (loading)
        core_->pinned.insert(key);
    else
        core_->pinned.erase(key);
}

}  // namespace tarvello
