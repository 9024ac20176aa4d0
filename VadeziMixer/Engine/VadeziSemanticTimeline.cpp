#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"

#include <algorithm>

#include "Platform/Text/PlainNumbers.h"

namespace tarvello {

std::optional<VadeziSemanticEvidence> VadeziSemanticTimeline::evidence(double seconds) const {
    if (points.empty()) return std::nullopt;
    if (!(seconds > points.front().centerTime)) return points.front().evidence;
    if (seconds >= points.back().centerTime) return points.back().evidence;
    const auto after = std::upper_bound(points.begin(), points.end(), seconds,
                                        [](double t, const VadeziSemanticTimelinePoint& p) { return t < p.centerTime; });
    const auto& b = *after;
    const auto& a = *(after - 1);
    const double gap = std::max(b.centerTime - a.centerTime, 1e-9);
    const double x = std::clamp((seconds - a.centerTime) / gap, 0.0, 1.0);
    const double s = x * x * (3 - 2 * x);
    const auto mix = [&](double u, double v) { return VadeziSemanticEvidence::clampScore(u + (v - u) * s); };
    const auto& e = a.evidence;
    const auto& f = b.evidence;
    return VadeziSemanticEvidence{mix(e.speech, f.speech),   mix(e.singing, f.singing),   mix(e.music, f.music),
                                  mix(e.effects, f.effects), mix(e.ambience, f.ambience), mix(e.percussion, f.percussion)};
}

}  // namespace tarvello

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tarvello {

namespace {

constexpr std::array<std::pair<const char*, double VadeziSemanticEvidence::*>, 6> semanticScoreKeys{{
    {"speech", &VadeziSemanticEvidence::speech},
    {"singing", &VadeziSemanticEvidence::singing},
    {"music", &VadeziSemanticEvidence::music},
    {"effects", &VadeziSemanticEvidence::effects},
    {"ambience", &VadeziSemanticEvidence::ambience},
    {"percussion", &VadeziSemanticEvidence::percussion},
}};

double semanticNumber(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) throw VadeziSemanticCodingError("not an object");
    const auto it = object.find(key);
    if (it == object.end()) throw VadeziSemanticCodingError(std::string("missing ") + key);
    if (!it->is_number()) throw VadeziSemanticCodingError(std::string("not a number: ") + key);
    return it->get<double>();
}

double finiteForCoding(double value) {
    if (!std::isfinite(value)) throw VadeziSemanticCodingError("value not finite");
    return value;
}

}  // namespace

VadeziSemanticEvidence VadeziSemanticEvidence::clamped(double speech, double singing, double music, double effects,
                                                       double ambience, double percussion) {
    return {clampScore(speech), clampScore(singing),  clampScore(music),
            clampScore(effects), clampScore(ambience), clampScore(percussion)};
}

std::optional<VadeziSemanticEvidence> VadeziSemanticTimeline::aggregateEvidence() const {
    if (points.empty()) return std::nullopt;
    VadeziSemanticEvidence result;
    const std::size_t n = points.size();
    std::vector<double> values(n);
    for (const auto& [key, member] : semanticScoreKeys) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = points[i].evidence.*member;
            sum += values[i];
        }
        std::sort(values.begin(), values.end());
        const std::size_t at = std::min(n - 1, std::size_t(0.9 * double(n - 1)));
        result.*member = VadeziSemanticEvidence::clampScore(0.75 * (sum / double(n)) + 0.25 * values[at]);
    }
    return result;
}

nlohmann::json encodeSemanticEvidence(const VadeziSemanticEvidence& evidence) {
    nlohmann::json coded = nlohmann::json::object();
    for (const auto& [key, member] : semanticScoreKeys) coded[key] = finiteForCoding(evidence.*member);
    return coded;
}

VadeziSemanticEvidence decodeSemanticEvidence(const nlohmann::json& coded) {
    VadeziSemanticEvidence evidence;
    for (const auto& [key, member] : semanticScoreKeys) evidence.*member = semanticNumber(coded, key);
    return evidence;
}

nlohmann::json encodeSemanticTimeline(const VadeziSemanticTimeline& timeline) {
    nlohmann::json points = nlohmann::json::array();
    for (const auto& point : timeline.points)
        points.push_back({{"centerTime", finiteForCoding(point.centerTime)},
                          {"evidence", encodeSemanticEvidence(point.evidence)}});
    return {{"duration", finiteForCoding(timeline.duration)},
            {"windowSeconds", finiteForCoding(timeline.windowSeconds)},
            {"hopSeconds", finiteForCoding(timeline.hopSeconds)},
            {"points", std::move(points)}};
}

VadeziSemanticTimeline decodeSemanticTimeline(const nlohmann::json& coded) {
    VadeziSemanticTimeline timeline;
    timeline.duration = semanticNumber(coded, "duration");
    timeline.windowSeconds = semanticNumber(coded, "windowSeconds");
    timeline.hopSeconds = semanticNumber(coded, "hopSeconds");
    const auto points = coded.find("points");
    if (points == coded.end() || !points->is_array()) throw VadeziSemanticCodingError("points missing");
    timeline.points.reserve(points->size());
    for (const auto& point : *points) {
        const auto evidence = point.is_object() ? point.find("evidence") : point.end();
        if (!point.is_object() || evidence == point.end()) throw VadeziSemanticCodingError("point without evidence");
        timeline.points.push_back({semanticNumber(point, "centerTime"), decodeSemanticEvidence(*evidence)});
    }
    return timeline;
}

std::string semanticTimelineText(const VadeziSemanticTimeline& timeline) {
    return encodeSemanticTimeline(timeline).dump();
}

std::optional<VadeziSemanticEvidence> parseSemanticEvidenceArgument(std::string_view text) {
    if (text == "none") return std::nullopt;
    std::vector<double> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string piece(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        // The whole piece must read as a number, in the C locale.
        double value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc::result_out_of_range) {
            // An overflowing text reads as the infinity it rounds to, as strtod gives it.
            value = plainStrtod(piece.c_str(), nullptr);
        } else if (error != std::errc() || end != piece.data() + piece.size()) {
            continue;
        }
        numbers.push_back(value);
    }
    if (numbers.size() != 6) return std::nullopt;
    return VadeziSemanticEvidence::clamped(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]);
}

std::string semanticEvidenceArgument(const std::optional<VadeziSemanticEvidence>& evidence) {
    if (!evidence) return "none";
    std::string text;
    for (const auto& [key, member] : semanticScoreKeys) {
        char buffer[64];
        plainSnprintf(buffer, sizeof buffer, "%.8f", (*evidence).*member);
        if (!text.empty()) text += ',';
        text += buffer;
    }
    return text;
}

}  // namespace tarvello
