#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello::DeduzEzuruEngine {

// A correction the user taught matching: a pair assigned by hand, or an
// automatic pair taken back. Later passes favour or avoid pairs like it.
struct LearnedRule {
    enum class Art { zuordnung, aufhebung };

    std::string id;  // upper-case UUID, new for every learned decision
    Art art = Art::zuordnung;
    std::set<std::string> audioKern;  // core tokens of the audio file name
    std::set<std::string> videoKern;  // core tokens of the picture file name
    std::string ordner;               // the picture's folder, lower-cased
    std::string audioName;
    std::string videoName;
    double gelerntAm = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::optional<std::string> audioVersion;
    std::optional<std::string> videoVersion;
    std::optional<std::string> audioSpotLength;
    std::optional<std::string> videoSpotLength;
    std::optional<std::string> audioLanguage;
    std::optional<std::string> videoLanguage;

    // Tokens of both sides plus the optional attributes that are set: the more
    // a rule names, the more it outweighs a looser one.
    std::int64_t specificity() const;
    // Same tokens, folder and optional attributes; a newer decision on the
    // same key replaces the older one.
    bool hasSameKey(const LearnedRule& other) const;
    // A moment as `gelerntAm` counts it.
    static double referenceSeconds(std::chrono::system_clock::time_point time);

    friend bool operator==(const LearnedRule&, const LearnedRule&) = default;
};

std::string_view rawValue(LearnedRule::Art art);
std::optional<LearnedRule::Art> learnedRuleArt(std::string_view rawValue);

// The stored form: a JSON array of objects, without indentation.
std::string encodeLearnedRules(const std::vector<LearnedRule>& rules);
// None when the text is not such an array or any element is unreadable.
std::optional<std::vector<LearnedRule>> decodeLearnedRules(std::string_view json);

// The folder of a picture as rules record and compare it: lower-cased.
std::string learnedRuleFolder(const MatchURL& pictureURL);

// The change a learned rule makes to one pair's score, with the note that
// explains it; none when no rule applies. `rules` are the rules in force for
// the pass (empty outside one).
std::optional<LearnedEvidence> learnedRuleAdjustment(const FileProfile& audio, const FileProfile& video,
                                                     const std::vector<LearnedRule>& rules);

}  // namespace tarvello::DeduzEzuruEngine
