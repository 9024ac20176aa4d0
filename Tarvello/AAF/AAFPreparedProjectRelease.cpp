#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

// The marker read through the locked folder's own descriptor, so a folder
// swapped in under the same name cannot answer for it.
std::optional<AAFPreparedProjectMarker> markerAt(int directory) {
    UniqueFd fd(::openat(directory, "ownership.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > AAFPreparedProjectStore::maximumMarkerBytes)
        return std::nullopt;
    auto bytes = readAll(fd.get(), AAFPreparedProjectStore::maximumMarkerBytes);
    if (!bytes) return std::nullopt;
    try {
        return decodeAAFPreparedProjectMarker(nlohmann::json::parse(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool sameIdentity(int directory, const char* name, const std::optional<FileIdentity>& expected) {
    struct stat st {};
    if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    return expected && FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == *expected;
}

bool existsWithoutFollowing(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

fs::path AAFPreparedProjectStore::defaultRoot() {
    return TarvelloTestEnvironment::applicationSupportDirectory() / "PreparedAAFProjects";
}

bool AAFPreparedProjectStore::release(const AAFPreparedProjectReference& reference, const fs::path& root) const {
    const fs::path directory = standardizedPath(reference.directory);
    const fs::path rootPath = standardizedPath(root);
    try {
        if (directory.parent_path() != rootPath || directory.filename() != reference.id || reference.id.empty() ||
            !isUUIDString(reference.id))
            return !existsWithoutFollowing(directory);
        UniqueFd rootFd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!rootFd.valid()) return !existsWithoutFollowing(directory);

        auto lease = openDirectoryLease(directory, reference.directoryDevice, reference.directoryInode, true);
        auto marker = markerAt(lease->descriptor());
        if (!marker || marker->project != reference.id || marker->nonce != reference.ownershipNonce ||
            marker->device != reference.directoryDevice || marker->inode != reference.directoryInode)
            return false;

        const std::optional<FileIdentity> locked = fileIdentity(lease->descriptor());
        const std::string name = reference.id;
        // The lock is on the folder we opened; the name must still lead to it.
        if (!sameIdentity(rootFd.get(), name.c_str(), locked)) return false;
        const std::string released = reference.id + ".released-" + makeUUIDString();
        if (::renameat(rootFd.get(), name.c_str(), rootFd.get(), released.c_str()) != 0) return false;
        if (!sameIdentity(rootFd.get(), released.c_str(), locked)) {
            // Swapped between the check and the move: put back what is not ours.
            ::renameat(rootFd.get(), released.c_str(), rootFd.get(), name.c_str());
            return false;
        }
        std::thread([moved = rootPath / released, lease = std::shared_ptr(std::move(lease))]() mutable {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            lease.reset();
            std::error_code ignored;
            fs::remove_all(moved, ignored);  // removes links as links
        }).detach();
        return true;
    } catch (const std::exception&) {
        return !existsWithoutFollowing(directory);
    }
}

}  // namespace tarvello
