#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

// The ways a folder on the way to a program's files cannot be used as one:
// it may not be entered, it is a file, a link round in a circle, a link
// through a folder that may not be entered, a link into nothing. Each makes
// the place (and the folders above it) below a test's folder.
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
        {"a link through a folder that may not be entered", EACCES,
         [](const fs::path& place) {
             const fs::path shut = place.parent_path() / (place.filename().string() + ".shut");
             fs::create_directories(shut / "folder");
             fs::permissions(shut, fs::perms::none);
             fs::create_directory_symlink(shut / "folder", place);
         }},
        {"a link into nothing", ENOENT,
         [](const fs::path& place) {
             fs::create_directories(place.parent_path());
             fs::create_directory_symlink(place.parent_path() / "gone" / "folder", place);
         }},
    };
    return faults;
}

// A folder that may not be entered, open again so that it can be removed; for
// a link, the folder it leads through.
inline void reopenFolder(const std::filesystem::path& place) {
    std::error_code ignored;
    const std::filesystem::path shut =
        std::filesystem::is_symlink(place, ignored) ? std::filesystem::read_symlink(place, ignored).parent_path() : place;
    std::filesystem::permissions(shut, std::filesystem::perms::owner_all, ignored);
}

}  // namespace tarvello::testing
