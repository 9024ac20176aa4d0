/*
 * Reads device and inode, and for snapshots also type, size and times, through lstat or statx.
 * Both calls end in a fromStatus overload that brings the device to one 64-bit form, which is what
 * lets their results be compared. The static members of FileIdentity throw on failure, while the
 * free functions return nothing. Paths that must not follow a final symlink first lose their
 * trailing slashes.
 */
#include "Platform/Files/FileIdentity.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOperationError.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

bool statxOf(int dirfd, const char* path, int flags, unsigned mask, struct statx& sx) {
    return ::statx(dirfd, path, flags, mask, &sx) == 0;
}

}  // namespace

fs::path withoutTrailingSlash(const fs::path& path) {
    // Stops at one character: "/tmp/link//" becomes "/tmp/link", while "/" and "//" end as "/".
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

FileIdentity FileIdentity::fromStatus(const struct ::stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

FileIdentity FileIdentity::fromStatus(const struct ::statx& status) {
    // statx gives the device as two numbers; makedev joins them into the encoding that st_dev
    // uses.
    return {static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)), status.stx_ino};
}

FileIdentity FileIdentity::of(const fs::path& directory) {
    fs::path plain = withoutTrailingSlash(directory);
    struct stat status {};
    if (::lstat(plain.c_str(), &status) != 0)
        throw FileOperationError(FileOperationError::Code::fileReadUnknown, plain, errno);
    // No errno is passed here because lstat succeeded; the item is just not a folder. A symlink to
    // a folder ends here too.
    if (!S_ISDIR(status.st_mode)) throw FileOperationError(FileOperationError::Code::fileReadUnknown, plain);
    return fromStatus(status);
}

FileIdentity FileIdentity::ofItem(const fs::path& item) {
    fs::path plain = withoutTrailingSlash(item);
    struct stat status {};
    if (::lstat(plain.c_str(), &status) != 0)
        throw FileOperationError(FileOperationError::Code::fileReadUnknown, plain, errno);
    return fromStatus(status);
}

void to_json(nlohmann::json& json, const FileIdentity& identity) {
    json = nlohmann::json{{"volume", identity.device}, {"inode", identity.inode}};
}

void from_json(const nlohmann::json& json, FileIdentity& identity) {
    json.at("volume").get_to(identity.device);
    json.at("inode").get_to(identity.inode);
}

std::optional<FileIdentity> fileIdentity(const fs::path& path, bool followSymlinks) {
    struct statx sx {};
    // "link/" would resolve the link in spite of AT_SYMLINK_NOFOLLOW, so the slash has to go when
    // links are not followed.
    fs::path plain = followSymlinks ? path : withoutTrailingSlash(path);
    if (!statxOf(AT_FDCWD, plain.c_str(), followSymlinks ? 0 : AT_SYMLINK_NOFOLLOW, STATX_INO, sx)) return std::nullopt;
    return FileIdentity::fromStatus(sx);
}

std::optional<FileIdentity> fileIdentity(int fd) {
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer holds even
    // after the file was renamed.
    if (!statxOf(fd, "", AT_EMPTY_PATH, STATX_INO, sx)) return std::nullopt;
    return FileIdentity::fromStatus(sx);
}

std::optional<FileIdentity> directoryIdentity(const fs::path& path) {
    struct statx sx {};
    if (!statxOf(AT_FDCWD, withoutTrailingSlash(path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, sx) ||
        !S_ISDIR(sx.stx_mode))
        return std::nullopt;
    return FileIdentity::fromStatus(sx);
}

std::optional<FileSnapshot> fileSnapshot(const fs::path& path, bool followSymlinks) {
    struct statx sx {};
    if (!statxOf(AT_FDCWD, withoutTrailingSlash(path).c_str(), followSymlinks ? 0 : AT_SYMLINK_NOFOLLOW,
                 STATX_BASIC_STATS | STATX_BTIME, sx))
        return std::nullopt;
    FileSnapshot snapshot;
    snapshot.identity = FileIdentity::fromStatus(sx);
    snapshot.type = sx.stx_mode & S_IFMT;
    snapshot.size = static_cast<std::int64_t>(sx.stx_size);
    snapshot.modifiedSeconds = sx.stx_mtime.tv_sec;
    snapshot.modifiedNanoseconds = sx.stx_mtime.tv_nsec;
    // The mask tells which fields the file system filled in. Without this test a missing birth
    // time would be stored as 0, that is 1970.
    if (sx.stx_mask & STATX_BTIME) {
        snapshot.birthSeconds = sx.stx_btime.tv_sec;
        snapshot.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    return snapshot;
}

std::optional<double> fileBirthTime(const fs::path& path) {
    auto snapshot = fileSnapshot(path);
    if (!snapshot || !snapshot->birthSeconds) return std::nullopt;
    // Both birth fields are set together, so testing the seconds covers the nanoseconds: 100 s and
    // 250000000 ns give 100.25.
    return static_cast<double>(*snapshot->birthSeconds) + *snapshot->birthNanoseconds / 1e9;
}

}  // namespace tarvello
