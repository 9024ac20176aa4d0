#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"

#include <algorithm>

#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"

namespace tarvello {

DudarEzeduModelManager& DudarEzeduModelManager::shared() {
    static DudarEzeduModelManager& manager = [] () -> DudarEzeduModelManager& {
        static DudarEzeduModelManager made;
        // Memory pressure drops idle models; without a manager nothing is resident.
        SystemPressureMonitor::addMemoryPressureHandler([] { made.unloadIdleModels(); });
        return made;
    }();
    return manager;
}

void DudarEzeduModelManager::addResidentModel(const std::string& key, std::function<void()> clear) {
    std::lock_guard lock(mutex_);
    resident_[key] = Resident{std::move(clear)};
    std::erase(usageOrder_, key);
    usageOrder_.push_back(key);
}

void DudarEzeduModelManager::setUseCount(const std::string& key, std::int64_t uses) {
    std::lock_guard lock(mutex_);
    if (auto it = resident_.find(key); it != resident_.end()) it->second.uses = uses;
}

void DudarEzeduModelManager::setLoading(const std::string& key, bool loading) {
    std::lock_guard lock(mutex_);
    if (auto it = resident_.find(key); it != resident_.end()) it->second.loading = loading;
}

std::vector<std::string> DudarEzeduModelManager::residentModelKeys() const {
    std::lock_guard lock(mutex_);
    return usageOrder_;
}

void DudarEzeduModelManager::unloadIdleModels() {
    std::vector<std::pair<std::string, std::function<void()>>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto it = resident_.begin(); it != resident_.end();) {
            if (it->second.uses > 0 || it->second.loading) {
                ++it;
                continue;
            }
            idle.emplace_back(it->first, std::move(it->second.clear));
            std::erase(usageOrder_, it->first);
            it = resident_.erase(it);
        }
    }
    static const Logger log("processing");
    for (auto& [key, clear] : idle) {
        if (clear) clear();
        log.info("Dudar Ezedu: unbenutztes Modell " + key + " freigegeben");
    }
}

}  // namespace tarvello
