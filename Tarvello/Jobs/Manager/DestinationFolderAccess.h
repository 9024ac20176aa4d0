#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Jobs/Recovery/SecurityScopedAccess.h"

namespace tarvello {

// The outcome of one probe of a destination folder, or of a check of the
// folder the user chose for it.
struct PreparedFolderAccess {
    bool granted = false;
    // A scope started for the folder; it must live while jobs write there.
    std::shared_ptr<SecurityScopedAccess> access;
    // A bookmark of the chosen folder, to be stored for later runs.
    std::optional<std::vector<std::uint8_t>> bookmark;
    std::optional<std::filesystem::path> chosen;  // as the chooser answered it
};

// What the folder chooser shows: it starts in `directory`, picks one folder and
// cannot create folders.
struct FolderChooserRequest {
    std::filesystem::path directory;
    std::string prompt;
    std::string message;
};

// The blocking pieces of granting a destination folder; any thread.
namespace DestinationFolderAccess {

// Folder path (as chosen, not standardized) to bookmark data.
inline constexpr std::string_view bookmarksKey = "securityScopedBookmarks";
inline constexpr std::string_view writeTestPrefix = ".tarvello_write_test_";

// A resolved stored bookmark whose folder is `folder` or one of its ancestors.
// Unusable when the stored dictionary holds anything but data.
std::optional<std::filesystem::path> storedFolderBookmark(const Defaults& defaults, const std::filesystem::path& folder);

// Creates and deletes an empty file in the folder; whether the creation worked.
bool writeTest(const std::filesystem::path& folder);

// A stored bookmark whose scope starts, else the write test.
PreparedFolderAccess probeFolderWritable(const Defaults& defaults, const std::filesystem::path& folder);

// Whether the chosen folder is the needed one or holds it (links resolved).
bool chosenFolderCovers(const std::filesystem::path& chosen, const std::filesystem::path& needed);

// Whether the chosen folder covers the needed one (links resolved), and then
// whether the needed one can be written. A chosen folder that does not cover
// is logged and refused without a bookmark.
PreparedFolderAccess checkChosenFolder(const std::filesystem::path& chosen, const std::filesystem::path& needed);

// Adds or replaces the chosen folder's entry, under the process-wide bookmark lock.
void saveFolderBookmark(Defaults& defaults, const std::filesystem::path& chosen, const std::vector<std::uint8_t>& data);

}  // namespace DestinationFolderAccess
}  // namespace tarvello
