#include "Tarvello/Vadezi/DCP/DCPCompositionName.h"

#include <array>
#include <ctime>
#include <utility>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {
namespace {

constexpr std::array<std::pair<DCPContentKind, std::string_view>, 3> kinds{{
    {DCPContentKind::advertisement, "ADV"}, {DCPContentKind::trailer, "TLR"}, {DCPContentKind::short_, "SHR"}}};
constexpr std::array<std::pair<DCPAspect, std::string_view>, 2> aspects{{{DCPAspect::flat, "F"}, {DCPAspect::scope, "S"}}};
constexpr std::array<std::pair<DCPResolution, std::string_view>, 2> resolutions{
    {{DCPResolution::twoK, "2K"}, {DCPResolution::fourK, "4K"}}};

template <class Table, class Value>
std::string_view rawOf(const Table& table, Value value) {
    for (const auto& [v, raw] : table)
        if (v == value) return raw;
    return {};
}

template <class Table>
auto valueOf(const Table& table, std::string_view raw) -> std::optional<typename Table::value_type::first_type> {
    for (const auto& [v, r] : table)
        if (r == raw) return v;
    return std::nullopt;
}

bool isASCIIAlphanumeric(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Full-width forms and the ideographic space to their ASCII counterparts.
char32_t foldedWidth(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFF01 + 0x21;
    if (c == 0x3000) return U' ';
    return c;
}

std::string dateText(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) return "19700101";
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &utc);
    return text;
}

}  // namespace

std::string_view rawValue(DCPContentKind kind) { return rawOf(kinds, kind); }
std::string_view rawValue(DCPAspect aspect) { return rawOf(aspects, aspect); }
std::string_view rawValue(DCPResolution resolution) { return rawOf(resolutions, resolution); }
std::optional<DCPContentKind> dcpContentKind(std::string_view raw) { return valueOf(kinds, raw); }
std::optional<DCPAspect> dcpAspect(std::string_view raw) { return valueOf(aspects, raw); }
std::optional<DCPResolution> dcpResolution(std::string_view raw) { return valueOf(resolutions, raw); }

std::string DCPCompositionName::sanitizedTitle(std::string_view text) {
    std::u32string spelled;
    for (char32_t c : unicode::scalars(text)) {
        switch (c) {
            case U'ä': spelled += U"ae"; break;
            case U'ö': spelled += U"oe"; break;
            case U'ü': spelled += U"ue"; break;
            case U'Ä': spelled += U"Ae"; break;
            case U'Ö': spelled += U"Oe"; break;
            case U'Ü': spelled += U"Ue"; break;
            case U'ß': spelled += U"ss"; break;
            default: spelled += foldedWidth(c);
        }
    }
    // Decomposed umlauts ("a" + combining diaeresis) are spelled out too.
    const std::u32string decomposed = unicode::scalars(unicode::decomposed(unicode::utf8(spelled)));
    std::u32string respelled;
    for (std::size_t i = 0; i < decomposed.size(); ++i) {
        const char32_t c = decomposed[i];
        if (i + 1 < decomposed.size() && decomposed[i + 1] == 0x0308) {
            const std::u32string_view spelledOut = c == U'a'   ? U"ae"
                                                   : c == U'o' ? U"oe"
                                                   : c == U'u' ? U"ue"
                                                   : c == U'A' ? U"Ae"
                                                   : c == U'O' ? U"Oe"
                                                   : c == U'U' ? U"Ue"
                                                               : U"";
            if (!spelledOut.empty()) {
                respelled += spelledOut;
                ++i;
                continue;
            }
        }
        respelled += c;
    }
    const std::u32string folded = unicode::scalars(unicode::withoutDiacritics(unicode::utf8(respelled)));
    std::string title;
    bool pendingSeparator = false;
    for (char32_t c : folded) {
        if (c > 0x7F) continue;
        if (isASCIIAlphanumeric(c)) {
            if (pendingSeparator && !title.empty()) title += '_';
            pendingSeparator = false;
            title += char(c);
        } else {
            pendingSeparator = true;
        }
    }
    return title.empty() ? "Untitled" : title;
}

std::string DCPCompositionName::titleField(std::string_view text, std::int64_t maxLength) {
    std::string title = sanitizedTitle(text);
    const std::size_t limit = maxLength < 1 ? 1 : static_cast<std::size_t>(maxLength);
    if (title.size() > limit) {
        title.resize(limit);
        while (title.size() > 1 && title.back() == '_') title.pop_back();
    }
    return title;
}

std::string DCPCompositionName::uppercaseAlphanumerics(std::string_view text) {
    std::string kept;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
    return kept;
}

std::string DCPCompositionName::codeField(std::string_view text, std::string_view fallback) {
    std::string upper(text);
    // Only ASCII survives, so ASCII upper-casing is the locale-independent one here.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    std::string kept = uppercaseAlphanumerics(upper);
    return kept.empty() ? std::string(fallback) : kept;
}

std::string DCPCompositionName::string() const {
    const std::string languagePart = codeField(audioLanguage, "XX") + "-" + codeField(subtitleLanguage, "XX");
    const std::string ratingCode = codeField(rating, "");
    std::string territoryPart = codeField(territory, "XX");
    if (!ratingCode.empty()) territoryPart += "-" + ratingCode;
    const std::int64_t shownVersion = version < 1 ? 1 : version;
    std::string rest = std::string(rawValue(contentKind)) + "-" + std::to_string(shownVersion);
    rest += "_" + std::string(rawValue(aspect));
    rest += "_" + languagePart;
    rest += "_" + territoryPart;
    rest += layout == VadeziLayout::sevenOne ? "_71" : "_51";
    rest += "_" + std::string(rawValue(resolution));
    rest += "_" + dateText(date);
    rest += "_QRK_SMPTE_OV";
    const std::int64_t room = 250 - static_cast<std::int64_t>(rest.size());
    return titleField(title, room < 1 ? 1 : room) + "_" + rest;
}

}  // namespace tarvello
