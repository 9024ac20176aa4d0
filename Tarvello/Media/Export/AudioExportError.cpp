#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

std::string_view AudioExportError::keyFor(Case errorCase) {
    switch (errorCase) {
        case Case::failed: return "";
        case Case::noAudioTrack: return "error.noAudioTrackInFile";
        case Case::cannotCreateReader: return "error.cannotCreateReader.single";
        case Case::cannotCreateWriter: return "error.cannotCreateWriter";
        case Case::cancelled: return "error.cancelled";
        case Case::fileTooLarge: return "error.export.fileTooLarge";
    }
    return "";
}

AudioExportError::AudioExportError(Case errorCase) : LocalizedError(std::string(keyFor(errorCase))), case_(errorCase) {}

AudioExportError::AudioExportError(OwnText tag, std::string text)
    : LocalizedError(tag, text), case_(Case::failed), failedText_(std::move(text)) {}

AudioExportError AudioExportError::failed(std::string text) { return AudioExportError(OwnText{}, std::move(text)); }

}  // namespace tarvello
