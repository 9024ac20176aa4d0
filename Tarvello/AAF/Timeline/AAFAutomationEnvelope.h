#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

// One automation point; its offset is relative to the owner (0 its start, 1 its end).
struct AAFAutomationPoint {
    AAFRational timelineOffset;
    double value = 0;

    friend bool operator==(const AAFAutomationPoint&, const AAFAutomationPoint&) = default;
};

// How an envelope runs between two points. `unsupported` keeps the source's
// own identifier; consumers treat it as linear.
class AAFAutomationInterpolation {
public:
    enum class Case { constant, linear, power, logarithmic, unsupported };

    AAFAutomationInterpolation() = default;  // linear
    static AAFAutomationInterpolation constant() { return AAFAutomationInterpolation(Case::constant); }
    static AAFAutomationInterpolation linear() { return AAFAutomationInterpolation(Case::linear); }
    static AAFAutomationInterpolation power() { return AAFAutomationInterpolation(Case::power); }
    static AAFAutomationInterpolation logarithmic() { return AAFAutomationInterpolation(Case::logarithmic); }
    static AAFAutomationInterpolation unsupported(std::string identifier);

    Case kind() const { return case_; }
    // The source's identifier of an unsupported interpolation; empty for the others.
    const std::string& identifier() const { return identifier_; }

    friend bool operator==(const AAFAutomationInterpolation&, const AAFAutomationInterpolation&) = default;

private:
    explicit AAFAutomationInterpolation(Case c) : case_(c) {}
    Case case_ = Case::linear;
    std::string identifier_;
};

// Gain or pan automation: points in order of their relative offsets.
struct AAFAutomationEnvelope {
    AAFAutomationInterpolation interpolation;
    std::vector<AAFAutomationPoint> points;

    // The value at a relative position: 1 without points, the edge values
    // outside the points, and the interpolation between them. Never fails.
    double value(double ownerPosition) const;
    // Some offset lies below 0 or above 1.
    bool hasPointsOutsideOwnerRange() const;
    // Some offset is smaller than the one before it (equal neighbours are in order).
    bool hasUnorderedPoints() const;
    // Points sorted by offset, equal offsets keeping their order.
    AAFAutomationEnvelope sortedByTime() const;
    // Only the points within 0 to 1, with points at 0 and 1 added where missing
    // that take the unrestricted envelope's values there.
    AAFAutomationEnvelope restrictedToOwnerRange() const;

    friend bool operator==(const AAFAutomationEnvelope&, const AAFAutomationEnvelope&) = default;
};

// A clip's fade; explicit points are relative to the fade.
struct AAFFade {
    enum class Direction { fadeIn, fadeOut, crossfade };

    Direction direction = Direction::fadeIn;
    AAFRational duration;
    AAFAutomationInterpolation curve;
    std::vector<AAFAutomationPoint> points;  // empty: the curve alone gives the shape
    // A point at x applies at 1 - x of the fade.
    std::optional<bool> reversesPointTime;

    friend bool operator==(const AAFFade&, const AAFFade&) = default;
};

std::string_view rawValue(AAFFade::Direction direction);

void to_json(nlohmann::json& json, const AAFAutomationPoint& point);
void to_json(nlohmann::json& json, const AAFAutomationInterpolation& interpolation);
void to_json(nlohmann::json& json, const AAFAutomationEnvelope& envelope);
void to_json(nlohmann::json& json, const AAFFade& fade);
AAFAutomationPoint decodeAAFAutomationPoint(const nlohmann::json& json, const std::string& codingPath);
// One object with exactly one case key: {"linear": {}}, {"unsupported": {"identifier": "x"}}.
AAFAutomationInterpolation decodeAAFAutomationInterpolation(const nlohmann::json& json, const std::string& codingPath);
AAFAutomationEnvelope decodeAAFAutomationEnvelope(const nlohmann::json& json, const std::string& codingPath);
AAFFade decodeAAFFade(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello

// The case number, and for unsupported the identifier.
TARVELLO_AAF_HASH(tarvello::AAFAutomationInterpolation, static_cast<int>(v.kind()),
                  v.kind() == tarvello::AAFAutomationInterpolation::Case::unsupported ? v.identifier() : std::string());
TARVELLO_AAF_HASH(tarvello::AAFAutomationPoint, v.timelineOffset, v.value);
TARVELLO_AAF_HASH(tarvello::AAFAutomationEnvelope, v.interpolation, v.points);
TARVELLO_AAF_HASH(tarvello::AAFFade, v.direction, v.duration, v.curve, v.points, v.reversesPointTime);
