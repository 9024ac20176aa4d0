/*
 * Carries the colour description of a picture between three notations: text constants in a format
 * description, the numeric codes of the codec bridge, and the extension map given to a writer.
 * Tags come in through fromFormatDescription or probe and go out through codecCodes or
 * formatExtensions. Missing values stay absent instead of being guessed.
 */
#include "Tarvello/Media/Video/VideoColorTags.h"

#include "Platform/Media/ColorConstants.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"

namespace tarvello {

namespace {

using ColorKind = ColorConstants::Kind;

// Tells an absent key from a present one, so a missing colour value is not turned into an empty
// text.
std::optional<std::string> extension(const FormatDescription& format, std::string_view key) {
    auto found = format.extensions.find(std::string(key));
    if (found == format.extensions.end()) return std::nullopt;
    return found->second;
}

// Absent and unknown texts both end as the unspecified code, so a code is always available for the
// bridge.
std::int32_t codeOf(ColorKind kind, const std::optional<std::string>& text) {
    if (!text) return ColorConstants::unspecified;
    return ColorConstants::code(kind, *text).value_or(ColorConstants::unspecified);
}

}  // namespace

VideoColorTags VideoColorTags::fromFormatDescription(const FormatDescription* format) {
    if (!format) return {};
    return {extension(*format, ColorConstants::primariesKey), extension(*format, ColorConstants::transferKey),
            extension(*format, ColorConstants::matrixKey)};
}

VideoColorTags VideoColorTags::probe(const std::filesystem::path& url) {
    if (!isRegularInputFile(url)) return {};
    // Starts from 2, the code for unspecified. The timecode text that the same call delivers is
    // not wanted, hence the tiny buffer.
    int primaries = 2, transfer = 2, matrix = 2;
    char unused[2] = {};
    if (dnx_probe_video_info(url.c_str(), &primaries, &transfer, &matrix, unused, int(sizeof unused)) != 0) return {};
    return {ColorConstants::constant(ColorKind::primaries, ColorConstants::folded(ColorKind::primaries, primaries)),
            ColorConstants::constant(ColorKind::transfer, ColorConstants::folded(ColorKind::transfer, transfer)),
            ColorConstants::constant(ColorKind::matrix, ColorConstants::folded(ColorKind::matrix, matrix))};
}

VideoColorTags::CodecCodes VideoColorTags::codecCodes() const {
    return {codeOf(ColorKind::primaries, primaries), codeOf(ColorKind::transfer, transfer), codeOf(ColorKind::matrix, matrix)};
}

// Absent values leave no key at all. Unlike codecCodes, this passes unknown texts on unchanged.
std::map<std::string, std::string> VideoColorTags::formatExtensions() const {
    std::map<std::string, std::string> extensions;
    if (primaries) extensions[std::string(ColorConstants::primariesKey)] = *primaries;
    if (transfer) extensions[std::string(ColorConstants::transferKey)] = *transfer;
    if (matrix) extensions[std::string(ColorConstants::matrixKey)] = *matrix;
    return extensions;
}

std::optional<std::map<std::string, std::string>> VideoColorTags::colorProperties(const FormatDescription* format) {
    if (!format) return std::nullopt;
    auto properties = fromFormatDescription(format).formatExtensions();
    // An empty map becomes none, so callers test one condition for "no colour known".
    if (properties.empty()) return std::nullopt;
    return properties;
}

}  // namespace tarvello
