/*
 * Checks a written picture file against the size and frame rate that were asked for, and refuses a
 * source with more than one sound track. The verify functions open or probe the file and hand the
 * values to the check functions, which judge them without touching the disk. A broken rule throws
 * a writerFailed error with localized text; a plain return means that no rule was broken. Values
 * that could not be determined skip the rules that need them, except for the picture size.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello::VideoConverter {

namespace {

// Three decimals keep a difference just above the 0.03 tolerance visible: 30000/1001 reads as
// 29.970.
std::string rateText(double rate) {
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, "%.3f", rate);
    return buffer;
}

// The bounds of 9e18 lie inside the range of int64, outside which the cast would be undefined.
// 1919.6 gives 1919; NaN and infinity give 0.
std::string whole(double value) {
    if (!std::isfinite(value)) return "0";
    return std::to_string(std::int64_t(std::trunc(std::clamp(value, -9e18, 9e18))));
}

// Since it does not return, callers may dereference an optional right after testing it.
[[noreturn]] void fail(const char* key, std::vector<FormatArgument> arguments = {}) {
    throw MuxError::writerFailed(localizedFormat(key, arguments));
}

// False for zero, negative, infinite and NaN values.
bool positive(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

void checkVideoOutput(const OutputPicture& output, std::optional<double> sourceFrameRate,
                      const VideoConversionPlan& plan, double expectedWidth, double expectedHeight) {
    if (!output.displaySize) fail("error.video.noVideoTrackInOutput");
    const auto size = *output.displaySize;
    // Written as a negated "less than", so that a NaN size fails as well. For an expected 1080,
    // 1080.4 passes and 1080.5 does not.
    if (!(std::abs(size.width - expectedWidth) < 0.5 && std::abs(size.height - expectedHeight) < 0.5))
        fail("error.video.outputSizeMismatch",
             {whole(size.width), whole(size.height), whole(expectedWidth), whole(expectedHeight)});
    if (!output.frameRate) return;
    const double a = *output.frameRate;
    const auto limit = plan.maxFrameRate;
    // With a limit of 30, a rate of 30.02 passes and 30.05 fails.
    if (limit && a > *limit + 0.03) fail("error.video.outputFrameRateAboveLimit", {rateText(a), rateText(*limit)});
    if (!sourceFrameRate) return;
    const double s = *sourceFrameRate;
    // A source above the limit must come out at the limit, not merely below it: source 50, limit
    // 25 and output 24 differ by 1 and fail.
    if (limit && s > *limit + 0.001 && *limit > 0 && positive(s) && std::abs(a - *limit) > 0.03)
        fail("error.video.outputFrameRateMismatch", {rateText(a), rateText(*limit)});
    // The output may be slower than the source but not faster: with a source of 25, 25.02 passes
    // and 30 fails.
    if (positive(s) && s + 0.03 < a) fail("error.video.outputFrameRateAboveSource", {rateText(a), rateText(s)});
}

void verifyVideoOutput(const std::filesystem::path& output, std::optional<double> sourceFrameRate,
                       const VideoConversionPlan& plan, double expectedWidth, double expectedHeight,
                       std::stop_token stop) {
    auto asset = MovieFile::open(output, std::move(stop));
    OutputPicture picture;
    // Only the first picture track is judged. Without one the size stays empty, and
    // checkVideoOutput reports the missing track.
    if (const auto tracks = asset->tracksOf(TrackKind::video); !tracks.empty()) {
        picture.displaySize = VideoConversionPlan::displaySize(*tracks.front());
        picture.frameRate = VideoConversionPlan::loadFrameRate(*tracks.front());
    }
    checkVideoOutput(picture, sourceFrameRate, plan, expectedWidth, expectedHeight);
}

void checkDNxOutput(const std::optional<DNxMediaSource::Probe>& probe, int expectedWidth, int expectedHeight,
                    std::optional<double> expectedFrameRate, std::optional<double> frameRateLimit, bool rateChanges) {
    if (!probe) fail("error.video.dnxOutputUnverifiable");
    if (probe->width != expectedWidth || probe->height != expectedHeight)
        fail("error.video.dnxOutputSizeMismatch",
             {std::to_string(probe->width), std::to_string(probe->height), std::to_string(expectedWidth),
              std::to_string(expectedHeight)});
    const double m = probe->frameRate;
    // A rate that matches the expected one still has to pass the limit: expected 25, measured
    // 25.02 and limit 24 fail in the second branch. rateChanges only selects the message.
    if (expectedFrameRate && positive(*expectedFrameRate) && positive(m) && std::abs(m - *expectedFrameRate) > 0.03)
        fail(rateChanges ? "error.video.dnxPictureRateChanges" : "error.video.dnxOutputFrameRateMismatch",
             {rateText(m), rateText(*expectedFrameRate)});
    else if (frameRateLimit && positive(*frameRateLimit) && std::isfinite(m) && m > *frameRateLimit + 0.03)
        fail("error.video.outputFrameRateAboveLimit", {rateText(m), rateText(*frameRateLimit)});
}

void verifyDNxOutput(const std::filesystem::path& output, int expectedWidth, int expectedHeight,
                     std::optional<double> expectedFrameRate, std::optional<double> frameRateLimit, bool rateChanges) {
    // A missing or irregular file becomes an empty probe and is reported as unverifiable.
    checkDNxOutput(isRegularInputFile(output) ? DNxMediaSource::probe(output) : std::nullopt, expectedWidth,
                   expectedHeight, expectedFrameRate, frameRateLimit, rateChanges);
}

void checkSingleAudioTrack(const std::filesystem::path& source, std::stop_token stop) {
    std::int64_t count = 0;
    // MXF is counted by the bridge, without the stop token; other files are opened as movies.
    if (lowercaseExtension(source) == "mxf") {
        // A count the bridge cannot make (a negative code) lets the conversion go on.
        count = isRegularInputFile(source) ? dnx_count_audio_streams(source.c_str()) : 0;
    } else {
        count = std::int64_t(MovieFile::open(source, std::move(stop))->tracksOf(TrackKind::audio).size());
    }
    // No sound track and a single one both pass.
    if (count > 1) fail("error.video.multipleAudioTracksUnsupported", {count});
}

}  // namespace tarvello::VideoConverter
