#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

// The ways a folder on the way to a program's files cannot be used as one:
// it may not be entered, it is a file, a link round in a circle, a link into
// nothing. Each makes the place (and the folders above it) below a test's
// folder.
namespace tarvello::testing {

struct FolderFault {
    const char* what;
    int error;  // what the system says of it on the way through
    void (*make)(const std::filesystem::path& place);
};

inline const std::vector<FolderFault>& folderFaults() {
    namespace fs = std::filesystem;
    static const std::vector<FolderFault> faults{
        {"may not be entered", EACCES,
         [](const fs::path& place) {
             fs::create_directories(place);
             fs::permissions(place, fs::perms::none);
         }},
        {"a file", ENOTDIR,
         [](const fs::path& place) {
             fs::create_directories(place.parent_path());
             std::ofstream(place) << "not a folder";
         }},
        {"a link to itself", ELOOP,
         [](const fs::path& place) {
             fs::create_directories(place.parent_path());
             fs::create_symlink(place, place);
         }},
        {"a link into nothing", ENOENT,
         [](const fs::path& place) {
             fs::create_directories(place.parent_path());
             fs::create_directory_symlink(place.parent_path() / "gone" / "folder", place);
         }},
    };
    return faults;
}

// A folder that may not be entered, open again so that it can be removed.
inline void reopenFolder(const std::filesystem::path& place) {
    std::error_code ignored;
    std::filesystem::permissions(place, std::filesystem::perms::owner_all, ignored);
}

}  // namespace tarvello::testing
