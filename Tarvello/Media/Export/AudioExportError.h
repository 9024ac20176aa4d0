#pragma once

#include <exception>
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

    // A file that refused bytes, and the errno it refused them with.
    struct FailedWrite {
        std::filesystem::path file;
        int posixError = 0;
    };

    // `text` is already user-facing (a localized text or a platform error's own
    // description) and is shown unchanged.
    static AudioExportError failed(std::string text, std::optional<FailedWrite> write = std::nullopt);
    static AudioExportError noAudioTrack() { return AudioExportError(Case::noAudioTrack); }
    static AudioExportError cannotCreateReader() { return AudioExportError(Case::cannotCreateReader); }
    static AudioExportError cannotCreateWriter() { return AudioExportError(Case::cannotCreateWriter); }
    static AudioExportError cancelled() { return AudioExportError(Case::cancelled); }
    static AudioExportError fileTooLarge() { return AudioExportError(Case::fileTooLarge); }

    Case errorCase() const { return case_; }
    // The payload of `failed`; empty for the other cases.
    const std::string& failedText() const { return failedText_; }
    // The write of `failed` that a file refused, where one did.
    const std::optional<FailedWrite>& failedWrite() const { return failedWrite_; }

    // The string-table key of a case without payload; empty for `failed`.
    static std::string_view keyFor(Case errorCase);

private:
    explicit AudioExportError(Case errorCase);
    AudioExportError(OwnText, std::string text);

    Case case_;
    std::string failedText_;
    std::optional<FailedWrite> failedWrite_;
};

// After a failed write in `folder`: the root of its volume when the write
// failed for room (by the write's errno when given, else because the volume
// has next to no room left). None otherwise.
std::optional<std::filesystem::path> fullVolumeOf(const std::filesystem::path& folder,
                                                  std::optional<int> writeError = std::nullopt);
// After a failed write of `file`: the text that says which volume is full (the
// temporary folder's or the one holding the output), naming it. With the
// write's errno: when it is ENOSPC or EDQUOT. Without: when the volume has
// next to no room left. None otherwise, so the failure lies elsewhere.
std::optional<std::string> fullVolumeText(const std::filesystem::path& file, std::optional<int> writeError = std::nullopt);
// The same text, and the cause it shares with every job the full volume
// stopped (the volume alone, without the output; empty where the text names
// no output).
struct FullVolumeTexts {
    std::string text;
    std::string cause;
};
std::optional<FullVolumeTexts> fullVolumeTexts(const std::filesystem::path& file,
                                               std::optional<int> writeError = std::nullopt);
// The write a failure carries, of whichever writer threw it.
std::optional<AudioExportError::FailedWrite> failedWriteOf(const std::exception& error);
// The same for the temporary folder's disk.
std::optional<std::string> temporaryVolumeFullText();

}  // namespace tarvello
