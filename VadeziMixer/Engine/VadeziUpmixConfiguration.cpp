/*
 * Converts upmix settings to ordered JSON and back, maps a loudness mode to its limit and reads a
 * stored quality word. Encoder and decoder share five key names, so a key changed in one must
 * change in the other. Decoding throws on a missing key or wrong type, while the stored-word
 * reader falls back to parametric.
 */
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

std::optional<double> maximumLeqM(VadeziLoudnessMode mode) {
    switch (mode) {
    case VadeziLoudnessMode::commercial:
        return 82.0;
    case VadeziLoudnessMode::trailer:
        return 85.0;
    case VadeziLoudnessMode::off:
        break;
    }
    return std::nullopt;
}

VadeziAnalysisQuality analysisQualityFromStoredRawValue(const std::optional<std::string>& stored) {
    if (stored && (*stored == "adaptive" || *stored == "precise")) return VadeziAnalysisQuality::adaptive;
    return VadeziAnalysisQuality::parametric;
}

nlohmann::ordered_json encodeConfiguration(const VadeziUpmixConfiguration& c) {
    nlohmann::ordered_json j;
    j["layout"] = encodeRawValue(c.layout);
    j["style"] = encodeRawValue(c.style);
    j["leqMContourEnabled"] = c.leqMContourEnabled;
    j["vadeziLoudness"] = encodeRawValue(c.vadeziLoudness);
    j["analysisQuality"] = encodeRawValue(c.analysisQuality);
    return j;
}

namespace {
// Returns a reference into `coded`, so the result is valid only while that object lives and is not
// modified.
const nlohmann::json& member(const nlohmann::json& coded, const char* key) {
    auto it = coded.find(key);
    if (it == coded.end()) throw VadeziDecodingError(std::string("missing key \"") + key + "\"");
    return *it;
}
}  // namespace

VadeziUpmixConfiguration decodeConfiguration(const nlohmann::json& coded) {
    if (!coded.is_object()) throw VadeziDecodingError("expected an object");
    const auto& contour = member(coded, "leqMContourEnabled");
    if (!contour.is_boolean()) throw VadeziDecodingError("leqMContourEnabled: expected a boolean");
    // Aggregate initialization fills layout, style and contour in declaration order, and evaluates
    // left to right, so a bad layout is reported before a bad style.
    VadeziUpmixConfiguration c{decodeRawValue<VadeziLayout>(member(coded, "layout")),
                               decodeRawValue<VadeziUpmixStyle>(member(coded, "style")), contour.get<bool>()};
    c.vadeziLoudness = decodeRawValue<VadeziLoudnessMode>(member(coded, "vadeziLoudness"));
    c.analysisQuality = decodeRawValue<VadeziAnalysisQuality>(member(coded, "analysisQuality"));
    return c;
}

}  // namespace tarvello
