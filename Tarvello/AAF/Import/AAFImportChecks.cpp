#include "Tarvello/AAF/Import/AAFImportChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/Import/AAFEssenceResolution.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Preparation/AAFStereoPartners.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

AAFNumericIntegrityReport unmatchedShape(std::int64_t sampleCount) {
    const float inf = std::numeric_limits<float>::infinity();
    return {false, sampleCount, inf, std::numeric_limits<double>::infinity()};
}

float integritySample(const PlanarSoundFile::Block& block, std::size_t channel, std::size_t frame) {
    return block.form == PlanarSoundFile::SampleForm::float32
               ? block.floats[channel][frame]
               : static_cast<float>(block.ints[channel][frame] / 2147483648.0);
}

constexpr AAFStemRole stemOrder[] = {AAFStemRole::music, AAFStemRole::sounds, AAFStemRole::voice, AAFStemRole::other};

std::string rationalText(const AAFRational& value) {
    return std::to_string(value.numerator()) + "/" + std::to_string(value.denominator());
}

}  // namespace

namespace AAFImportEngine {

AAFRenderCoverage renderCoverage(const AAFTimeline& timeline) {
    AAFRenderCoverage coverage;
    std::unordered_set<std::string> tracks;
    for (const AAFTrackState& track : timeline.tracks) tracks.insert(track.id);
    for (const AAFClipEvent& event : timeline.events) {
        if (!tracks.contains(event.trackID)) coverage.eventsWithoutTrack.push_back(event.id);
        if (timeline.isEventAudible(event) &&
            (!event.semanticDecision || event.semanticDecision->role == AAFStemRole::unclassified))
            coverage.unclassifiedAudibleEvents.push_back(event.id);
    }
    for (const AAFUnsupportedFeature& feature : timeline.unsupportedFeatures)
        if (feature.severity == AAFUnsupportedFeature::Severity::renderAffecting)
            coverage.renderAffectingFeatures.push_back(feature);
    coverage.passed = coverage.unclassifiedAudibleEvents.empty() && coverage.eventsWithoutTrack.empty() &&
                      coverage.renderAffectingFeatures.empty();
    return coverage;
}

std::vector<std::int64_t> integrityWindowStarts(std::int64_t m, std::int64_t p, std::int64_t w) {
    const std::int64_t last = std::max<std::int64_t>(m - p, 0);
    std::set<std::int64_t> starts;
    for (std::int64_t k = 0; k < std::max<std::int64_t>(w, 1); ++k) {
        // k × m stays far inside 64 bits for any file length a WAV can hold.
        const std::int64_t start = w > 0 ? k * m / w : k * m;
        starts.insert(std::min(start, last));
    }
    starts.insert(last);
    return {starts.begin(), starts.end()};
}

AAFNumericIntegrityReport measureNumericIntegrity(const fs::path& fullMix, const std::vector<fs::path>& stems,
                                                  std::uint32_t windowFrames, std::int64_t windowCount,
                                                  const std::atomic<bool>& cancelled, float maximumAbsoluteError,
                                                  double maximumRMSError) {
    if (stems.empty()) return unmatchedShape(0);
    std::vector<std::unique_ptr<PlanarSoundFile>> files;
    files.push_back(std::make_unique<PlanarSoundFile>(fullMix));
    for (const fs::path& stem : stems) files.push_back(std::make_unique<PlanarSoundFile>(stem));
    std::int64_t shortest = files.front()->length();
    bool sameLength = true;
    for (const auto& file : files) {
        sameLength = sameLength && file->length() == files.front()->length();
        shortest = std::min(shortest, file->length());
    }
    if (!sameLength) return unmatchedShape(shortest);
    const int channels = files.front()->channels();
    for (const auto& file : files)
        if (file->channels() != channels) return unmatchedShape(0);
    const std::int64_t m = files.front()->length();
    if (m < 1) return {true, 0, 0, 0};
    const std::int64_t p = windowFrames;

    std::int64_t sampleCount = 0;
    float largest = 0;
    double squares = 0;
    std::vector<PlanarSoundFile::Block> blocks(files.size());
    for (const std::int64_t q : integrityWindowStarts(m, p, windowCount)) {
        if (cancelled.load()) throw AAFStemRenderError::cancelled();
        const std::int64_t g = std::min(m - q, p);
        if (g == 0) continue;
        for (std::size_t f = 0; f < files.size(); ++f) {
            files[f]->setFramePosition(q);
            if (files[f]->read(g, blocks[f]) != g) return unmatchedShape(sampleCount);
        }
        for (std::int64_t i = 0; i < g; ++i) {
            for (int c = 0; c < channels; ++c) {
                float sum = 0;
                for (std::size_t f = 1; f < files.size(); ++f)
                    sum += integritySample(blocks[f], static_cast<std::size_t>(c), static_cast<std::size_t>(i));
                const float d = integritySample(blocks[0], static_cast<std::size_t>(c), static_cast<std::size_t>(i)) - sum;
                if (std::fabs(d) > largest) largest = std::fabs(d);
                squares += static_cast<double>(d) * static_cast<double>(d);
            }
        }
        sampleCount += g * channels;
    }
    if (sampleCount < 1) return {true, 0, 0, 0};
    const double rms = std::sqrt(squares / static_cast<double>(sampleCount));
    return {rms <= maximumRMSError && largest <= maximumAbsoluteError, sampleCount, largest, rms};
}

std::vector<AAFImportError::Silenced> silencedTracks(const AAFTimeline& timeline) {
    using Silenced = AAFImportError::Silenced;
    auto named = [](const AAFTrackState& track) {
        return std::to_string(track.index) + (track.name && !track.name->empty() ? " \u201C" + *track.name + "\u201D" : "");
    };
    std::vector<std::string> soloed;
    for (const AAFTrackState& track : timeline.tracks)
        if (track.solo) soloed.push_back(named(track));
    std::vector<Silenced> silenced;
    for (const AAFTrackState& track : timeline.tracks) {
        if (std::none_of(timeline.events.begin(), timeline.events.end(), [&](const auto& e) { return e.trackID == track.id; }))
            continue;
        // What the mixers of nested compositions silence on the track, as the reader told it.
        std::vector<std::string> inNest;
        for (const AAFUnsupportedFeature& feature : timeline.unsupportedFeatures)
            if (feature.id == "nested-mixer" && feature.objectPath == track.id) inNest.push_back(feature.description);
        if (track.muted) silenced.push_back({Silenced::Why::trackMuted, named(track), {}});
        else if (!soloed.empty() && !track.solo) silenced.push_back({Silenced::Why::bySolo, named(track), soloed});
        else if (!inNest.empty()) silenced.push_back({Silenced::Why::inNest, named(track), std::move(inNest)});
        else silenced.push_back({Silenced::Why::clipsMuted, named(track), {}});
    }
    return silenced;
}

std::vector<AAFStemRole> outputStemRoles(const AAFTimeline& timeline, const AAFCategoryIntervals& intervals) {
    std::set<AAFStemRole> used;
    for (const AAFClipEvent& event : timeline.events) {
        if (!timeline.isEventAudible(event)) continue;
        if (const auto found = intervals.find(event.id); found != intervals.end())
            for (const AAFCategorySegment& segment : found->second) used.insert(segment.decision.role);
    }
    std::vector<AAFStemRole> roles;
    for (const AAFStemRole role : stemOrder)
        if (used.contains(role)) roles.push_back(role);
    return roles;
}

std::set<std::string> audibleEssenceIDs(const AAFTimeline& timeline) {
    std::set<std::string> ids;
    for (const AAFClipEvent& event : timeline.events)
        if (timeline.isEventAudible(event)) ids.insert(event.essenceID);
    return ids;
}

std::vector<fs::path> mediaSearchFolders(const fs::path& projectFile, const std::optional<fs::path>& mediaFolder) {
    std::vector<fs::path> folders;
    if (mediaFolder) folders.push_back(*mediaFolder);
    const fs::path projectFolder = fs::absolute(projectFile).lexically_normal().parent_path();
    folders.push_back(projectFolder);
    // Editing applications keep a project's recordings in "res" beside the
    // project's own folder.
    if (projectFolder.has_relative_path()) folders.push_back(projectFolder.parent_path() / "res");
    return folders;
}

// The files found under the names of audible media still missing, each once.
static std::vector<AAFUnusedMedium> unusedMediaOfMissing(const AAFTimeline& timeline, const EssenceResolution& resolution,
                                                         const std::set<std::string>& audible) {
    std::vector<AAFUnusedMedium> unused;
    for (const auto& [index, medium] : resolution.unusedMedia) {
        const AAFSourceEssence& essence = timeline.essences.at(index);
        if (!audible.contains(essence.id) || essence.embedded || essence.fileURL) continue;
        if (std::find(unused.begin(), unused.end(), medium) == unused.end()) unused.push_back(medium);
    }
    return unused;
}

void checkMedia(AAFTimeline& timeline, AAFImportDiagnostics& diagnostics, const fs::path& projectFile,
                const std::optional<fs::path>& mediaFolder, const fs::path& extractedFolder) {
    const EssenceResolution resolution =
        resolveEssences(timeline, mediaSearchFolders(projectFile, mediaFolder), mediaFolder, extractedFolder);
    if (!resolution.structuralFailures.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < resolution.structuralFailures.size(); ++i)
            joined += (i ? "; " : "") + resolution.structuralFailures[i];
        throw AAFImportError::structuralFailure(joined);
    }
    if (!resolution.resolvedNames.empty()) {
        std::string note = "external media resolved: " + std::to_string(resolution.resolvedNames.size());
        if (resolution.viaNormalizedNameCount >= 1)
            note += " (" + std::to_string(resolution.viaNormalizedNameCount) + " via normalized file name)";
        diagnostics.notes.push_back(std::move(note));
    }
    for (const std::string& message : resolution.candidateMessages)
        diagnostics.notes.push_back("external media candidate rejected: " + message);
    for (const std::string& note : resolution.ownRateNotes)
        diagnostics.notes.push_back("external media read at its own rate: " + note);
    diagnostics.sourceOverhangCount = static_cast<std::int64_t>(resolution.notes.size());
    for (const std::string& note : resolution.notes) diagnostics.notes.push_back("embedded source overhang: " + note);
    // Every layout of 3 to 8 channels folds down by its roles; the note names the
    // widths, the 5.1 clips' own words kept where those are all there are.
    std::map<std::int64_t, std::set<std::string>> foldedGroups;
    for (const AAFClipEvent& event : timeline.events)
        if (event.nativeChannelGroup && event.nativeChannelGroup->count >= 3 && event.nativeChannelGroup->count <= 8)
            foldedGroups[event.nativeChannelGroup->count].insert(event.nativeChannelGroup->id);
    if (foldedGroups.size() == 1 && foldedGroups.contains(6)) {
        diagnostics.notes.push_back("multichannel 5.1 downmix applied to " + std::to_string(foldedGroups[6].size()) +
                                    " clip(s): ITU-R BS.775 (L/R direct, C/Ls/Rs −3 dB, LFE omitted)");
    } else if (!foldedGroups.empty()) {
        std::size_t clips = 0;
        std::string widths;
        for (const auto& [count, groups] : foldedGroups) {
            clips += groups.size();
            widths += (widths.empty() ? "" : ", ") + std::to_string(groups.size()) + " of " + std::to_string(count) + " channels";
        }
        diagnostics.notes.push_back("multichannel downmix applied to " + std::to_string(clips) + " clip(s) (" + widths +
                                    "): ITU-R BS.775 (L/R direct, C/Ls/Rs and a lone surround −3 dB, LFE omitted)");
    }
    const std::set<std::string> audible = audibleEssenceIDs(timeline);
    std::vector<std::string> missing;
    for (const AAFSourceEssence& essence : timeline.essences) {
        if (!audible.contains(essence.id) || essence.embedded || essence.fileURL) continue;
        if (auto name = originalFileName(essence))
            missing.push_back(*name);
        else
            missing.push_back(essence.sourceName ? *essence.sourceName : essence.id);
    }
    if (!missing.empty()) {
        // Files found for every missing one, each ending before its clips do: no
        // folder holds them better, and the user learns which clip runs past which file.
        std::vector<AAFUnusedMedium> short_;
        bool allShort = true;
        for (std::size_t i = 0; i < timeline.essences.size() && allShort; ++i) {
            const AAFSourceEssence& essence = timeline.essences[i];
            if (!audible.contains(essence.id) || essence.embedded || essence.fileURL) continue;
            const auto found = std::find_if(resolution.unusedMedia.begin(), resolution.unusedMedia.end(), [&](const auto& unused) {
                return unused.first == i && unused.second.reason == AAFUnusedMedium::Reason::tooShort;
            });
            allShort = found != resolution.unusedMedia.end();
            if (allShort && std::find(short_.begin(), short_.end(), found->second) == short_.end()) short_.push_back(found->second);
        }
        if (allShort) throw AAFImportError::externalMediaTooShort(std::move(short_));
        std::sort(missing.begin(), missing.end());
        // Essences of one multichannel recording name the same file: the user looks for it once.
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        throw AAFImportError::externalMediaMissing(std::move(missing), unusedMediaOfMissing(timeline, resolution, audible));
    }
}

std::map<fs::path, AAFMediaVersion> captureSourceVersions(const AAFTimeline& timeline,
                                                          const std::set<std::string>& audibleEssences,
                                                          const std::atomic<bool>& cancelled) {
    std::set<std::string> played;
    for (const AAFClipEvent& event : timeline.events)
        if (event.duration > AAFRational::zero) played.insert(event.essenceID);
    std::set<fs::path> audibleFiles;
    for (const AAFSourceEssence& essence : timeline.essences)
        if (audibleEssences.contains(essence.id) && essence.fileURL) audibleFiles.insert(*essence.fileURL);
    std::map<fs::path, AAFMediaVersion> versions;
    for (const AAFSourceEssence& essence : timeline.essences) {
        if (!played.contains(essence.id) || !essence.fileURL || versions.contains(*essence.fileURL)) continue;
        try {
            versions.emplace(*essence.fileURL, AAFMediaVersion::capture(*essence.fileURL, std::nullopt, std::nullopt,
                                                                        [&cancelled] { return cancelled.load(); }));
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            if (audibleFiles.contains(*essence.fileURL))
                throw AAFImportError::structuralFailure("audible source version unavailable or changed");
        }
    }
    return versions;
}

}  // namespace AAFImportEngine

namespace AAFImportFacts {

std::string confidenceBucket(double c) {
    if (c < 0.5) return "<0.5";
    if (c < 0.7) return "0.5\u20130.7";
    if (c < 0.9) return "0.7\u20130.9";
    return "\u22650.9";
}

void collectTimelineFacts(AAFImportDiagnostics& d, const AAFTimeline& timeline) {
    d.sourceApplication = timeline.sourceApplication;
    d.compositionName = timeline.compositionName;
    d.editRate = rationalText(timeline.clock.editRate);
    d.timecodeStart = timeline.clock.timelineZero.description();
    const auto first = timeline.firstAudibleEventStart();
    const auto& explicitStart = timeline.explicitProgramStart;
    if (first || explicitStart) {
        const AAFTimecodeAddress start = first ? timeline.clock.bounceStart(*first, explicitStart) : *explicitStart;
        d.bounceStart = start.description();
        d.bounceStartReason = explicitStart && *explicitStart == start ? "explicit program start"
                                                                       : "timecode minute of first audible event";
    }
    d.trackCount = static_cast<std::int64_t>(timeline.tracks.size());
    d.eventCount = static_cast<std::int64_t>(timeline.events.size());
    d.essenceCount = static_cast<std::int64_t>(timeline.essences.size());
    d.audibleEventCount = std::count_if(timeline.events.begin(), timeline.events.end(),
                                        [&](const AAFClipEvent& e) { return timeline.isEventAudible(e); });
    d.embeddedEssenceCount = std::count_if(timeline.essences.begin(), timeline.essences.end(),
                                           [](const AAFSourceEssence& e) { return e.embedded; });
    d.externalEssenceCount = d.essenceCount - d.embeddedEssenceCount;
    for (const AAFSourceEssence& essence : timeline.essences) ++d.sampleRateDistribution[rationalText(essence.sampleRate)];
    auto countEvents = [&](auto predicate) {
        return static_cast<std::int64_t>(std::count_if(timeline.events.begin(), timeline.events.end(), predicate));
    };
    auto countTracks = [&](auto predicate) {
        return static_cast<std::int64_t>(std::count_if(timeline.tracks.begin(), timeline.tracks.end(), predicate));
    };
    d.clipGainCount = countEvents([](const AAFClipEvent& e) { return std::fabs(e.fixedClipGain - 1) > 1e-12; });
    d.clipAutomationCount = countEvents([](const AAFClipEvent& e) { return e.clipGainAutomation.has_value(); });
    d.trackGainAutomationCount = countTracks([](const AAFTrackState& t) { return t.gainAutomation.has_value(); });
    d.panAutomationCount = countTracks([](const AAFTrackState& t) { return t.panAutomation.has_value(); });
    d.fadeCount = countEvents([](const AAFClipEvent& e) { return e.fadeIn || e.fadeOut; });
    auto isCrossfade = [](const std::optional<AAFFade>& fade) {
        return fade && fade->direction == AAFFade::Direction::crossfade;
    };
    d.crossfadeCount = countEvents([&](const AAFClipEvent& e) { return isCrossfade(e.fadeIn) || isCrossfade(e.fadeOut); });
    d.soloCount = countTracks([](const AAFTrackState& t) { return t.solo; });
    d.muteCount = countTracks([](const AAFTrackState& t) { return t.muted; });
    d.unsupportedRenderAffectingCount = 0;
    d.contentLossCount = 0;
    d.contentLossDescriptions.clear();
    for (const AAFUnsupportedFeature& feature : timeline.unsupportedFeatures) {
        if (feature.severity == AAFUnsupportedFeature::Severity::renderAffecting) {
            ++d.unsupportedRenderAffectingCount;
            continue;
        }
        ++d.contentLossCount;
        d.contentLossDescriptions.push_back(feature.description +
                                            (feature.objectPath ? " [" + *feature.objectPath + "]" : std::string()));
    }
}

void recordTemporalRouting(AAFImportDiagnostics& d, const AAFTimeline& timeline, const AAFCategoryIntervals& intervals) {
    std::vector<AAFClipEvent> audible;
    for (const AAFClipEvent& event : timeline.events)
        if (timeline.isEventAudible(event)) audible.push_back(event);
    AAFEssencesByID essences;
    for (const AAFSourceEssence& essence : timeline.essences) essences.emplace(essence.id, essence);
    d.stereoPairCount = static_cast<std::int64_t>(AAFEventSemanticProbe::stereoPartners(audible, essences).size()) / 2;
    std::set<std::string> ambiguous;
    for (const AAFClipEvent& event : audible) {
        const auto found = intervals.find(event.id);
        if (found == intervals.end() || found->second.empty()) continue;
        const auto& segments = found->second;
        ++d.temporallyClassifiedEventCount;
        if (std::any_of(segments.begin(), segments.end(),
                        [](const AAFCategorySegment& s) { return s.decision.role == AAFStemRole::other; })) {
            ++d.ambiguousEventCount;
            const auto essence = essences.find(event.essenceID);
            ambiguous.insert(essence != essences.end() && essence->second.sourceName ? *essence->second.sourceName
                                                                                     : event.essenceID);
        }
        for (const AAFCategorySegment& segment : segments) {
            ++d.semanticCounts[std::string(rawValue(segment.decision.role))];
            ++d.confidenceBuckets[confidenceBucket(segment.decision.confidence)];
        }
        if (segments.size() >= 2) {
            std::string note = "Temporal routing event " + event.id + ", offsets from original event start: ";
            for (std::size_t i = 0; i < segments.size(); ++i) {
                char part[64];
                std::snprintf(part, sizeof part, "%.3fs ",
                              static_cast<double>(segments[i].start.numerator()) /
                                  static_cast<double>(segments[i].start.denominator()));
                note += (i ? "; " : "") + std::string(part) + std::string(rawValue(segments[i].decision.role));
            }
            d.notes.push_back(std::move(note));
        }
    }
    d.ambiguousSources.assign(ambiguous.begin(), ambiguous.end());
}

}  // namespace AAFImportFacts
}  // namespace tarvello
