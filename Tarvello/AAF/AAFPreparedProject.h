#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

namespace tarvello {

// The manifest of a prepared project ("project.json"): the prepared plan
// without file locations, the import's diagnostics, and where each essence's
// audio is.
struct AAFPreparedProject {
    // A file outside the project: its path and an optional bookmark (the same
    // form job recovery stores its sources in).
    struct ExternalSource {
        std::string path;
        std::optional<std::vector<std::uint8_t>> bookmark;
        friend bool operator==(const ExternalSource&, const ExternalSource&) = default;
        // The file through the bookmark, else the path.
        std::optional<std::filesystem::path> resolve() const;
    };

    // Exactly one of: a copy (name and version), an external file (source and
    // version), or a reason why there is no audio.
    struct Media {
        std::string essenceID;
        std::optional<std::string> relativeFileName;
        std::optional<ExternalSource> externalSource;
        std::optional<AAFMediaVersion> version;
        std::optional<std::string> unavailableReason;
        friend bool operator==(const Media&, const Media&) = default;
    };

    std::int64_t schemaVersion = 1;
    std::string id;
    AAFPreparedRenderPlan preparation;
    AAFImportDiagnostics diagnostics;
    std::vector<Media> media;

    // Throws AAFPreparedProjectStore::Failure invalidManifest.
    void validate() const;
    static void validateMedia(std::int64_t schemaVersion, const std::vector<Media>& media,
                              const std::vector<std::string>& essenceIDs);

    friend bool operator==(const AAFPreparedProject&, const AAFPreparedProject&) = default;
};

// One adopting process of a project ("custodian-UUID.json").
struct AAFPreparedProjectCustodian {
    std::string project;
    std::string nonce;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int32_t process = 0;
    std::optional<std::string> processIdentity;
    friend bool operator==(const AAFPreparedProjectCustodian&, const AAFPreparedProjectCustodian&) = default;
};

nlohmann::json encodeAAFPreparedProjectMedia(const AAFPreparedProject::Media& media);
AAFPreparedProject::Media decodeAAFPreparedProjectMedia(const nlohmann::json& coded, const std::string& path);
nlohmann::json encodeAAFPreparedProject(const AAFPreparedProject& project);
// Decodes every key; the plan validates itself while it decodes.
AAFPreparedProject decodeAAFPreparedProject(const nlohmann::json& coded);
nlohmann::json encodeAAFPreparedProjectCustodian(const AAFPreparedProjectCustodian& custodian);
AAFPreparedProjectCustodian decodeAAFPreparedProjectCustodian(const nlohmann::json& coded);

// The SHA-256 of the manifest's exact bytes, lowercase hex.
std::string aafManifestDigest(std::string_view bytes);

}  // namespace tarvello
