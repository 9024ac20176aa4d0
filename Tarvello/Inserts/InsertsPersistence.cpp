/*
 * Turns an insert workspace into one JSON entry and back, and reads the chain that a render should
 * use. Saving goes from workspace through envelope to bytes, and loading runs the same path in
 * reverse. A second, small entry holds just the chosen variant, tied to a document revision, and
 * is laid over the envelope on loading. The functions here that touch the stored entries share one
 * mutex, which saveSelection and persistedActive take themselves while readPersistedData expects
 * it to be held.
 */
#include "Tarvello/Inserts/InsertsPersistence.h"

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {
namespace {

const char* variantText(InsertsVariant variant) { return variant == InsertsVariant::b ? "b" : "a"; }

// Accepts exactly the two texts variantText writes, so both must change together. For other text
// failCorrupted has to throw, as no value is returned after it.
InsertsVariant readVariant(const nlohmann::json& value, const std::string& path) {
    const std::string text = RecordDecoding::readString(value, path);
    if (text == "a") return InsertsVariant::a;
    if (text == "b") return InsertsVariant::b;
    RecordDecoding::failCorrupted(path, "Cannot initialize InsertsVariant from invalid String value " + text);
}

// nlohmann::json keeps object members in a sorted map, which gives the stored bytes their fixed
// key order.
nlohmann::json sortedChain(const InsertsConfig& chain) { return nlohmann::json(encodeInsertsConfig(chain)); }

}  // namespace

InsertsWorkspaceEnvelope InsertsWorkspaceEnvelope::of(const InsertsWorkspace& workspace, std::optional<std::string> revision) {
    InsertsWorkspaceEnvelope envelope;
    envelope.active = workspace.selectedConfig();
    envelope.singleID = workspace.aID;
    envelope.documentRevision = std::move(revision);
    if (workspace.b) {
        const bool bSelected = workspace.selected == InsertsVariant::b;
        // `active` already holds the selected chain, so `other` takes the opposite one: with b
        // selected, active is b and other is a.
        envelope.comparison = Comparison{bSelected ? workspace.a : *workspace.b, workspace.selected, workspace.aID,
                                         workspace.bID};
    }
    return envelope;
}

std::vector<std::uint8_t> InsertsWorkspaceEnvelope::encoded() const {
    // The chain's own keys form the root object and the envelope's members are added beside them.
    // A chain key named "comparison", "singleID" or "documentRevision" would be overwritten here.
    nlohmann::json out = sortedChain(active);
    if (comparison)
        out["comparison"] = {{"other", sortedChain(comparison->other)},
                             {"selected", variantText(comparison->selected)},
                             {"aID", comparison->aID},
                             {"bID", comparison->bID}};
    if (singleID) out["singleID"] = *singleID;
    if (documentRevision) out["documentRevision"] = *documentRevision;
    const std::string text = out.dump();
    return {text.begin(), text.end()};
}

InsertsWorkspaceEnvelope InsertsWorkspaceEnvelope::decode(const std::vector<std::uint8_t>& bytes) {
    using namespace RecordDecoding;
    const json coded = json::parse(bytes.begin(), bytes.end());
    InsertsWorkspaceEnvelope envelope;
    // Reads the chain from the root object itself, where encoded() put it, not from a nested
    // member.
    envelope.active = decodeInsertsConfig(coded);
    if (const json* comparison = optionalMember(coded, "comparison")) {
        requireObject(*comparison, "comparison");
        Comparison c;
        c.other = decodeInsertsConfig(member(*comparison, "other", "comparison"), "comparison.other");
        c.selected = readVariant(member(*comparison, "selected", "comparison"), "comparison.selected");
        c.aID = readUUID(member(*comparison, "aID", "comparison"), "comparison.aID");
        c.bID = readUUID(member(*comparison, "bID", "comparison"), "comparison.bID");
        envelope.comparison = std::move(c);
    }
    if (const json* single = optionalMember(coded, "singleID")) envelope.singleID = readUUID(*single, "singleID");
    if (const json* revision = optionalMember(coded, "documentRevision"))
        envelope.documentRevision = readUUID(*revision, "documentRevision");
    return envelope;
}

InsertsWorkspace workspaceFromEnvelope(const InsertsWorkspaceEnvelope& envelope) {
    InsertsWorkspace workspace;
    if (!envelope.comparison) {
        workspace.a = envelope.active;
        workspace.aID = envelope.singleID.value_or(makeUUIDString());
        // Without a comparison the envelope carries no identity for b, so b gets a new one on
        // every load.
        workspace.bID = makeUUIDString();
    } else {
        const auto& c = *envelope.comparison;
        const bool bSelected = c.selected == InsertsVariant::b;
        // Undoes the swap made in of(): with b selected, the inline chain goes back to b and
        // `other` to a.
        workspace.a = bSelected ? c.other : envelope.active;
        workspace.b = bSelected ? envelope.active : c.other;
        workspace.selected = c.selected;
        workspace.aID = c.aID;
        workspace.bID = c.bID;
    }
    return workspace.normalized();
}

InsertsWorkspace workspaceFromEnvelope(const InsertsWorkspaceEnvelope& envelope,
                                       const std::optional<std::vector<std::uint8_t>>& selection) {
    InsertsWorkspace workspace = workspaceFromEnvelope(envelope);
    if (!workspace.b || !selection) return workspace;
    const auto chosen = InsertsLivePersistence::decodeSelection(*selection);
    // The selection counts only for the revision it was saved with. Saved as b for R1, it selects
    // b while the envelope says R1; once the envelope says R2 or has no revision, the envelope's
    // own choice stands. Changing `selected` is enough, because a and b are stored by place and
    // not by role.
    if (chosen && envelope.documentRevision && *envelope.documentRevision == chosen->revision)
        workspace.selected = chosen->variant;
    return workspace;
}

namespace InsertsLivePersistence {

std::optional<Selection> decodeSelection(const std::vector<std::uint8_t>& bytes) {
    try {
        const auto coded = nlohmann::json::parse(bytes.begin(), bytes.end());
        RecordDecoding::requireObject(coded, "");
        Selection selection;
        selection.revision = RecordDecoding::readUUID(RecordDecoding::member(coded, "revision", ""), "revision");
        selection.variant = readVariant(RecordDecoding::member(coded, "variant", ""), "variant");
        return selection;
    } catch (const std::exception&) {
        // An unreadable selection counts as none, so it cannot make a readable chain fail to load.
        return std::nullopt;
    }
}

std::mutex& lock() {
    // Created on first use, which C++ makes thread-safe. The mutex is not recursive, so a caller
    // already holding it must not call saveSelection or persistedActive.
    static std::mutex mutex;
    return mutex;
}

std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<std::vector<std::uint8_t>>> readPersistedData(
    const Defaults& defaults) {
    const auto bytesOf = [&](const char* key) -> std::optional<std::vector<std::uint8_t>> {
        if (auto data = defaults.data(key)) return std::move(data->bytes);
        return std::nullopt;
    };
    auto config = bytesOf(configKey);
    auto selection = bytesOf(selectionKey);
    return {std::move(config), std::move(selection)};
}

// `revision` must be a UUID that readUUID accepts, or decodeSelection will later discard the
// entry.
void saveSelection(InsertsVariant variant, const std::string& revision, Defaults& defaults) {
    const std::string text = nlohmann::json{{"revision", revision}, {"variant", variantText(variant)}}.dump();
    const std::lock_guard hold(lock());
    defaults.set(selectionKey, DefaultsData{std::vector<std::uint8_t>(text.begin(), text.end())});
}

InsertsConfig persistedActive(const Defaults& defaults) {
    std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<std::vector<std::uint8_t>>> stored;
    {
        // One hold covers both reads, so a saveSelection cannot fall between them; decoding and
        // logging run after the release.
        const std::lock_guard hold(lock());
        stored = readPersistedData(defaults);
    }
    // Nothing stored is an ordinary case and is not logged, unlike bytes that fail to decode.
    if (!stored.first) return InsertsConfig::defaultChain();
    try {
        const auto envelope = InsertsWorkspaceEnvelope::decode(*stored.first);
        return workspaceFromEnvelope(envelope, stored.second).selectedConfig();
    } catch (const std::exception& e) {
        static const Logger log("app");
        log.error("Inserts-Konfiguration zur Renderzeit nicht lesbar (" + std::to_string(stored.first->size()) +
                  " Byte) — Kette aus: " + logPrivate(e.what()));
        return InsertsConfig::defaultChain();
    }
}

}  // namespace InsertsLivePersistence
}  // namespace tarvello
