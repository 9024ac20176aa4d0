#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/Media/MediaSample.h"

namespace tarvello {

// The colour description a converted or rewrapped picture keeps from its
// source: primaries, transfer function and YCbCr matrix, as the media layer's
// colour constants (Platform/Media/ColorConstants).
struct VideoColorTags {
    std::optional<std::string> primaries;
    std::optional<std::string> transfer;
    std::optional<std::string> matrix;

    friend bool operator==(const VideoColorTags&, const VideoColorTags&) = default;

    // The three values of a picture format; none without one. Texts outside the
    // tables are kept as they are.
    static VideoColorTags fromFormatDescription(const FormatDescription* formatDescription);
    // Through the bridge's probe, for files only the bridge reads (DNx in MXF);
    // all absent when the probe fails.
    static VideoColorTags probe(const std::filesystem::path& url);

    // For the bridge's MXF writer: primaries, transfer, matrix; 2 where a value
    // is absent or unknown.
    struct CodecCodes {
        std::int32_t primaries = 2;
        std::int32_t transfer = 2;
        std::int32_t matrix = 2;
        friend bool operator==(const CodecCodes&, const CodecCodes&) = default;
    };
    CodecCodes codecCodes() const;

    // Format-description extensions of the present values.
    std::map<std::string, std::string> formatExtensions() const;

    // The writer's colour properties for a source format: the colour extensions
    // it has, or none when it has none.
    static std::optional<std::map<std::string, std::string>> colorProperties(const FormatDescription* formatDescription);
};

}  // namespace tarvello
