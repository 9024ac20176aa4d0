/*
 * Checks which files the sound signature, fingerprint and slate text probes choose, and how
 * AppState launches, caps, stores and discards their measurements. The first test calls the
 * choosing functions directly; the others run on a fixture that swaps the measurements for meters,
 * which count calls and can hold them back while closed. Tests fill a shared MatchResult, call the
 * probes and wait for the in-flight sets to empty. The fixture's resolve hook calls the probes
 * again with the same result, which is how a capped batch gets its remainder. A closed meter must
 * be opened before its workers are waited for, or they never finish.
 */
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>

#include "AppStateTestFixture.h"
#include "ProbeMeter.h"
#include "Tarvello/App/State/ProbeScheduling.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/MediaIO.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::spinUntil;
namespace fs = std::filesystem;

// The order of the candidates matters, since only the first three of an entry are looked at.
UnmatchedAudio ambiguous(const fs::path& audio, std::vector<fs::path> candidates) {
    return {audio, UnmatchedReason{UnmatchedReason::Ambiguous{std::move(candidates)}}, {}, {}, {}};
}

UnmatchedAudio unmatched(const fs::path& audio, UnmatchedReason reason) { return {audio, std::move(reason), {}, {}, {}}; }

// The content is no real media, which is enough where meters do the measuring. The temporary
// stream closes at the end of the statement, so the file is complete when the function returns.
void writeFile(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Sets the modification time, to the nanosecond.
void touch(const fs::path& path, std::int64_t seconds) {
    // The first entry is the access time and the second the modification time; both get the same
    // whole second.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ProbeCandidatesTest, AmbiguousAudioAndItsFirstThreeCandidates) {
    MatchResult result;
    result.unmatchedAudio = {
                                 ambiguous("/a1.wav", {"/v1.mov", "/v2.mov", "/v3.mov", "/v4.mov", "/v5.mov"}),
                                 unmatched("/n.wav", UnmatchedReason{UnmatchedReason::NoLengthMatch{}}),
                                 unmatched("/m.wav", UnmatchedReason{UnmatchedReason::ManuallyUnassigned{}}),
                                 unmatched("/p.wav", UnmatchedReason{UnmatchedReason::AutomaticAssignmentPaused{}}),
                                 ambiguous("/a2.wav", {"/v2.mov"}),
                             };
    // From a1 only v1 to v3 are taken, v4 and v5 fall past the limit of three. v2 comes twice
    // because a2 names it too: this list keeps order and repeats, while the slate text set below
    // drops them. The three entries with other reasons add nothing.
    EXPECT_EQ(ProbeScheduling::evidenceCandidates(result),
              (std::vector<fs::path>{"/a1.wav", "/v1.mov", "/v2.mov", "/v3.mov", "/a2.wav", "/v2.mov"}));
    // Slate text: only pictures, only matching ones, each once.
    EXPECT_EQ(ProbeScheduling::slateTextCandidates(result, {"/v2.mov", "/v3.mov", "/v4.mov"}),
              (std::set<fs::path>{"/v2.mov", "/v3.mov"}));
    EXPECT_TRUE(ProbeScheduling::evidenceCandidates(MatchResult{}).empty());

    // Fingerprints hear every file: the pairs left to check first, then the
    // certain and settled ones (no tier), the mixes unmatched and the
    // pictures without a mix, for a picture's own sound decides against any name.
    result.pairs = {{"/c.wav", "/v6.mov"}, {"/d.wav", "/v7.mov"}, {"/e.wav", "/v8.mov"}, {"/s.wav", "/v9.mov"}};
    result.pairConfidence = {{{"/c.wav", "/v6.mov"}, MatchConfidence::high},
                             {{"/d.wav", "/v7.mov"}, MatchConfidence::medium},
                             {{"/e.wav", "/v8.mov"}, MatchConfidence::low}};
    result.videosWithoutAudio = {"/v10.mov"};
    // The ambiguous entries come first, cut to three pictures each, then the medium pair d and the
    // low pair e, then c with high confidence and s without any. All five unmatched sounds follow,
    // so a1 and a2 appear a second time, and v10 closes the list.
    EXPECT_EQ(ProbeScheduling::fingerprintCandidates(result),
              (std::vector<fs::path>{"/a1.wav", "/v1.mov", "/v2.mov", "/v3.mov", "/a2.wav", "/v2.mov", "/d.wav",
                                     "/v7.mov", "/e.wav", "/v8.mov", "/c.wav", "/v6.mov", "/s.wav", "/v9.mov",
                                     "/a1.wav", "/n.wav", "/m.wav", "/p.wav", "/a2.wav", "/v10.mov"}));
    // Pairs and pictures without a mix widen only the fingerprint list; the evidence list is the
    // same as before they were added.
    EXPECT_EQ(ProbeScheduling::evidenceCandidates(result),
              (std::vector<fs::path>{"/a1.wav", "/v1.mov", "/v2.mov", "/v3.mov", "/a2.wav", "/v2.mov"}));
}

// Holds one state whose measurements run through meters, so a test can count calls, stall them and
// see what is stored. The signature, fingerprint and slate text probes have a meter each.
class AnalysisProbeSchedulingTest : public ::testing::Test {
protected:
    // Must stay repeatable: the batch cap test calls it by hand for each round to get a newly
    // wired state.
    void SetUp() override {
        state = makeState();
        auto& m = state->probeMeasurements;
        // The callbacks capture the fixture and run on worker threads, so the meters have to live
        // until the last worker has returned.
        m.signature = [this](const fs::path& url, std::stop_token stop) {
            return meter.measure(url, stop, std::optional(AudioTemporalSignature{0.5, std::vector<double>(12, 0.1)}));
        };
        m.fingerprint = [this](const fs::path& url, std::stop_token stop) {
            return fingerprintMeter.measure(url, stop,
                                            std::optional(AudioSpectralFingerprint(8, std::vector<float>(640, 0.f), 0.1)));
        };
        m.slateTextActive = [] { return true; };
        m.slateText = [this](const fs::path& url, std::stop_token stop) {
            return slateMeter.measure(url, stop, std::optional(VisualSlateEvidence{{"30s"}, 0.9, "30", "de", "v1"}));
        };
        // Takes the place of the matching pass: it counts the pass and offers the current result
        // to all three probes again. A change a test makes to the result is therefore seen by the
        // next pass.
        state->hooks.resolveDeduzEzuru = [this](AppState& s) {
            ++passes;
            s.probeAudioSignatures(result);
            s.probeAudioFingerprints(result);
            s.probeSlateText(result);
        };
    }
    void TearDown() override {
        // The meters are opened before the wait below; a worker held at a closed meter would
        // otherwise keep that wait going until it runs out.
        meter.open();
        fingerprintMeter.open();
        slateMeter.open();
        // Workers still inside a measurement must not outlive the meters.
        WorkPools::waitForDone(20000);
    }

    // Matching pictures and audio files of the given names, made as small real files.
    std::vector<fs::path> videos(int count, const std::string& stem = "v") {
        std::vector<fs::path> urls;
        std::vector<MediaFile> files = state->deduzEzuruVideos();
        for (int i = 0; i < count; ++i) {
            urls.push_back(dir / (stem + std::to_string(i) + ".mov"));
            writeFile(urls.back(), 100);
            files.push_back(testing::mediaFile(urls.back(), 25.0));
        }
        state->deduzEzuruVideos.set(files);
        return urls;
    }
    // Writes the file and lists it, as videos does for pictures. Several tests call it inside the
    // building of a result, so the listing happens as a side effect there.
    fs::path audio(const std::string& name) {
        const fs::path url = dir / name;
        writeFile(url, 100);
        auto files = state->audioFiles();
        files.push_back(testing::audioMedia(url));
        state->audioFiles.set(files);
        return url;
    }
    // Gives false when the 20 seconds run out, so callers assert it. It does not look at the
    // resolve debounce: a further pass may still be due when it returns true.
    bool settled() {
        return spinUntil(
            [&] {
                return state->signatureProbesInFlight().empty() && state->fingerprintProbesInFlight().empty() &&
                       state->slateOCRProbesInFlight().empty() && state->sessionTasks().empty();
            },
            20s);
    }

    // Declared before the state, and so destroyed after it, because the state's callbacks point to
    // these meters.
    testing::ProbeMeter meter, fingerprintMeter, slateMeter;
    testing::TempDir dir;
    std::unique_ptr<AppState> state;
    MatchResult result;
    int passes = 0;
};

TEST_F(AnalysisProbeSchedulingTest, NothingStartsWithoutMatchingPicturesOrAmbiguousAudio) {
    const fs::path a = audio("a.wav");
    // The candidate is named in the result, but the workspace lists no picture, and that alone
    // keeps all three probes still.
    result.unmatchedAudio = {ambiguous(a, {dir / "v0.mov"})};
    state->probeAudioSignatures(result);
    state->probeAudioFingerprints(result);
    state->probeSlateText(result);
    EXPECT_TRUE(state->sessionTasks().empty());

    videos(1);
    // Now a picture is listed but nothing is ambiguous, which takes away the other condition for
    // signatures and slate text.
    result.unmatchedAudio = {unmatched(a, UnmatchedReason{UnmatchedReason::NoLengthMatch{}})};
    state->probeAudioSignatures(result);
    state->probeSlateText(result);
    EXPECT_TRUE(state->sessionTasks().empty());
    // Beside a picture every mix is heard: its sound may be the picture's own.
    state->probeAudioFingerprints(result);
    EXPECT_EQ(state->fingerprintProbesInFlight(), (AppState::PathSet{a}));

    // Recognition off: no slate text task whatever the result.
    state->probeMeasurements.slateTextActive = [] { return false; };
    result.unmatchedAudio = {ambiguous(a, {dir / "v0.mov"})};
    state->probeSlateText(result);
    // Checks the attempted marks, not just the running tasks: a mark set while recognition is off
    // would keep the file from being read once it is on.
    EXPECT_TRUE(state->slateOCRProbesAttempted().empty());
}

TEST_F(AnalysisProbeSchedulingTest, FiveCandidatesMeasureTheAudioAndThreePicturesAndStoreThem) {
    const auto v = videos(5);
    const fs::path a = audio("a.wav");
    result.unmatchedAudio = {ambiguous(a, v)};
    state->probeAudioSignatures(result);
    state->probeAudioFingerprints(result);
    // Read before any waiting, so the marks must be set by the call itself. They are the audio
    // file and the first three of five pictures.
    EXPECT_EQ(state->signatureProbesInFlight(), (AppState::PathSet{a, v[0], v[1], v[2]}));
    EXPECT_EQ(state->audioSignatureFreshness().size(), 4u);
    // rfind with position 0 finds the tag only at the very start of the text, so a result of 0
    // means the freshness value begins with it.
    EXPECT_EQ(state->audioSignatureFreshness().at(a).rfind(AppState::signatureFreshnessTag, 0), 0u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state->audioSignatures().size(), 4u);
    EXPECT_EQ(state->audioFingerprints().size(), 4u);
    EXPECT_TRUE(state->audioSignatures().contains(a));
    EXPECT_FALSE(state->audioSignatures().contains(v[3]));
    // The missing stored value alone could also mean a failed measurement; the call count shows
    // that a picture past the third was never tried.
    EXPECT_EQ(meter.calls(v[4]), 0);
}

TEST_F(AnalysisProbeSchedulingTest, SharedCandidateIsMeasuredOnce) {
    const auto v = videos(2);
    // Both sounds name the same two pictures in opposite order, so a repeat would show whichever
    // entry is handled first.
    result.unmatchedAudio = {ambiguous(audio("a.wav"), {v[0], v[1]}), ambiguous(audio("b.wav"), {v[1], v[0]})};
    state->probeAudioSignatures(result);
    state->probeSlateText(result);
    ASSERT_TRUE(settled());
    EXPECT_EQ(meter.calls(v[1]), 1);
    EXPECT_EQ(slateMeter.calls(v[1]), 1);
    EXPECT_EQ(slateMeter.totalCalls(), 2);  // the audio files are no slate candidates
    EXPECT_EQ(state->visualSlateEvidence().size(), 2u);
}

TEST_F(AnalysisProbeSchedulingTest, BatchCapsStartTheFirstAndAskForAnotherPass) {
    struct Case {
        const char* probe;
        int pending;
        std::size_t cap;
    };
    // Each probe gets exactly one file more than its cap, which leaves a remainder of one for the
    // second pass.
    for (const Case& c : {Case{"signature", 17, 16}, Case{"slate", 13, 12}}) {
        SCOPED_TRACE(c.probe);
        state = makeState();
        // gtest calls SetUp only once for a test, so the new state of each round has to be wired
        // by hand.
        SetUp();
        passes = 0;
        const bool slate = std::string(c.probe) == "slate";
        // The two rounds use different meters, so the total of the second one is not mixed with
        // calls from the first.
        testing::ProbeMeter& gate = slate ? slateMeter : meter;
        // Closed before anything starts, so no measurement can finish and leave the in-flight set
        // while its size is being compared with the cap.
        gate.close();
        const auto v = videos(c.pending, c.probe);
        result.unmatchedAudio.clear();
        // One audio file per three pictures; the signature count includes the audio files.
        for (std::size_t i = 0; i < v.size(); i += 3) {
            // Groups of three keep every picture within the limit of candidates. The last group is
            // cut short by min: for 17 pictures it holds two, for 13 just one.
            std::vector<fs::path> three(v.begin() + static_cast<std::ptrdiff_t>(i),
                                        v.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, v.size())));
            result.unmatchedAudio.push_back(ambiguous(dir / ("x" + std::to_string(i) + ".wav"), three));
        }
        if (!slate) {
            // 17 pending in all: pictures only, audio files already measured.
            for (const auto& entry : result.unmatchedAudio)
                state->audioSignatures.modify([&](auto& map) { map.insert_or_assign(entry.audioURL, AudioTemporalSignature{}); });
        }
        // Repeats only the probe under test. The fixture's hook would run the other two as well.
        state->hooks.resolveDeduzEzuru = [this, slate](AppState& s) {
            ++passes;
            slate ? s.probeSlateText(result) : s.probeAudioSignatures(result);
        };
        // A reference to the member, because the second check has to see the set as it is after
        // the next pass.
        auto& inFlight = slate ? state->slateOCRProbesInFlight : state->signatureProbesInFlight;
        slate ? state->probeSlateText(result) : state->probeAudioSignatures(result);
        EXPECT_EQ(inFlight().size(), c.cap);
        EXPECT_TRUE(state->deduzEzuruResolveDebounce() != nullptr);  // asked for before the launch
        // The pass it asked for starts the rest.
        ASSERT_TRUE(spinUntil([&] { return passes >= 1; }, 5s));
        // The first files are still held at the gate, so the set grows by the remainder: 16 + 1 =
        // 17 signatures, or 12 + 1 = 13 slates.
        EXPECT_EQ(inFlight().size(), static_cast<std::size_t>(c.pending));
        gate.open();
        ASSERT_TRUE(settled());
        // One call for each picture over both passes: the second pass did not start the first ones
        // again.
        EXPECT_EQ(gate.totalCalls(), c.pending);
        // Waits for this round's workers before the next round replaces the state they report to.
        TearDown();
    }
}

