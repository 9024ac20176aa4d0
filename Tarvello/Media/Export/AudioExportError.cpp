#include "Tarvello/Media/Export/AudioExportError.h"

#include <algorithm>

#include <sys/statvfs.h>

#include "Platform/Localization/Localization.h"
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

AudioExportError::AudioExportError(OwnText tag, std::string text)
    : LocalizedError(tag, text), case_(Case::failed), failedText_(std::move(text)) {}

AudioExportError AudioExportError::failed(std::string text) { return AudioExportError(OwnText{}, std::move(text)); }

std::optional<std::string> fullVolumeText(const std::filesystem::path& file) {
    // Less than this left after a failed write: the write failed for room.
    constexpr unsigned long long nearlyFull = 1ull << 20;
    std::error_code error;
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
    if (static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize >= nearlyFull) return std::nullopt;
    const auto temporary = std::filesystem::weakly_canonical(TarvelloTemporaryWorkspace::directory(), error);
    const auto at = std::filesystem::weakly_canonical(folder, error);
    const auto [end, rest] = std::mismatch(temporary.begin(), temporary.end(), at.begin(), at.end());
    if (!temporary.empty() && end == temporary.end())
        return localizedFormat("error.volumeFull.temporary", {temporary.string()});
    return localizedFormat("error.volumeFull.output", {file.filename().string()});
}

std::optional<std::string> temporaryVolumeFullText() {
    try {
        return fullVolumeText(TarvelloTemporaryWorkspace::directory() / ".");
    } catch (...) {
        return std::nullopt;  // no temporary folder at all: another error says so
    }
}

}  // namespace tarvello
