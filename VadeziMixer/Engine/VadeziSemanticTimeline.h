#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VadeziMixer/Engine/VadeziSemanticEvidence.h"

namespace tarvello {

struct VadeziSemanticTimelinePoint {
    double centerTime = 0;  // the middle of its window, seconds
    VadeziSemanticEvidence evidence;
    friend bool operator==(const VadeziSemanticTimelinePoint&, const VadeziSemanticTimelinePoint&) = default;
};

// The content likelihoods of a programme moment by moment.
struct VadeziSemanticTimeline {
    double duration = 0;
    double windowSeconds = 10;
    double hopSeconds = 1.25;
    std::vector<VadeziSemanticTimelinePoint> points;

    bool isEmpty() const { return points.empty(); }
    // The first point's evidence before it, the last one's after it, and a
    // smoothstep between neighbours, each score within 0 … 1.
    std::optional<VadeziSemanticEvidence> evidence(double seconds) const;

    // 0.75 × mean + 0.25 × the 90th-percentile value of each score; none when empty.
    std::optional<VadeziSemanticEvidence> aggregateEvidence() const;

    friend bool operator==(const VadeziSemanticTimeline&, const VadeziSemanticTimeline&) = default;
};

// The timeline file's JSON form. Decoding needs every key with a number (an
// array of point objects for "points") and ignores other keys; it throws
// VadeziSemanticCodingError. Encoding refuses a value that is not finite.
class VadeziSemanticCodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
nlohmann::json encodeSemanticEvidence(const VadeziSemanticEvidence& evidence);
VadeziSemanticEvidence decodeSemanticEvidence(const nlohmann::json& coded);
nlohmann::json encodeSemanticTimeline(const VadeziSemanticTimeline& timeline);
VadeziSemanticTimeline decodeSemanticTimeline(const nlohmann::json& coded);
// The file's text: numbers in their shortest exact form, slashes unescaped.
std::string semanticTimelineText(const VadeziSemanticTimeline& timeline);

// The whole-programme evidence argument: six comma-separated numbers (empty
// pieces and pieces that are no number skipped), or "none".
std::optional<VadeziSemanticEvidence> parseSemanticEvidenceArgument(std::string_view text);
// Six "%.8f" values joined by ",", or "none".
std::string semanticEvidenceArgument(const std::optional<VadeziSemanticEvidence>& evidence);

}  // namespace tarvello
