#pragma once

// A matching workspace of real files (listed with their lengths, edges measured),
// the real engine and the real learning store, with resolutions run on demand.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QUuid>

#include "AppStateTestFixture.h"
#include "ManualTimers.h"
#include "MediaRowsTestSupport.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "support/MediaFixtures.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello::testing {

inline MediaFile reviewMedia(const std::filesystem::path& url, MediaKind kind, double seconds, double frameRate = 25.0) {
    std::optional<VideoInfo> video;
    if (kind == MediaKind::video) video = VideoInfo{640, 360, frameRate, "h264", std::nullopt};
    return MediaFile(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), url, kind, seconds, std::nullopt,
                     std::nullopt, std::move(video), std::nullopt, nullptr, false, std::nullopt, std::nullopt,
                     std::nullopt);
}

// What an undo step has to bring back: pair sets, result, retry step, flags and
// the learned rules as another program reads them from the settings file.
struct ReviewFacts {
    std::vector<MatchPair> settled;
    std::set<MatchPair> rejected, oneToMany, versionAutomation;
    std::set<std::filesystem::path> unassigned;
    std::optional<MatchResult> result;
    std::int64_t retryStep = 0;
    bool paused = false, ended = false;
    std::vector<std::filesystem::path> audio, videos;
    std::string storedRules;
    friend bool operator==(const ReviewFacts&, const ReviewFacts&) = default;
};

// The stored learned rules read with the sqlite3 tool and Python's json: one
// line per rule, "<art> <audio name> <picture name>"; empty when none is stored.
inline std::string storedLearnedRules() {
    const auto file = Defaults::storageDirectory() / (TarvelloTestEnvironment::defaults()->suiteName() + ".sqlite");
    if (!std::filesystem::exists(file)) return {};
    const auto row = runTool(
        {"/usr/bin/sqlite3", file.string(), "SELECT value FROM kv WHERE key = 'deduzEzuru.learnedRules'"},
        std::chrono::seconds(30));
    EXPECT_EQ(row.exitCode, 0) << row.output;
    if (row.output.empty()) return {};
    const char* script = R"PY(
import json, sys
value = json.loads(sys.argv[1])
for rule in json.loads(bytes.fromhex(value["d"]).decode("utf-8")):
    print(rule["art"], rule["audioName"], rule["videoName"])
)PY";
    const auto listed = runTool({"/usr/bin/python3", "-c", script, row.output}, std::chrono::seconds(30));
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    return listed.output;
}

class MatchReviewFixture : public ::testing::Test {
public:
    void SetUp() override {
        setLanguageOverride("en");
        DeduzEzuruLernspeicher::shared().removeAllRules();
        state = makeState();
        state->singleShotTimer = timers.timer();
        state->hooks.startDeduzEzuruPairs = [this](AppState&, const std::vector<MatchPair>& pairs) {
            started.push_back(pairs);
        };
    }
    void TearDown() override {
        if (state) {
            settleSessionTasks(*state);
            state.reset();
        }
        DeduzEzuruLernspeicher::shared().removeAllRules();
        for (const char* key : {"check.lengthDifferenceTolerance.quarterFrames", "match.automaticallyAssignVersions",
                                "quickdrop.enabled"})
            TarvelloTestEnvironment::defaults()->remove(key);
        setLanguageOverride("");
    }

    // A file that stands in for a picture opens like a QuickTime file (an
    // 'ftyp' atom), so that the drop takes it; no reader finds a movie in it.
    std::filesystem::path file(const std::string& name) {
        const auto path = dir / name;
        const bool picture = name.ends_with(".mov") || name.ends_with(".mp4") || name.ends_with(".m4v");
        writeText(path, picture ? std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20) + name : name);
        return path;
    }
    // Lists the files with measured edges, so that no analysis starts on its own.
    void list(const std::vector<std::pair<std::string, double>>& videos,
              const std::vector<std::pair<std::string, double>>& audio) {
        std::vector<MediaFile> v, a;
        std::map<std::filesystem::path, EdgeTrims> videoEdges, audioEdges;
        for (const auto& [name, seconds] : videos) {
            v.push_back(reviewMedia(file(name), MediaKind::video, seconds));
            videoEdges[v.back().url()] = EdgeTrims{};
        }
        for (const auto& [name, seconds] : audio) {
            a.push_back(reviewMedia(file(name), MediaKind::audio, seconds));
            audioEdges[a.back().url()] = EdgeTrims{};
        }
        state->videoEdgeTrims.set(videoEdges);
        state->audioEdgeTrims.set(audioEdges);
        state->deduzEzuruVideos.set(std::move(v));
        state->audioFiles.set(std::move(a));
    }
    // Fires the pending debounce and waits until the resolve loop is idle.
    void resolve() {
        state->scheduleDeduzEzuruResolve();
        for (int round = 0; round < 8; ++round) {
            timers.fire(std::chrono::milliseconds(AppState::resolveDebounceMilliseconds));
            timers.fire(std::chrono::milliseconds(AppState::resolvePauseMilliseconds));
            ASSERT_TRUE(spinUntil([&] { return !state->deduzEzuruResolveInFlight(); }, std::chrono::seconds(30)));
            if (timers.waiting(std::chrono::milliseconds(AppState::resolveDebounceMilliseconds)) == 0 &&
                timers.waiting(std::chrono::milliseconds(AppState::resolvePauseMilliseconds)) == 0)
                return;
        }
    }
    std::filesystem::path url(const std::string& name) const { return dir / name; }
    MatchPair pair(const std::string& audio, const std::string& video) const { return {url(audio), url(video)}; }

    ReviewFacts facts(bool withRules = true) const {
        ReviewFacts f;
        f.settled = state->deduzEzuruSettledPairs();
        f.rejected = state->deduzEzuruRejectedPairs();
        f.oneToMany = state->oneToManyDeduzEzuruPairs();
        f.versionAutomation = state->versionAutomationDeduzEzuruPairs();
        f.unassigned = state->deduzEzuruManuallyUnassignedAudio();
        f.result = state->deduzEzuruResult();
        f.retryStep = state->deduzEzuruRetryStep();
        f.paused = state->isDeduzEzuruPaused();
        f.ended = state->deduzEzuruAutomationEnded();
        f.audio = listedURLs(state->audioFiles());
        f.videos = listedURLs(state->deduzEzuruVideos());
        if (withRules) f.storedRules = storedLearnedRules();
        return f;
    }

    TempDir dir;
    ManualTimers timers;
    std::unique_ptr<AppState> state;
    std::vector<std::vector<MatchPair>> started;
};

}  // namespace tarvello::testing
