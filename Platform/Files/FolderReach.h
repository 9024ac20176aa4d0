#pragma once

#include <filesystem>
#include <optional>

namespace tarvello {

// A folder on the way to another that the process cannot use as a folder.
struct FolderOnTheWay {
    std::filesystem::path place;
    // The system's error for it: EACCES (it may not be entered), ENOTDIR (it
    // is no folder), ENOENT (a link into a folder that does not exist), ELOOP
    // (links round in a circle), ENAMETOOLONG.
    int error = 0;
};

// The first folder from the root down to `folder` (itself among them) that
// cannot be entered or is none; nothing when every one that stands can be
// entered. Folders yet to be made are no fault. Asks the system only, and
// never throws.
std::optional<FolderOnTheWay> firstUnusableFolder(const std::filesystem::path& folder);

}  // namespace tarvello
