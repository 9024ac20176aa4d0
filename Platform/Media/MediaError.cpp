#include "Platform/Media/MediaError.h"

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
    return "error.media.readFailed";
}

MediaError::MediaError(Case errorCase, std::string path, std::string detail)
    : LocalizedError(localizationKey(errorCase), {path, detail}),
      case_(errorCase),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

std::string ffmpegErrorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace tarvello
