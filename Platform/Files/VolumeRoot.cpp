/*
 * Climbs twice: first from the path to the nearest entry that exists, then through its real
 * parents while the device number stays the same.
 */
#include "Platform/Files/VolumeRoot.h"

#include <sys/stat.h>

namespace tarvello {

std::filesystem::path volumeRootOf(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path at = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return {};
    // A trailing slash leaves an empty file name; "/a/b/" becomes "/a/b" here, so the next step up
    // reaches "/a".
    if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
        if (!at.has_relative_path()) return {};
        at = at.parent_path();
    }
    // Symbolic links lead elsewhere: climb the real folders.
    if (auto real = std::filesystem::canonical(at, error); !error) at = real;
    if (!S_ISDIR(info.st_mode)) at = at.parent_path();
    const dev_t device = info.st_dev;
    while (at.has_relative_path()) {
        struct stat above {};
        if (::stat(at.parent_path().c_str(), &above) != 0 || above.st_dev != device) break;
        at = at.parent_path();
    }
    return at;
}

}  // namespace tarvello
