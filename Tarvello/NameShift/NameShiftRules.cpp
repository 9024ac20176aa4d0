#include "Tarvello/NameShift/NameShiftRules.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {
namespace {

template <class E, std::size_t N>
std::optional<E> rulesEnumFromRaw(std::string_view raw, const E (&cases)[N]) {
    for (E value : cases)
        if (rawValue(value) == raw) return value;
    return std::nullopt;
}

constexpr NameShiftNamingMode namingModes[] = {NameShiftNamingMode::edit, NameShiftNamingMode::rebuild};
constexpr NameShiftReplaceOccurrence replaceOccurrences[] = {
    NameShiftReplaceOccurrence::all, NameShiftReplaceOccurrence::first, NameShiftReplaceOccurrence::last};
constexpr NameShiftScope scopes[] = {NameShiftScope::outputs, NameShiftScope::outputsAndSources,
                                     NameShiftScope::existingFiles};

const std::string& requiredRulesText(const nlohmann::json& json, const char* key) {
    return json.at(key).get_ref<const std::string&>();
}

// A missing or null key keeps the fresh value; any other type throws.
template <class T>
void optionalRulesValue(const nlohmann::json& json, const char* key, T& field) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) field = found->template get_ref<const bool&>();
    else field = found->template get_ref<const std::string&>();
}

template <class E>
void optionalRulesEnum(const nlohmann::json& json, const char* key, E& field, std::optional<E> (*parse)(std::string_view)) {
    std::string raw;
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return;
    raw = found->template get_ref<const std::string&>();
    const auto value = parse(raw);
    if (!value) throw std::invalid_argument(std::string("unknown ") + key + ": " + raw);
    field = *value;
}

