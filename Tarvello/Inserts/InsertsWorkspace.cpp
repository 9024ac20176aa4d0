#include "Tarvello/Inserts/InsertsWorkspace.h"

#include "Platform/Files/FileOps.h"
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

// A chain that was never given an identity gets one as it is written or read:
// an empty text is no UUID, and earlier versions stored it so.
std::string chainIdentity(const std::string& id) { return id.empty() ? makeUUIDString() : id; }

std::string readChainIdentity(const nlohmann::json& coded, const char* key, const std::string& path) {
    const nlohmann::json& value = RecordDecoding::member(coded, key, path);
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return makeUUIDString();
    return RecordDecoding::readUUID(value, RecordDecoding::join(path, key));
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
