#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/Inserts/InsertsWorkspace.h"

namespace tarvello {

class Defaults;

// The stored form of a workspace: the chain in use inline, and during a
// comparison the other chain with both identities.
struct InsertsWorkspaceEnvelope {
    struct Comparison {
        InsertsConfig other;
        InsertsVariant selected = InsertsVariant::a;
        std::string aID;
        std::string bID;
        friend bool operator==(const Comparison&, const Comparison&) = default;
    };

    InsertsConfig active;
    std::optional<Comparison> comparison;
    std::optional<std::string> singleID;
    std::optional<std::string> documentRevision;
    friend bool operator==(const InsertsWorkspaceEnvelope&, const InsertsWorkspaceEnvelope&) = default;

    static InsertsWorkspaceEnvelope of(const InsertsWorkspace& workspace, std::optional<std::string> revision = {});
    // Compact UTF-8 JSON with keys sorted at every level.
    std::vector<std::uint8_t> encoded() const;
    // Throws PlanDecodingError (or a JSON parse error) when the bytes do not read.
    static InsertsWorkspaceEnvelope decode(const std::vector<std::uint8_t>& bytes);
};

// The normalized workspace of an envelope.
InsertsWorkspace workspaceFromEnvelope(const InsertsWorkspaceEnvelope& envelope);
// The same, with a stored selection applied when it belongs to this envelope's revision.
InsertsWorkspace workspaceFromEnvelope(const InsertsWorkspaceEnvelope& envelope,
                                       const std::optional<std::vector<std::uint8_t>>& selection);

namespace InsertsLivePersistence {

inline constexpr const char* configKey = "insert.config";
inline constexpr const char* selectionKey = "insert.selection.v1";

struct Selection {
    std::string revision;
    InsertsVariant variant = InsertsVariant::a;
};
std::optional<Selection> decodeSelection(const std::vector<std::uint8_t>& bytes);

// Held around every access to the two entries, never around other work.
std::mutex& lock();

// The data of both entries (none for a missing key or a value that is not data).
// The caller holds lock().
std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<std::vector<std::uint8_t>>> readPersistedData(
    const Defaults& defaults);

void saveSelection(InsertsVariant variant, const std::string& revision, Defaults& defaults);

// The chain in use for a render, from the given store: the disabled default
// chain when nothing is stored or the stored bytes do not read (logged).
InsertsConfig persistedActive(const Defaults& defaults);

}  // namespace InsertsLivePersistence
}  // namespace tarvello
