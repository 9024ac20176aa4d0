/*
 * Evaluates automation curves, brings their points into order and range, and carries points,
 * envelopes and fades to and from JSON. Evaluation walks the points from the front and relies on
 * ascending offsets, so a list that may be unordered goes through sortedByTime before value or
 * restrictedToOwnerRange. Each decoder hands its members to the decoder of their type with a
 * longer path, so an error names the exact place. The writers and decoders share key names and the
 * two case tables, which have to change together.
 */
#include "Tarvello/AAF/Timeline/AAFAutomationEnvelope.h"

#include <algorithm>
#include <cmath>

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {
namespace {

// Both ends belong to the owner: offsets of exactly 0 and 1 are inside, and the comparison is made
// on rationals, without rounding.
bool outsideOwner(const AAFRational& offset) { return offset < AAFRational::zero || offset > AAFRational::one; }

// The table serves writing and reading alike, so changing a text here makes JSON written earlier
// unreadable.
constexpr RecordDecoding::RawValues<AAFFade::Direction, 3> fadeDirections{{
    {AAFFade::Direction::fadeIn, "fadeIn"},
    {AAFFade::Direction::fadeOut, "fadeOut"},
    {AAFFade::Direction::crossfade, "crossfade"},
}};

constexpr RecordDecoding::RawValues<AAFAutomationInterpolation::Case, 5> interpolationKeys{{
    {AAFAutomationInterpolation::Case::constant, "constant"},
    {AAFAutomationInterpolation::Case::linear, "linear"},
    {AAFAutomationInterpolation::Case::power, "power"},
    {AAFAutomationInterpolation::Case::logarithmic, "logarithmic"},
    {AAFAutomationInterpolation::Case::unsupported, "unsupported"},
}};

}  // namespace

AAFAutomationInterpolation AAFAutomationInterpolation::unsupported(std::string identifier) {
    AAFAutomationInterpolation interpolation(Case::unsupported);
    interpolation.identifier_ = std::move(identifier);
    return interpolation;
}

std::string_view rawValue(AAFFade::Direction direction) { return RecordDecoding::rawValueIn(fadeDirections, direction); }

// Finds the first point at or after `p` and interpolates from the point before it. Offsets have to
// ascend. With linear points 0 to 0 and 1/2 to 1, p = 0.25 gives t = 0.5 and the value 0.5; p =
// 0.8 lies past the last point and gives 1.
double AAFAutomationEnvelope::value(double p) const {
    if (points.empty()) return 1;
    if (points.size() == 1) return points.front().value;
    if (p <= points.front().timelineOffset.doubleValue()) return points.front().value;
    if (p >= points.back().timelineOffset.doubleValue()) return points.back().value;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const double b = points[i].timelineOffset.doubleValue();
        // Of two points at one place the first ends the segment here, so a step inside the curve
        // takes effect only just after its place. The negated test also lets NaN skip every
        // segment.
        if (!(b >= p)) continue;
        const double a = points[i - 1].timelineOffset.doubleValue();
        const double y0 = points[i - 1].value, y1 = points[i].value;
        if (!(b > a)) return y1;
        const auto kind = interpolation.kind();
        // A constant curve still has the earlier value at the next inner point: with 0 to 1, 1/2
        // to 0.5 and 1 to 0, p = 0.5 gives 1.
        if (kind == AAFAutomationInterpolation::Case::constant) return y0;
        const double t = (p - a) / (b - a);
        if (kind == AAFAutomationInterpolation::Case::power) {
            // The squares run in a line, not the values: from 0 to 1, a quarter of the way gives
            // sqrt(0.25) = 0.5. The root is never negative, whatever the signs of the points.
            const double sum = y1 * y1 * t + y0 * y0 * (1 - t);
            return sum > 0 ? std::sqrt(sum) : 0;
        }
        // Equal steps of `t` multiply by equal ratios: from 0.25 to 1, halfway gives 0.25 * 4^0.5
        // = 0.5, where a line gives 0.625. A ratio needs two positive values; with any other pair
        // the curve runs as a line.
        if (kind == AAFAutomationInterpolation::Case::logarithmic && y0 > 0 && y1 > 0) return y0 * std::pow(y1 / y0, t);
        return y0 + (y1 - y0) * t;
    }
    // Only a position that compares with nothing (NaN) gets here.
    return points.back().value;
}

bool AAFAutomationEnvelope::hasPointsOutsideOwnerRange() const {
    return std::any_of(points.begin(), points.end(), [](const auto& point) { return outsideOwner(point.timelineOffset); });
}

bool AAFAutomationEnvelope::hasUnorderedPoints() const {
    for (std::size_t i = 1; i < points.size(); ++i)
        if (points[i].timelineOffset < points[i - 1].timelineOffset) return true;
    return false;
}

AAFAutomationEnvelope AAFAutomationEnvelope::sortedByTime() const {
    if (!hasUnorderedPoints()) return *this;
    AAFAutomationEnvelope sorted = *this;
    // Stability matters because two points at one offset form a step, and swapping them would turn
    // the step round.
    std::stable_sort(sorted.points.begin(), sorted.points.end(),
                     [](const auto& x, const auto& y) { return x.timelineOffset < y.timelineOffset; });
    return sorted;
}

// Linear points -1/2 to 0 and 1/2 to 1 become 0 to 0.5, 1/2 to 1 and 1 to 1. The points have to be
// in order, since the first and last kept ones decide whether an edge is added.
AAFAutomationEnvelope AAFAutomationEnvelope::restrictedToOwnerRange() const {
    if (!hasPointsOutsideOwnerRange()) return *this;
    AAFAutomationEnvelope restricted;
    restricted.interpolation = interpolation;
    std::vector<AAFAutomationPoint> kept;
    for (const auto& point : points)
        if (!outsideOwner(point.timelineOffset)) kept.push_back(point);
    // The edge value is read from this envelope, which still has the points outside the range; the
    // kept points alone would give their own edge value instead.
    if (kept.empty() || kept.front().timelineOffset != AAFRational::zero)
        restricted.points.push_back({AAFRational::zero, value(0)});
    restricted.points.insert(restricted.points.end(), kept.begin(), kept.end());
    if (kept.empty() || kept.back().timelineOffset != AAFRational::one)
        restricted.points.push_back({AAFRational::one, value(1)});
    return restricted;
}

void to_json(nlohmann::json& json, const AAFAutomationPoint& point) {
    nlohmann::json out = nlohmann::json::object();
    out["timelineOffset"] = point.timelineOffset;
    AAFCoding::putDouble(out, "value", point.value);
    json = std::move(out);
}

// The four plain cases write an empty object under their key; only `unsupported` carries an
// identifier, so the source's name survives a round trip.
void to_json(nlohmann::json& json, const AAFAutomationInterpolation& interpolation) {
    nlohmann::json payload = nlohmann::json::object();
    if (interpolation.kind() == AAFAutomationInterpolation::Case::unsupported)
        payload["identifier"] = interpolation.identifier();
    nlohmann::json out = nlohmann::json::object();
    out[std::string(RecordDecoding::rawValueIn(interpolationKeys, interpolation.kind()))] = std::move(payload);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const AAFAutomationEnvelope& envelope) {
    json = nlohmann::json{{"interpolation", envelope.interpolation}, {"points", envelope.points}};
}

void to_json(nlohmann::json& json, const AAFFade& fade) {
    nlohmann::json out = nlohmann::json{{"direction", rawValue(fade.direction)},
                          {"duration", fade.duration},
                          {"curve", fade.curve},
                          {"points", fade.points}};
    // An absent flag is left out and not written as false, because the two compare as different.
    AAFCoding::putOptional(out, "reversesPointTime", fade.reversesPointTime);
    json = std::move(out);
}

AAFAutomationPoint decodeAAFAutomationPoint(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    return {decodeRequired(coded, "timelineOffset", path, decodeAAFRational),
            decodeRequired(coded, "value", path, readDouble)};
}

AAFAutomationInterpolation decodeAAFAutomationInterpolation(const nlohmann::json& coded, const std::string& path) {
    RecordDecoding::requireObject(coded, path);
    // Exactly one case key; keys that name no case do not count.
    std::optional<AAFAutomationInterpolation::Case> kind;
    const nlohmann::json* payload = nullptr;
    std::string payloadPath;
    // The scan goes through all the keys even after a match, so that {"linear": {}, "power": {}}
    // is refused while {"linear": {}, "x": 1} reads as linear.
    for (auto it = coded.begin(); it != coded.end(); ++it) {
        const auto found = RecordDecoding::caseIn(interpolationKeys, it.key());
        if (!found) continue;
        if (kind)
            throw PlanDecodingError(PlanDecodingError::Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
        kind = found;
        payload = &it.value();
        payloadPath = RecordDecoding::join(path, it.key());
    }
    if (!kind)
        throw PlanDecodingError(PlanDecodingError::Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
    // Cases that carry nothing still have to hold an object under their key.
    RecordDecoding::requireObject(*payload, payloadPath);
    switch (*kind) {
    case AAFAutomationInterpolation::Case::constant: return AAFAutomationInterpolation::constant();
    case AAFAutomationInterpolation::Case::linear: return AAFAutomationInterpolation::linear();
    case AAFAutomationInterpolation::Case::power: return AAFAutomationInterpolation::power();
    case AAFAutomationInterpolation::Case::logarithmic: return AAFAutomationInterpolation::logarithmic();
    case AAFAutomationInterpolation::Case::unsupported: break;
    }
    return AAFAutomationInterpolation::unsupported(
        AAFCoding::decodeRequired(*payload, "identifier", payloadPath, AAFCoding::readString));
}

// Points are taken as listed: neither their order nor their range is checked here, and
// hasUnorderedPoints and hasPointsOutsideOwnerRange answer that afterwards.
AAFAutomationEnvelope decodeAAFAutomationEnvelope(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFAutomationEnvelope envelope;
    envelope.interpolation = decodeRequired(coded, "interpolation", path, decodeAAFAutomationInterpolation);
    envelope.points = decodeRequired(coded, "points", path, [](const json& list, const std::string& at) {
        return decodeList<AAFAutomationPoint>(list, at, decodeAAFAutomationPoint);
    });
    return envelope;
}

AAFFade decodeAAFFade(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFFade fade;
    fade.direction = decodeRequired(coded, "direction", path, [](const json& value, const std::string& at) {
        return readEnum(value, at, fadeDirections, "AAFFade.Direction");
    });
    fade.duration = decodeRequired(coded, "duration", path, decodeAAFRational);
    fade.curve = decodeRequired(coded, "curve", path, decodeAAFAutomationInterpolation);
    fade.points = decodeRequired(coded, "points", path, [](const json& list, const std::string& at) {
        return decodeList<AAFAutomationPoint>(list, at, decodeAAFAutomationPoint);
    });
    fade.reversesPointTime = decodeOptional<bool>(coded, "reversesPointTime", path, readBool);
    return fade;
}

}  // namespace tarvello
