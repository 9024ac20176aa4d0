/*
 * Builds the media errors the program reports: each case maps to a message key, and the path and
 * detail become the message's arguments while also being kept as members. A damaged picture gets a
 * key of its own but stays a decoding failure for code that branches on the case.
 */
#include "Platform/Media/MediaError.h"

#include <charconv>
#include <filesystem>

extern "C" {
#include <libavutil/error.h>
}

namespace tarvello {

const char* MediaError::localizationKey(Case errorCase) {
    switch (errorCase) {
    case Case::cannotOpen: return "error.media.cannotOpen";
    case Case::noTrack: return "error.media.noTrack";
    case Case::unsupported: return "error.media.unsupported";
    case Case::readFailed: return "error.media.readFailed";
    case Case::decodeFailed: return "error.media.decodeFailed";
    case Case::invalidArgument: return "error.media.invalidArgument";
    case Case::outOfMemory: return "error.media.outOfMemory";
    case Case::notRegularFile: return "error.media.notRegularFile";
    case Case::formatChanged: return "error.media.formatChanged";
    case Case::unsupportedSampleRate: return "error.media.sampleRate";
    case Case::noSamples: return "error.media.noSamples";
    }
    // Reached only by a value outside the listed cases; a new case needs its own line above.
    return "error.media.readFailed";
}

// The base class is built first and copies both strings into the arguments, so moving them into
// the members afterwards is harmless.
MediaError::MediaError(Case errorCase, std::string path, std::string detail)
    : LocalizedError(localizationKey(errorCase), {path, detail}),
      case_(errorCase),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

MediaError::MediaError(Case errorCase, std::string key, std::vector<FormatArgument> arguments, std::string path,
                       std::string detail)
    : LocalizedError(std::move(key), std::move(arguments)),
      case_(errorCase),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

MediaError MediaError::pictureDamaged(std::string path, std::string detail, double seconds) {
    // Written with a point whatever the locale, as every time the program states.
    char time[32];
    const auto written = std::to_chars(time, time + sizeof time, seconds, std::chars_format::fixed, 3);
    // to_chars writes no terminating zero, so the text ends at the returned pointer: 12.5 becomes
    // "12.500". A number too long for the buffer gives an empty text.
    const std::string at(time, written.ec == std::errc() ? written.ptr : time);
    const std::string name = std::filesystem::path(path).filename().string();
    return MediaError(Case::decodeFailed, "error.media.pictureDamaged", {name, at, detail},
                      std::move(path), std::move(detail));
}

std::string ffmpegErrorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace tarvello
