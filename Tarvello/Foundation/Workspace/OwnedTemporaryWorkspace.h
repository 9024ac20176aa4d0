#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"

namespace tarvello {

// A private work folder that one or more cooperating processes use. Ownership
// lives on disk: every user keeps the folder's ".lease" file locked (shared), and
// the marker binds folder, lease file and nonce together by device and inode, so
// any process can tell after a crash whether the folder is in use and whether it
// really is the workspace it claims to be. Holding the object is holding the lease.
class OwnedTemporaryWorkspace {
public:
    static constexpr std::string_view containerName = "TarvelloWorkspaces";
    static constexpr std::string_view leaseFileName = ".lease";
    static constexpr std::string_view markerFileName = ".tarvello-workspace.json";
    static constexpr std::string_view retiredPrefix = ".retired-";
    static constexpr std::uint64_t maximumMarkerBytes = 4096;

    // Devices are stored as 64-bit numbers: Linux device numbers do not fit 32 bits.
    struct Marker {
        std::string nonce;  // canonical upper-case UUID, equal to the folder name
        std::uint64_t directoryDevice = 0;
        std::uint64_t directoryInode = 0;
        std::uint64_t leaseDevice = 0;
        std::uint64_t leaseInode = 0;
        friend bool operator==(const Marker&, const Marker&) = default;
    };

    // Status of a folder that passed directoryStat.
    struct DirectoryStatus {
        FileIdentity identity;
        uid_t owner = 0;
        mode_t mode = 0;
        std::chrono::system_clock::time_point modified;
    };

    using Ptr = std::shared_ptr<OwnedTemporaryWorkspace>;
    using Protects = std::function<bool(const std::filesystem::path&)>;

    OwnedTemporaryWorkspace(const OwnedTemporaryWorkspace&) = delete;
    OwnedTemporaryWorkspace& operator=(const OwnedTemporaryWorkspace&) = delete;

    // A new workspace in base/TarvelloWorkspaces, holding a shared lease. Folder and
    // lease failures are FileOperationError fileWriteUnknown with EIO; a marker
    // that cannot be written is the write error of its errno.
    static Ptr make(const std::filesystem::path& base);

    // Adopts an existing workspace with a shared or exclusive lease, taken without
    // waiting. Every mismatch of folder, marker and lease is refused with
    // FileOperationError fileReadNoPermission (EACCES); a marker that cannot be read
    // is fileReadUnknown with its errno, a damaged one fileReadCorruptFile.
    static Ptr acquire(const std::filesystem::path& directory, bool exclusive = false);

    // The workspace's UUID (canonical upper case) from its folder name; a retired
    // folder ".retired-A-B" keeps the identity A.
    static std::optional<std::string> identifier(const std::filesystem::path& directory);

    // Removes workspaces below base that nobody holds, that are older than one day
    // and that `protects` does not spare. Returns the number removed; never throws.
    static int sweep(const std::filesystem::path& base, std::chrono::system_clock::time_point now,
                     const Protects& protects);

    // A folder reached through no symbolic link, owned by this user. Throws the refusal.
    static DirectoryStatus directoryStat(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }
    const Marker& marker() const { return marker_; }
    int descriptor() const { return lease_.fd(); }

private:
    OwnedTemporaryWorkspace(std::filesystem::path directory, FileLock lease, Marker marker)
        : directory_(std::move(directory)), lease_(std::move(lease)), marker_(std::move(marker)) {}

    std::filesystem::path directory_;
    FileLock lease_;
    Marker marker_;
};

void to_json(nlohmann::json& json, const OwnedTemporaryWorkspace::Marker& marker);
void from_json(const nlohmann::json& json, OwnedTemporaryWorkspace::Marker& marker);

// Paths as the workspace code compares them: lexically normal, no trailing slash.
std::filesystem::path standardizedPath(const std::filesystem::path& path);
// Symbolic links resolved where the path exists, then standardized.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// A UUID's text in the canonical upper-case form.
std::string uppercaseUUIDText(std::string_view text);

// The refusal of a folder that is not a usable workspace: FileOperationError
// fileReadNoPermission (EACCES) with its path; `why` goes to the debug log.
FileOperationError workspaceRefusal(const std::filesystem::path& path, std::string_view why);

// Reads a small record file that must be a regular file of ours with one link and
// 1 to `limit` bytes, opened without following a link (relative to `directory`).
// nullopt on any doubt; `error` receives the errno of a failed read (not of a
// failed open) when given.
std::optional<std::string> readSmallRecord(const std::filesystem::path& directory, std::string_view name,
                                           std::uint64_t limit, int* error = nullptr);

}  // namespace tarvello
