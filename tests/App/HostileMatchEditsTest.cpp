// A thousand seeded random corrections while resolutions and pair jobs are in
// flight: afterwards no pair is left preparing, every processed pair has its job
// and every settled pair names listed files.
#include <random>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include "MatchReviewFixture.h"
#include "Tarvello/App/State/MediaListLookup.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces the job request with a delayed fake, so that edits can change the lists between the
// request and its acceptance.
class HostileMatchEdits : public testing::MatchReviewFixture {
public:
    // Pairs are only ever added here. Undo may take a pair out of the processed set and redo may
    // bring it back, and its job is still on record.
    std::set<MatchPair> jobs;
    // The full lists as they were at the start. Edits draw from them, so an edit may name a file
    // that has since been removed, and removed files can be restored from here.
    std::vector<MediaFile> allVideos, allAudio;

    void SetUp() override {
        MatchReviewFixture::SetUp();
        // The defaults outlive the fixture, so TearDown removes this key again.
        TarvelloTestEnvironment::defaults()->set("quickdrop.enabled", true);
        state->hooks.startDeduzEzuruPairs = [](AppState& s, const std::vector<MatchPair>& pairs) {
            s.startDeduzEzuruPairs(pairs);
        };
        // The job request: accepted a little later, when its files are still wanted.
        state->lengthCheckSteps.enqueueDeduzEzuruPairJob = [this](AppState& s, std::vector<MatchPair> pairs,
                                                                  std::map<MatchPair, LengthResolution>) {
            // Pairs are marked as preparing before the delay starts. The timer takes every one of
            // them out again, accepted or not; otherwise the final check would find leftovers.
            s.deduzEzuruPairsPreparing.modify([&](AppState::PairSet& p) { p.insert(pairs.begin(), pairs.end()); });
            // Remembered so that a job landing after the session has changed is not accepted.
            const QUuid session = s.sessionID();
            // The delay is the number of pairs modulo 3: one pair waits 1 ms, three pairs 0 ms,
            // five pairs 2 ms. A later batch can thus overtake an earlier one. With the state as
            // context object, Qt drops the timer if the state is destroyed first.
            QTimer::singleShot(static_cast<int>(pairs.size() % 3), &s, [this, &s, pairs, session] {
                for (const MatchPair& pair : pairs) {
                    // Everything is checked at delivery, not at the request, because an edit in
                    // between may have removed a file, rejected the pair or taken the audio off
                    // its video.
                    if (s.sessionID() == session && listsURL(s.audioFiles(), pair.audioURL) &&
                        listsURL(s.deduzEzuruVideos(), pair.videoURL) && !s.deduzEzuruRejectedPairs().contains(pair) &&
                        !s.deduzEzuruManuallyUnassignedAudio().contains(pair.audioURL) &&
                        !s.deduzEzuruProcessedPairs().contains(pair)) {
                        jobs.insert(pair);
                        s.deduzEzuruProcessedPairs.modify([&](AppState::PairSet& p) { p.insert(pair); });
                        // The settled pairs are a vector, which would keep duplicates, so the pair
                        // is looked up before it is added.
                        const auto& settled = s.deduzEzuruSettledPairs();
                        if (std::find(settled.begin(), settled.end(), pair) == settled.end())
                            s.deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& p) { p.push_back(pair); });
                    }
                    s.deduzEzuruPairsPreparing.modify([&](AppState::PairSet& p) { p.erase(pair); });
                }
                // Pairs that were turned down are no longer preparing, so the matching is run
                // again. This is also why the test needs several rounds to come to rest.
                s.scheduleDeduzEzuruResolve();
            });
        };
        // A mix of easy and awkward material: Bravo and Delta differ from their audio by 0.3 and
        // 0.6, Echo and Foxtrot have no audio of their name, and Golf and Hotel have no video.
        list({{"Alpha_Spot.mov", 30.0}, {"Bravo_Spot.mov", 20.0}, {"Charlie_Promo.mov", 45.0},
              {"Delta_Teaser.mov", 12.0}, {"Echo_Film.mov", 61.0}, {"Foxtrot_Cut.mov", 15.4}},
             {{"Alpha_Spot_mix.wav", 30.0}, {"Bravo_Spot_mix.wav", 20.3}, {"Charlie_Promo_mix.wav", 45.0},
              {"Delta_Teaser_mix.wav", 12.6}, {"Golf_mix.wav", 8.0}, {"Hotel_mix.wav", 15.0}});
        allVideos = state->deduzEzuruVideos();
        allAudio = state->audioFiles();
    }
    void TearDown() override {
        TarvelloTestEnvironment::defaults()->remove("quickdrop.enabled");
        MatchReviewFixture::TearDown();
    }
};