TEST_F(AnalysisProbeSchedulingTest, ChangedFileIsMeasuredAgainUnchangedOneNever) {
    const auto v = videos(2);
    meter.fail(v[1]);  // a failed measurement is not repeated either
    result.unmatchedAudio = {ambiguous(audio("a.wav"), v)};
    // A fixed time in the past, so the later change by 100 seconds is certain to differ from it.
    touch(v[0], 1'700'000'000);
    state->probeAudioSignatures(result);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(state->audioSignatures().contains(v[0]));
    EXPECT_FALSE(state->audioSignatures().contains(v[1]));
    EXPECT_TRUE(state->signatureProbesAttempted().contains(v[1]));

    // Nothing changed since the first run, so the call counts below stay at one, for the stored
    // value and the failed one alike.
    state->probeAudioSignatures(result);
    ASSERT_TRUE(settled());
    EXPECT_EQ(meter.calls(v[0]), 1);
    EXPECT_EQ(meter.calls(v[1]), 1);

    touch(v[0], 1'700'000'100);
    // Closed so that the new measurement cannot land before the next two checks, which look at the
    // moment between dropping the old value and storing the new one.
    meter.close();
    state->probeAudioSignatures(result);
    // The stale value and mark go at once; the new measurement is under way.
    EXPECT_FALSE(state->audioSignatures().contains(v[0]));
    EXPECT_TRUE(state->signatureProbesInFlight().contains(v[0]));
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(meter.calls(v[0]), 2);
    // The failed picture is still at one call, because its own file did not change; a change to
    // one file does not free the marks of another.
    EXPECT_EQ(meter.calls(v[1]), 1);
    EXPECT_TRUE(state->audioSignatures().contains(v[0]));
}

TEST_F(AnalysisProbeSchedulingTest, LateResultsAreDropped) {
    const auto v = videos(3);
    const fs::path a = audio("a.wav");
    result.unmatchedAudio = {ambiguous(a, v)};

    // Workspace cleared while measuring: nothing lands, the marks of the old run stay attempted.
    meter.close();
    // With both meters closed the measurements are certain to be still running when the session is
    // reset.
    fingerprintMeter.close();
    state->probeAudioSignatures(result);
    state->probeAudioFingerprints(result);
    state->resetSessionState();
    EXPECT_TRUE(state->signatureProbesInFlight().empty());
    meter.open();
    fingerprintMeter.open();
    ASSERT_TRUE(settled());  // the fingerprints' own release empties their in-flight set
    EXPECT_TRUE(state->audioSignatures().empty());
    EXPECT_TRUE(state->audioFingerprints().empty());
    // The audio file and its three pictures. As a marked file is not measured again, these marks
    // would keep the next run from starting anything.
    EXPECT_EQ(state->signatureProbesAttempted().size(), 4u);

    // Caches reset while measuring: signatures test only the session, so the value lands.
    state->resetAnalysisCaches();
    meter.close();
    state->probeAudioSignatures(result);
    state->resetAnalysisCaches();
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state->audioSignatures().size(), 4u);

    // A picture that left the workspace lists meanwhile is not stored; an audio file still is.
    state->resetAnalysisCaches();
    meter.close();
    state->probeAudioSignatures(result);
    // Only v[0] stays listed, so of four values two are dropped when they arrive, those of v[1]
    // and v[2].
    state->deduzEzuruVideos.set({testing::mediaFile(v[0], 25.0)});
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state->audioSignatures().size(), 2u);
    EXPECT_TRUE(state->audioSignatures().contains(a));
    EXPECT_TRUE(state->audioSignatures().contains(v[0]));
}

