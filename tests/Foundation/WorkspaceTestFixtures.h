#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvello::testing {

// Sets a folder's modification time to `age` before now, as a crash long ago leaves it.
inline void ageFolder(const std::filesystem::path& path, std::chrono::seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

constexpr std::chrono::seconds twoDays{2 * 86400};
constexpr std::chrono::seconds oneHour{3600};

}  // namespace tarvello::testing
