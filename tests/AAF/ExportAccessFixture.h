/*
 * Builds a small prepared AAF project on disk for tests of export media access. The constructor
 * writes the audio files, describes them in a timeline, records a version of each file, prepares a
 * plan and stores it, keeping the adopted reference. access() then resolves the media from that
 * reference and the store, so a test can alter files between the two steps.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Tarvello/AAF/ExportPlan/AAFExportMediaAccess.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

namespace fs = std::filesystem;

// A repeatable sawtooth from -8000 to 7999, which fits 16-bit samples. It climbs by 53 per sample
// and wraps: sample 301 is 7953 and sample 302 is -7994.
inline std::vector<std::int32_t> tone(std::int64_t samples) {
    std::vector<std::int32_t> out;
    for (std::int64_t i = 0; i < samples; ++i) out.push_back(static_cast<std::int32_t>((i * 53) % 16000 - 8000));
    return out;
}

// A prepared project of two mono 48 kHz essences, each played by one 0.1 s
// event: "a" a copy inside the project, "x" an external file that each test
// writes as it needs.
struct AccessFixture {
    // The order of these members matters: the store and both paths are initialized from dir.
    TempDir dir;
    AAFPreparedProjectStore store{dir.path() / "PreparedAAFProjects"};
    fs::path essences = dir.path() / "import" / "essences";
    fs::path external = dir.path() / "import" / "external.wav";
    AAFPreparedProjectReference reference;

    // writeExternal receives the path of the external file and replaces the default tone. It runs
    // before the versions are captured, so the recorded version describes the file it wrote.
    explicit AccessFixture(const std::function<void(const fs::path&)>& writeExternal = {}) {
        fs::create_directories(essences);
        // 4800 samples at 48 kHz last 0.1 s, the same as the event duration set below.
        writePCMWav(essences / "a.wav", 48000, 1, 16, tone(4800));
        if (writeExternal)
            writeExternal(external);
        else
            writePCMWav(external, 48000, 1, 16, tone(4800));
        AAFTimeline timeline;
        timeline.sourceAAF = "/projects/Reel 1.aaf";
        timeline.clock.editRate = AAFRational(25);
        timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
        timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
        std::map<fs::path, AAFMediaVersion> versions;
        int n = 0;
        for (const auto& [id, file, embedded] :
             std::vector<std::tuple<std::string, fs::path, bool>>{{"a", essences / "a.wav", true}, {"x", external, false}}) {
            AAFSourceEssence essence;
            essence.id = id;
            essence.fileURL = file;
            essence.embedded = embedded;
            essence.sampleRate = AAFRational(48000);
            timeline.essences.push_back(essence);
            AAFTrackState track;
            track.id = "t" + std::to_string(n++);
            timeline.tracks.push_back(track);
            AAFClipEvent event;
            event.id = "ev-" + id;
            event.trackID = track.id;
            event.essenceID = id;
            // n has already been raised for the track id, hence n - 1: "a" starts at 0 on track
            // "t0" and "x" at 1/10 on "t1", directly after it.
            event.timelineStart = AAFRational(n - 1, 10);
            event.duration = AAFRational(1, 10);
            event.semanticDecision = AAFSemanticDecision{AAFStemRole::voice, 0.9, "fixture"};
            timeline.events.push_back(event);
            versions.emplace(file, AAFMediaVersion::capture(file));
        }
        const auto plan = AAFPreparationEngine::prepare(timeline, {}, {}, {});
        // The store gets the versions keyed by the same paths as the essences' fileURL, along with
        // the folder that holds the embedded copy.
        reference = store.create(plan, AAFImportDiagnostics{}, versions, essences)->adopt();
    }

    // Resolves again on each call and keeps nothing in the fixture.
    AAFExportMediaAccess access() const {
        return AAFExportMediaAccess::resolve(AAFExportMediaAccess::resolveSources(reference, store, {}, std::nullopt), {});
    }
};

}  // namespace tarvello::testing
