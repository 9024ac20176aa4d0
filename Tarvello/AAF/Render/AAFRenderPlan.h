#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/AAF/Timeline/AAFProgramClock.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

struct AAFTimeline;

// A failure of a stem render, or of the steps that prepare one. The user sees
// the text of its key; logs get description().
class AAFStemRenderError : public LocalizedError {
public:
    enum class Case { missingEssence, unreadableEssence, invalidTimeline, outputFailed, cancelled };

    static AAFStemRenderError missingEssence(std::string essenceID);
    static AAFStemRenderError unreadableEssence(std::string essenceID, std::string detail);
    static AAFStemRenderError invalidTimeline(std::string detail);
    static AAFStemRenderError outputFailed(std::string detail);
    static AAFStemRenderError cancelled();

    Case failureCase() const { return case_; }
    // The essence ID of the two essence cases, else empty.
    const std::string& essenceID() const { return essenceID_; }
    const std::string& detail() const { return detail_; }
    // "invalid timeline: empty program", "cancelled".
    std::string description() const;
    // Empty for a cancelled render: it has no user text.
    std::string localizedDescription() const override;

private:
    AAFStemRenderError(Case failureCase, std::string essenceID, std::string detail);
    Case case_;
    std::string essenceID_;
    std::string detail_;
};

// The frame of reference of a stem render: the rate every source is converted
// to, the timeline time of output frame 0, the output length, and the timecode
// and broadcast-wave time reference of that first frame.
struct AAFRenderPlan {
    std::int64_t targetSampleRate = 0;
    AAFRational renderStart;
    std::int64_t outputFrames = 0;
    AAFTimecodeAddress bounceStart;
    std::int64_t timeReferenceSamples = 0;
    std::string targetRateReason;

    // With `audibleOnly`, only essences that an audible event plays vote for the
    // rate. Throws AAFStemRenderError invalidTimeline.
    static AAFRenderPlan derive(const AAFTimeline& timeline, bool audibleOnly);

    friend bool operator==(const AAFRenderPlan&, const AAFRenderPlan&) = default;
};

void to_json(nlohmann::json& json, const AAFRenderPlan& plan);
AAFRenderPlan decodeAAFRenderPlan(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello
