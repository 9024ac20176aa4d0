/*
 * Checks rules that link AppState to its surroundings: finished jobs reach the notifier, the
 * search text narrows the selection, preparation progress is split between a box and a list, and
 * long black lead-ins raise a warning. Each test feeds the state through the calls the application
 * uses and then reads the observable values. Tests that need settings write them to a Defaults
 * suite and remove what they wrote at the end, so that other tests do not see them.
 */
#include <gtest/gtest.h>

#include <QtDBus/QDBusConnection>
#include <QtTest/QSignalSpy>

#include "AppStateTestFixture.h"
#include "Tarvello/App/BatchNotification/Fertigmeldung.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello {
namespace {

using testing::audioMedia;
using testing::ChangeCounter;
using testing::makeState;

TEST(AppStateRulesTest, AFinishedBatchReachesTheNotifier) {
    testing::qtTestApplication();
    // The unique suffix gives each run its own suite, so stored settings from another run cannot
    // influence the notifier.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.notify." + makeUUIDString());
    // No bus: the delivery fails on the event loop, which is all this needs to see.
    Fertigmeldung::Notifier notifier(QDBusConnection(QStringLiteral("none")),
                                     {[] { return true; }, [] { return false; }, {}, defaults});
    // The spy has to be connected before the job finishes, or it could miss the end of the
    // delivery.
    QSignalSpy delivered(&notifier, &Fertigmeldung::Notifier::deliveryEnded);
    // The state receives a plain pointer to the notifier. Being declared later, it is destroyed
    // first, so the pointer stays valid for its whole life.
    AppState state(nullptr, &notifier);

    JobSpec spec;
    spec.displayName = "a.wav";
    spec.sourceAudioURL = "/work/a.wav";
    spec.outputURL = "/work/a out.wav";
    auto job = std::make_shared<Job>(std::move(spec));
    state.jobManager().setJobs({job});
    EXPECT_EQ(notifier.lastActiveJobCount(), 1);

    // The job must be in its final state before the outcome is recorded; the recording is what
    // brings the active count from 1 down to 0 and sets off the delivery.
    job->setState(JobState::done());
    state.jobManager().recordJobOutcome(job);
    EXPECT_EQ(notifier.lastActiveJobCount(), 0);
    EXPECT_TRUE(notifier.categoryRegistered());
    ASSERT_TRUE(delivered.wait(5000));
    // The failed delivery still ends with a signal, carrying 0 as its first argument.
    EXPECT_EQ(delivered.at(0).at(0).toUInt(), 0u);
    Defaults::removeSuite(defaults->suiteName());
}

TEST(AppStateRulesTest, SearchNarrowsTheSelectionByTheFileNameIgnoringCaseAndAccents) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/m/Final MIX.wav"), audioMedia("/m/Müx.wav"), audioMedia("/m/dialog.wav")});
    // The store takes the added track first and its main file second; AdditionalTrackRef below
    // names the main file first.
    state->stackSum.modify([](StackSumStore& store) { store.add("/m/fx.wav", "/m/Final MIX.wav"); });
    const AppState::PathSet all{"/m/Final MIX.wav", "/m/Müx.wav", "/m/dialog.wav"};
    const AdditionalTrackRef fx{"/m/Final MIX.wav", "/m/fx.wav"};

    struct Case {
        const char* query;
        AppState::PathSet audio;
        bool keepsTrack;
    };
    // An added track stays selected exactly when its main file does, so "fx" matches nothing
    // although a track has that name. "mux" finds "Müx.wav" because accents are ignored. Spaces
    // and tabs around the text are trimmed, but a line feed is not, so "mix\n" finds nothing.
    for (const Case& c : {Case{"mix", {"/m/Final MIX.wav"}, true}, Case{"mux", {"/m/Müx.wav"}, false},
                          Case{" \tmix ", {"/m/Final MIX.wav"}, true}, Case{"fx", {}, false},
                          Case{"mix\n", {}, false}}) {
        // Clearing the text first makes the next set a real change. The selection is narrowed when
        // the text changes, so a repeated text would leave it whole.
        state->dropZoneSearchQuery.set("");
        state->selectedAudioURLs.set(all);
        state->selectedAdditionalTracks.set({fx});
        state->dropZoneSearchQuery.set(QString::fromUtf8(c.query));
        EXPECT_EQ(state->selectedAudioURLs(), c.audio) << c.query;
        EXPECT_EQ(state->selectedAdditionalTracks().contains(fx), c.keepsTrack) << c.query;
        std::size_t mains = 0;
        // The visible rows can include added tracks, so only main rows are compared with the
        // expected audio count.
        for (const auto& row : state->visibleAudioEntries()) mains += row.isMain();
        EXPECT_EQ(mains, c.audio.size()) << c.query;
    }

