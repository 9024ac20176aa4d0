#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// The handle by which everything outside the prepared project store points at
// a prepared AAF project (stem bindings, export job payloads in recovery records).
struct AAFPreparedProjectReference {
    std::string id;  // canonical upper-case UUID
    std::filesystem::path directory;  // directly in the store root, named by the id
    std::string ownershipNonce;       // canonical upper-case UUID
    // Linux device numbers need 64 bits.
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
    std::string manifestSHA256;
    std::string displayName;

    friend bool operator==(const AAFPreparedProjectReference&, const AAFPreparedProjectReference&) = default;

    std::filesystem::path manifestURL() const { return directory / "project.json"; }
};

// The project's "ownership.json" marker (at most 4,096 bytes).
struct AAFPreparedProjectMarker {
    std::string project;  // canonical upper-case UUID
    std::string nonce;    // canonical upper-case UUID
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int32_t creatingProcess = 0;
    std::optional<std::string> processIdentity;

    friend bool operator==(const AAFPreparedProjectMarker&, const AAFPreparedProjectMarker&) = default;
};

// All seven keys required, "displayNameBytes" beside a name that is not UTF-8;
// "directory" is the folder's file URL text. Reading throws PlanDecodingError.
nlohmann::ordered_json encodeAAFPreparedProjectReference(const AAFPreparedProjectReference& reference);
AAFPreparedProjectReference decodeAAFPreparedProjectReference(const nlohmann::json& coded, const std::string& path = "");

// "processIdentity" optional, every other key required. Throws PlanDecodingError.
nlohmann::ordered_json encodeAAFPreparedProjectMarker(const AAFPreparedProjectMarker& marker);
AAFPreparedProjectMarker decodeAAFPreparedProjectMarker(const nlohmann::json& coded);

}  // namespace tarvello
