#pragma once

#include <functional>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Text/UTF8Repair.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"
#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

namespace fs = std::filesystem;

inline std::vector<std::int32_t> exportTone(std::int64_t samples, int seed) {
    std::vector<std::int32_t> out;
    for (std::int64_t i = 0; i < samples; ++i)
        out.push_back(static_cast<std::int32_t>((i * (53 + seed)) % 16000 - 8000));
    return out;
}

// A prepared project of two mono 48 kHz essences, each played by one event
// (voice, then music), made by the store as an import would. With
// `categoryChangeInFade` the first event fades in over 0.1 s and turns from
// voice to music 0.05 s in: its plan cannot split it there. With
// `externalMedia` the essences are the user's files in that folder, not copies
// the import made; `writeEssence`, where given, writes each essence's file
// from its 16-bit samples.
using EssenceWriter = std::function<void(const fs::path&, const std::vector<std::int32_t>&)>;
inline AAFPreparedProjectReference makePreparedProject(const AAFPreparedProjectStore& projects, const fs::path& importRoot,
                                                   const std::string& name, int seed = 0,
                                                   bool categoryChangeInFade = false,
                                                   const std::optional<fs::path>& externalMedia = std::nullopt,
                                                   const EssenceWriter& writeEssence = {}) {
    const fs::path essences = externalMedia.value_or(importRoot / name);
    fs::create_directories(essences);
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/" + name + ".aaf";
    // A composition's name is text; one that is not is the project file's own.
    if (isValidUTF8(name)) timeline.compositionName = name;
    timeline.clock.editRate = AAFRational(25);
    timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    std::map<fs::path, AAFMediaVersion> versions;
    int n = 0;
    for (const std::string id : {"a", "b"}) {
        const fs::path file = essences / (id + ".wav");
        if (writeEssence)
            writeEssence(file, exportTone(9600, seed + n));
        else
            writePCMWav(file, 48000, 1, 16, exportTone(9600, seed + n));
        AAFSourceEssence essence;
        essence.id = id;
        essence.fileURL = file;
        essence.embedded = !externalMedia;
        essence.sampleRate = AAFRational(48000);
        timeline.essences.push_back(essence);
        AAFTrackState track;
        track.id = "t" + std::to_string(n++);
        timeline.tracks.push_back(track);
        AAFClipEvent event;
        event.id = "ev-" + id;
        event.trackID = track.id;
        event.essenceID = id;
        event.timelineStart = AAFRational(n - 1, 5);
        event.duration = AAFRational(1, 5);
        event.semanticDecision = AAFSemanticDecision{n == 1 ? AAFStemRole::voice : AAFStemRole::music, 0.9, "fixture"};
        timeline.events.push_back(event);
        versions.emplace(file, AAFMediaVersion::capture(file));
    }
    std::map<std::string, std::vector<AAFCategorySegment>> routing;
    if (categoryChangeInFade) {
        timeline.events.front().fadeIn =
            AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 10), AAFAutomationInterpolation::linear(), {}, {}};
        routing["ev-a"] = {AAFCategorySegment{AAFRational(0), {AAFStemRole::voice, 0.9, "fixture"}},
                           AAFCategorySegment{AAFRational(1, 20), {AAFStemRole::music, 0.9, "fixture"}}};
        // Routing in time covers every event once it is used.
        routing["ev-b"] = {AAFCategorySegment{AAFRational(0), {AAFStemRole::music, 0.9, "fixture"}}};
    }
    const auto plan = AAFPreparationEngine::prepare(timeline, {}, routing, {});
    AAFImportDiagnostics diagnostics;
    diagnostics.compositionName = timeline.compositionName;
    auto reference = projects.create(plan, diagnostics, versions, essences)->adopt();
    reference.displayName = name;
    return reference;
}

// A prepared project of one mono 48 kHz essence played by two events on one
// track "Dialog", the second going on in the media where the first stops at
// 0.2 s: the import plays through the join without a fade. With `silentJoin` the
// media is silent for 10 ms on each side of the join; with `otherMedia` the second
// event plays a file of its own that holds the rest of the samples.
inline AAFPreparedProjectReference makeJoinedPreparedProject(const AAFPreparedProjectStore& projects,
                                                         const fs::path& importRoot, const std::string& name,
                                                         bool silentJoin = false,
                                                         AAFStemRole laterRole = AAFStemRole::voice,
                                                         bool otherMedia = false) {
    const fs::path essences = importRoot / name;
    fs::create_directories(essences);
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/" + name + ".aaf";
    timeline.compositionName = name;
    timeline.clock.editRate = AAFRational(25);
    timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    const fs::path file = essences / "a.wav";
    auto samples = exportTone(19200, 0);
    if (silentJoin) std::fill(samples.begin() + 9120, samples.begin() + 10080, 0);
    const fs::path rest = essences / "b.wav";
    if (otherMedia) {
        writePCMWav(rest, 48000, 1, 16, std::vector<std::int32_t>(samples.begin() + 9600, samples.end()));
        samples.resize(9600);
    }
    writePCMWav(file, 48000, 1, 16, samples);
    AAFSourceEssence essence;
    essence.id = "a";
    essence.fileURL = file;
    essence.embedded = true;
    essence.sampleRate = AAFRational(48000);
    timeline.essences.push_back(essence);
    if (otherMedia) {
        essence.id = "b";
        essence.fileURL = rest;
        timeline.essences.push_back(essence);
    }
    AAFTrackState track;
    track.id = "t1";
    track.index = 1;
    track.name = "Dialog";
    timeline.tracks.push_back(track);
    for (int n = 0; n < 2; ++n) {
        AAFClipEvent event;
        event.id = "ev-" + std::to_string(n + 1);
        event.trackID = track.id;
        event.essenceID = otherMedia && n == 1 ? "b" : "a";
        event.timelineStart = AAFRational(n, 5);
        event.duration = AAFRational(1, 5);
        event.sourceStartSample = otherMedia ? 0 : 9600 * n;
        event.semanticDecision = AAFSemanticDecision{n == 0 ? AAFStemRole::voice : laterRole, 0.9, "fixture"};
        timeline.events.push_back(event);
    }
    const auto plan = AAFPreparationEngine::prepare(timeline, {}, {}, {});
    AAFImportDiagnostics diagnostics;
    diagnostics.compositionName = timeline.compositionName;
    std::map<fs::path, AAFMediaVersion> versions{{file, AAFMediaVersion::capture(file)}};
    if (otherMedia) versions.emplace(rest, AAFMediaVersion::capture(rest));
    auto reference = projects.create(plan, diagnostics, versions, essences)->adopt();
    reference.displayName = name;
    return reference;
}

}  // namespace tarvello::testing
