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

    // A copy whose slots of units from other manufacturers are emptied (keeping
    // their ids), and the names of the units taken out, in chain order.
    std::pair<InsertsWorkspace, std::vector<std::string>> purgeNonAppleUnits() const;
};

// The coded form kept inside presets: "a", "selected" ("a" or "b"), "aID" and
// "bID" always, "b" only when present. A chain without an identity is written,
// and an empty one read, as a new identity. Reading fails with
// PlanDecodingError on a missing or mistyped member.
nlohmann::ordered_json encodeInsertsWorkspace(const InsertsWorkspace& workspace);
InsertsWorkspace decodeInsertsWorkspace(const nlohmann::json& coded, const std::string& path = "");

}  // namespace tarvello