TEST_F(AnalysisProbeSchedulingTest, TaskCancelledWhileWaitingForASlotLeavesNoMark) {
    // Slate text shares the narrow model limiter: fill it, then cancel one that waits.
    const auto v = videos(static_cast<int>(TaskLimiter::semantic().width()) + 1);
    result.unmatchedAudio = {ambiguous(audio("a.wav"), v)};
    slateMeter.close();
    state->probeSlateText(result);
    // Cancelling is only meaningful once every slot is taken; before that the last picture might
    // still get one.
    ASSERT_TRUE(spinUntil([&] { return slateMeter.running() == static_cast<int>(TaskLimiter::semantic().width()); }, 5s));
    const fs::path waiting = v.back();
    ASSERT_EQ(slateMeter.calls(waiting), 0);
    EXPECT_TRUE(state->cancelSessionTasks({waiting}));
    ASSERT_TRUE(spinUntil([&] { return !state->slateOCRProbesInFlight().contains(waiting); }, 5s));
    // The in-flight mark goes with the cancelled task, but the attempted mark stays although
    // nothing was measured.
    EXPECT_TRUE(state->slateOCRProbesAttempted().contains(waiting));
    slateMeter.open();
    ASSERT_TRUE(settled());
    // Still zero after the slots came free, so the cancelled task did not start late.
    EXPECT_EQ(slateMeter.calls(waiting), 0);
    EXPECT_FALSE(state->visualSlateEvidence().contains(waiting));
    EXPECT_EQ(state->visualSlateEvidence().size(), v.size() - 1);
    // A cancelled waiter must not leave a slot counted as taken, or later slate readings would
    // have one fewer to use.
    EXPECT_EQ(TaskLimiter::semantic().running(), 0);
}