TEST_F(HostileMatchEdits, RandomEditsLeaveConsistentPairSets) {
    // The fixed seed repeats the sequence of draws with the same standard library. The millisecond
    // timers can still interleave differently from run to run.
    std::mt19937 random(54);
    // The list must not be empty, since size() - 1 would wrap around. The full lists never are;
    // result pairs are checked before the call.
    auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)]; };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    auto resultPairs = [&] { return state->deduzEzuruResult() ? state->deduzEzuruResult()->pairs : std::vector<MatchPair>{}; };

    for (int edit = 0; edit < 1000; ++edit) {
        const fs::path audio = pick(allAudio).url(), video = pick(allVideos).url();
        // Values 0 to 14 have their own case and only 15 reaches the default, so about 62 of the
        // 1000 turns fire the resolve timers.
        switch (std::uniform_int_distribution<int>(0, 15)(random)) {
            case 0: state->performUndoable([&] { state->assignAudioToVideo(audio, video, chance(50)); }); break;
            case 1:
                if (const auto pairs = resultPairs(); !pairs.empty()) {
                    // A copy, because unassigning can replace the result the pair was read from.
                    const MatchPair p = pick(pairs);
                    state->performUndoable([&] { state->unassignDeduzEzuruPair(p.audioURL, p.videoURL); });
                }
                break;
            // Sweeping edits are thinned out so that work can build up between them: one turn in
            // 16 at 20 percent makes about 12 in 1000. Ending the automation and clearing open
            // items are rarer still.
            case 2: if (chance(20)) state->unassignAllDeduzEzuruPairs(); break;
            // The three videos are drawn independently, so the same one may appear more than once.
            case 3: state->assignDroppedAudioToVideo(audio, {video, pick(allVideos).url(), pick(allVideos).url()}); break;
            case 4: state->pauseDeduzEzuru(); break;
            case 5: state->resumeDeduzEzuru(); break;
            case 6: if (chance(10)) state->performUndoable([&] { state->endDeduzEzuruAutomation(); }); break;
            case 7: state->performUndoable([&] { state->removeDeduzEzuruAudio(audio); }); break;
            case 8: state->performUndoable([&] { state->removeDeduzEzuruVideo(video); }); break;
            case 9: state->undo(); break;
            case 10: state->redo(); break;
            case 11: state->startDeduzEzuruRetry(); break;
            case 12:
                if (const auto question = state->openDeduzEzuruQuestion())
                    state->answerDeduzEzuruQuestion(*question, pick(question->candidateURLs));
                break;
            case 13:
                if (chance(5)) state->clearOpenDeduzEzuruItems();
                break;
            // The drawn file comes from the full list, so the searches below always find it. The
            // lists are changed directly here, which is why the resolve is scheduled by hand.
            case 14: {
                // Files come back as the user drops them again.
                if (!listsURL(state->audioFiles(), audio))
                    state->audioFiles.modify([&](auto& f) { f.push_back(*std::find_if(allAudio.begin(), allAudio.end(), [&](const MediaFile& m) { return m.url() == audio; })); });
                if (!listsURL(state->deduzEzuruVideos(), video))
                    state->deduzEzuruVideos.modify([&](auto& v) { v.push_back(*std::find_if(allVideos.begin(), allVideos.end(), [&](const MediaFile& m) { return m.url() == video; })); });
                state->referenceVideo.set(std::nullopt);
                state->extraVideos.set({});
                state->scheduleDeduzEzuruResolve();
                break;
            }
            default:
                // The resolve waits do not run in real time; they are fired by their length, the
                // debounce first and then the pause.
                timers.fire(std::chrono::milliseconds(AppState::resolveDebounceMilliseconds));
                timers.fire(std::chrono::milliseconds(AppState::resolvePauseMilliseconds));
                break;
        }
        // Lets due timers and finished tasks land between two edits without waiting for those that
        // are not ready.
        QCoreApplication::processEvents();
    }

    // Let everything in flight land, then one last resolution.
    for (int round = 0; round < 200; ++round) {
        timers.fire(std::chrono::milliseconds(AppState::resolveDebounceMilliseconds));
        timers.fire(std::chrono::milliseconds(AppState::resolvePauseMilliseconds));
        QCoreApplication::processEvents();
        // At rest only when no task, resolve, timer or preparing pair is left. Checking one alone
        // is not enough, since a landing job schedules the next resolve. The limit of 200 rounds
        // keeps a state that never settles from hanging the test.
        if (state->sessionTasks().empty() && !state->deduzEzuruResolveInFlight() &&
            timers.waiting(std::chrono::milliseconds(AppState::resolveDebounceMilliseconds)) == 0 &&
            timers.waiting(std::chrono::milliseconds(AppState::resolvePauseMilliseconds)) == 0 &&
            state->deduzEzuruPairsPreparing().empty())
            break;
        testing::spinUntil([&] { return state->sessionTasks().empty() && !state->deduzEzuruResolveInFlight(); }, 5s);
    }
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    // Checked in this direction only: a job may exist for a pair that a later edit took out of the
    // processed set.
    for (const MatchPair& pair : state->deduzEzuruProcessedPairs())
        EXPECT_TRUE(jobs.contains(pair)) << pair.audioURL << " → " << pair.videoURL;
    for (const MatchPair& pair : state->deduzEzuruSettledPairs()) {
        EXPECT_TRUE(listsURL(state->audioFiles(), pair.audioURL)) << pair.audioURL;
        EXPECT_TRUE(listsURL(state->deduzEzuruVideos(), pair.videoURL)) << pair.videoURL;
    }
    // Without any job the loops above would have nothing to check and would pass emptily.
    EXPECT_FALSE(jobs.empty()) << "pair jobs did run during the edits";
}

}  // namespace
}  // namespace tarvello
