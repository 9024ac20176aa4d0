#include "Tarvello/Inserts/InsertsWorkspace.h"

#include <algorithm>
#include <set>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {
namespace {

void purgeChain(InsertsConfig& chain, std::vector<std::string>& removed) {
    for (auto& slot : chain.slots) {
        if (!slot.component || slot.component->manufacturer == InsertsWorkspace::systemManufacturer) continue;
        const std::string label = slot.name.empty() ? slot.manufacturerName : slot.name;
        if (std::find(removed.begin(), removed.end(), label) == removed.end()) removed.push_back(label);
        slot = AudioEffectSlotConfig::emptySlot();
    }
}

void fitSlots(InsertsConfig& chain) {
    if (chain.slots.size() > InsertsConfig::slotCount) chain.slots.resize(InsertsConfig::slotCount);
    while (chain.slots.size() < InsertsConfig::slotCount) chain.slots.push_back(AudioEffectSlotConfig::emptySlot());
}

InsertsConfig withFreshSlotIDs(InsertsConfig chain) {
    for (auto& slot : chain.slots) slot.id = makeUUIDString();
    return chain;
}

// A chain that was never given an identity gets one as it is written or read:
// an empty text is no UUID, and earlier versions stored it so.
std::string chainIdentity(const std::string& id) { return id.empty() ? makeUUIDString() : id; }

std::string readChainIdentity(const nlohmann::json& coded, const char* key, const std::string& path) {
    const nlohmann::json& value = RecordDecoding::member(coded, key, path);
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return makeUUIDString();
    return RecordDecoding::readUUID(value, RecordDecoding::join(path, key));
}

}  // namespace

const InsertsConfig& InsertsWorkspace::selectedConfig() const { return selected == Variante::b && b ? *b : a; }

const std::string& InsertsWorkspace::variantID(Variante variant) const { return variant == Variante::b ? bID : aID; }

InsertsWorkspace InsertsWorkspace::normalized() const {
    InsertsWorkspace out = *this;
    fitSlots(out.a);
    if (out.b) fitSlots(*out.b);
    else out.selected = Variante::a;
    std::set<std::string> seen;
    const auto unique = [&seen](InsertsConfig& chain) {
        for (auto& slot : chain.slots)
            if (!seen.insert(slot.id).second) slot.id = makeUUIDString();
    };
    unique(out.a);
    if (out.b) unique(*out.b);
    if (out.aID == out.bID) out.bID = makeUUIDString();
    return out;
}

InsertsWorkspace InsertsWorkspace::keepOnly(Variante variant) const {
    if (variant == Variante::b && !b) return *this;
    InsertsWorkspace out = *this;
    if (variant == Variante::b) {
        out.a = *b;
        out.aID = bID;
    }
    out.b.reset();
    out.selected = Variante::a;
    out.bID = makeUUIDString();
    return out;
}

InsertsWorkspace InsertsWorkspace::copySelectedToOther() const {
    if (!b) return *this;
    InsertsWorkspace out = *this;
    InsertsConfig copy = withFreshSlotIDs(selected == Variante::b ? *b : a);
    if (selected == Variante::b) {
        out.a = std::move(copy);
        out.aID = makeUUIDString();
    } else {
        out.b = std::move(copy);
        out.bID = makeUUIDString();
    }
    return out;
}

std::pair<InsertsWorkspace, std::vector<std::string>> InsertsWorkspace::purgeNonAppleUnits() const {
    std::pair<InsertsWorkspace, std::vector<std::string>> result{*this, {}};
    auto& out = result.first;
    if (selected == Variante::b && out.b) {
        purgeChain(*out.b, result.second);
        purgeChain(out.a, result.second);
    } else {
        purgeChain(out.a, result.second);
        if (out.b) purgeChain(*out.b, result.second);
    }
    if (result.second.empty()) out = *this;
    return result;
}

nlohmann::ordered_json encodeInsertsWorkspace(const InsertsWorkspace& workspace) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["a"] = encodeInsertsConfig(workspace.a);
    if (workspace.b) out["b"] = encodeInsertsConfig(*workspace.b);
    out["selected"] = workspace.selected == InsertsWorkspace::Variante::b ? "b" : "a";
    out["aID"] = chainIdentity(workspace.aID);
    out["bID"] = chainIdentity(workspace.bID);
    return out;
}

InsertsWorkspace decodeInsertsWorkspace(const nlohmann::json& coded, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(coded, path);
    InsertsWorkspace workspace;
    workspace.a = decodeInsertsConfig(member(coded, "a", path), join(path, "a"));
    if (const json* b = optionalMember(coded, "b")) workspace.b = decodeInsertsConfig(*b, join(path, "b"));
    const std::string selected = readString(member(coded, "selected", path), join(path, "selected"));
    if (selected == "a") {
        workspace.selected = InsertsWorkspace::Variante::a;
    } else if (selected == "b") {
        workspace.selected = InsertsWorkspace::Variante::b;
    } else {
        failCorrupted(join(path, "selected"), "Cannot initialize InsertsVariant from invalid String value " + selected);
    }
    workspace.aID = readChainIdentity(coded, "aID", path);
    workspace.bID = readChainIdentity(coded, "bID", path);
    return workspace;
}

}  // namespace tarvello