TEST_F(AnalysisProbeSchedulingTest, ConcurrentMeasurementsStayWithinTheLimiterWidth) {
    const auto v = videos(30);
    result.unmatchedAudio.clear();
    // 30 pictures in groups of three give ten sounds, and i + 2 stays in range because 30 divides
    // evenly by three.
    for (std::size_t i = 0; i < v.size(); i += 3)
        result.unmatchedAudio.push_back(ambiguous(audio("c" + std::to_string(i) + ".wav"), {v[i], v[i + 1], v[i + 2]}));
    // Signatures and fingerprints count against one limiter: one meter for both.
    state->probeMeasurements.fingerprint = [this](const fs::path& url, std::stop_token stop) {
        return meter.measure(url, stop, std::optional(AudioSpectralFingerprint(8, std::vector<float>(640, 0.f), 0.1)));
    };
    // Makes each call last a while, so that calls overlap and the peak says something about the
    // limiter.
    meter.hold(20ms);
    state->probeAudioSignatures(result);
    state->probeAudioFingerprints(result);
    // 40 signature files at 16 a batch need the first call and two more passes: 16, 32, then 40.
    // The debounce must be gone too, since a pass still due would start more work after the count.
    ASSERT_TRUE(spinUntil([&] { return passes >= 2 && state->signatureProbesInFlight().empty() &&
                                       state->fingerprintProbesInFlight().empty() && !state->deduzEzuruResolveDebounce(); },
                          30s));
    ASSERT_TRUE(settled());
    // Slate text runs in the same passes but counts in its own meter, so it does not add to this
    // total.
    EXPECT_EQ(meter.totalCalls(), 80);  // 40 files, two probes each
    EXPECT_GE(meter.peak(), 1);
    // The upper bound is the point of the test; the lower one only shows that the meter saw work
    // at all.
    EXPECT_LE(meter.peak(), TaskLimiter::analysis().width());
    EXPECT_EQ(TaskLimiter::analysis().running(), 0);
}

