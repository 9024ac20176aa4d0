#include "Platform/Files/FolderReach.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {
namespace fs = std::filesystem;

namespace {

// With the process's effective rights, capabilities included.
bool mayEnter(const fs::path& folder) { return ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0; }

}  // namespace

std::optional<FolderOnTheWay> firstUnusableFolder(const fs::path& folder) {
    fs::path reached;
    for (const fs::path& part : folder) {
        if (part.empty() || part == ".") continue;
        const fs::path next = reached.empty() ? part : reached / part;
        struct stat st {};
        if (::stat(next.c_str(), &st) != 0) {
            const int error = errno;
            if (error == ENOENT) {
                struct stat link {};
                // A link into nothing; else a folder yet to be made, and so all below it.
                if (::lstat(next.c_str(), &link) == 0) return FolderOnTheWay{next, ENOENT};
                return std::nullopt;
            }
            // The folder above may not be entered, or a link here leads through one that may not.
            if ((error == EACCES || error == EPERM) && !reached.empty() && !mayEnter(reached))
                return FolderOnTheWay{reached, error};
            return FolderOnTheWay{next, error};
        }
        if (!S_ISDIR(st.st_mode)) return FolderOnTheWay{next, ENOTDIR};
        if (!mayEnter(next)) {
            const int error = errno;
            return FolderOnTheWay{next, error ? error : EACCES};
        }
        reached = next;
    }
    return std::nullopt;
}

}  // namespace tarvello
