#include "Tarvello/Inserts/InsertsWorkspace.h"

#include "Tarvello/Media/Export/RecordDecoding.h"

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

nlohmann::ordered_json encodeInsertsWorkspace(const InsertsWorkspace& workspace) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["a"] = encodeInsertsConfig(workspace.a);
    if (workspace.b) out["b"] = encodeInsertsConfig(*workspace.b);
    out["selected"] = workspace.selected == InsertsWorkspace::Variante::b ? "b" : "a";
    out["aID"] = workspace.aID;
    out["bID"] = workspace.bID;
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
    workspace.aID = readUUID(member(coded, "aID", path), join(path, "aID"));
    workspace.bID = readUUID(member(coded, "bID", path), join(path, "bID"));
    return workspace;
}

}  // namespace tarvello
