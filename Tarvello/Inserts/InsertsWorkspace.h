#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

// The insert chains the user works with: chain A, an optional chain B for
// comparison, and which of them is selected. Copied and compared whole.
struct InsertsWorkspace {
    enum class Variante { a, b };

    InsertsConfig a;
    std::optional<InsertsConfig> b;
    Variante selected = Variante::a;
    std::string aID;
    std::string bID;
    friend bool operator==(const InsertsWorkspace&, const InsertsWorkspace&) = default;

    // The manufacturer code of the system's own units ('appl').
    static constexpr std::uint32_t systemManufacturer = 0x6170706C;

    // B when selected and present, else A.
    const InsertsConfig& selectedConfig() const;
    // aID for a, bID for b, whether or not B exists.
    const std::string& variantID(Variante variant) const;
    // Six slots per chain, A selected without B, no slot id twice across A and
    // B (later ones renumbered, A before B), bID renewed when it equals aID.
    InsertsWorkspace normalized() const;
    // Ends a comparison keeping one chain, which keeps its identity.
    InsertsWorkspace keepOnly(Variante variant) const;
    // The unselected chain becomes a copy of the selected one under new slot
    // ids and a new identity; nothing without B.
    InsertsWorkspace copySelectedToOther() const;
    // A copy whose slots of units from other manufacturers become fresh empty
    // slots, and the labels of the units taken out (name, else manufacturer
    // name), each once, the selected chain first.
    std::pair<InsertsWorkspace, std::vector<std::string>> purgeNonAppleUnits() const;
};

using InsertsVariant = InsertsWorkspace::Variante;

// The coded form kept inside presets: "a", "selected" ("a" or "b"), "aID" and
// "bID" always, "b" only when present. A chain without an identity is written,
// and an empty one read, as a new identity. Reading fails with
// PlanDecodingError on a missing or mistyped member.
nlohmann::ordered_json encodeInsertsWorkspace(const InsertsWorkspace& workspace);
InsertsWorkspace decodeInsertsWorkspace(const nlohmann::json& coded, const std::string& path = "");

}  // namespace tarvello
