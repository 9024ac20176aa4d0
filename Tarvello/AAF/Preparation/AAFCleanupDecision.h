#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Preparation/AAFCleanupPolicy.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// The event repeats the audio of `originalEventID` over its whole range.
struct AAFCleanupDuplicate {
    std::string originalEventID;
    double residualDBFS = 0;  // -inf for an exact copy
    double coveredSeconds = 0;
    friend bool operator==(const AAFCleanupDuplicate&, const AAFCleanupDuplicate&) = default;
};
struct AAFCleanupSilent {
    double peakDBFS = 0;  // -inf for digital silence
    friend bool operator==(const AAFCleanupSilent&, const AAFCleanupSilent&) = default;
};
struct AAFCleanupMixdown {
    std::string pattern;
    friend bool operator==(const AAFCleanupMixdown&, const AAFCleanupMixdown&) = default;
};

// What the cleanup found about one clip event, and what is done with it.
struct AAFCleanupDecision {
    using Duplicate = AAFCleanupDuplicate;
    using Silent = AAFCleanupSilent;
    using Mixdown = AAFCleanupMixdown;
    using Kind = std::variant<Duplicate, Silent, Mixdown>;

    Kind kind;
    AAFCleanupPolicy::Disposition disposition = AAFCleanupPolicy::Disposition::off;
    bool excludedFromStems = false;
    // The duration of the event a duplicate proof covered.
    std::optional<AAFRational> comparedDuration;

    const Duplicate* duplicate() const { return std::get_if<Duplicate>(&kind); }

    friend bool operator==(const AAFCleanupDecision&, const AAFCleanupDecision&) = default;
};

using AAFCleanupDecisions = std::map<std::string, AAFCleanupDecision>;

// Levels: a finite number, or "-inf" / "inf"; NaN cannot be written
// (std::domain_error "cleanup measurement is not a number").
void to_json(nlohmann::json& json, const AAFCleanupDecision& decision);
AAFCleanupDecision decodeAAFCleanupDecision(const nlohmann::json& json, const std::string& codingPath);
nlohmann::json encodeAAFCleanupDecisions(const AAFCleanupDecisions& decisions);
AAFCleanupDecisions decodeAAFCleanupDecisions(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello
