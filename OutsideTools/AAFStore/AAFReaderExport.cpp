// What our own exports carry beyond the standard objects: private tagged
// values of JSON text, read back so that an export can be verified exactly.
#include <nlohmann/json.hpp>

#include "OutsideTools/AAFStore/AAFModel.h"
#include "OutsideTools/AAFStore/AAFReader.h"

namespace tarvello {

namespace {

using json = nlohmann::json;
using Object = AAFObjectStore::Object;

// Takes a two-element array of integers, numerator first: [3, 2] gives 3/2. A float such as 1.5,
// an array of another size or a denominator below 1 throws std::invalid_argument, so nothing is
// rounded on the way in.
AAFRational rational(const json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() || !value[1].is_number_integer())
        throw std::invalid_argument("not a rational");
    const auto d = value[1].get<std::int64_t>();
    if (d < 1) throw std::invalid_argument("not a rational");
    return AAFRational(value[0].get<std::int64_t>(), d);
}

// Matching is exact and case-sensitive. An unknown name throws instead of falling back to a
// default curve, and a value that is not a string throws from get.
AAFAutomationInterpolation interpolation(const json& value) {
    const std::string name = value.get<std::string>();
    if (name == "constant") return AAFAutomationInterpolation::constant();
    if (name == "linear") return AAFAutomationInterpolation::linear();
    if (name == "power") return AAFAutomationInterpolation::power();
    if (name == "logarithmic") return AAFAutomationInterpolation::logarithmic();
    throw std::invalid_argument("unknown interpolation");
}

// Times stay exact fractions while values become doubles. The points keep the order of the list,
// and a missing key throws from at().
std::vector<AAFAutomationPoint> points(const json& list) {
    std::vector<AAFAutomationPoint> out;
    for (const auto& p : list.at("points")) out.push_back({rational(p.at("time")), rational(p.at("value")).doubleValue()});
    return out;
}

AAFAutomationEnvelope envelope(const json& curve) { return {interpolation(curve.at("interpolation")), points(curve)}; }

// The length is a whole number of units at `rate`, so 12 at a rate of 24 becomes 1/2. Each key is
// required, since at() throws where one is absent.
AAFFade fade(const json& value, AAFFade::Direction direction, const AAFRational& rate) {
    return AAFFade{direction, AAFRational(value.at("length").get<std::int64_t>()) / rate, interpolation(value.at("interpolation")),
                   points(value), value.at("reversesPointTime").get<bool>()};
}

}  // namespace

// A text longer than one property holds is written as several values of
// one name, in order: they are joined.
std::optional<std::string> AAFCompositionReader::taggedText(Object owner, std::uint16_t pid, const std::string& name) const {
    // Stays empty until a first readable piece turns up, so a caller can tell a missing name from
    // a text that is present but has no characters.
    std::optional<std::string> text;
    for (Object comment : store_.strongReferences(owner, pid)) {
        if (store_.string(comment, AAFModel::Pid::taggedName) != name) continue;
        const auto* value = store_.property(comment, AAFModel::Pid::taggedValue);
        if (!value) continue;
        auto piece = indirectTextValue(value->value);
        // A value that does not read as text is passed over, and the pieces around it are still
        // joined.
        if (!piece) continue;
        if (!text) text.emplace();
        *text += *piece;
    }
    return text;
}

std::optional<nlohmann::json> AAFCompositionReader::privateValues(Object owner, std::uint16_t pid, const char* name,
                                                                  const std::string& path) {
    auto text = taggedText(owner, pid, name);
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value, which is
    // reported below. A missing text returns earlier without a report.
    auto parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
        unsupported("export-values", "unreadable export values are ignored", path, false);
        return std::nullopt;
    }
    return parsed;
}

