#include "Tarvello/Inserts/InsertsWorkspace.h"

namespace tarvello {
namespace {

void purgeChain(InsertsConfig& chain, std::vector<std::string>& removed) {
    for (auto& slot : chain.slots) {
        if (!slot.component || slot.component->manufacturer == InsertsWorkspace::systemManufacturer) continue;
        removed.push_back(slot.name);
        AudioEffectSlotConfig empty = AudioEffectSlotConfig::emptySlot();
        empty.id = slot.id;
        slot = std::move(empty);
    }
}

}  // namespace

std::pair<InsertsWorkspace, std::vector<std::string>> InsertsWorkspace::purgeNonAppleUnits() const {
    std::pair<InsertsWorkspace, std::vector<std::string>> result{*this, {}};
    purgeChain(result.first.a, result.second);
    if (result.first.b) purgeChain(*result.first.b, result.second);
    return result;
}

}  // namespace tarvello
