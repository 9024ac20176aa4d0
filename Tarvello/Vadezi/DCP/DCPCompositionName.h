#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VadeziMixer/Engine/VadeziChannel.h"

namespace tarvello {

enum class DCPContentKind { advertisement, trailer, short_ };
enum class DCPAspect { flat, scope };
enum class DCPResolution { twoK, fourK };

// Raw values as the package names write them ("ADV", "F", "2K"); building from
// any other text gives nothing (case-sensitive).
std::string_view rawValue(DCPContentKind kind);
std::string_view rawValue(DCPAspect aspect);
std::string_view rawValue(DCPResolution resolution);
std::optional<DCPContentKind> dcpContentKind(std::string_view raw);
std::optional<DCPAspect> dcpAspect(std::string_view raw);
std::optional<DCPResolution> dcpResolution(std::string_view raw);

// The fields of a package's composition name in the digital cinema naming style.
struct DCPCompositionName {
    std::string title;
    DCPContentKind contentKind = DCPContentKind::advertisement;
    std::int64_t version = 1;
    DCPAspect aspect = DCPAspect::flat;
    DCPResolution resolution = DCPResolution::twoK;
    std::string audioLanguage;
    std::string subtitleLanguage;
    std::string territory;
    std::string rating;
    VadeziLayout layout = VadeziLayout::fiveOne;
    std::chrono::system_clock::time_point date;

    friend bool operator==(const DCPCompositionName&, const DCPCompositionName&) = default;

    // Title_KIND-V_A_LANG-SUB_TERR[-RATING]_51_2K_yyyyMMdd_QRK_SMPTE_OV; the
    // title is cut so that the whole stays within 251 characters.
    std::string string() const;

    // Umlauts spelled out, accents and widths folded, everything but ASCII
    // letters and digits dropped or joined by one "_"; "Untitled" when empty.
    static std::string sanitizedTitle(std::string_view text);
    // sanitizedTitle cut to `maxLength` (at least one), without a trailing "_".
    static std::string titleField(std::string_view text, std::int64_t maxLength);
    // Upper-cased ASCII letters and digits only; `fallback` when none remain.
    static std::string codeField(std::string_view text, std::string_view fallback);
    static std::string uppercaseAlphanumerics(std::string_view text);
};

}  // namespace tarvello