// Without a whole measurement, a fingerprint's sound is read on a media lane
// and its bands worked out under the analysis limiter: while every slot works,
// the lane has read one sound ahead for each slot and no more, and a session
// cleared meanwhile leaves no slot held and nothing stored.
TEST_F(AnalysisProbeSchedulingTest, FingerprintSoundIsReadOnALaneOneAheadForEachSlot) {
    const auto width = static_cast<int>(TaskLimiter::analysis().width());
    // Enough for one sound at work and one read ahead for each slot, with four left over that show
    // whether the reading stops there.
    const auto v = videos(2 * width + 4);
    result.videosWithoutAudio = v;
    auto& m = state->probeMeasurements;
    // Without the whole measurement the probe takes the two callbacks below instead: one reads the
    // sound, the other works out its bands.
    m.fingerprint = nullptr;
    // Atomic because the callbacks run on several threads. held counts the sounds read but not yet
    // worked out, mostHeld its highest value.
    std::atomic<int> reads = 0, offTheLane = 0, held = 0, mostHeld = 0;
    m.fingerprintSound = [&](const fs::path&, std::stop_token) -> std::optional<FirstMinuteSound> {
        if (!MediaIO::Lane::current()) ++offTheLane;
        ++reads;
        const int now = ++held;
        // Raises the maximum without a lock: when another thread changes mostHeld first, the
        // failed exchange reloads seen and the loop tries again only while now is still larger.
        for (int seen = mostHeld; now > seen && !mostHeld.compare_exchange_weak(seen, now);) {
        }
        return FirstMinuteSound{std::vector<float>(800, 0.f), 8000};
    };
    m.fingerprintOfSound = [&](const FirstMinuteSound&) {
        // The callback gets only the sound and no path, so all calls are metered under one made-up
        // name.
        auto value = fingerprintMeter.measure(fs::path("bands"), {},
                                              std::optional(AudioSpectralFingerprint(8, std::vector<float>(640, 0.f), 0.1)));
        --held;
        return value;
    };
    fingerprintMeter.close();
    state->probeAudioFingerprints(result);
    ASSERT_TRUE(spinUntil([&] { return fingerprintMeter.running() == width && reads == 2 * width; }, 10s));
    // A read too many would come only after the expected number is reached, so the test gives it
    // time to show before it counts again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reads, 2 * width);
    fingerprintMeter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(reads, static_cast<int>(v.size()));
    EXPECT_EQ(offTheLane, 0);
    // Exactly twice the width: one sound in work and one waiting for each slot, even after the
    // meter opened and the remaining four were read.
    EXPECT_EQ(mostHeld, 2 * width);
    EXPECT_EQ(state->audioFingerprints().size(), v.size());
    EXPECT_EQ(TaskLimiter::analysis().running(), 0);

    // The pictures were measured above, so their values and marks have to go before they can be
    // measured a second time.
    state->resetAnalysisCaches();
    fingerprintMeter.close();
    state->probeAudioFingerprints(result);
    ASSERT_TRUE(spinUntil([&] { return fingerprintMeter.running() == width; }, 10s));
    // Cleared while every slot is held at the closed meter, so the results arrive in a session
    // that is no longer theirs.
    state->resetSessionState();
    fingerprintMeter.open();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(state->audioFingerprints().empty());
    EXPECT_EQ(TaskLimiter::analysis().running(), 0);
}

