#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

class Defaults;

namespace DCPPrefKey {
inline constexpr std::string_view language = "vadezi.dcpLanguage";
inline constexpr std::string_view territory = "vadezi.dcpTerritory";
}  // namespace DCPPrefKey

// A sound language a package can name: the code written into the name and
// the language tag its label is made from. "XX" is no dialogue.
struct DCPLanguageChoice {
    std::string dcpNameCode;
    std::string metadataLanguageTag;

    friend bool operator==(const DCPLanguageChoice&, const DCPLanguageChoice&) = default;

    static const std::vector<DCPLanguageChoice>& all();
    static std::optional<DCPLanguageChoice> choice(std::string_view code);
    // The label in the user interface language; the code when there is no name.
    std::string displayName() const;
    // The remembered code when the list knows it, else "DE".
    static std::string stored(const Defaults& defaults);
    // Remembers a code the list knows; any other code leaves the stored one.
    static void store(std::string_view code, Defaults& defaults);
};

// A release territory: a two-letter region code or "INT".
struct DCPTerritoryChoice {
    std::string code;

    friend bool operator==(const DCPTerritoryChoice&, const DCPTerritoryChoice&) = default;

    // Every two-letter ISO region plus "INT"; built once.
    static const std::set<std::string>& validCodes();
    // The regions by their labels, "INT" last.
    static std::vector<std::string> all();
    static std::string displayName(std::string_view code);
    // The remembered code when valid, else the region's when valid, else "INT".
    static std::string stored(const Defaults& defaults, const std::optional<std::string>& regionCode);
    // The same rule over a remembered code read already (nothing: none stored).
    static std::string resolved(const std::optional<std::string>& storedCode, const std::optional<std::string>& regionCode);
    // Remembers a valid code; any other code leaves the stored one.
    static void store(std::string_view code, Defaults& defaults);
};

}  // namespace tarvello
