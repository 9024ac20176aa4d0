/*
 * Drives the edge checks of the app state from the call that starts one to the trims, silences,
 * warnings and failures the state then publishes. A start call fills the in-flight sets at once;
 * the measuring runs in the background, and the tests spin until its results have landed. Some
 * tests measure small generated movies. Others put fakes into the state's `edgeMeasurements`,
 * which wait at a gate per file and then go through a meter, so a test can fix the order in which
 * measurements end. Fakes, gates and settings have to be in place before the check that uses them
 * starts.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QLocale>
#include <QtCore/QThreadPool>

#include "AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "ProbeMeter.h"
#include "Tarvello/App/State/EdgeProbeStages.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "support/MediaFixtures.h"
#include "support/OneProcessor.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::blackEdgedMovie;
using testing::spinUntil;
namespace fs = std::filesystem;

// Measurements held per URL until the test lets each go, for ordering.
class Gates {
public:
    // Has to come before the check on this URL starts, because a URL without an entry goes
    // straight through.
    void hold(const fs::path& url) {
        std::lock_guard lock(mutex_);
        // Assigning also closes an entry that was opened before, so the same URL can be held for a
        // second run after `releaseAll`.
        open_[url] = false;
    }
    void release(const fs::path& url) {
        {
            // The lock ends with this inner block, so a woken waiter does not run into a mutex
            // still held here.
            std::lock_guard lock(mutex_);
            open_[url] = true;
        }
        changed_.notify_all();
    }
    // Returns when the URL is released, when a stop is requested or after 20 s. The outcome of the
    // wait is dropped, so the caller goes on in all three cases and a forgotten release cannot
    // hang the run.
    void pass(const fs::path& url, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // The count is asked first: `open_[url]` on an unknown URL would insert a closed entry and
        // make the caller wait for a release that nobody planned.
        changed_.wait_for(lock, stop, 20s, [&] { return open_.count(url) == 0 || open_[url]; });
    }
    // Opens the entries present at this moment. A later `hold` closes its URL again.
    void releaseAll() {
        {
            std::lock_guard lock(mutex_);
            for (auto& [url, open] : open_) open = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // The `_any` form is needed because the plain condition variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    // Guarded by `mutex_`. False means held, true means released, and a missing entry counts as
    // released.
    std::map<fs::path, bool> open_;
};

// The fakes capture the fixture and use `meter`, `gates` and `failing`, which are declared after
// `state` and so destroyed before it. That is why TearDown lets the measurements go and waits for
// the pools while the members still exist.
class EdgeProbesTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = makeState();
        auto defaults = TarvelloTestEnvironment::defaults();
        // The settings are shared by the tests and some tests change them, so they are put back
        // here each time. The checks read them when they start, not when the state is made.
        defaults->set("check.blackLeadIn.enabled", true);
        defaults->set("check.blackLeadIn.threshold", std::int64_t{3});
        // Counts the requested matching passes in place of running them, so edge results set off
        // no matching here.
        state->hooks.resolveDeduzEzuru = [this](AppState&) { ++passes; };
    }
    void TearDown() override {
        // Gates and meter open before the wait. A measurement still held at a gate would otherwise
        // keep its thread for up to the gate's own 20 s, as long as the wait below lasts.
        gates.releaseAll();
        meter.open();
        WorkPools::waitForDone(20000);
    }

    // Stand-in measurements: black heads and tails and audio edges by URL, through the meter and the gates.
    void steer() {
        // Replaces the combined head and tail measurement and the audio one. The separate
        // `blackHead` and `blackTail` stay as they are, so a test that checks videos one by one
        // with fakes has to set those itself.
        auto& m = state->edgeMeasurements;
        m.blackHeadAndTail = [this](const fs::path& url, std::stop_token stop) {
            // The gate comes before the meter, so a held URL has not yet reached the meter and
            // cannot count as returned.
            gates.pass(url, stop);
            using Ends = std::pair<std::optional<BlackLeadInResult>, std::optional<BlackLeadInResult>>;
            // Without a gate or failure the fake reports 4 black frames at 25 fps in front and
            // none behind, which gives trims of 4 / 25 = 0.16 s and 0. An empty answer from the
            // meter becomes a pair with both ends empty.
            return meter
                .measure(url, stop,
                         std::optional(Ends{BlackLeadInResult{4, 25, false}, BlackLeadInResult{0, 25, false}}))
                .value_or(Ends{});
        };
        m.audioEdges = [this](const fs::path& url, double, std::stop_token stop) {
            gates.pass(url, stop);
            // `failing` is read while measuring and has no lock, so tests fill it before they
            // start the check concerned.
            return meter.measure(url, stop, failing.contains(url) ? std::nullopt : std::optional(EdgeTrims{0.5, 0.25}));
        };
    }
    // Appends to the list and publishes it once. The numbers run on from the present length: with
    // three videos listed the next is v3.mov, which stays unique as long as nothing was removed.
    // No movie is written, so these paths suit fakes.
    std::vector<fs::path> videos(int count) {
        std::vector<fs::path> urls;
        auto files = state->deduzEzuruVideos();
        for (int i = 0; i < count; ++i) {
            urls.push_back(dir / ("v" + std::to_string(files.size()) + ".mov"));
            files.push_back(testing::mediaFile(urls.back(), 25.0));
        }
        state->deduzEzuruVideos.set(files);
        return urls;
    }
    // Works like `videos`, for the audio list, with names from a0.wav on.
    std::vector<fs::path> audio(int count) {
        std::vector<fs::path> urls;
        auto files = state->audioFiles();
        for (int i = 0; i < count; ++i) {
            urls.push_back(dir / ("a" + std::to_string(files.size()) + ".wav"));
            files.push_back(testing::audioMedia(urls.back()));
        }
        state->audioFiles.set(files);
        return urls;
    }
    // Looks at the in-flight sets as well as the tasks, so it covers single and bulk checks. False
    // means that 30 s were not enough.
    bool idle() {
        return spinUntil(
            [&] {
                return state->sessionTasks().empty() && state->videoEdgeChecksInFlight().empty() &&
                       state->audioEdgeChecksInFlight().empty();
            },
            30s);
    }

    // Declared first and so destroyed last, when the state that refers to its files is gone.
    testing::TempDir dir;
    std::unique_ptr<AppState> state;
    testing::ProbeMeter meter;
    Gates gates;
    std::set<fs::path> failing;
    int passes = 0;
};

TEST_F(EdgeProbesTest, BlackLeadInOfRealMoviesWarnsFromThreeFrames) {
    // Two black frames, 25 of picture and three black ones at 25 fps: trims of 2 / 25 = 0.08 s and
    // 3 / 25 = 0.12 s. Two frames stay below the threshold of 3 set in SetUp.
    const fs::path two = blackEdgedMovie(dir / "two.mov", 2, 25, 3);
    const fs::path three = blackEdgedMovie(dir / "three.mov", 3, 25, 0);
    state->referenceVideo.set(testing::mediaFile(two, 25.0));
    state->extraVideos.set({testing::mediaFile(three, 25.0)});

    state->analyzeBlackLeadIn(two);
    // Count and in-flight set are filled inside the call, before a result can have landed.
    EXPECT_EQ(state->blackLeadAnalysisCount(), 1);
    EXPECT_TRUE(state->videoEdgeChecksInFlight().contains(two));
    ASSERT_TRUE(idle());
    // The frame count is recorded below the threshold too; the threshold decides about the warning
    // alone.
    EXPECT_EQ(state->blackLeadInFrames().at(two), 2);
    EXPECT_FALSE(state->pendingBlackLeadWarning());
    EXPECT_EQ(state->videoEdgeTrims().at(two), (EdgeTrims{0.08, 0.12}));
    // The sound under both black ends is silent; the lead-out has its own task.
    ASSERT_TRUE(spinUntil([&] { return state->videoLeadOutSilence().contains(two); }));
    EXPECT_EQ(state->videoLeadOutSilence().at(two), true);
    EXPECT_EQ(state->videoLeadInSilence().at(two), true);
    EXPECT_EQ(state->videoLeadInAudioSilent().at(two), true);
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);

    state->analyzeBlackLeadIn(three);
    ASSERT_TRUE(idle());
    EXPECT_EQ(state->blackLeadInFrames().at(three), 3);
    // The threshold itself already warns: 3 frames against 3.
    ASSERT_TRUE(state->pendingBlackLeadWarning());
    EXPECT_EQ(state->pendingBlackLeadWarning()->videoName, "three.mov");
    EXPECT_EQ(state->pendingBlackLeadWarning()->frames, 3);
    EXPECT_EQ(state->videoEdgeTrims().at(three), (EdgeTrims{0.12, 0}));
    const auto& warning = *state->pendingBlackLeadWarning();
    // Both languages have to place the name and the number. The spaces around the 3 make sure it
    // stands alone and is not a digit of the seconds.
    for (const char* language : {"en", "de"}) {
        const std::string text = formatLocalized(localized("warning.blackLeadIn.message", language),
                                                 {warning.videoName, std::to_string(warning.frames), warning.seconds});
        EXPECT_NE(text.find("three.mov"), std::string::npos) << text;
        EXPECT_NE(text.find(" 3 "), std::string::npos) << text;
        // A title equal to its key would mean that the language has no text for it.
        EXPECT_NE(localized("warning.blackLeadIn.title", language), "warning.blackLeadIn.title");
    }
    EXPECT_FALSE(state->videoLeadOutSilence().contains(three));  // no black tail: nothing measured
}

// A phone picture whose rate changes, 0.5 s of black at 30 fps before its
// picture and a second at 15 after it: its trims and the warning tell the
// black's own length, not its frames at the average rate.
TEST_F(EdgeProbesTest, BlackEndsOfAPictureWhoseRateChangesLastTheirOwnTimes) {
    const fs::path phone = testing::rateChangingBlackEdgedMovie(dir / "phone.mov");
    // At the average of 25.6 fps the 15 black frames in front would come to 15 / 25.6 = 0.586 s.
    // The expected 0.5 s can therefore come only from the times of the frames themselves.
    state->referenceVideo.set(testing::mediaFile(phone, 25.6));
    state->analyzeBlackLeadIn(phone);
    ASSERT_TRUE(idle());
    EXPECT_EQ(state->blackLeadInFrames().at(phone), 15);
    const EdgeTrims trims = state->videoEdgeTrims().at(phone);
    EXPECT_NEAR(trims.leading, 0.5, 1e-6);
    EXPECT_NEAR(trims.trailing, 1.0, 1e-6);
    ASSERT_TRUE(state->pendingBlackLeadWarning());
    // The warning carries its seconds as text, in the user's number format with two decimals, so
    // the expectation is built with the same locale.
    EXPECT_EQ(state->pendingBlackLeadWarning()->seconds, QLocale().toString(0.5, 'f', 2).toStdString());
}

TEST_F(EdgeProbesTest, BlackLeadInGatesAndRepeats) {
    const fs::path movie = blackEdgedMovie(dir / "m.mov", 5, 10, 0);
    state->referenceVideo.set(testing::mediaFile(movie, 25.0));
    int heads = 0;
    auto standardHead = state->edgeMeasurements.blackHead;
    // Counts the head measurements and passes them on to the standard one, so the results stay
    // real. The standard function is copied into the closure because this assignment replaces it
    // in the state.
    state->edgeMeasurements.blackHead = [&, standardHead](const fs::path& url, std::stop_token stop) {
        ++heads;
        return standardHead(url, stop);
    };

    // Check off and no matching pictures: nothing starts.
    TarvelloTestEnvironment::defaults()->set("check.blackLeadIn.enabled", false);
    state->analyzeBlackLeadIn(movie);
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);

    // Check off with matching pictures: measured, but no count and no warning.
    state->deduzEzuruVideos.set({testing::mediaFile(movie, 25.0)});
    state->analyzeBlackLeadIn(movie);
    state->analyzeBlackLeadIn(movie);  // in flight: nothing more
    ASSERT_TRUE(idle());
    // One measurement for two calls. The counter is read after `idle`, when the measurement has
    // ended.
    EXPECT_EQ(heads, 1);
    // Five black frames at 25 fps are 5 / 25 = 0.2 s. Matching needs the trim even with the
    // warning check switched off.
    EXPECT_NEAR(state->videoEdgeTrims().at(movie).leading, 0.2, 1e-9);
    EXPECT_TRUE(state->blackLeadInFrames().empty());
    EXPECT_FALSE(state->pendingBlackLeadWarning());
    state->analyzeBlackLeadIn(movie);  // measured: nothing more
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(heads, 1);
}

TEST_F(EdgeProbesTest, UnreadablePictureCountsAsMeasuredWithoutBlack) {
    const fs::path sound = dir / "tone.wav";
    testing::makeMediaFixture(sound, testing::FixtureRecipe{});
    const fs::path truncated = dir / "cut.mov";
    // The uncut movie has three black frames, enough for a trim of 0.12 s and a warning. Zero
    // trims and no warning below thus show that the cut copy was not read as the whole one.
    testing::truncateCopy(blackEdgedMovie(dir / "whole.mov", 3, 10, 0), truncated, 2000);
    state->deduzEzuruVideos.set({testing::mediaFile(sound, 25.0), testing::mediaFile(truncated, 25.0)});
    state->analyzeBlackLeadIn(sound);
    state->analyzeBlackLeadIn(truncated);
    ASSERT_TRUE(idle());
    // Zero trims are an entry and not a gap: a video with an entry counts as measured and is not
    // offered again.
    EXPECT_EQ(state->videoEdgeTrims().at(sound), (EdgeTrims{0, 0}));
    EXPECT_EQ(state->videoEdgeTrims().at(truncated), (EdgeTrims{0, 0}));
    EXPECT_TRUE(state->videoLeadInSilence().empty());
    EXPECT_TRUE(state->blackLeadInFrames().empty());
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    EXPECT_EQ(TaskLimiter::analysis().running(), 0);  // no slot is kept by a failed read
}

TEST_F(EdgeProbesTest, LateEdgeResultsAreDropped) {
    const auto v = videos(2);
    const auto a = audio(2);
    // Three frames would reach the threshold, so a result that slipped through would show in the
    // trims, in the frame counts and as a warning.
    state->edgeMeasurements.blackHead = [this](const fs::path& url, std::stop_token stop) {
        gates.pass(url, stop);
        return std::optional(BlackLeadInResult{3, 25, false});
    };
    state->edgeMeasurements.blackTail = [](const fs::path&, std::stop_token) {
        return std::optional(BlackLeadInResult{0, 25, false});
    };
    steer();
    // With the gates closed the measurements cannot hand in a result ahead of the reset below.
    for (const auto& url : {v[0], v[1], a[0], a[1]}) gates.hold(url);
    state->analyzeBlackLeadIn(v[0]);
    state->analyzeAudioEdges(a[0]);
    // The video leaves the workspace while measured: its task is cancelled.
    state->cancelSessionTasks({v[1]});
    state->analyzeBlackLeadIn(v[1]);
    state->removeDeduzEzuruVideo(v[1]);
    // A cache reset while both measure: their results belong to an old generation.
    state->resetAnalysisCaches();
    // The reset takes the count back at once and does not wait for the measurements to end.
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    gates.releaseAll();
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, 30s));
    // Delivers what may still be queued, so a late result would show before the maps are checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(state->videoEdgeTrims().empty());
    EXPECT_TRUE(state->audioEdgeTrims().empty());
    EXPECT_TRUE(state->blackLeadInFrames().empty());
    EXPECT_FALSE(state->pendingBlackLeadWarning());
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    EXPECT_TRUE(spinUntil([] { return TaskLimiter::analysis().running() == 0; }));

    // Measured again in the new generation.
    state->analyzeBlackLeadIn(v[0]);
    state->analyzeAudioEdges(a[0]);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(state->videoEdgeTrims().contains(v[0]));
    EXPECT_EQ(state->audioEdgeTrims().at(a[0]), (EdgeTrims{0.5, 0.25}));
    EXPECT_FALSE(state->videoEdgeTrims().contains(v[1]));
    EXPECT_FALSE(state->videoEdgeChecksInFlight().contains(v[1]));
}

TEST_F(EdgeProbesTest, BulkVideoFindingsLandInListOrder) {
    steer();
    const auto v = videos(3);
    for (const auto& url : v) gates.hold(url);
    std::vector<fs::path> written;
    // Notes the order in which the URLs turn up in the trims. URLs that arrive with the same
    // change are noted in the order of `v`.
    QObject::connect(state.get(), &AppState::propertyChanged, [&](const QString& name) {
        if (name != "videoEdgeTrims") return;
        for (const auto& url : v)
            if (state->videoEdgeTrims().contains(url) &&
                std::find(written.begin(), written.end(), url) == written.end())
                written.push_back(url);
    });
    state->startBulkVideoEdgeAnalysis(v);
    ASSERT_TRUE(state->bulkVideoEdgeTask);
    // The whole list is counted and put in flight at the start, even where fewer measurements can
    // run at once.
    EXPECT_EQ(state->blackLeadAnalysisCount(), 3);
    state->startBulkVideoEdgeAnalysis(videos(1));  // a running bulk task is not extended
    EXPECT_EQ(state->videoEdgeChecksInFlight().size(), 3u);

    // A later finding waits behind an earlier one. On a two-core machine the
    // analysis has two slots, so v[2] may not start before v[0] or v[1] ends.
    gates.release(v[1]);
    ASSERT_TRUE(spinUntil([&] { return meter.returned() == 1; }));
    // The condition is false throughout, so this is a plain 50 ms wait in which a finding written
    // too early would show.
    spinUntil([] { return false; }, 50ms);
    EXPECT_TRUE(written.empty());
    // The first finding was the one holding the second back, so both land now.
    gates.release(v[0]);
    ASSERT_TRUE(spinUntil([&] { return written.size() == 2; }));
    EXPECT_EQ(written, (std::vector<fs::path>{v[0], v[1]}));
    gates.release(v[2]);
    ASSERT_TRUE(spinUntil([&] { return !state->bulkVideoEdgeTask; }));
    EXPECT_EQ(written, (std::vector<fs::path>{v[0], v[1], v[2]}));
    EXPECT_EQ(state->videoEdgeTrims().at(v[1]), (EdgeTrims{0.16, 0}));
    EXPECT_EQ(state->blackLeadInFrames().at(v[1]), 4);
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    EXPECT_TRUE(state->videoEdgeChecksInFlight().empty());

    // Everything measured or in flight: no task.
    state->startBulkVideoEdgeAnalysis(v);
    EXPECT_FALSE(state->bulkVideoEdgeTask);
}

TEST_F(EdgeProbesTest, BulkVideoOfRealMovies) {
    const fs::path tail = blackEdgedMovie(dir / "tail.mov", 0, 10, 1);
    const fs::path both = blackEdgedMovie(dir / "both.mov", 4, 10, 6);
    const fs::path gone = blackEdgedMovie(dir / "gone.mov", 2, 10, 0);
    state->deduzEzuruVideos.set(
        {testing::mediaFile(tail, 25.0), testing::mediaFile(both, 25.0), testing::mediaFile(gone, 25.0)});
    std::vector<double> leadOutWindows;
    // Several lead-out measurements may run at once and append to the same vector. The lock covers
    // the append and not the measurement, so it does not put them in a queue.
    std::mutex windows;
    auto standardLeadOut = state->edgeMeasurements.leadOutSilence;
    state->edgeMeasurements.leadOutSilence = [&, standardLeadOut](const fs::path& url, double seconds,
                                                                  std::stop_token stop) {
        {
            std::lock_guard lock(windows);
            leadOutWindows.push_back(seconds);
        }
        return standardLeadOut(url, seconds, stop);
    };
    TarvelloTestEnvironment::defaults()->set("check.blackLeadIn.threshold", std::int64_t{5});
    state->startBulkVideoEdgeAnalysis({tail, both, gone});
    // Switched off after the launch: still on for this bulk.
    TarvelloTestEnvironment::defaults()->set("check.blackLeadIn.enabled", false);
    // Leaves the list right after the start, so its finding has to be dropped although it belongs
    // to the running bulk.
    state->removeDeduzEzuruVideo(gone);
    ASSERT_TRUE(spinUntil([&] { return !state->bulkVideoEdgeTask && state->videoEdgeChecksInFlight().empty(); }, 30s));
    // One black frame at the end is 1 / 25 = 0.04 s. The other movie has 4 / 25 = 0.16 s in front
    // and 6 / 25 = 0.24 s behind.
    EXPECT_EQ(state->videoEdgeTrims().at(tail), (EdgeTrims{0, 0.04}));
    EXPECT_EQ(state->videoLeadOutSilence().at(tail), true);
    EXPECT_EQ(state->videoEdgeTrims().at(both), (EdgeTrims{0.16, 0.24}));
    EXPECT_EQ(state->videoLeadInSilence().at(both), true);
    EXPECT_EQ(state->blackLeadInFrames().at(both), 4);
    EXPECT_FALSE(state->pendingBlackLeadWarning());  // 4 frames, threshold 5
    EXPECT_FALSE(state->videoEdgeTrims().contains(gone));
    // The two measurements may start in either order, so the windows are sorted before they are
    // compared. Each window is as long as the black tail it belongs to, and a movie without a
    // black tail adds none.
    std::sort(leadOutWindows.begin(), leadOutWindows.end());
    ASSERT_EQ(leadOutWindows.size(), 2u);
    EXPECT_NEAR(leadOutWindows[0], 0.04, 1e-9);
    EXPECT_NEAR(leadOutWindows[1], 0.24, 1e-9);
}

TEST_F(EdgeProbesTest, AudioEdgesSingleAndBulk) {
    steer();
    // No matching pictures: neither form starts.
    const auto a = audio(6);
    state->analyzeAudioEdges(a[0]);
    state->startBulkAudioEdgeAnalysis(a);
    EXPECT_TRUE(state->sessionTasks().empty());

    // One matching picture is enough for the audio checks to start.
    videos(1);
    failing.insert(a[1]);
    state->analyzeAudioEdges(a[0]);
    state->analyzeAudioEdges(a[1]);
    ASSERT_TRUE(idle());
    EXPECT_EQ(state->audioEdgeTrims().at(a[0]), (EdgeTrims{0.5, 0.25}));
    EXPECT_TRUE(state->audioEdgeChecksErfolglos().contains(a[1]));
    state->analyzeAudioEdges(a[1]);  // unsuccessful: not tried again
    EXPECT_TRUE(state->sessionTasks().empty());

    // Bulk over the rest: a[1] is skipped, a[3] finishes last, a[4] leaves the list meanwhile.
    failing.insert(a[5]);
    gates.hold(a[3]);
    std::vector<fs::path> applied;
    // A file counts as applied once it is out of the in-flight set, with or without a result. The
    // first two files are left out because they were handled before this bulk.
    QObject::connect(state.get(), &AppState::propertyChanged, [&](const QString& name) {
        if (name != "audioEdgeChecksInFlight") return;
        for (const auto& url : a)
            if (!state->audioEdgeChecksInFlight().contains(url) &&
                std::find(applied.begin(), applied.end(), url) == applied.end() && url != a[0] && url != a[1])
                applied.push_back(url);
    });
    state->startBulkAudioEdgeAnalysis(a);
    EXPECT_EQ(state->audioEdgeChecksInFlight(), (AppState::PathSet{a[2], a[3], a[4], a[5]}));
    EXPECT_EQ(state->blackLeadAnalysisCount(), 4);
    state->startBulkAudioEdgeAnalysis({a[1]});  // one bulk task at a time
    EXPECT_EQ(state->audioEdgeChecksInFlight().size(), 4u);
    // Two measurements returned from the single checks and three come from a[2], a[4] and a[5].
    // The fourth file of the bulk is still at its gate.
    ASSERT_TRUE(spinUntil([&] { return meter.returned() >= 5; }));
    auto files = state->audioFiles();
    files.erase(files.begin() + 4);
    state->audioFiles.set(files);
    // The later two are measured but wait behind a[3], so their findings are not applied yet and
    // the removal of a[4] still counts.
    EXPECT_EQ(applied, (std::vector<fs::path>{a[2]}));
    gates.release(a[3]);
    ASSERT_TRUE(spinUntil([&] { return !state->bulkAudioEdgeTask; }));
    EXPECT_EQ(applied, (std::vector<fs::path>{a[2], a[3], a[4], a[5]}));
    EXPECT_TRUE(state->audioEdgeTrims().contains(a[3]));
    EXPECT_FALSE(state->audioEdgeTrims().contains(a[4]));  // left the list before its turn
    EXPECT_FALSE(state->audioEdgeChecksErfolglos().contains(a[4]));
    EXPECT_TRUE(state->audioEdgeChecksErfolglos().contains(a[5]));
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    EXPECT_TRUE(spinUntil([&] { return passes >= 1; }));  // one matching pass once the bulk ended
}

TEST_F(EdgeProbesTest, BulkMeasuresWithinTheLimiterWidth) {
    steer();
    meter.hold(20ms);
    videos(1);
    const auto a = audio(24);
    state->startBulkAudioEdgeAnalysis(a);
    ASSERT_TRUE(idle());
    // The number of results is checked along with the peak, so a bulk that kept within the width
    // by leaving files out would fail.
    EXPECT_EQ(state->audioEdgeTrims().size(), 24u);
    EXPECT_LE(meter.peak(), TaskLimiter::analysis().width());
    EXPECT_GE(meter.peak(), 1);
}

TEST_F(EdgeProbesTest, ResetCancelsBulkAndDropsFindings) {
    steer();
    const auto v = videos(2);
    const auto a = audio(2);
    for (const auto& url : {v[0], v[1], a[0], a[1]}) gates.hold(url);
    state->startBulkVideoEdgeAnalysis(v);
    state->startBulkAudioEdgeAnalysis(a);
    // The measurements are held at this point, so the reset meets both bulk tasks in the middle of
    // their run.
    state->resetAnalysisCaches();
    gates.releaseAll();
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, 30s));
    EXPECT_TRUE(state->videoEdgeTrims().empty());
    EXPECT_TRUE(state->audioEdgeTrims().empty());
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    EXPECT_FALSE(state->bulkVideoEdgeTask);

    // `releaseAll` opened these entries, so they have to be closed again for the second round.
    for (const auto& url : v) gates.hold(url);
    state->startBulkVideoEdgeAnalysis(v);
    const QUuid before = state->sessionID();
    state->resetSessionState();
    EXPECT_NE(state->sessionID(), before);
    gates.releaseAll();
    // Nothing signals that no result will come, so the test gives a late one 200 ms to show.
    spinUntil([] { return false; }, 200ms);
    EXPECT_TRUE(state->videoEdgeTrims().empty());
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
}

// The rows turn on the total of both lists: 24 + 24 and 40 + 8 make 48 and go file by file, 25 +
// 24 make 49 and go in bulk. With one list empty, 60 files do not count. A result or a settled
// pair means it is no first run.
TEST(EdgeRefreshTest, BulkOnlyForLargeFirstRuns) {
    struct Case {
        int videos, audio;
        bool result, settled, bulk;
    };
    const Case cases[] = {{24, 24, false, false, false}, {25, 24, false, false, true}, {3, 700, false, false, true},
                          {6, 40, false, false, false},  {30, 2, false, false, false}, {43, 1, false, false, false},
                          {40, 8, false, false, false},  {25, 24, true, false, false}, {25, 24, false, true, false},
                          {0, 60, false, false, false},  {60, 0, false, false, false}};
    for (const auto& c : cases) {
        auto state = makeState();
        std::vector<MediaFile> v, a;
        // The paths need no files behind them, since the choice rests on the lists and on what is
        // already matched.
        for (int i = 0; i < c.videos; ++i) v.push_back(testing::mediaFile("/v/" + std::to_string(i) + ".mov", 25.0));
        for (int i = 0; i < c.audio; ++i) a.push_back(testing::audioMedia("/a/" + std::to_string(i) + ".wav"));
        state->deduzEzuruVideos.set(v);
        state->audioFiles.set(a);
        // Even an empty result counts as an earlier run.
        if (c.result) state->deduzEzuruResult.set(MatchResult{});
        if (c.settled) state->deduzEzuruSettledPairs.set({MatchPair{"/a/0.wav", "/v/0.mov"}});
        EXPECT_EQ(state->prefersBulkEdgeAnalysis(), c.bulk) << c.videos << " videos, " << c.audio << " audio";
    }
}

TEST_F(EdgeProbesTest, RefreshOffersOnlyWhatIsMissing) {
    steer();
    state->edgeMeasurements.blackHead = [](const fs::path&, std::stop_token) {
        return std::optional(BlackLeadInResult{0, 25, false});
    };
    state->edgeMeasurements.blackTail = state->edgeMeasurements.blackHead;
    const auto a = audio(3);
    state->refreshEdgeAnalyses();  // no matching pictures
    EXPECT_TRUE(state->sessionTasks().empty());
    const auto v = videos(3);
    // One video and one audio file are already measured and one audio file has failed, which
    // leaves two videos and one audio file to be offered.
    state->videoEdgeTrims.set({{v[0], EdgeTrims{0, 0}}});
    state->audioEdgeChecksErfolglos.set({a[0]});
    state->audioEdgeTrims.set({{a[1], EdgeTrims{1, 1}}});
    state->refreshEdgeAnalyses();
    EXPECT_EQ(state->videoEdgeChecksInFlight(), (AppState::PathSet{v[1], v[2]}));
    EXPECT_EQ(state->audioEdgeChecksInFlight(), (AppState::PathSet{a[2]}));
    EXPECT_FALSE(state->bulkVideoEdgeTask);  // file by file
    ASSERT_TRUE(idle());
    EXPECT_EQ(state->videoEdgeTrims().size(), 3u);
    EXPECT_EQ(meter.calls(a[0]), 0);

    // A large first run goes in bulk.
    auto more = videos(50);
    state->refreshEdgeAnalyses();
    EXPECT_TRUE(state->bulkVideoEdgeTask);
    EXPECT_EQ(state->videoEdgeChecksInFlight().size(), 50u);
    ASSERT_TRUE(idle());
    EXPECT_EQ(state->videoEdgeTrims().size(), 53u);
}

// A process given one processor before any pool or limiter is made: two
// measurements the analysis limiter admits, each stalled on its file until the
// other runs and store work queued after them has run too.
TARVELLO_TEST_ROLE(StalledMeasurementsOnOneProcessor) {
    const testing::PinnedToOneProcessor one;
    // The code 2 differs from the 0 the parent test expects, and no report is written, so a
    // machine that cannot pin the process does not pass unnoticed.
    if (!one.pinned()) return 2;
    std::atomic<int> running = 0, met = 0, ended = 0;
    std::atomic<bool> storeRan = false;
    // Answers true once the other measurement has started and the queued store work has run. If
    // one of them is blocked, the 10 s deadline ends the wait with false and the process does not
    // hang.
    const auto stalled = [&](std::stop_token) -> std::optional<bool> {
        ++running;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((running < 2 || !storeRan) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return running >= 2 && storeRan;
    };
    for (int i = 0; i < 2; ++i)
        EdgeProbeStages::stage<bool>(TaskLimiter::analysis(), {}, stalled, [&](std::optional<bool> both) {
            // An empty or false answer is not counted as met but still counts as ended, so the
            // loop below can finish after a failure.
            if (both == std::optional(true)) ++met;
            ++ended;
        });
    // Queued after both measurements, so it can run in time only if they do not take up the
    // threads it needs.
    WorkPools::shared().start([&] { storeRan = true; });
    // This loop sleeps and handles no events, so the callbacks that raise `ended` must not depend
    // on the event loop of this thread.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ended < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The queued work refers to locals of this function, so the pools get time to finish before it
    // returns.
    WorkPools::waitForDone(30000);
    testing::report("width " + std::to_string(TaskLimiter::analysis().width()) + ", met " + std::to_string(met.load()));
    return 0;
}

// On one processor as on many, every measurement the limiter admits runs at
// once: one stalled on a slow volume holds up neither the next nor the
// program's other background work.
TEST(EdgeProbeStagesTest, OnOneProcessorAStalledMeasurementHoldsUpNoOther) {
    testing::RoleProcess role("StalledMeasurementsOnOneProcessor");
    EXPECT_EQ(role.readReport(60s), std::optional<std::string>("width 2, met 2"));
    EXPECT_EQ(role.finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace tarvello
