#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvello {

// The process-wide holder of resident stem models. Only what memory pressure
// needs is here so far: models register with a clear action, users count their
// use, and idle models are dropped on request.
class DudarEzeduModelManager {
public:
    static DudarEzeduModelManager& shared();

    // A model now resident under `key`; `clear` frees its weights.
    void addResidentModel(const std::string& key, std::function<void()> clear);
    void setUseCount(const std::string& key, std::int64_t uses);
    void setLoading(const std::string& key, bool loading);
    std::vector<std::string> residentModelKeys() const;

    // Clears and forgets every resident model that is neither in use nor being loaded.
    void unloadIdleModels();

private:
    struct Resident {
        std::function<void()> clear;
        std::int64_t uses = 0;
        bool loading = false;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Resident> resident_;
    std::vector<std::string> usageOrder_;  // least recently resident first
};

}  // namespace tarvello
