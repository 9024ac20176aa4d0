#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

// Black frames at one end of a picture, as the black detection reports them.
struct BlackLeadInResult {
    std::int64_t blackFrames = 0;
    double frameRate = 0;
    bool saettigt = false;  // the run reached the end of the scanned span: one frame more
    // How long those frames last by their own times, which a picture whose
    // rate changes does not keep to its nominal rate; none: frames / rate.
    std::optional<double> seconds{};
    friend bool operator==(const BlackLeadInResult&, const BlackLeadInResult&) = default;

    // Seconds of the run's frames alone, at a rate of at least 1 where no times were read.
    double runSeconds() const;
};

// What the bulk video edge analysis found for one picture file.
struct LeadInBefund {
    std::filesystem::path url;
    bool shouldAnalyze = false;  // false: cancelled or skipped, only the bookkeeping applies
    std::optional<BlackLeadInResult> head;
    std::optional<BlackLeadInResult> tail;
    std::optional<bool> leadInSilent;
    std::optional<bool> audibleLeadInSilent;
    std::optional<bool> leadOutSilent;
    friend bool operator==(const LeadInBefund&, const LeadInBefund&) = default;

    // The finding of a child task that did not run.
    static LeadInBefund skipped(std::filesystem::path url) {
        LeadInBefund befund;
        befund.url = std::move(url);
        return befund;
    }
};

// What the bulk audio edge analysis found for one audio file.
struct EdgeBefund {
    std::filesystem::path url;
    std::optional<EdgeTrims> trims;
    friend bool operator==(const EdgeBefund&, const EdgeBefund&) = default;
};

// A matching input whose file is no longer where the workspace recorded it.
struct Verlust {
    std::filesystem::path old;
    std::optional<std::filesystem::path> followed;  // where its bookmark resolves now
    std::optional<std::vector<std::uint8_t>> freshBookmark;
    friend bool operator==(const Verlust&, const Verlust&) = default;
};

// Seconds of a black run: a saturated run counts one frame more, a rate of 1
// or less (or none at all) counts as 1; 0 without a run.
double blackSeconds(const std::optional<BlackLeadInResult>& result);

// How the main thread applies a lead-in finding.
struct LeadInApplication {
    bool current = false;         // session and generation unchanged: bookkeeping runs
    bool storesFindings = false;  // trims and present silence flags are stored
    EdgeTrims trims;
    bool checksBlackLead = false;  // the threshold check runs with `head`
};
LeadInApplication leadInApplication(const LeadInBefund& befund, bool sessionAndGenerationCurrent,
                                    bool amongVideos, bool blackLeadCheckEnabled);

// How the main thread applies an audio edge finding.
struct EdgeApplication {
    bool current = false;
    std::optional<EdgeTrims> storesTrims;
    bool marksUnsuccessful = false;  // no result: not to be retried at once
};
EdgeApplication edgeApplication(const EdgeBefund& befund, bool sessionAndGenerationCurrent, bool cancelled,
                                bool amongAudioFiles, bool alreadyTrimmed);

// One finding applied: the count goes down by one, never below 0.
std::int64_t lowerAnalysisCount(std::int64_t count);

// A loss is relinked only when its bookmark leads somewhere the workspace does not hold yet.
bool relinksLoss(const Verlust& loss, const std::set<std::filesystem::path>& inputs);

// Moves the stored bookmark of a relinked input to its new URL, replaced by the
// fresh one when there is one.
void moveBookmark(std::map<std::filesystem::path, std::vector<std::uint8_t>>& inputBookmarks, const Verlust& loss);

// The container of a pair's delivered audio.
AudioFormatOption snapshotContainerFormat(const std::optional<AudioConversionPlan>& plan);

// Everything the job of one matched pair is built from, frozen when the pair
// starts. `Pair` is the match pair type with `audioURL` and `videoURL`.
template <class Pair>
struct DeduzEzuruPairJobSnapshot {
    Pair pair;
    std::optional<AudioConversionPlan> plan;
    AudioFormatOption containerFormat = AudioFormatOption::keepOriginal;
    std::optional<LengthResolution> resolution;
    std::vector<std::filesystem::path> additionalTracks;
    bool useVersionAutomationOutputName = false;
    std::optional<std::string> versionAutomationAudioVersion;

    static DeduzEzuruPairJobSnapshot make(Pair pair, std::optional<AudioConversionPlan> plan,
                                          std::optional<LengthResolution> resolution,
                                          std::vector<std::filesystem::path> additionalTracks,
                                          bool useVersionAutomationOutputName,
                                          std::optional<std::string> versionAutomationAudioVersion) {
        const AudioFormatOption container = snapshotContainerFormat(plan);
        return {std::move(pair),
                std::move(plan),
                container,
                std::move(resolution),
                std::move(additionalTracks),
                useVersionAutomationOutputName,
                std::move(versionAutomationAudioVersion)};
    }
};

// Snapshots by the audio file of their pair, each list in the order started, so
// that one audio file going to several pictures is handed over as one group.
template <class Pair>
std::map<std::filesystem::path, std::vector<DeduzEzuruPairJobSnapshot<Pair>>> snapshotsByAudio(
    const std::vector<DeduzEzuruPairJobSnapshot<Pair>>& snapshots) {
    std::map<std::filesystem::path, std::vector<DeduzEzuruPairJobSnapshot<Pair>>> groups;
    for (const auto& snapshot : snapshots) groups[snapshot.pair.audioURL].push_back(snapshot);
    return groups;
}

}  // namespace tarvello
