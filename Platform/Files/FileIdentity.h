#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>
#include <sys/stat.h>

namespace tarvello {

// Device and inode of a file system item: recorded when the application creates
// an item and compared before anything destructive is done to it. The device is
// the 64-bit st_dev everywhere, so identities from any call compare equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // A folder, never through a symlink (a trailing slash does not follow one
    // either). Throws FileOperationError fileReadUnknown with the path otherwise.
    static FileIdentity of(const std::filesystem::path& directory);
    // Any item; a final symlink is the link itself. Throws FileOperationError
    // fileReadUnknown with the path and errno when it cannot be read.
    static FileIdentity ofItem(const std::filesystem::path& item);
    static FileIdentity fromStatus(const struct ::stat& status);
    static FileIdentity fromStatus(const struct ::statx& status);

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Stored as {"volume": device, "inode": inode}.
void to_json(nlohmann::json& json, const FileIdentity& identity);
void from_json(const nlohmann::json& json, FileIdentity& identity);

// Identity of the item at `path`; a symlink is not followed unless asked. None
// when it cannot be read.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path, bool followSymlinks = false);
std::optional<FileIdentity> fileIdentity(int fd);
// Identity of a folder seen without following a symlink; none for anything else.
std::optional<FileIdentity> directoryIdentity(const std::filesystem::path& path);

// What tells an item apart from one that was edited in place or put in its place:
// identity and type, size, modification time and, where the file system records
// it, birth time (inode numbers are reused at once after a delete).
struct FileSnapshot {
    FileIdentity identity;
    std::uint32_t type = 0;  // the S_IFMT bits
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
    std::optional<std::int64_t> birthSeconds;
    std::optional<std::uint32_t> birthNanoseconds;

    friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// The snapshot of the item at `path` (a final symlink is followed only when
// asked); none when it cannot be read.
std::optional<FileSnapshot> fileSnapshot(const std::filesystem::path& path, bool followSymlinks = false);

// Birth time of an item (seconds since 1970), where the file system records it.
std::optional<double> fileBirthTime(const std::filesystem::path& path);

// The path without trailing slashes ("/" stays), so that a status call on it
// never follows a final symlink.
std::filesystem::path withoutTrailingSlash(const std::filesystem::path& path);

}  // namespace tarvello
