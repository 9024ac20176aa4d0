#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"

namespace tarvello {

// Which stretches of each source a prepared project really plays, in source
// frames, with the tail a prepared crossfade-out reads past a clip's end.
namespace AAFSourceRequirements {

// Half-open [start, end) in source frames.
struct Interval {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Interval&, const Interval&) = default;
};

struct Event {
    std::string eventID;
    Interval clip;
    std::optional<Interval> requiredHandle;
    friend bool operator==(const Event&, const Event&) = default;
};

struct Essence {
    std::string essenceID;
    std::vector<Event> events;               // timeline order
    std::vector<Interval> mergedIntervals;   // ascending, none touching
    friend bool operator==(const Essence&, const Essence&) = default;
};

class Failure : public LocalizedError {
public:
    enum class Case { invalidPreparedReference, sourceRangeOverflow };
    explicit Failure(Case failureCase);
    Case failureCase() const { return case_; }

private:
    Case case_;
};

using Map = std::unordered_map<std::string, Essence>;

// Throws Failure, or AAFRawTimelineValidation::Failure for a clip range that
// cannot be.
Map compute(const AAFPreparedRenderPlan& plan, const std::set<AAFStemRole>& excludedCategories);
// Per essence, the furthest source frame an audible event reaches.
std::unordered_map<std::string, std::int64_t> requiredSourceEnds(const AAFTimeline& timeline);
// Throws invalidPreparedReference when two essences share an ID.
std::unordered_map<std::string, const AAFSourceEssence*> essencesByID(const AAFTimeline& timeline);
std::unordered_set<std::string> audibleTrackIDs(const AAFTimeline& timeline);

void to_json(nlohmann::json& json, const Interval& interval);
void to_json(nlohmann::json& json, const Event& event);
void to_json(nlohmann::json& json, const Essence& essence);
Interval decodeInterval(const nlohmann::json& json, const std::string& codingPath);
Event decodeEvent(const nlohmann::json& json, const std::string& codingPath);
Essence decodeEssence(const nlohmann::json& json, const std::string& codingPath);

}  // namespace AAFSourceRequirements
}  // namespace tarvello
