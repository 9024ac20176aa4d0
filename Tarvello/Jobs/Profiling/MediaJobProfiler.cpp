/*
 * Turns the sources of a media job into a resource demand and a contract for its output. Facts
 * about each source come through a coordinator that caches them by path, size and modification
 * date and lets simultaneous requests share one probe. prepareProfile gathers these facts, partly
 * in parallel, then derives the contract first, because the demand takes over its expected
 * duration. Both derivations are arithmetic on the facts alone, and a source that cannot be read
 * contributes neutral values instead of an error.
 */
#include "Tarvello/Jobs/Profiling/MediaJobProfiler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxProbes.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/SoundFileFacts.h"

namespace tarvello::MediaJobProfiler {
namespace {

constexpr std::uint64_t MiB = 1024ull * 1024ull;
constexpr std::uint64_t GiB = 1024ull * MiB;

// Zero, negative, infinite and NaN lengths all become "unknown", so later code need only test
// whether a value is present.
std::optional<double> positiveFinite(std::optional<double> seconds) {
    if (seconds && std::isfinite(*seconds) && *seconds > 0) return seconds;
    return std::nullopt;
}

// The resolutions under which the picture is fitted to the sound. They make the audio length the
// expected one and force an encode even without a video plan.
bool isReframing(const std::optional<LengthResolution>& resolution) {
    if (!resolution) return false;
    using Case = LengthResolution::Case;
    return resolution->kind == Case::freezeLastFrame || resolution->kind == Case::extendWithBlack ||
           resolution->kind == Case::retimeVideo;
}

bool isResolution(const std::optional<LengthResolution>& resolution, LengthResolution::Case kind) {
    return resolution && resolution->kind == kind;
}

// Falls back to the container's length when no audio length is known.
std::optional<double> audioLength(const std::optional<AssetInfo>& facts) {
    if (!facts) return std::nullopt;
    return facts->audioDuration ? facts->audioDuration : facts->duration;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// What the output must contain and how long it should be; an empty length means unknown, not zero.
struct Requirements {
    bool requiresVideo = false;
    bool requiresAudio = false;
    std::optional<double> expected;
};

// An extraction takes its length from the sound of the video source. Otherwise the picture sets
// the length unless the job reframes it: with 10 s of video and 12 s of audio, freezeLastFrame
// expects 12 s and a job without a resolution expects 10 s.
Requirements requirements(const JobWorkloadDescriptor& d, const std::optional<AssetInfo>& v,
                          const std::optional<AssetInfo>& a) {
    Requirements r;
    if (d.isAudioExtraction) {
        r.requiresAudio = true;
        r.expected = audioLength(v);
        return r;
    }
    // A separate audio source demands sound even if its facts could not be read; without one, the
    // video source must be known to carry sound.
    r.requiresAudio = d.sourceAudioURL ? true : (v && v->hasAudio);
    if (d.sourceVideoURL) {
        r.requiresVideo = true;
        const auto audio = audioLength(a);
        r.expected = (isReframing(d.lengthResolution) && audio) ? audio : (v ? v->duration : std::nullopt);
    } else {
        r.expected = audioLength(a);
    }
    return r;
}

// Size of the sound at four bytes per sample, assuming at least 8000 Hz and one channel where the
// track states less. Two channels at 48000 Hz for 10 s give 3,840,000 bytes. An unknown length
// gives 0.
std::uint64_t decodedBytes(const MediaTrack& track, std::optional<double> audioDuration) {
    const double rate = std::max<double>(track.sampleRate > 0 ? track.sampleRate : 0, 8000);
    const double channels = track.channels > 0 ? track.channels : 1;
    const double seconds = audioDuration && *audioDuration >= 0 ? *audioDuration : 0;
    const double bytes = rate * seconds * channels * 4;
    if (!std::isfinite(bytes) || bytes <= 0) return 0;
    // The literal rounds to 2^64 as a double; converting a value that large to a 64-bit integer
    // would be undefined, so it is clamped first.
    if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::size_t AssetCacheKeyHash::operator()(const AssetCacheKey& key) const {
    std::size_t h = std::hash<std::string>()(key.path);
    auto mix = [&h](std::size_t value) { h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>()(key.size));
    // The 0 or 1 mixed in first keeps a missing date distinct from a date whose count is zero.
    if (!key.modified) {
        mix(0);
    } else {
        mix(1);
        mix(std::hash<std::int64_t>()(key.modified->time_since_epoch().count()));
    }
    return h;
}

AssetInfoCoordinator::AssetInfoCoordinator(Probe probe) : probe_(std::move(probe)) {}

AssetInfoCoordinator& AssetInfoCoordinator::shared() {
    static AssetInfoCoordinator coordinator(probeAsset);
    return coordinator;
}

// Answers from the cache, by waiting for a probe already running for the key, or by probing on
// this thread. In the last case the promise must be fulfilled on every path, since others may be
// waiting on it; hence the catch-all around the probe.
AssetInfo AssetInfoCoordinator::info(const AssetCacheKey& key, const std::filesystem::path& url) {
    std::promise<AssetInfo> promise;
    {
        std::unique_lock guard(lock_);
        if (auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
        if (auto running = inFlight_.find(key); running != inFlight_.end()) {
            // The future is copied before unlocking, because the prober erases the map entry.
            // Waiting with the lock held would deadlock: the prober needs it to publish its
            // result.
            std::shared_future<AssetInfo> joined = running->second;
            guard.unlock();
            return joined.get();
        }
        // Registered under the same lock as the two lookups, so no second thread can start a probe
        // for this key in between.
        inFlight_.emplace(key, promise.get_future().share());
    }
    AssetInfo value;
    try {
        value = probe_(url);
    } catch (...) {
        value = AssetInfo{};  // the probe never fails: neutral facts
    }
    std::lock_guard guard(lock_);
    // Leaving the running set and entering the cache happen under one lock; a requester between
    // the two would find neither and probe again. Neutral facts from a failed probe are cached
    // like any others.
    inFlight_.erase(key);
    cache_[key] = value;
    // No recency order: whichever entry the map yields first goes.
    if (cache_.size() > cacheLimit) cache_.erase(cache_.begin());
    // The result reaches waiters through the promise, so it does not matter if the eviction above
    // has just removed this very entry.
    promise.set_value(value);
    return value;
}

std::size_t AssetInfoCoordinator::cachedCount() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

bool AssetInfoCoordinator::isCached(const AssetCacheKey& key) const {
    std::lock_guard guard(lock_);
    return cache_.contains(key);
}

// A file rewritten with another size or date gets a new key, so its old facts are no longer found;
// they stay in the cache until evicted.
AssetCacheKey cacheKey(const std::filesystem::path& url) {
    AssetCacheKey key;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(url, ec);
    key.path = (ec ? url : absolute).lexically_normal().string();
    struct stat status {};
    if (::stat(url.c_str(), &status) == 0) {
        key.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        // Converted to the clock's own tick, which may be coarser than the nanoseconds of the file
        // date.
        key.modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    }
    return key;
}

AssetInfo assetInfo(const std::filesystem::path& url) { return assetInfo(url, AssetInfoCoordinator::shared()); }

AssetInfo assetInfo(const std::filesystem::path& url, AssetInfoCoordinator& coordinator) {
    return coordinator.info(cacheKey(url), url);
}

// The comparison is case-sensitive. Weight 1 is not given here: it is the default of AssetInfo,
// kept for files without a picture track or with an unknown codec.
std::int64_t codecWeight(std::string_view subType) {
    if (subType == "AVdh" || subType == "AVdn") return 4;
    for (std::string_view proRes : {"apco", "apcs", "apcn", "apch", "ap4h", "ap4x"})
        if (subType == proRes) return 3;
    return 2;
}

std::optional<AssetInfo> assetInfoFromDNxProbe(const std::filesystem::path& url) {
    const auto probe = DNxMediaSource::probe(url);
    if (!probe) return std::nullopt;
    const auto streams = probeStreamTypes(url);
    AssetInfo info;
    info.duration = probe->durationSeconds;
    info.audioDuration = probe->durationSeconds;
    // The probe states a single length, which stands for the container, the sound and the picture
    // alike.
    info.videoDuration = probe->durationSeconds;
    info.width = probe->width;
    info.height = probe->height;
    info.frameRate = probe->frameRate;
    // If the stream types cannot be read, the file is taken to hold a picture and no sound.
    info.hasVideo = streams ? streams->hasVideo : true;
    info.hasAudio = streams ? streams->hasAudio : false;
    info.codecWeight = 4;
    // Sound in such a file therefore adds nothing to the memory estimate in makeProfile.
    info.decodedAudioBytes = 0;
    return info;
}

AssetInfo probeAsset(const std::filesystem::path& url) {
    const std::string extension = ascii::lowercased(url.extension().string());
    // An MXF file that the DNx probe does not recognize, or on which it throws, falls through to
    // the general media probe below.
    if (extension == ".mxf") {
        try {
            auto facts = runOnMediaIOLane(std::stop_token{}, [&url] { return assetInfoFromDNxProbe(url); });
            if (facts) return *facts;
        } catch (...) {
        }
    }
    AssetInfo info;
    MediaAsset asset;
    try {
        // A listed sound file's facts, where they are still its own: no opening of its own.
        const auto facts = SoundFileFacts::known(url);
        asset = facts ? facts->asset : MediaAsset::probe(url);
    } catch (...) {
        return info;
    }
    info.duration = positiveFinite(asset.durationSeconds);
    if (const MediaTrack* video = asset.firstTrack(TrackKind::video)) {
        info.hasVideo = true;
        info.videoDuration = positiveFinite(video->durationSeconds);
        // The display size wins over the stored size when it is given; negative values become 0.
        info.width = std::max(video->displayWidth > 0 ? video->displayWidth : video->width, 0);
        info.height = std::max(video->displayHeight > 0 ? video->displayHeight : video->height, 0);
        info.frameRate = std::isfinite(video->frameRate) && video->frameRate > 0 ? video->frameRate : 0;
        info.codecWeight = video->fourCC == 0 ? 1 : codecWeight(fourCharacterCodeString(video->fourCC));
    }
    if (const MediaTrack* audio = asset.firstTrack(TrackKind::audio)) {
        info.hasAudio = true;
        const auto trackDuration = positiveFinite(audio->durationSeconds);
        // The sound may borrow the container's length, but the picture above may not:
        // makeValidationContract holds outputs to the picture length within half a frame and needs
        // the track's own figure.
        info.audioDuration = trackDuration ? trackDuration : info.duration;
        info.decodedAudioBytes = decodedBytes(*audio, info.audioDuration);
    }
    return info;
}

// Sets the required tracks and the expected length first, then the minimum for the sound, the
// general tolerance, and last a stricter picture minimum where no picture may be lost.
MediaValidationContract makeValidationContract(const JobWorkloadDescriptor& d, const std::optional<AssetInfo>& v,
                                               const std::optional<AssetInfo>& a) {
    const Requirements r = requirements(d, v, a);
    MediaValidationContract contract;
    contract.requiresAudio = r.requiresAudio;
    contract.requiresVideo = r.requiresVideo;
    contract.expectedDuration = r.expected;
    if (r.requiresVideo) contract.minimumVideoDuration = r.expected;
    if (d.isAudioExtraction || !d.sourceAudioURL) {
        // The sound comes from the video source here; if that has no known audio length, no
        // minimum is set.
        contract.minimumAudioDuration = v ? v->audioDuration : std::nullopt;
    } else {
        const auto audio = audioLength(a);
        using Case = LengthResolution::Case;
        // With these resolutions the sound must last as long as the expected output: 12 s of audio
        // faded out over 10 s of video must still reach 10 s.
        if (isResolution(d.lengthResolution, Case::fadeOutAudio) ||
            isResolution(d.lengthResolution, Case::adoptLengthDifferenceTolerance) ||
            isResolution(d.lengthResolution, Case::zizurOrer)) {
            contract.minimumAudioDuration = r.expected;
        } else if (isReframing(d.lengthResolution)) {
            contract.minimumAudioDuration = audio;
        } else if (audio && r.expected && r.requiresVideo) {
            // Without a resolution the shorter one counts: 8 s of audio under 10 s of video need
            // only reach 8 s, while 12 s need only reach 10 s.
            contract.minimumAudioDuration = std::min(*audio, *r.expected);
        } else {
            contract.minimumAudioDuration = audio;
        }
    }
    double tolerance = 0.25;
    // Two frames outweigh the quarter second only below 8 frames per second: 5 fps gives 0.4 s, 25
    // fps stays at 0.25 s. The test for a rate above 1 also avoids dividing by zero.
    if (v && v->frameRate > 1) tolerance = std::max(2.0 / v->frameRate, 0.25);
    contract.durationTolerance = std::max(tolerance, 0.05);
    // A picture that keeps its length and its rate must keep every picture:
    // short of its source by half a frame, one is lost.
    const bool keepsRate = !d.videoPlan || (v && std::abs(d.videoPlan->targetFrameRate(v->frameRate).value_or(
                                                                v->frameRate) - v->frameRate) < 0.001);
    if (r.requiresVideo && !isReframing(d.lengthResolution) && keepsRate && v && v->videoDuration &&
        v->frameRate > 1) {
        // Replaces the minimum set above with the source track's own length. At 25 fps the
        // tolerance becomes 0.02 s, while one lost picture shortens the track by 0.04 s.
        contract.minimumVideoDuration = *v->videoDuration;
        contract.videoDurationTolerance = 0.5 / v->frameRate;
    }
    contract.allowsLongerDuration = !r.requiresVideo;
    return contract;
}

// Adds up peak CPU, I/O and memory from the picture, the sound and the extras, then reduces the
// CPU and I/O units according to the scheduling class. Missing facts leave the starting values in
// place.
JobResourceDemand makeProfile(const JobWorkloadDescriptor& d, const std::optional<AssetInfo>& v,
                              const std::optional<AssetInfo>& a, const std::vector<AssetInfo>& extras,
                              const std::optional<double>& expectedDuration) {
    using Case = LengthResolution::Case;
    const bool zizurOrer = isResolution(d.lengthResolution, Case::zizurOrer);
    JobResourceDemand demand;
    // The audio conditions are tested first, so a job with additional tracks is audioDominant even
    // when it also has a video plan.
    if (d.isAudioExtraction || zizurOrer || !d.additionalTrackURLs.empty() || !d.sourceVideoURL)
        demand.schedulingClass = JobSchedulingClass::audioDominant;
    else if (d.videoPlan || isReframing(d.lengthResolution))
        demand.schedulingClass = JobSchedulingClass::videoEncode;
    else
        demand.schedulingClass = JobSchedulingClass::passthroughMux;
    // Kept apart from the class: an audioDominant job that encodes its picture still gets the full
    // encoding costs below.
    const bool needsEncode = d.videoPlan.has_value() || isReframing(d.lengthResolution);

    const std::int64_t w0 = v ? std::max<std::int64_t>(v->codecWeight, 1) : 1;
    std::uint64_t memory = 128 * MiB;
    std::int64_t cpu = 1;
    std::int64_t io = 1;
    std::int64_t weight = w0;
    if (v && v->hasVideo) {
        const std::uint64_t pixels = std::max<std::uint64_t>(
            saturatingMultiply(static_cast<std::uint64_t>(std::max<std::int64_t>(v->width, 0)),
                               static_cast<std::uint64_t>(std::max<std::int64_t>(v->height, 0))),
            1);
        if (!needsEncode) {
            // A copied picture needs little: 1920x1080 gives about 16 MiB on top of the fixed 128
            // MiB, and the pixel part stops at 256 MiB.
            memory = std::min(saturatingMultiply(8, pixels), 256 * MiB) + 128 * MiB;
            io = 2;
        } else {
            const double mp = static_cast<double>(pixels) / 1'000'000.0;
            const std::int64_t cpuBase = mp > 16 ? 4 : mp > 8 ? 3 : mp > 2.5 ? 2 : 1;
            io = mp > 8 ? 4 : 3;
            // Stays at 2 when the picture is reframed without a video plan.
            std::int64_t codecCost = 2;
            if (d.videoPlan) {
                switch (d.videoPlan->codec) {
                    case VideoConversionPlan::Codec::jpeg:
                    case VideoConversionPlan::Codec::proRes422: codecCost = 4; break;
                    case VideoConversionPlan::Codec::dnxhdMOV:
                    case VideoConversionPlan::Codec::dnxhdMXF: codecCost = 5; break;
                    case VideoConversionPlan::Codec::h264: codecCost = 3; break;
                }
            }
            weight = std::max(w0, codecCost);
            // For 3840x2160 to h264 the factor is 4 * (3 + 6) = 36 bytes per pixel, about 285 MiB
            // plus 128 MiB. The CPU units become 3 + 3 = 6.
            memory = std::min(saturatingAdd(saturatingMultiply(pixels, 4 * static_cast<std::uint64_t>(codecCost + 6)),
                                            128 * MiB),
                              6 * GiB);
            cpu = cpuBase + codecCost;
        }
    }
    if (d.audioPlan && d.audioPlan->loudness) cpu += 1;
    if (d.hasActiveInserts) {
        cpu += 2;
        memory = saturatingAdd(memory, 192 * MiB);
    }
    if (zizurOrer) {
        cpu += 2;
        memory = saturatingAdd(memory, 256 * MiB);
    }
    const auto n = static_cast<std::int64_t>(d.additionalTrackURLs.size());
    if (n > 0) {
        // The surcharge is capped: one track adds 1 CPU and 1 I/O unit, five add 4 and 2.
        cpu += std::min<std::int64_t>(n, 4);
        io += std::min<std::int64_t>((n + 1) / 2, 2);
    }
    std::uint64_t decoded = a ? a->decodedAudioBytes : 0;
    for (const auto& extra : extras) decoded = saturatingAdd(decoded, extra.decodedAudioBytes);
    if (decoded > 0) {
        // Allows three and a half times the decoded sound, worked out as a double; the check below
        // keeps the conversion back within 64 bits, and the total stops at 12 GiB.
        const double added = static_cast<double>(decoded) * 3.5;
        const std::uint64_t addition = added >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(added);
        memory = std::min(saturatingAdd(memory, addition), 12 * GiB);
    }
    const std::int64_t peakCPU = std::max<std::int64_t>(cpu, 1);
    const std::int64_t peakIO = io;
    // The divisions round up, so a nonzero peak never becomes 0 units. A peak of 6 CPU and 4 I/O
    // gives 2 and 2 for audioDominant, 3 and 2 for passthroughMux, and 6 and 4 for videoEncode.
    switch (demand.schedulingClass) {
        case JobSchedulingClass::audioDominant:
            demand.cpuUnits = (peakCPU + 2) / 3;
            demand.ioUnits = (peakIO + 2) / 3;
            break;
        case JobSchedulingClass::passthroughMux:
            demand.cpuUnits = (peakCPU + 1) / 2;
            demand.ioUnits = (peakIO + 1) / 2;
            break;
        case JobSchedulingClass::videoEncode:
            demand.cpuUnits = peakCPU;
            demand.ioUnits = peakIO;
            break;
    }
    // The undivided peaks are reported beside the reduced units.
    demand.peakCPUUnits = peakCPU;
    demand.peakIOUnits = peakIO;
    demand.memoryBytes = std::max(memory, 64 * MiB);
    demand.expectedDuration = expectedDuration;
    demand.codecWeight = weight;
    return demand;
}

PreparedMediaProfile prepareProfile(const JobWorkloadDescriptor& descriptor) {
    return prepareProfile(descriptor, AssetInfoCoordinator::shared());
}

PreparedMediaProfile prepareProfile(const JobWorkloadDescriptor& d, AssetInfoCoordinator& coordinator) {
    auto fetch = [&coordinator](std::filesystem::path url) {
        // The task copies the path but refers to the coordinator, which must outlive it. That
        // holds because a future from std::async waits for its task when destroyed.
        return std::async(std::launch::async, [&coordinator, url] { return assetInfo(url, coordinator); });
    };
    std::optional<std::future<AssetInfo>> audioFetch;
    if (d.sourceAudioURL) audioFetch = fetch(*d.sourceAudioURL);
    std::optional<AssetInfo> v;
    // Probed on the calling thread while the audio source is read on another; if both name the
    // same unchanged file, the coordinator runs one probe for the two.
    if (d.sourceVideoURL) v = assetInfo(*d.sourceVideoURL, coordinator);
    std::optional<AssetInfo> a;
    if (audioFetch) a = audioFetch->get();
    std::vector<std::future<AssetInfo>> extraFetches;
    // All tasks are started before the first result is awaited, so the extras are read in
    // parallel; collecting them in order keeps the order of the tracks.
    for (const auto& url : d.additionalTrackURLs) extraFetches.push_back(fetch(url));
    std::vector<AssetInfo> extras;
    for (auto& f : extraFetches) extras.push_back(f.get());

    PreparedMediaProfile profile;
    profile.validation = makeValidationContract(d, v, a);
    profile.demand = makeProfile(d, v, a, extras, profile.validation.expectedDuration);
    return profile;
}

}  // namespace tarvello::MediaJobProfiler
