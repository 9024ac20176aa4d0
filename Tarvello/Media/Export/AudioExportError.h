#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// The one error of every export stage, writer, copy and extraction.
class AudioExportError : public LocalizedError {
public:
    enum class Case { failed, noAudioTrack, cannotCreateReader, cannotCreateWriter, cancelled, fileTooLarge };

    // `text` is already user-facing (a localized text or a platform error's own
    // description) and is shown unchanged.
    static AudioExportError failed(std::string text);
    static AudioExportError noAudioTrack() { return AudioExportError(Case::noAudioTrack); }
    static AudioExportError cannotCreateReader() { return AudioExportError(Case::cannotCreateReader); }
    static AudioExportError cannotCreateWriter() { return AudioExportError(Case::cannotCreateWriter); }
    static AudioExportError cancelled() { return AudioExportError(Case::cancelled); }
    static AudioExportError fileTooLarge() { return AudioExportError(Case::fileTooLarge); }

    Case errorCase() const { return case_; }
    // The payload of `failed`; empty for the other cases.
    const std::string& failedText() const { return failedText_; }

    // The string-table key of a case without payload; empty for `failed`.
    static std::string_view keyFor(Case errorCase);

private:
    explicit AudioExportError(Case errorCase);
    AudioExportError(OwnText, std::string text);

    Case case_;
    std::string failedText_;
};

// After a failed write of `file`: the text that says which disk is full (the
// temporary folder's or the one holding the output) when the volume of `file`
// has next to no room left; none when it has room, so the failure lies elsewhere.
std::optional<std::string> fullVolumeText(const std::filesystem::path& file);
// The same for the temporary folder's disk.
std::optional<std::string> temporaryVolumeFullText();

}  // namespace tarvello
