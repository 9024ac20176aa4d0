#pragma once

#include <functional>
#include <optional>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

// The chain the insert store has persisted as active (the selected variant), or
// the disabled default chain when nothing can be read. Safe from any thread.
InsertsConfig persistedActiveInserts();

// Where persistedActiveInserts reads from; the store installs its reader, and
// none (or a reader that finds nothing) gives the disabled default chain.
void installPersistedInsertsReader(std::function<std::optional<InsertsConfig>()> reader);

// The one editor host. Its render snapshot is the chain with each slot's stored
// state replaced by the live state of an open editor; no editor is open
// before the plug-in host exists, so the stored states stand.
class InsertsPluginWindowHost {
public:
    static InsertsPluginWindowHost& shared();
    InsertsConfig renderSnapshot(const InsertsConfig& chain) const;

private:
    InsertsPluginWindowHost() = default;
};

}  // namespace tarvello
