#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "Tarvello/App/State/AppStateRecords.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"
#include "Tarvello/Inserts/PostInsertsPlayerCache.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/StackSum/StackSumRouting.h"

namespace tarvello {

class AppState;

// What the player should sound like, as a job would render the selected main track.
struct PostInsertsPlayerSnapshot {
    std::filesystem::path mainURL;
    std::vector<std::filesystem::path> additionalURLs;
    AudioConversionPlan plan;
    InsertsConfig inserts;
    StackSumRouting routing;
    std::optional<InsertsWorkspace> workspace;
    bool advancedEnabled = false;
    friend bool operator==(const PostInsertsPlayerSnapshot&, const PostInsertsPlayerSnapshot&) = default;

    static PostInsertsPlayerSnapshot make(const std::filesystem::path& mainURL, const AppState& app,
                                          AudioConversionPlan plan);
};

// A snapshot with the live parameter count and host timing: equal revisions
// mean nothing audible changed.
struct PostInsertsPlayerRevision {
    std::optional<PostInsertsPlayerSnapshot> snapshot;
    std::uint64_t parameterRevision = 0;
    AudioUnitHostTimingSettings hostTiming;
    friend bool operator==(const PostInsertsPlayerRevision&, const PostInsertsPlayerRevision&) = default;

    static PostInsertsPlayerRevision capture(const AppState& app);
    // The main URL, the parameter count and the timing; the rest is told apart by equality.
    std::size_t hash() const;
};

// The focused entry when it is selected, else the first selected one in display order.
std::optional<AudioEntryIdentity> primarySelectedAudioEntry(const AppState& app);
// 32-bit float WAV at the source rate, with the settings' loudness target.
AudioConversionPlan fallbackPlayerPlan(std::optional<LoudnessTarget> loudness);

// What the player names as heard, for the meters.
struct PostInsertsPlayerOutputIdentity {
    std::filesystem::path mainURL;
    std::vector<PostInsertsPlayerSourceIdentity> sources;
    friend bool operator==(const PostInsertsPlayerOutputIdentity&, const PostInsertsPlayerOutputIdentity&) = default;
};

namespace PostInsertsPlayerComparisons {
// The true-peak ceiling the audition closes with; none without a limiter.
std::optional<double> limiterCeiling(const std::optional<PostInsertsPlayerSnapshot>& snapshot);
// The running graph can take the other snapshot: the chains without plug-in
// state, the limiter ceiling and effectsMainOnly agree.
bool sameAuditionGraph(const std::optional<PostInsertsPlayerSnapshot>& a,
                       const std::optional<PostInsertsPlayerSnapshot>& b);
// The rendered input can be reused: the same sources and the same graph.
bool sameAuditionInput(const std::optional<PostInsertsPlayerSnapshot>& a,
                       const std::optional<PostInsertsPlayerSnapshot>& b);
// Later identities of one URL win.
std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity> sourceIdentityTable(
    const std::vector<PostInsertsPlayerSourceIdentity>& identities);
bool isUnchangedSource(const PostInsertsPlayerSourceIdentity& identity, const std::set<std::filesystem::path>& urls,
                       const std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity>& table);
bool sourcesUnchanged(const std::vector<PostInsertsPlayerSourceIdentity>& identities,
                      const std::set<std::filesystem::path>& urls,
                      const std::map<std::filesystem::path, PostInsertsPlayerSourceIdentity>& table);
// The revision without what the loudness measurement does not depend on: the
// selected variant and the A/B mode flag.
PostInsertsPlayerRevision measurementRevision(const PostInsertsPlayerRevision& revision);
// The same chain for the measurement: the same slots, and plug-in states that
// decode to the same dictionaries however they are encoded.
bool insertsConfigsEquivalent(const InsertsConfig& p, const InsertsConfig& q);
// Agree on everything a measurement depends on but the parameter count and
// the byte form of plug-in states.
bool isMeasurementEquivalent(const PostInsertsPlayerRevision& x, const PostInsertsPlayerRevision& y);
}  // namespace PostInsertsPlayerComparisons

}  // namespace tarvello
