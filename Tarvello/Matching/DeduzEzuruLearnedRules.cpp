/*
 * Stores learned rules as JSON and turns the one that fits best into a score adjustment for an
 * audio/video pair. Decoding is strict: one invalid rule makes the whole list unreadable. For a
 * pair, learnedRuleAdjustment filters the rules by the names' tokens and attributes, ranks the
 * fitting ones by specificity and then date, and scales the winner's effect by folder. Dates are
 * held as seconds from the start of 2001 and shifted to the 1970 epoch for display.
 */
#include "Tarvello/Matching/DeduzEzuruLearnedRules.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::DeduzEzuruEngine {

namespace {

using LearnedJson = nlohmann::json;

// Seconds from 1970-01-01 to 2001-01-01, both UTC.
constexpr double learnedReferenceOffset = 978307200;

// Ties a JSON key to the member it fills, so that the optional fields can be handled in loops.
struct LearnedOptionalAttribute {
    const char* key;
    std::optional<std::string> LearnedRule::*field;
};

// Decoding, encoding, specificity and hasSameKey walk this table. learnedRuleApplies names the
// fields by hand, so a new attribute needs a line there too, or it would raise a rule's rank
// without restricting it.
constexpr LearnedOptionalAttribute learnedOptionalAttributes[] = {
    {"audioVersion", &LearnedRule::audioVersion},       {"videoVersion", &LearnedRule::videoVersion},
    {"audioSpotLength", &LearnedRule::audioSpotLength}, {"videoSpotLength", &LearnedRule::videoSpotLength},
    {"audioLanguage", &LearnedRule::audioLanguage},     {"videoLanguage", &LearnedRule::videoLanguage},
};

// Checks the form alone: hyphens at positions 8, 13, 18 and 23, hex digits of either case
// elsewhere. The cast matters because isxdigit is undefined for negative char values.
bool isLearnedUUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string learnedUpperCased(std::string text) {
    return ascii::uppercased(text);
}

std::optional<std::string> learnedString(const LearnedJson& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An empty array gives an empty set, which differs from none; a single element that is not a
// string rejects the whole set. Repeated tokens collapse.
std::optional<std::set<std::string>> learnedTokenSet(const LearnedJson& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::set<std::string> tokens;
    for (const auto& element : *found) {
        if (!element.is_string()) return std::nullopt;
        tokens.insert(element.get<std::string>());
    }
    return tokens;
}

// Every field outside the optional table is required, and a wrong type counts like a missing one.
// Unknown keys are ignored.
std::optional<LearnedRule> decodeLearnedRule(const LearnedJson& object) {
    if (!object.is_object()) return std::nullopt;
    LearnedRule rule;
    auto id = learnedString(object, "id");
    if (!id || !isLearnedUUID(*id)) return std::nullopt;
    // Upper case on reading and on writing gives one spelling, so ids differing only in case
    // become equal.
    rule.id = learnedUpperCased(*id);
    auto art = learnedString(object, "art");
    auto parsedArt = art ? learnedRuleArt(*art) : std::nullopt;
    if (!parsedArt) return std::nullopt;
    rule.art = *parsedArt;
    auto audioKern = learnedTokenSet(object, "audioKern");
    auto videoKern = learnedTokenSet(object, "videoKern");
    auto ordner = learnedString(object, "ordner");
    auto audioName = learnedString(object, "audioName");
    auto videoName = learnedString(object, "videoName");
    if (!audioKern || !videoKern || !ordner || !audioName || !videoName) return std::nullopt;
    rule.audioKern = std::move(*audioKern);
    rule.videoKern = std::move(*videoKern);
    rule.ordner = std::move(*ordner);
    rule.audioName = std::move(*audioName);
    rule.videoName = std::move(*videoName);
    auto date = object.find("gelerntAm");
    if (date == object.end() || !date->is_number()) return std::nullopt;
    rule.gelerntAm = date->get<double>();
    // The date decides between equally specific rules, and that comparison needs a finite number.
    if (!std::isfinite(rule.gelerntAm)) return std::nullopt;
    for (const auto& attribute : learnedOptionalAttributes) {
        auto found = object.find(attribute.key);
        // An explicit null means the same as an absent key; any other value that is not a string
        // refuses the rule.
        if (found == object.end() || found->is_null()) continue;
        if (!found->is_string()) return std::nullopt;
        rule.*attribute.field = found->get<std::string>();
    }
    return rule;
}

// Every string of `rule` is among `profile`, or the rule names none.
bool learnedTokensCovered(const std::set<std::string>& rule, const std::set<std::string>& profile) {
    for (const auto& token : rule)
        if (!profile.contains(token)) return false;
    return true;
}

// An attribute the rule leaves open fits every profile. One it sets needs the same value in the
// profile, so a profile without that value does not fit.
bool learnedAttributeHolds(const std::optional<std::string>& rule, const std::optional<std::string>& profile) {
    return !rule || (profile && *profile == *rule);
}

bool learnedRuleApplies(const LearnedRule& rule, const FileProfile& audio, const FileProfile& video) {
    // An empty token set would be covered by every name, so a rule lacking tokens on either side
    // applies to no pair.
    if (rule.audioKern.empty() || rule.videoKern.empty()) return false;
    return learnedTokensCovered(rule.audioKern, audio.coreTokens) && learnedTokensCovered(rule.videoKern, video.coreTokens) &&
           learnedAttributeHolds(rule.audioVersion, audio.version) && learnedAttributeHolds(rule.videoVersion, video.version) &&
           learnedAttributeHolds(rule.audioSpotLength, audio.spotLength) &&
           learnedAttributeHolds(rule.videoSpotLength, video.spotLength) &&
           learnedAttributeHolds(rule.audioLanguage, audio.language) && learnedAttributeHolds(rule.videoLanguage, video.language);
}

// A rule learned in a folder counts fully for pictures in it or below it.
double learnedFolderFactor(const std::string& ordner, const std::string& pictureFolder) {
    // The picture folder arrives lower-cased while the rule's folder is compared as stored, so it
    // has to be in the form learnedRuleFolder produces. A rule without a folder counts fully
    // everywhere.
    if (ordner.empty() || ordner == pictureFolder) return 1;
    // The closing slash keeps the match on whole folder names: a rule for /jobs/spot covers
    // /jobs/spot/v2 but not /jobs/spots, which gets 0.5.
    const std::string prefix = ordner.ends_with('/') ? ordner : ordner + "/";
    return pictureFolder.starts_with(prefix) ? 1 : 0.5;
}

// ICU counts in milliseconds from 1970, so a stored 0 becomes 978307200000. The day is shown in
// ICU's default time zone; if no format can be made or formatting fails, the text is empty.
std::string learnedDateText(double gelerntAm) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(currentLanguage().c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    if (!format) return {};
    icu::UnicodeString text;
    format->format((gelerntAm + learnedReferenceOffset) * 1000.0, text, status);
    std::string out;
    if (U_SUCCESS(status)) text.toUTF8String(out);
    return out;
}

}  // namespace

// Two audio tokens, three video tokens and one set attribute give 6.
std::int64_t LearnedRule::specificity() const {
    std::int64_t count = static_cast<std::int64_t>(audioKern.size() + videoKern.size());
    for (const auto& attribute : learnedOptionalAttributes)
        if (this->*attribute.field) ++count;
    return count;
}

// Kind, id, file names and date are left out, so an assignment and a rejection for the same
// tokens, folder and attributes share a key.
bool LearnedRule::hasSameKey(const LearnedRule& other) const {
    if (audioKern != other.audioKern || videoKern != other.videoKern || ordner != other.ordner) return false;
    for (const auto& attribute : learnedOptionalAttributes)
        if (this->*attribute.field != other.*attribute.field) return false;
    return true;
}

// Times before 2001 come out negative.
double LearnedRule::referenceSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - learnedReferenceOffset;
}

