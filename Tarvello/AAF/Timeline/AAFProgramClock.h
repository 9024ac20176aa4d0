#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// A timecode rate: the true frame rate and the frames counted per timecode
// second, with or without dropped labels.
struct AAFTimecodeRate {
    AAFRational exactRate{24};
    std::int64_t nominalFramesPerSecond = 24;
    bool dropFrame = false;

    AAFTimecodeRate() = default;
    // Requires a nominal rate of at least 1 and drop-frame only where it
    // exists (throws std::invalid_argument otherwise).
    AAFTimecodeRate(AAFRational exactRate, std::int64_t nominalFramesPerSecond, bool dropFrame = false);

    static AAFTimecodeRate fps24();
    static AAFTimecodeRate fps25();
    static AAFTimecodeRate fps23976();
    static AAFTimecodeRate fps2997DF();
    static AAFTimecodeRate fps5994DF();

    // 0 without drop-frame; 8 at nominal 120, 4 at 60, else 2.
    std::int64_t droppedFramesPerMinute() const;
    // Drop-frame counting exists at nominal 30, 60 and 120 (29.97, 59.94, 119.88).
    static bool dropFrameExists(std::int64_t nominalFramesPerSecond);

    friend bool operator==(const AAFTimecodeRate&, const AAFTimecodeRate&) = default;
};

// One hh:mm:ss:ff label at its own rate. Labels wrap after 24 hours.
struct AAFTimecodeAddress {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t frames = 0;
    AAFTimecodeRate rate;

    AAFTimecodeAddress() = default;
    // Requires a label that exists at the rate (throws std::invalid_argument).
    AAFTimecodeAddress(std::int64_t hours, std::int64_t minutes, std::int64_t seconds, std::int64_t frames,
                       AAFTimecodeRate rate);

    // Whether the label exists: fields in range and not a dropped label.
    static bool isValidLabel(std::int64_t hours, std::int64_t minutes, std::int64_t seconds, std::int64_t frames,
                             const AAFTimecodeRate& rate);

    // "01:00:00;00" at drop-frame rates, "10:00:00:00" otherwise.
    std::string description() const;
    // Frames counted from 00:00:00:00, dropped labels left out.
    std::int64_t absoluteFrameNumber() const;
    // The label of a frame count (not negative) at `rate`.
    static AAFTimecodeAddress fromAbsoluteFrameNumber(std::int64_t frameNumber, const AAFTimecodeRate& rate);
    // The first existing label of this label's minute.
    AAFTimecodeAddress startOfCurrentTimecodeMinute() const;

    friend bool operator==(const AAFTimecodeAddress&, const AAFTimecodeAddress&) = default;
};

// Ties a composition to the production's timecode.
struct AAFProgramClock {
    AAFRational editRate{24};
    AAFTimecodeRate timecodeRate;
    AAFTimecodeAddress timelineZero;

    // The label at a timeline time in seconds; times before 00:00:00:00 give it.
    AAFTimecodeAddress address(const AAFRational& timelineTime) const;
    // The label of the frame a timeline time lies in, as a user finds a place on a timeline.
    AAFTimecodeAddress frameAt(const AAFRational& timelineTime) const;
    // Where a bounce starts: the explicit programme start, unless the first
    // sound lies before it; then the top of the timecode minute of the first sound.
    AAFTimecodeAddress bounceStart(const AAFRational& firstAudibleEvent,
                                   const std::optional<AAFTimecodeAddress>& explicitProgramStart) const;

    friend bool operator==(const AAFProgramClock&, const AAFProgramClock&) = default;
};

// Every key required; ranges are judged by the timeline's validation, not here.
void to_json(nlohmann::json& json, const AAFTimecodeRate& rate);
void to_json(nlohmann::json& json, const AAFTimecodeAddress& address);
void to_json(nlohmann::json& json, const AAFProgramClock& clock);
AAFTimecodeRate decodeAAFTimecodeRate(const nlohmann::json& json, const std::string& codingPath);
AAFTimecodeAddress decodeAAFTimecodeAddress(const nlohmann::json& json, const std::string& codingPath);
AAFProgramClock decodeAAFProgramClock(const nlohmann::json& json, const std::string& codingPath);
void from_json(const nlohmann::json& json, AAFTimecodeAddress& address);

}  // namespace tarvello

TARVELLO_AAF_HASH(tarvello::AAFTimecodeRate, v.exactRate, v.nominalFramesPerSecond, v.dropFrame);
TARVELLO_AAF_HASH(tarvello::AAFTimecodeAddress, v.hours, v.minutes, v.seconds, v.frames, v.rate);
TARVELLO_AAF_HASH(tarvello::AAFProgramClock, v.editRate, v.timecodeRate, v.timelineZero);
