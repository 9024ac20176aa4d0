#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/AAFPreparedProject.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Render/AAFSourceRequirements.h"

namespace tarvello {

// Which source files an AAF export of a prepared project may read: every
// essence it plays is either an unchanged, embeddable file of the right
// format and length, or an issue that says why not. One bad source never
// throws; only cancellation, the store and the requirement computation do.
struct AAFExportMediaAccess {
    using IsCancelled = std::function<bool()>;

    enum class Problem {
        unavailable,
        changed,
        unreadable,
        formatMismatch,
        clipMaterialMissing,
        requiredHandleMissing,
        containerNotEmbeddable,
    };

    struct Issue {
        std::string essenceID;
        Problem problem = Problem::unavailable;
        std::optional<std::int64_t> requiredFrames;
        std::optional<std::int64_t> availableFrames;
        std::optional<std::string> detail;
        friend bool operator==(const Issue&, const Issue&) = default;
    };

    // An external file is resolved once per path and bookmark.
    struct ExternalKey {
        std::string path;
        std::optional<std::vector<std::uint8_t>> bookmark;
        friend auto operator<=>(const ExternalKey&, const ExternalKey&) = default;
    };

    // Keeps the accesses opened for external files while any holder lives.
    // Linux bookmarks open none, so the list stays empty there.
    struct ScopeOwner {
        std::vector<std::shared_ptr<void>> accesses;
    };

    struct Candidate {
        AAFSourceEssence essence;
        std::filesystem::path url;
        AAFMediaVersion version;
    };

    struct ResolvedSources {
        AAFPreparedProjectReference reference;
        AAFPreparedProject project;
        AAFSourceRequirements::Map requirements;
        std::vector<Issue> issues;  // media order
        std::shared_ptr<ScopeOwner> scopes;
        std::optional<std::set<AAFStemRole>> verbliebeneKategorien;
        std::vector<Candidate> candidates;  // media order

        // Every candidate's file and the project's "project.json".
        std::set<std::filesystem::path> inputURLs() const;
    };

    struct Source {
        std::string essenceID;
        std::filesystem::path url;
        AAFMediaVersion version;
        std::int64_t sampleRate = 0;
        std::int64_t channels = 0;
        std::int64_t frames = 0;
        friend bool operator==(const Source&, const Source&) = default;
    };

    struct Header {
        double rate = 0;
        std::int64_t channels = 0;
        std::int64_t frames = 0;
    };

    AAFPreparedProjectReference reference;
    AAFPreparedProject project;
    AAFSourceRequirements::Map requirements;
    std::vector<Source> sources;
    std::vector<Issue> issues;
    std::shared_ptr<ScopeOwner> scopes;
    std::int64_t inspectedPhysicalSourceCount = 0;
    std::optional<std::set<AAFStemRole>> verbliebeneKategorien;

    // Throws CancellationError, the store's loading errors and the
    // requirement computation's errors unchanged.
    static ResolvedSources resolveSources(const AAFPreparedProjectReference& reference,
                                          const AAFPreparedProjectStore& store, const IsCancelled& isCancelled,
                                          const std::optional<std::set<AAFStemRole>>& verbliebeneKategorien);
    // Throws CancellationError, the directory lease's errors, and
    // invalidManifest for a candidate without a requirement.
    static AAFExportMediaAccess resolve(const ResolvedSources& resolved, const IsCancelled& isCancelled);

    // Throws AAFMediaVersion::Failure for the first source that is no longer its file.
    void verifySourcesUnchanged() const;

    // Reads the format and length and probes the last frame any essence of
    // this version needs. Throws MediaError, or FileOperationError
    // fileReadCorruptFile when the probe frame does not arrive.
    static Header readHeader(const std::filesystem::path& url,
                             const std::unordered_map<AAFMediaVersion, std::int64_t>& requiredFramesByVersion,
                             const AAFMediaVersion& version);
    // Nothing for RIFF/WAVE, FORM/AIFF, FORM/AIFC or a file that cannot be
    // sniffed; else the four-character tag found, or "unknown".
    static std::optional<std::string> unembeddableContainer(const std::filesystem::path& url);
};

std::string_view rawValue(AAFExportMediaAccess::Problem problem);
std::optional<AAFExportMediaAccess::Problem> aafExportMediaProblem(std::string_view raw);
void to_json(nlohmann::json& json, const AAFExportMediaAccess::Issue& issue);
// Throws PlanDecodingError for a missing key or an unknown problem.
AAFExportMediaAccess::Issue decodeAAFExportMediaIssue(const nlohmann::json& json, const std::string& path = "");

}  // namespace tarvello
