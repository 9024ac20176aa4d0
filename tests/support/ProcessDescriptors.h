#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tarvello::testing {

// How many descriptors of this process lead to `path`; a deleted file's link
// ends in " (deleted)".
inline int descriptorsTo(const std::filesystem::path& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && (target == path.string() || target == path.string() + " (deleted)")) ++count;
    }
    return count;
}

}  // namespace tarvello::testing