TEST_F(AnalysisProbeSchedulingTest, DeferredFinishAndBulkEndKeepToTheirSession) {
    videos(1);
    const fs::path url = dir / "v0.mov";
    // A QPointer turns null when its object is destroyed, so a finish that comes late can find out
    // that the state is gone.
    QPointer<AppState> owner(state.get());
    // Count and in-flight set are filled by hand to look like one running edge check, without
    // analysing a file.
    state->blackLeadAnalysisCount.set(1);
    state->videoEdgeChecksInFlight.set({url});
    AppState::deferAnalysisFinish(owner, state->sessionID(), state->analysisGeneration(), url,
                                  &AppState::finishVideoEdgeCheck);
    EXPECT_EQ(state->blackLeadAnalysisCount(), 1);  // not before the write-back's turn has passed
    ASSERT_TRUE(spinUntil([&] { return state->videoEdgeChecksInFlight().empty(); }, 5s));
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    // The last analysis of a batch asks for its pass without a debounce: asked, or already run.
    EXPECT_TRUE(state->deduzEzuruResolveDebounce() != nullptr || passes == 1);
    // This pass has to be over before the part below, which expects no debounce; a request left
    // from here would be taken for a new one.
    ASSERT_TRUE(spinUntil([&] { return passes == 1; }, 5s));

    // A bulk task of an older session leaves the slot alone.
    state->bulkVideoEdgeTask = std::make_shared<TaskHandle>();
    // A random id plays the part of another session. The handle must stay, as it may belong to
    // work of the current one.
    AppState::finishBulkEdgeAnalysis(owner, QUuid::createUuid(), &AppState::bulkVideoEdgeTask);
    EXPECT_TRUE(state->bulkVideoEdgeTask != nullptr);
    // While edge analyses still run, the slot is freed but matching waits for them.
    state->blackLeadAnalysisCount.set(2);
    AppState::finishBulkEdgeAnalysis(owner, state->sessionID(), &AppState::bulkVideoEdgeTask);
    EXPECT_EQ(state->bulkVideoEdgeTask, nullptr);
    // Two analyses are still counted, so freeing the slot asks for no pass. With the count at
    // zero, the same call for the audio slot does ask for one.
    EXPECT_EQ(state->deduzEzuruResolveDebounce(), nullptr);
    state->blackLeadAnalysisCount.set(0);
    state->bulkAudioEdgeTask = std::make_shared<TaskHandle>();
    AppState::finishBulkEdgeAnalysis(owner, state->sessionID(), &AppState::bulkAudioEdgeTask);
    EXPECT_EQ(state->bulkAudioEdgeTask, nullptr);
    EXPECT_TRUE(state->deduzEzuruResolveDebounce() != nullptr);
}