std::string_view rawValue(LearnedRule::Art art) {
    return art == LearnedRule::Art::zuordnung ? "zuordnung" : "aufhebung";
}

// The inverse of rawValue; the match is exact, including case.
std::optional<LearnedRule::Art> learnedRuleArt(std::string_view rawValue) {
    if (rawValue == "zuordnung") return LearnedRule::Art::zuordnung;
    if (rawValue == "aufhebung") return LearnedRule::Art::aufhebung;
    return std::nullopt;
}

std::string encodeLearnedRules(const std::vector<LearnedRule>& rules) {
    // Starting from an explicit array makes an empty list come out as [] rather than null, which
    // decodeLearnedRules would refuse.
    LearnedJson array = LearnedJson::array();
    for (const auto& rule : rules) {
        LearnedJson object = {
            {"id", learnedUpperCased(rule.id)},
            {"art", rawValue(rule.art)},
            {"audioKern", rule.audioKern},
            {"videoKern", rule.videoKern},
            {"ordner", rule.ordner},
            {"audioName", rule.audioName},
            {"videoName", rule.videoName},
            {"gelerntAm", rule.gelerntAm},
        };
        for (const auto& attribute : learnedOptionalAttributes)
            if (const auto& value = rule.*attribute.field) object[attribute.key] = *value;
        array.push_back(std::move(object));
    }
    // Names may come from any file system: bytes that are no UTF-8 are replaced
    // rather than making the whole list unwritable.
    return array.dump(-1, ' ', false, LearnedJson::error_handler_t::replace);
}

