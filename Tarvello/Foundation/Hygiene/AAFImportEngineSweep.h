#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Files/FileOps.h"

namespace tarvello {

class RecoveryProtection;

// Work folders of AAF imports ("TarvelloAAF"/UUID in the temporary base) and the
// removal of those whose process has ended.
namespace AAFImportEngine {

inline constexpr std::string_view rootFolderName = "TarvelloAAF";
inline constexpr std::string_view ownershipFileName = ".tarvello-aaf-import-owner.json";
inline constexpr std::string_view protocolFolderPrefix = ".aaf-protocol-";

// Who made a work folder. The device is kept as 64 bits: Linux device numbers do
// not fit 32.
struct WorkOwnership {
    std::string id;  // the folder's UUID
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string processIdentity;
    friend bool operator==(const WorkOwnership&, const WorkOwnership&) = default;
};
void to_json(nlohmann::json& json, const WorkOwnership& ownership);
void from_json(const nlohmann::json& json, WorkOwnership& ownership);

struct OwnershipReading {
    WorkOwnership record;
    FileIdentity folder;  // the folder as lstat saw it
};

// A new work folder in the temporary base's "TarvelloAAF", owned by this process.
// Throws FileOperationError.
std::filesystem::path makeWorkDirectory();

// Removes a work folder of this process (directly in the root, no link on the
// way, its record naming this process and the folder unchanged); anything else
// is left untouched. Never throws.
void removeWorkDirectory(const std::filesystem::path& folder) noexcept;

// The folder's record when folder, name and record agree; never throws.
std::optional<OwnershipReading> readWorkOwnership(const std::filesystem::path& folder);

// Exclusive locks on the "request.json" of every protocol folder; none when a
// reader tool still holds one or one cannot be opened.
std::optional<std::vector<FileLock>> lockProtocolFolders(const std::filesystem::path& folder);

// Removes the work folders below `root` whose process is gone and which the
// recovery store does not protect. Returns the number removed; never throws.
long sweepWorkDirectories(const std::filesystem::path& root, const RecoveryProtection& recovery);

}  // namespace AAFImportEngine
}  // namespace tarvello
