#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tarvello/Foundation/Resources/JobResourceBudget.h"
#include "Tarvello/Jobs/OutputDelivery/MediaValidationContract.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"

namespace tarvello {

// What the profiler needs to know of a queued media job.
struct JobWorkloadDescriptor {
    std::optional<std::filesystem::path> sourceVideoURL;
    std::optional<std::filesystem::path> sourceAudioURL;
    std::vector<std::filesystem::path> additionalTrackURLs;
    std::optional<AudioConversionPlan> audioPlan;
    std::optional<VideoConversionPlan> videoPlan;
    std::optional<LengthResolution> lengthResolution;
    bool isAudioExtraction = false;
    bool hasActiveInserts = false;
};

// Estimates what a media job will cost and what its output must satisfy, from
// container metadata of its sources (never decoded), probed once per file version.
namespace MediaJobProfiler {

struct AssetCacheKey {
    std::string path;  // standardized
    std::uint64_t size = 0;
    std::optional<std::chrono::system_clock::time_point> modified;
    bool operator==(const AssetCacheKey&) const = default;
};
struct AssetCacheKeyHash {
    std::size_t operator()(const AssetCacheKey& key) const;
};

struct AssetInfo {
    std::optional<double> duration;
    std::optional<double> audioDuration;
    std::optional<double> videoDuration;  // of the picture track, as the file states it
    std::int64_t width = 0;
    std::int64_t height = 0;
    double frameRate = 0;
    bool hasVideo = false;
    bool hasAudio = false;
    std::int64_t codecWeight = 1;
    std::uint64_t decodedAudioBytes = 0;
    bool operator==(const AssetInfo&) const = default;
};

// Bounded cache of asset facts; concurrent requests for one key share one probe.
// Thread-safe; the probe runs on the first requester's thread, outside the lock.
class AssetInfoCoordinator {
public:
    using Probe = std::function<AssetInfo(const std::filesystem::path&)>;
    static constexpr std::size_t cacheLimit = 128;

    explicit AssetInfoCoordinator(Probe probe);
    static AssetInfoCoordinator& shared();

    AssetInfo info(const AssetCacheKey& key, const std::filesystem::path& url);
    std::size_t cachedCount() const;
    bool isCached(const AssetCacheKey& key) const;

private:
    Probe probe_;
    mutable std::mutex lock_;
    std::unordered_map<AssetCacheKey, std::shared_future<AssetInfo>, AssetCacheKeyHash> inFlight_;
    std::unordered_map<AssetCacheKey, AssetInfo, AssetCacheKeyHash> cache_;
};

// The key of a file as it is now: standardized path, size (0 when it cannot
// be read) and modification date (none when it cannot be read).
AssetCacheKey cacheKey(const std::filesystem::path& url);
// The facts of a file through the shared coordinator (or the given one). Never fails.
AssetInfo assetInfo(const std::filesystem::path& url);
AssetInfo assetInfo(const std::filesystem::path& url, AssetInfoCoordinator& coordinator);
// Reads the facts from the container; every failure falls back to neutral values.
AssetInfo probeAsset(const std::filesystem::path& url);
// 4 for DNx, 3 for ProRes, 2 for anything else.
std::int64_t codecWeight(std::string_view mediaSubType);
std::optional<AssetInfo> assetInfoFromDNxProbe(const std::filesystem::path& url);

struct PreparedMediaProfile {
    JobResourceDemand demand;
    MediaValidationContract validation;
};

// Demand and output contract of a job. Never fails.
PreparedMediaProfile prepareProfile(const JobWorkloadDescriptor& descriptor);
PreparedMediaProfile prepareProfile(const JobWorkloadDescriptor& descriptor, AssetInfoCoordinator& coordinator);
// The contract alone, from facts already gathered.
MediaValidationContract makeValidationContract(const JobWorkloadDescriptor& descriptor,
                                               const std::optional<AssetInfo>& v, const std::optional<AssetInfo>& a);
// Pure arithmetic over the facts.
JobResourceDemand makeProfile(const JobWorkloadDescriptor& descriptor, const std::optional<AssetInfo>& v,
                              const std::optional<AssetInfo>& a, const std::vector<AssetInfo>& extras,
                              const std::optional<double>& expectedDuration);

}  // namespace MediaJobProfiler
}  // namespace tarvello
