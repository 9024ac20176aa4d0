#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// How a job converts a picture: the target codec (which fixes the container),
// a size box or a scale factor, a frame-rate cap and a fixed name token. Jobs
// and their recovery records store it as JSON, so that form is a stored format.
struct VideoConversionPlan {
    enum class Codec { h264, jpeg, proRes422, dnxhdMOV, dnxhdMXF };

    struct Size {
        double width = 0;
        double height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    Codec codec = Codec::h264;
    std::optional<Size> maxSize;
    std::optional<double> scaleFactor;
    std::optional<double> maxFrameRate;
    std::optional<std::string> fixedSuffixToken;

    friend bool operator==(const VideoConversionPlan&, const VideoConversionPlan&) = default;

    static bool isDNx(Codec codec) { return codec == Codec::dnxhdMOV || codec == Codec::dnxhdMXF; }
    // Every codec but H.264 fixes its container.
    static bool needsMOVOrMXF(Codec codec) { return codec != Codec::h264; }
};

std::string_view rawValue(VideoConversionPlan::Codec codec);
std::optional<VideoConversionPlan::Codec> videoCodecFromRawValue(std::string_view raw);

// Keys "codec", "maxSize" (a [width, height] array), "scaleFactor",
// "maxFrameRate", "fixedSuffixToken" in that order, optionals only when present.
// Reading needs "codec" with a known raw value and ignores unknown keys; it
// throws PlanDecodingError. Writing a non-finite number throws std::invalid_argument.
nlohmann::ordered_json encodeVideoConversionPlan(const VideoConversionPlan& plan);
VideoConversionPlan decodeVideoConversionPlan(const nlohmann::json& coded);

}  // namespace tarvello