    // A blank text or the same text again leaves the selection alone and notifies nothing more.
    state->dropZoneSearchQuery.set("mix");
    // Selecting everything while "mix" is active is not filtered afterwards, which gives the
    // following checks a selection that a wrong narrowing would visibly shrink.
    state->selectedAudioURLs.set(all);
    ChangeCounter changes(*state);
    state->dropZoneSearchQuery.set("mix");
    EXPECT_EQ(changes.total(), 0);
    state->dropZoneSearchQuery.set("   ");
    EXPECT_EQ(state->selectedAudioURLs(), all);
    EXPECT_TRUE(state->matchesDropZoneSearch("/m/anything.wav"));
}

TEST(AppStateRulesTest, PreparationProgressReachesTheBoxAndOnlyANewPhaseTheList) {
    auto state = makeState();
    const QUuid id = QUuid::createUuid();
    state->addAAFVorbereitung({id, "/p/Reel.aaf", "Reel", AAFImportPhase::analyzing, 0.3});
    auto box = state->preparationProgressBox(id);
    EXPECT_EQ(state->preparationProgressBox(id), box);
    ChangeCounter changes(*state);

    // 0.305 is just 0.005 above the starting 0.3 and leaves the box unset, while 0.32 is 0.02
    // above it and gets through. Small steps thus cost no notification, and the list stays silent
    // in both cases.
    state->setAAFVorbereitungFortschritt(id, AAFImportPhase::analyzing, 0.305);
    EXPECT_FALSE(box->fraction());
    state->setAAFVorbereitungFortschritt(id, AAFImportPhase::analyzing, 0.32);
    EXPECT_EQ(box->fraction(), 0.32);
    EXPECT_EQ(changes["aafVorbereitungen"], 0);
    // A new phase gets through although its fraction falls back to 0.0, and this time the list
    // itself changes.
    state->setAAFVorbereitungFortschritt(id, AAFImportPhase::rendering, 0.0);
    EXPECT_EQ(changes["aafVorbereitungen"], 1);
    EXPECT_EQ(state->aafVorbereitungen().at(0).phase, AAFImportPhase::rendering);
    // Progress for an unknown id must not create a box, so the map keeps its single entry.
    state->setAAFVorbereitungFortschritt(QUuid::createUuid(), AAFImportPhase::rendering, 0.5);
    EXPECT_EQ(state->vorbereitungsFortschritt.size(), 1u);

    state->dudarEzeduTiles.modify([](auto& tiles) {
        using Case = DudarEzeduJobState::Case;
        for (auto [url, phase] : {std::pair{"/t/q.wav", Case::queued}, {"/t/f.wav", Case::finished},
                                  {"/t/x.wav", Case::failed}, {"/t/c.wav", Case::cancelling}})
            tiles[url].state.state = phase;
    });
    // Two of the four tiles count as running: 1 AAF preparation plus 2 tiles gives 3, and removing
    // the preparation leaves 2.
    EXPECT_EQ(state->runningPreparationCount(), 3);
    state->removeAAFVorbereitung(QUuid::createUuid());
    EXPECT_EQ(state->aafVorbereitungen().size(), 1u);
    state->removeAAFVorbereitung(id);
    EXPECT_EQ(state->runningPreparationCount(), 2);
}

// The frame count is recorded in any case, but a warning needs the threshold: with 5 set, 4 frames
// stay silent and 12 warn. A pending warning is not replaced, not even by 50 frames.
TEST(AppStateRulesTest, BlackLeadInWarnsOnceFromTheThreshold) {
    auto state = makeState();
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->set("check.blackLeadIn.threshold", std::int64_t{5});
    state->applyBlackLeadThreshold("/v/short.mov", 4, 25, false);
    EXPECT_EQ(state->blackLeadInFrames().at("/v/short.mov"), 4);
    EXPECT_FALSE(state->pendingBlackLeadWarning());
    state->applyBlackLeadThreshold("/v/long.mov", 12, 24, false);
    ASSERT_TRUE(state->pendingBlackLeadWarning());
    EXPECT_EQ(state->pendingBlackLeadWarning()->videoName, "long.mov");
    EXPECT_EQ(state->pendingBlackLeadWarning()->frames, 12);
    state->applyBlackLeadThreshold("/v/other.mov", 50, 24, false);
    EXPECT_EQ(state->pendingBlackLeadWarning()->videoName, "long.mov");  // one pending at a time
    // The defaults belong to the shared test environment, so the threshold is taken out again for
    // the tests that follow.
    defaults->remove("check.blackLeadIn.threshold");
}

}  // namespace
}  // namespace tarvello
