#include "Tarvello/Inserts/InsertsStore.h"

#include <mutex>

namespace tarvello {
namespace {

std::mutex readerMutex;
std::function<std::optional<InsertsConfig>()>& installedReader() {
    static std::function<std::optional<InsertsConfig>()> reader;
    return reader;
}

}  // namespace

InsertsConfig persistedActiveInserts() {
    std::function<std::optional<InsertsConfig>()> reader;
    {
        const std::lock_guard lock(readerMutex);
        reader = installedReader();
    }
    if (reader) {
        try {
            if (auto chain = reader()) return *chain;
        } catch (...) {
            // Unreadable stored data falls back to the default chain.
        }
    }
    InsertsConfig chain;
    chain.enabled = false;
    chain.slots = InsertsConfig::defaultSlots();
    return chain;
}

void installPersistedInsertsReader(std::function<std::optional<InsertsConfig>()> reader) {
    const std::lock_guard lock(readerMutex);
    installedReader() = std::move(reader);
}

InsertsPluginWindowHost& InsertsPluginWindowHost::shared() {
    static InsertsPluginWindowHost host;
    return host;
}

InsertsConfig InsertsPluginWindowHost::renderSnapshot(const InsertsConfig& chain) const { return chain; }

}  // namespace tarvello