std::vector<AAFCompositionReader::ClipSide> AAFCompositionReader::exportSides(const json& values, const AAFMobID& mob,
                                                                               std::int64_t slot, std::int64_t start) const {
    std::vector<ClipSide> sides;
    if (auto channels = values.find("channels"); channels != values.end()) {
        // The count is held to 1 through 64: 0 still gives one side and 100 gives 64. Sides share
        // the mob and start and take slots 1, 2 and so on; just a count of two makes a left and
        // right pair, other counts are mono.
        const auto count = std::clamp<std::int64_t>(channels->get<std::int64_t>(), 1, 64);
        for (std::int64_t c = 0; c < count; ++c)
            sides.push_back({mob, c + 1, start,
                             count == 2 ? (c == 0 ? AAFChannelRole::left : AAFChannelRole::right) : AAFChannelRole::mono});
        return sides;
    }
    // Without "channels", the clip itself is the first side, and it is left only if a "right"
    // entry names a partner with its own mob, slot and start.
    auto right = values.find("right");
    sides.push_back({mob, slot, start, right != values.end() ? AAFChannelRole::left : AAFChannelRole::mono});
    if (right != values.end()) {
        auto id = aafMobIDFromText(right->at("mob").get<std::string>());
        if (!id) throw std::invalid_argument("not a mob id");
        sides.push_back({*id, right->at("slot").get<std::int64_t>(), right->at("start").get<std::int64_t>(), AAFChannelRole::right});
    }
    return sides;
}

void AAFCompositionReader::applyExportValues(const json& values, const ClipSide& side, const AAFRational& rate,
                                             AAFClipEvent& event) const {
    // Required, unlike the keys below: a missing "origins" throws before the event is changed.
    event.exportSourceEventIDs = values.at("origins").get<std::vector<std::string>>();
    if (auto name = values.find("name"); name != values.end()) event.clipName = name->get<std::string>();
    // An absent "muted" sets false, whereas an absent name, gain or automation leaves what the
    // event already holds.
    event.clipMuted = values.value("muted", false);
    event.channelRole = side.role;
    // Keeps a channel that is already set and otherwise makes it 0, so the field holds a value
    // from here on.
    event.sourceChannel = event.sourceChannel.value_or(0);
    if (auto gain = values.find("gain"); gain != values.end()) event.fixedClipGain = rational(*gain).doubleValue();
    if (auto curve = values.find("automation"); curve != values.end()) event.clipGainAutomation = envelope(*curve);
    // Cleared first, so that a fade the event already had does not survive when the values carry
    // none.
    event.fadeIn.reset();
    event.fadeOut.reset();
    if (auto f = values.find("fadeIn"); f != values.end()) event.fadeIn = fade(*f, AAFFade::Direction::fadeIn, rate);
    if (auto f = values.find("fadeOut"); f != values.end()) event.fadeOut = fade(*f, AAFFade::Direction::fadeOut, rate);
    if (auto origin = values.find("nameOrigin"); origin != values.end())
        event.exportTrackNameOrigin = decodeExportTrackNameOrigin(*origin, "nameOrigin");
}

void AAFCompositionReader::applyExportTrack(const json& tracks, std::int64_t slotID, AAFTrackState& track) const {
    for (const auto& entry : tracks) {
        // An entry without a slot counts as -1 and so matches no other ID. The loop runs on after
        // a match, so where two entries share a slot the later one overwrites the keys it carries.
        if (entry.value("slot", std::int64_t(-1)) != slotID) continue;
        if (auto v = entry.find("gain"); v != entry.end()) track.fixedGain = rational(*v).doubleValue();
        if (auto v = entry.find("automation"); v != entry.end()) track.gainAutomation = envelope(*v);
        if (auto v = entry.find("pan"); v != entry.end()) track.fixedPan = rational(*v).doubleValue();
        if (auto v = entry.find("panAutomation"); v != entry.end()) track.panAutomation = envelope(*v);
    }
}

void AAFCompositionReader::applyExportMarkers(const json& markers) {
    if (!timeline_.markers || !markers.is_array()) return;
    // Markers and entries are paired by position, so both must be in the same order. With three
    // markers and two entries, the third marker keeps its name and color.
    for (std::size_t i = 0; i < timeline_.markers->size() && i < markers.size(); ++i) {
        AAFMarker& marker = (*timeline_.markers)[i];
        if (auto v = markers[i].find("name"); v != markers[i].end()) marker.name = v->get<std::string>();
        if (auto v = markers[i].find("color"); v != markers[i].end()) marker.color = v->get<std::vector<std::uint16_t>>();
    }
}

}  // namespace tarvello