std::optional<std::vector<LearnedRule>> decodeLearnedRules(std::string_view json) {
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // line turns into none. An empty array is valid and gives an empty list.
    const LearnedJson parsed = LearnedJson::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<LearnedRule> rules;
    rules.reserve(parsed.size());
    for (const auto& element : parsed) {
        auto rule = decodeLearnedRule(element);
        if (!rule) return std::nullopt;
        rules.push_back(std::move(*rule));
    }
    return rules;
}

std::string learnedRuleFolder(const MatchURL& pictureURL) { return unicode::lowercased(pictureURL.parent_path().string()); }

std::optional<LearnedEvidence> learnedRuleAdjustment(const FileProfile& audio, const FileProfile& video,
                                                     const std::vector<LearnedRule>& rules) {
    if (rules.empty()) return std::nullopt;
    const std::string pictureFolder = learnedRuleFolder(video.item.url);
    const LearnedRule* kept = nullptr;
    for (const auto& rule : rules) {
        if (!learnedRuleApplies(rule, audio, video)) continue;
        // Effects do not add up: one rule wins, by specificity first, then by the later date, and
        // on a full tie the earlier one in the list stays. Folder and kind play no part here, so a
        // more specific rule from another folder beats a broader one from the picture's own.
        if (!kept || rule.specificity() > kept->specificity() ||
            (rule.specificity() == kept->specificity() && rule.gelerntAm > kept->gelerntAm))
            kept = &rule;
    }
    if (!kept) return std::nullopt;
    const double factor = learnedFolderFactor(kept->ordner, pictureFolder);
    const bool assigned = kept->art == LearnedRule::Art::zuordnung;
    LearnedEvidence evidence;
    // An assignment gives 0.12 within its folder and 0.06 outside it; a rejection gives the same
    // amounts below zero.
    evidence.delta = (assigned ? 0.12 : -0.12) * factor;
    evidence.note = localizedFormat(assigned ? "match.note.learnedAssignment" : "match.note.learnedRejection",
                                    {learnedDateText(kept->gelerntAm)});
    return evidence;
}

}  // namespace tarvello::DeduzEzuruEngine
