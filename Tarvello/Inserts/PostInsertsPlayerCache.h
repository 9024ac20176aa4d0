#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

namespace tarvello {

// A source file as it is now: a file rewritten in place (size, date) or
// replaced at its path (file number) is a different source.
struct PostInsertsPlayerSourceIdentity {
    std::filesystem::path url;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // nanoseconds since the epoch
    std::uint64_t fileNumber = 0;
    friend auto operator<=>(const PostInsertsPlayerSourceIdentity&, const PostInsertsPlayerSourceIdentity&) = default;

    // Throws the file system's error and CancellationError.
    static PostInsertsPlayerSourceIdentity of(const std::filesystem::path& url, std::stop_token stop = {});
};

struct PostInsertsPlayerAuditionKey {
    std::vector<PostInsertsPlayerSourceIdentity> sources;
    bool effectsMainOnly = false;
    friend auto operator<=>(const PostInsertsPlayerAuditionKey&, const PostInsertsPlayerAuditionKey&) = default;
};

// Prepared audition inputs and overview waveforms kept for the player to go
// back to: at most 4 inputs and 256 MiB of their folders, each for 5 minutes
// idle, and 128 waveforms. A parked input's folder belongs to the cache; an
// input handed out belongs to the caller again.
class PostInsertsPlayerCache {
public:
    using Clock = std::chrono::system_clock;
    static constexpr int maximumInputs = 4;
    static constexpr std::uint64_t maximumBytes = 268435456;
    static constexpr std::size_t maximumWaveforms = 128;
    static constexpr std::chrono::seconds idleLifetime{300};

    struct Metrics {
        int waveformHits = 0;
        int waveformBuilds = 0;
        int evictions = 0;
        int inputHits = 0;
        int inputBuilds = 0;
    };

    ~PostInsertsPlayerCache();

    static std::vector<PostInsertsPlayerSourceIdentity> sourceIdentities(const std::vector<std::filesystem::path>& urls,
                                                                          std::stop_token stop = {});
    // The size of the input's folder (its immediate entries). Throws the file system's error.
    static std::uint64_t directoryBytes(const PostInsertsPlayerAuditionInput& input);
    std::uint64_t totalInputBytes() const;

    std::optional<PostInsertsPlayerAuditionInput> takeInput(const PostInsertsPlayerAuditionKey& key,
                                                            Clock::time_point now = Clock::now());
    void storeInput(PostInsertsPlayerAuditionInput input, std::uint64_t bytes, const PostInsertsPlayerAuditionKey& key,
                    Clock::time_point now = Clock::now());
    void evictIdleInputs(Clock::time_point now = Clock::now());
    std::optional<PostInsertsPlayerSourceWaveform> waveform(const std::vector<PostInsertsPlayerSourceIdentity>& key,
                                                            Clock::time_point now = Clock::now());
    void storeWaveform(PostInsertsPlayerSourceWaveform waveform, const std::vector<PostInsertsPlayerSourceIdentity>& key,
                       Clock::time_point now = Clock::now());
    void invalidate(const std::set<std::filesystem::path>& keeping,
                    const std::vector<PostInsertsPlayerSourceIdentity>& current, Clock::time_point now = Clock::now());
    void removeAll();
    // Per parked input, the seconds until its idle lifetime ends (negative once over).
    std::vector<double> idleSecondsLeft(Clock::time_point now = Clock::now()) const;

    Metrics metrics;
    std::size_t inputCount() const { return inputs_.size(); }
    std::size_t waveformCount() const { return waveforms_.size(); }

private:
    struct InputEntry {
        PostInsertsPlayerAuditionInput input;
        std::uint64_t bytes = 0;
        Clock::time_point used;
    };
    struct WaveEntry {
        PostInsertsPlayerSourceWaveform waveform;
        Clock::time_point used;
    };
    void drop(std::map<PostInsertsPlayerAuditionKey, InputEntry>::iterator entry);

    std::map<PostInsertsPlayerAuditionKey, InputEntry> inputs_;
    std::map<std::vector<PostInsertsPlayerSourceIdentity>, WaveEntry> waveforms_;
};

}  // namespace tarvello
