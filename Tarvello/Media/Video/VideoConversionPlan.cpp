#include "Tarvello/Media/Video/VideoConversionPlan.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {
namespace {

using namespace RecordDecoding;
using Codec = VideoConversionPlan::Codec;

constexpr RawValues<Codec, 5> codecNames{{
    {Codec::h264, "h264"},
    {Codec::jpeg, "jpeg"},
    {Codec::proRes422, "proRes422"},
    {Codec::dnxhdMOV, "dnxhdMOV"},
    {Codec::dnxhdMXF, "dnxhdMXF"},
}};

double finite(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("a non-finite number cannot be written as JSON");
    return value;
}

}  // namespace

std::string_view rawValue(Codec codec) { return rawValueIn(codecNames, codec); }

std::optional<Codec> videoCodecFromRawValue(std::string_view raw) { return caseIn(codecNames, raw); }

nlohmann::ordered_json encodeVideoConversionPlan(const VideoConversionPlan& plan) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["codec"] = std::string(rawValue(plan.codec));
    if (plan.maxSize) out["maxSize"] = {finite(plan.maxSize->width), finite(plan.maxSize->height)};
    if (plan.scaleFactor) out["scaleFactor"] = finite(*plan.scaleFactor);
    if (plan.maxFrameRate) out["maxFrameRate"] = finite(*plan.maxFrameRate);
    if (plan.fixedSuffixToken) out["fixedSuffixToken"] = *plan.fixedSuffixToken;
    return out;
}

VideoConversionPlan decodeVideoConversionPlan(const nlohmann::json& coded) {
    const std::string path;
    requireObject(coded, path);
    VideoConversionPlan plan;
    const std::string codecText = readString(member(coded, "codec", path), "codec");
    auto codec = videoCodecFromRawValue(codecText);
    if (!codec) failCorrupted("codec", "Cannot initialize Codec from invalid String value " + codecText);
    plan.codec = *codec;
    if (const json* size = optionalMember(coded, "maxSize")) {
        requireArray(*size, "maxSize");
        if (size->size() != 2) failCorrupted("maxSize", "Expected a width and a height.");
        plan.maxSize = VideoConversionPlan::Size{readDouble((*size)[0], "maxSize.0"), readDouble((*size)[1], "maxSize.1")};
    }
    if (const json* factor = optionalMember(coded, "scaleFactor")) plan.scaleFactor = readDouble(*factor, "scaleFactor");
    if (const json* rate = optionalMember(coded, "maxFrameRate")) plan.maxFrameRate = readDouble(*rate, "maxFrameRate");
    if (const json* token = optionalMember(coded, "fixedSuffixToken"))
        plan.fixedSuffixToken = readString(*token, "fixedSuffixToken");
    return plan;
}

}  // namespace tarvello
