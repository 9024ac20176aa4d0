/*
 * Builds the errors that export stages throw and works out, after a failed write, whether the
 * cause was a volume without room. fullVolumeTexts() asks fullVolumeOf() for the volume's root and
 * then picks a text for the temporary folder, a quota or the output's own volume. fullVolumeText()
 * and temporaryVolumeFullText() are thin layers over it, so one decision serves them too.
 * failedWriteOf() recovers the path and errno that such a check needs from a caught exception.
 */
#include "Tarvello/Media/Export/AudioExportError.h"

#include <algorithm>
#include <cerrno>

#include <sys/statvfs.h>

#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/VolumeRoot.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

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

// The base is initialised before the members, so it reads `text` while the string is still intact;
// the move into failedText_ comes afterwards.
AudioExportError::AudioExportError(OwnText tag, std::string text)
    : LocalizedError(tag, text), case_(Case::failed), failedText_(std::move(text)) {}

AudioExportError AudioExportError::failed(std::string text, std::optional<FailedWrite> write) {
    AudioExportError error(OwnText{}, std::move(text));
    error.failedWrite_ = std::move(write);
    return error;
}

std::optional<std::filesystem::path> fullVolumeOf(const std::filesystem::path& folder, std::optional<int> writeError) {
    if (writeError) {
        // A known errno decides alone: the volume's free space is not looked at, and EACCES, for
        // example, gives none even on a full disk.
        if (*writeError != ENOSPC && *writeError != EDQUOT) return std::nullopt;
    } else {
        // Less than this left after a failed write: the write failed for room.
        constexpr unsigned long long nearlyFull = 1ull << 20;
        struct statvfs volume {};
        if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
        // f_bavail counts blocks of f_frsize bytes, so with 4096-byte blocks 255 free ones count
        // as full and 256 (exactly 1 MiB) do not. The cast comes before the product so that it is
        // computed in 64 bits.
        if (static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize >= nearlyFull) return std::nullopt;
    }
    return volumeRootOf(folder);
}

std::optional<FullVolumeTexts> fullVolumeTexts(const std::filesystem::path& file, std::optional<int> writeError) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const auto full = fullVolumeOf(folder, writeError);
    if (!full) return std::nullopt;
    std::error_code error;
    const std::string volume = full->string();
    const auto temporary = std::filesystem::weakly_canonical(TarvelloTemporaryWorkspace::directory(), error);
    const auto at = std::filesystem::weakly_canonical(folder, error);
    // Compares whole path components, so with a temporary folder /tmp/work the folder /tmp/work/a
    // matches and /tmp/workshop does not. Both sides are resolved first, or a linked temporary
    // folder would go unrecognised.
    const auto [end, rest] = std::mismatch(temporary.begin(), temporary.end(), at.begin(), at.end());
    if (!temporary.empty() && end == temporary.end())
        return FullVolumeTexts{localizedFormat("error.volumeFull.temporary", {temporary.string(), volume}), {}};
    const bool quota = writeError == EDQUOT;
    // The user knows the output by its name, not by the hidden one it is written under.
    const std::string name = OutputTransaction::publishedNameOfWorkingFile(file).value_or(file.filename().string());
    return FullVolumeTexts{localizedFormat(quota ? "error.volumeFull.quota" : "error.volumeFull.output", {name, volume}),
                           localizedFormat(quota ? "error.volumeFull.quota.jobs" : "error.volumeFull.jobs", {volume})};
}

std::optional<std::string> fullVolumeText(const std::filesystem::path& file, std::optional<int> writeError) {
    auto texts = fullVolumeTexts(file, writeError);
    if (!texts) return std::nullopt;
    return std::move(texts->text);
}

std::optional<AudioExportError::FailedWrite> failedWriteOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const AudioExportError*>(&error)) return own->failedWrite();
    if (const auto* file = dynamic_cast<const FileOperationError*>(&error); file && file->posixError())
        return AudioExportError::FailedWrite{file->path(), *file->posixError()};
    return std::nullopt;
}

std::optional<std::string> temporaryVolumeFullText() {
    try {
        // The "." stands in for a file name: parent_path() strips it again, which leaves the
        // temporary folder itself as the one examined.
        return fullVolumeText(TarvelloTemporaryWorkspace::directory() / ".");
    } catch (...) {
        return std::nullopt;  // no temporary folder at all: another error says so
    }
}

}  // namespace tarvello
