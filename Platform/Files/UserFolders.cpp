/*
 * Resolves per-user folders from environment variables, with the user database as fallback for the
 * home folder. A variable counts only when it holds an absolute path; an empty or relative value
 * acts like an unset one. The config and data folders ask for the home folder only when their own
 * variable gives nothing.
 */
#include "Platform/Files/UserFolders.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace tarvello {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || !fs::path(value).is_absolute()) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> underHome(const char* variable, const fs::path& inHome) {
    if (auto named = absoluteVariable(variable)) return named;
    if (auto home = homeFolder()) return *home / inHome;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> homeFolder() {
    if (auto home = absoluteVariable("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report; the buffer then gets 16384 bytes.
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    const fs::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
}

std::optional<fs::path> configHomeFolder() { return underHome("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> dataHomeFolder() { return underHome("XDG_DATA_HOME", fs::path(".local") / "share"); }

}  // namespace tarvello