// The measurements the application ships with, on movies made by ffmpeg.
TEST_F(AnalysisProbeSchedulingTest, RealMeasurementsOfMoviesWithAndWithoutSound) {
    // Replaces all metered measurements before the first probe, so from here the files have to be
    // real movies.
    state->probeMeasurements = AppState::ProbeMeasurements::standard();
    const fs::path withSound = dir / "sound.mov";
    const fs::path silentPicture = dir / "picture.mov";
    testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
    // 25 * 12 = 300 pictures, and below 48000 * 12 = 576,000 frames of sound, so that both tracks
    // last twelve seconds.
    recipe.videoFrames = 25 * 12;
    testing::makeMediaFixture(silentPicture, recipe);
    // The recipe is reused, so the silent movie has to be made before a sound codec is set on it.
    recipe.audioCodec = "pcm_s16le";
    recipe.frames = 48000 * 12;
    testing::makeMediaFixture(withSound, recipe);
    state->deduzEzuruVideos.set({testing::mediaFile(withSound, 25.0), testing::mediaFile(silentPicture, 25.0)});
    const fs::path truncated = dir / "truncated.mov";
    testing::truncateCopy(withSound, truncated, 4000);
    state->deduzEzuruVideos.modify([&](auto& list) { list.push_back(testing::mediaFile(truncated, 25.0)); });
    const fs::path a = audio("missing.wav");
    // The helper writes and lists the file; deleting it afterwards leaves a listed path that
    // cannot be read.
    fs::remove(a);
    result.unmatchedAudio = {ambiguous(a, {withSound, silentPicture, truncated})};
    state->probeAudioSignatures(result);
    state->probeAudioFingerprints(result);
    state->probeSlateText(result);  // slate recognition ships active: the pictures are read
    // Reading slates of three twelve-second movies takes tens of seconds on a crowded two-core machine.
    EXPECT_FALSE(state->slateOCRProbesAttempted().empty());
    // Waits on its own with a far longer limit than settled, which gives up after 20 seconds.
    ASSERT_TRUE(spinUntil([&] { return state->signatureProbesInFlight().empty() &&
                                       state->fingerprintProbesInFlight().empty() &&
                                       state->slateOCRProbesInFlight().empty(); }, 180s))
        << state->signatureProbesInFlight().size() << " " << state->fingerprintProbesInFlight().size() << " "
        << state->slateOCRProbesInFlight().size();
    // Of four files only the movie with sound gives a signature; the missing, the silent and the
    // truncated one store nothing.
    EXPECT_EQ(state->audioSignatures().size(), 1u);
    ASSERT_TRUE(state->audioSignatures().contains(withSound));
    EXPECT_GE(state->audioSignatures().at(withSound).windows.size(), 12u);
    EXPECT_TRUE(state->audioFingerprints().contains(withSound));
    // The three failures are marked as attempted as well, which keeps later passes from trying
    // them again while they stay unchanged.
    EXPECT_EQ(state->signatureProbesAttempted(), (AppState::PathSet{a, withSound, silentPicture, truncated}));
    // Unreadable and soundless files hold no slot once they are done.
    EXPECT_EQ(TaskLimiter::analysis().running(), 0);
}

}  // namespace
}  // namespace tarvello
