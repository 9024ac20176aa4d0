#include "Tarvello/Vadezi/DCP/DCPChoices.h"

#include <algorithm>
#include <cctype>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/LocalizedStandard.h"

namespace tarvello {
namespace {

icu::Locale interfaceLocale() { return icu::Locale(currentLanguage().c_str()); }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isTwoLetters(std::string_view code) {
    return code.size() == 2 && std::isalpha(static_cast<unsigned char>(code[0])) &&
           std::isalpha(static_cast<unsigned char>(code[1]));
}

}  // namespace

const std::vector<DCPLanguageChoice>& DCPLanguageChoice::all() {
    static const std::vector<DCPLanguageChoice> list{
        {"DE", "de"}, {"DEA", "de-AT"}, {"DCH", "de-CH"}, {"GSW", "gsw"}, {"EN", "en"},
        {"FR", "fr"}, {"IT", "it"},     {"ES", "es"},     {"PT", "pt"},   {"NL", "nl"},
        {"CS", "cs"}, {"PL", "pl"},     {"JA", "ja"},     {"XX", "zxx"}};
    return list;
}

std::optional<DCPLanguageChoice> DCPLanguageChoice::choice(std::string_view code) {
    for (const DCPLanguageChoice& entry : all())
        if (entry.dcpNameCode == code) return entry;
    return std::nullopt;
}

std::string DCPLanguageChoice::displayName() const {
    if (dcpNameCode == "XX") return localized("vadezi.dcp.language.noDialogue");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale language = icu::Locale::forLanguageTag(metadataLanguageTag, status);
    if (U_FAILURE(status)) return dcpNameCode;
    icu::UnicodeString name;
    language.getDisplayName(interfaceLocale(), name);
    const std::string text = utf8(name);
    // ICU answers with the tag itself when it knows no name.
    if (text.empty() || text == metadataLanguageTag || text == language.getName()) return dcpNameCode;
    return text;
}

std::string DCPLanguageChoice::stored(const Defaults& defaults) {
    const auto code = defaults.string(DCPPrefKey::language);
    return code && choice(*code) ? *code : "DE";
}

void DCPLanguageChoice::store(std::string_view code, Defaults& defaults) {
    if (choice(code)) defaults.set(DCPPrefKey::language, std::string(code));
}

const std::set<std::string>& DCPTerritoryChoice::validCodes() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> set{"INT"};
        for (const char* const* region = icu::Locale::getISOCountries(); *region; ++region)
            if (isTwoLetters(*region)) set.insert(*region);
        return set;
    }();
    return codes;
}

std::string DCPTerritoryChoice::displayName(std::string_view code) {
    if (code == "INT") return localized("vadezi.dcp.territory.international");
    const icu::Locale region("", std::string(code).c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(interfaceLocale(), name);
    const std::string text = utf8(name);
    return text.empty() || text == code ? std::string(code) : text;
}

std::vector<std::string> DCPTerritoryChoice::all() {
    std::vector<std::string> codes;
    std::vector<std::string> labels;
    for (const std::string& code : validCodes()) {
        if (code == "INT") continue;
        codes.push_back(code);
        labels.push_back(displayName(code));
    }
    std::vector<std::string> sorted;
    for (std::size_t index : unicode::localizedStandardOrder(labels)) sorted.push_back(codes[index]);
    sorted.emplace_back("INT");
    return sorted;
}

std::string DCPTerritoryChoice::stored(const Defaults& defaults, const std::optional<std::string>& regionCode) {
    return resolved(defaults.string(DCPPrefKey::territory), regionCode);
}

std::string DCPTerritoryChoice::resolved(const std::optional<std::string>& code,
                                         const std::optional<std::string>& regionCode) {
    if (code && validCodes().contains(*code)) return *code;
    if (regionCode && regionCode->size() == 2) {
        const std::string upper = ascii::uppercased(*regionCode);
        if (validCodes().contains(upper)) return upper;
    }
    return "INT";
}

void DCPTerritoryChoice::store(std::string_view code, Defaults& defaults) {
    if (validCodes().contains(std::string(code))) defaults.set(DCPPrefKey::territory, std::string(code));
}

}  // namespace tarvello
