#pragma once

#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello::testing {

// An enabled chain whose slots, named as given, each hold a plug-in.
inline InsertsConfig activeInsertsChain(const std::vector<std::string>& names) {
    InsertsConfig chain;
    chain.enabled = true;
    for (const auto& name : names) {
        auto slot = AudioEffectSlotConfig::emptySlot();
        slot.component = AudioUnitID{1, 2, 3};
        slot.name = name;
        chain.slots.push_back(slot);
    }
    return chain;
}

}  // namespace tarvello::testing