std::size_t rulesHashCombined(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string_view rawValue(NameShiftNamingMode mode) { return mode == NameShiftNamingMode::edit ? "edit" : "rebuild"; }

std::string_view rawValue(NameShiftReplaceOccurrence occurrence) {
    switch (occurrence) {
    case NameShiftReplaceOccurrence::all: return "all";
    case NameShiftReplaceOccurrence::first: return "first";
    case NameShiftReplaceOccurrence::last: return "last";
    }
    return "all";
}

std::string_view rawValue(NameShiftScope scope) {
    switch (scope) {
    case NameShiftScope::outputs: return "outputs";
    case NameShiftScope::outputsAndSources: return "outputsAndSources";
    case NameShiftScope::existingFiles: return "existingFiles";
    }
    return "outputs";
}

std::optional<NameShiftNamingMode> nameShiftNamingMode(std::string_view raw) { return rulesEnumFromRaw(raw, namingModes); }
std::optional<NameShiftReplaceOccurrence> nameShiftReplaceOccurrence(std::string_view raw) {
    return rulesEnumFromRaw(raw, replaceOccurrences);
}
std::optional<NameShiftScope> nameShiftScope(std::string_view raw) { return rulesEnumFromRaw(raw, scopes); }

const std::vector<NameShiftNamingMode>& allNameShiftNamingModes() {
    static const std::vector<NameShiftNamingMode> all(std::begin(namingModes), std::end(namingModes));
    return all;
}
const std::vector<NameShiftReplaceOccurrence>& allNameShiftReplaceOccurrences() {
    static const std::vector<NameShiftReplaceOccurrence> all(std::begin(replaceOccurrences), std::end(replaceOccurrences));
    return all;
}
const std::vector<NameShiftScope>& allNameShiftScopes() {
    static const std::vector<NameShiftScope> all(std::begin(scopes), std::end(scopes));
    return all;
}

bool NameShiftRules::hasNoEffect() const {
    if (mode == NameShiftNamingMode::rebuild) return NameShiftText::trimmingSpacesAndTabs(pattern).empty();
    return remove.empty() && find.empty() && prefix.empty() && suffix.empty() && !magicCleanup && !bumpVersion;
}

std::vector<std::string> NameShiftRules::tokenTexts() const {
    if (mode == NameShiftNamingMode::rebuild) return {pattern};
    return {remove, find, replacement, prefix, suffix};
}

namespace {
bool rulesNameAnyOf(const NameShiftRules& rules, std::initializer_list<const char*> words) {
    for (const auto& text : rules.tokenTexts()) {
        if (text.find('{') == std::string::npos) continue;
        for (const char* word : words)
            if (NameShiftText::contains(text, word, true)) return true;
    }
    return false;
}
}  // namespace

bool NameShiftRules::usesMediaFactTokens() const {
    return rulesNameAnyOf(*this, {"{length}", "{length-s}", "{length-tc}", "{channels}"});
}

bool NameShiftRules::usesLengthTokens() const { return rulesNameAnyOf(*this, {"{length}", "{length-s}", "{length-tc}"}); }

std::optional<NameShiftRules> NameShiftRules::fromJSON(const nlohmann::json& json) {
    try {
        return json.get<NameShiftRules>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

nlohmann::json NameShiftRules::toJSON() const { return *this; }

void to_json(nlohmann::json& json, const NameShiftRules& rules) {
    json = nlohmann::json{
        {"remove", rules.remove},
        {"find", rules.find},
        {"replacement", rules.replacement},
        {"prefix", rules.prefix},
        {"suffix", rules.suffix},
        {"magicCleanup", rules.magicCleanup},
        {"correctSpelling", rules.correctSpelling},
        {"removeIgnoresCase", rules.removeIgnoresCase},
        {"replaceIgnoresCase", rules.replaceIgnoresCase},
        {"replaceOccurrence", std::string(rawValue(rules.replaceOccurrence))},
        {"bumpVersion", rules.bumpVersion},
        {"mode", std::string(rawValue(rules.mode))},
        {"pattern", rules.pattern},
    };
}

void from_json(const nlohmann::json& json, NameShiftRules& rules) {
    if (!json.is_object()) throw std::invalid_argument("renaming rules are no object");
    NameShiftRules read;
    read.remove = requiredRulesText(json, "remove");
    read.find = requiredRulesText(json, "find");
    read.replacement = requiredRulesText(json, "replacement");
    read.prefix = requiredRulesText(json, "prefix");
    read.suffix = requiredRulesText(json, "suffix");
    read.magicCleanup = json.at("magicCleanup").get_ref<const bool&>();
    optionalRulesValue(json, "correctSpelling", read.correctSpelling);
    optionalRulesValue(json, "removeIgnoresCase", read.removeIgnoresCase);
    optionalRulesValue(json, "replaceIgnoresCase", read.replaceIgnoresCase);
    optionalRulesEnum(json, "replaceOccurrence", read.replaceOccurrence, &nameShiftReplaceOccurrence);
    optionalRulesValue(json, "bumpVersion", read.bumpVersion);
    optionalRulesEnum(json, "mode", read.mode, &nameShiftNamingMode);
    optionalRulesValue(json, "pattern", read.pattern);
    rules = std::move(read);
}

bool operator==(const NameShiftRules& a, const NameShiftRules& b) {
    using NameShiftText::canonicallyEqual;
    return canonicallyEqual(a.remove, b.remove) && canonicallyEqual(a.find, b.find) &&
           canonicallyEqual(a.replacement, b.replacement) && canonicallyEqual(a.prefix, b.prefix) &&
           canonicallyEqual(a.suffix, b.suffix) && a.magicCleanup == b.magicCleanup &&
           a.correctSpelling == b.correctSpelling && a.removeIgnoresCase == b.removeIgnoresCase &&
           a.replaceIgnoresCase == b.replaceIgnoresCase && a.replaceOccurrence == b.replaceOccurrence &&
           a.bumpVersion == b.bumpVersion && a.mode == b.mode && canonicallyEqual(a.pattern, b.pattern);
}

}  // namespace tarvello

std::size_t std::hash<tarvello::NameShiftRules>::operator()(const tarvello::NameShiftRules& rules) const noexcept {
    using tarvello::rawValue;
    const std::hash<std::string> text;
    const std::hash<std::string_view> raw;
    // Texts hash by their decomposed form, so that canonically equal rules hash alike.
    auto canonical = [&](const std::string& value) { return text(tarvello::unicode::decomposed(value)); };
    std::size_t seed = 0;
    for (const std::string* field : {&rules.remove, &rules.find, &rules.replacement, &rules.prefix, &rules.suffix})
        seed = tarvello::rulesHashCombined(seed, canonical(*field));
    for (bool flag : {rules.magicCleanup, rules.correctSpelling, rules.removeIgnoresCase, rules.replaceIgnoresCase})
        seed = tarvello::rulesHashCombined(seed, flag ? 1 : 2);
    seed = tarvello::rulesHashCombined(seed, raw(rawValue(rules.replaceOccurrence)));
    seed = tarvello::rulesHashCombined(seed, rules.bumpVersion ? 1 : 2);
    seed = tarvello::rulesHashCombined(seed, raw(rawValue(rules.mode)));
    return tarvello::rulesHashCombined(seed, canonical(rules.pattern));
}
