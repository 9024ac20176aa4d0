#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Jobs/Recovery/SecurityScopedAccess.h"
#include "Tarvello/Matching/ZizurOrerQuality.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/StackSum/StackSumRouting.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

struct ResolvedJobRecoverySource;

// One input file of a queued job, named so that it can be found after a restart.
struct JobRecoverySource {
    std::string path;  // absolute path when the job was queued
    std::optional<std::vector<std::uint8_t>> bookmark;

    friend bool operator==(const JobRecoverySource&, const JobRecoverySource&) = default;

    // Nothing without a URL; a bookmark only when wanted and it can be made.
    static std::optional<JobRecoverySource> make(const std::optional<std::filesystem::path>& url, bool wantBookmark);

    // The file found through the bookmark, else through the path; with an access
    // object when a temporary-workspace lease (or an access) is held for it.
    // Nothing when neither names a file or a needed workspace lease is refused.
    std::optional<ResolvedJobRecoverySource> resolve() const;
};

struct ResolvedJobRecoverySource {
    std::filesystem::path url;
    std::shared_ptr<SecurityScopedAccess> access;
};

// The persisted description of one queued job: what to build again after a
// crash. Equal when all nineteen fields are equal.
struct JobRecoveryDescriptor {
    enum class Family { replaceAudio, audioExtraction, audioCopy, audioExport, videoConvert, vadeziUpmix, aafProjectExport };

    std::string id;  // canonical upper-case UUID, the job's own
    Family family = Family::audioExport;
    std::string displayName;
    std::optional<JobRecoverySource> sourceVideo;
    std::optional<JobRecoverySource> sourceAudio;
    std::string outputPath;
    std::optional<AudioConversionPlan> audioPlan;
    std::optional<VideoConversionPlan> videoPlan;
    std::optional<LengthResolution> lengthResolution;
    double audioStartOffset = 0;
    std::optional<ExtractAudioVariant> extractVariant;
    std::vector<JobRecoverySource> additionalTracks;
    bool isStackSum = false;
    std::optional<InsertsConfig> stackSumInsertsConfig;
    std::optional<StackSumRouting> stackSumRouting;
    std::optional<ZizurOrerQuality> zizurOrerQuality;
    std::optional<VadeziUpmixConfiguration> vadeziUpmix;
    std::optional<std::vector<std::int64_t>> duckSpeechTrackIndices;
    std::optional<AAFExportJobPayload> aafExport;

    friend bool operator==(const JobRecoveryDescriptor&, const JobRecoveryDescriptor&) = default;

    // A copy whose sources point at the files the user located: each old path is
    // looked up in `cache` (shared by one relocation pass), else in `relocation`
    // (a new source with a new bookmark, then cached). Throws FileOperationError
    // fileNoSuchFile when a source is in neither.
    JobRecoveryDescriptor relocated(const std::map<std::string, std::filesystem::path>& relocation,
                                    std::map<std::string, JobRecoverySource>& cache) const;

    // The files and folders cleanup must spare for this job: the export's inputs,
    // and each source path standardized, with its links resolved, and the owned
    // temporary workspace that holds it. Bookmarks are not resolved for this.
    std::set<std::filesystem::path> protectedInputs() const;
};

std::string_view rawValue(JobRecoveryDescriptor::Family family);
std::optional<JobRecoveryDescriptor::Family> recoveryFamilyFromRawValue(std::string_view raw);

// JSON of one descriptor: keys in declaration order, optionals left out when
// absent (never null), nested values in their own forms. Writing throws when a
// nested value cannot be written (a non-finite number); reading throws on a
// missing required key, a wrong type or an unknown family, and ignores unknown keys.
nlohmann::ordered_json encodeJobRecoverySource(const JobRecoverySource& source);
JobRecoverySource decodeJobRecoverySource(const nlohmann::json& coded, const std::string& path = "");
nlohmann::ordered_json encodeJobRecoveryDescriptor(const JobRecoveryDescriptor& descriptor);
JobRecoveryDescriptor decodeJobRecoveryDescriptor(const nlohmann::json& coded);

}  // namespace tarvello
