// The quick-drop window's view: its phases over real jobs, its status texts,
// its controls and their conditions, and how it looks.
#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QAction>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPaintEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropView.h"
#include "Tarvello/App/QuickDrop/QuickDropLooks.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/AlertBoxes.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace MiniDropRules;

// The paths are names only and no file is created: "job0" reads /tmp/job0.wav and writes
// "/tmp/job0 out.wav".
JobPtr makeJob(const std::string& name) {
    JobSpec spec;
    spec.displayName = name;
    spec.sourceAudioURL = fs::path("/tmp") / (name + ".wav");
    spec.outputURL = fs::path("/tmp") / (name + " out.wav");
    return std::make_shared<Job>(std::move(spec));
}

// Real jobs driven through their states; the display follows them.
struct Batch {
    std::vector<JobPtr> jobs;
    Facts facts;
    // Carried from one refresh to the next and changed in place. The phase depends on what was
    // shown before, so the order of the refreshes in a test matters.
    Display display;
    double now = 1000;

    JobPtr add(JobState state = JobState::waiting()) {
        // The name comes from the count before the append, so the first job is job0.
        jobs.push_back(makeJob("job" + std::to_string(jobs.size())));
        jobs.back()->setState(std::move(state));
        return jobs.back();
    }
    void refresh() { refreshPhase(display, facts, jobSnapshots(jobs), now); }
    // Joins the text's key and its count, if there is one, into a single string, such as
    // "miniQuickDrop.processingCount 1/2".
    std::string status() const {
        const auto text = statusText(display);
        if (!text.count) return text.key;
        return text.key + " " + std::to_string(text.count->first) + "/" + std::to_string(text.count->second);
    }
};

TEST(QuickDropPhases, ABatchCountsItsJobsThenShowsSuccessForTwoAndAHalfSeconds) {
    Batch batch;
    batch.facts.isAwaitingAudio = true;
    batch.refresh();
    EXPECT_EQ(batch.display.phase, MiniDropPhase::waitingForAudio);
    EXPECT_EQ(batch.status(), "miniQuickDrop.awaitingAudio");
    batch.facts.isAwaitingAudio = false;

    auto first = batch.add();
    auto second = batch.add();
    struct Step {
        std::function<void()> change;
        double advance;
        MiniDropPhase phase;
        double progress;
        std::string status;
    };
    // The first number of the count is the job being worked on, so two waiting jobs already read
    // 1/2. Progress is the mean over the batch with each job held to 0 to 1: 0.5 and a waiting job
    // give 0.25, 1.7 counts as 1 and gives 0.5, and a done job beside one at -3 gives 0.5 again.
    // The last two rows end the success: after 2.4 s it still stands, and a further 0.1 s makes up
    // the 2.5 s.
    const std::vector<Step> steps{
        {[] {}, 0, MiniDropPhase::processing, 0, "miniQuickDrop.processingCount 1/2"},
        {[&] { first->setState(JobState::running(0.5)); }, 0.2, MiniDropPhase::processing, 0.25,
         "miniQuickDrop.processingCount 1/2"},
        {[&] { first->setState(JobState::running(1.7)); }, 0.2, MiniDropPhase::processing, 0.5,
         "miniQuickDrop.processingCount 1/2"},
        {[&] { first->setState(JobState::done()); second->setState(JobState::running(-3)); }, 0.2,
         MiniDropPhase::processing, 0.5, "miniQuickDrop.processingCount 2/2"},
        {[&] { second->setState(JobState::done()); }, 0.2, MiniDropPhase::success, 1, "miniQuickDrop.completed"},
        {[] {}, 2.4, MiniDropPhase::success, 1, "miniQuickDrop.completed"},
        {[] {}, 0.1, MiniDropPhase::idle, 0, "drop.empty"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // The job changes first, then the clock moves, then the display looks, so a success starts
        // at the time already advanced.
        steps[i].change();
        batch.now += steps[i].advance;
        batch.refresh();
        EXPECT_EQ(batch.display.phase, steps[i].phase);
        EXPECT_NEAR(batch.display.batchProgress, steps[i].progress, 1e-9);
        EXPECT_EQ(batch.status(), steps[i].status);
    }
}

TEST(QuickDropPhases, BatchesThatEndWithoutDoneJobsOrWithAttentionShowNoSuccess) {
    // Neither ending leaves a done job, so the display goes straight on to the phase the facts ask
    // for, and the progress returns to 0.
    for (const auto& end : {JobState::failed("x"), JobState::cancelled()}) {
        Batch batch;
        auto job = batch.add(JobState::running(0.3));
        batch.refresh();
        ASSERT_EQ(batch.display.phase, MiniDropPhase::processing);
        job->setState(end);
        batch.facts.isAwaitingVideo = true;
        batch.refresh();
        EXPECT_EQ(batch.display.phase, MiniDropPhase::waitingForVideo);
        EXPECT_EQ(batch.display.batchProgress, 0);
    }
    Batch attention;
    auto job = attention.add();
    attention.refresh();
    job->setState(JobState::done());
    // Set before the refresh that first sees the job done; that refresh would otherwise begin the
    // success.
    attention.facts.needsMainWindowAttention = true;
    attention.refresh();
    EXPECT_EQ(attention.display.phase, MiniDropPhase::idle);
}

TEST(QuickDropPhases, EarlierJobsDoNotCountAndNewJobsWaitForTheSuccessToEnd) {
    Batch batch;
    // Both jobs are done before the first refresh, so they belong to no batch the display has seen
    // begin.
    batch.add(JobState::done());
    batch.add(JobState::done());
    batch.refresh();
    EXPECT_EQ(batch.display.phase, MiniDropPhase::idle) << "done before the view looked";
    for (int i = 0; i < 3; ++i) batch.add();
    batch.refresh();
    // Five jobs are listed, but the two earlier ones are left out of the total.
    EXPECT_EQ(batch.status(), "miniQuickDrop.processingCount 1/3");
    // Indexes 2 to 4 are the three jobs of this batch; 0 and 1 were done from the start.
    for (int i = 2; i < 5; ++i) batch.jobs[i]->setState(JobState::done());
    batch.refresh();
    ASSERT_EQ(batch.display.phase, MiniDropPhase::success);
    batch.add();
    batch.now += 1;
    batch.refresh();
    EXPECT_EQ(batch.display.phase, MiniDropPhase::success) << "new jobs do not cut the success short";
    // 1 s and 1.5 s make up the 2.5 s of the success, and the job that waited now starts a batch
    // of its own.
    batch.now += 1.5;
    batch.refresh();
    EXPECT_EQ(batch.display.phase, MiniDropPhase::processing);
    // The baseline is the number of jobs that came before the batch. With 5 of the 6 behind it,
    // the new job counts as 1/1.
    EXPECT_EQ(batch.display.batchBaseline, 5);
    EXPECT_EQ(batch.status(), "miniQuickDrop.processingCount 1/1");
}

TEST(QuickDropPhases, FileChecksWithoutJobsAreProcessingThatAnalyses) {
    // Either of the first two facts is enough by itself, with no job in the list.
    for (auto facts : {Facts{true, false}, Facts{false, true}}) {
        Batch batch;
        batch.facts = facts;
        batch.refresh();
        EXPECT_EQ(batch.display.phase, MiniDropPhase::processing);
        EXPECT_EQ(batch.status(), "miniQuickDrop.analyzing");
        // The workspace holds audio alone and the settings ask for a conversion, so it is the
        // check in progress that withholds the offer.
        EXPECT_FALSE(canConvertOnly(batch.display, facts, {false, true, true, true}));
        batch.facts = {};
        batch.refresh();
        EXPECT_EQ(batch.display.phase, MiniDropPhase::idle) << "nothing became done: no success";
    }
}

TEST(QuickDropRules, ConvertOnlyOffersAPictureOrAudioAloneThatTheSettingsConvert) {
    struct Row {
        Workspace workspace;
        bool offered;
    };
    const Display idle;
    // The flags are picture, audio, picture settings that ask for a conversion, and audio settings
    // that differ from the standard. Only the flag that belongs to the medium present counts: a
    // picture with just the audio flag is not offered. With both media, or with neither, the offer
    // is withheld even though both settings flags are set.
    for (const auto& [workspace, offered] : {
             Row{{true, false, true, false}, true},
             Row{{true, false, false, true}, false},
             Row{{false, true, false, true}, true},
             Row{{false, true, true, false}, false},
             Row{{true, true, true, true}, false},
             Row{{false, false, true, true}, false},
         }) {
        EXPECT_EQ(canConvertOnly(idle, {}, workspace), offered)
            << workspace.hasVideo << workspace.hasAudio << workspace.videoSettingsRequestConversion
            << workspace.audioSettingsDifferFromStandard;
    }
    // The workspace is the one offered in the first row, so the refusals come from the running job
    // and from the success phase.
    Display running;
    running.runningJobs = 1;
    EXPECT_FALSE(canConvertOnly(running, {}, {true, false, true, false}));
    Display success;
    success.phase = MiniDropPhase::success;
    EXPECT_FALSE(canConvertOnly(success, {}, {true, false, true, false}));
}

TEST(QuickDropRules, ForceFieldLabelAndSpokenSummary) {
    using K = MiniForceFieldRetainedKind;
    // A kind already retained decides, whatever files are there. Without one, a medium that is
    // alone names the label, and with both or neither the first file to come is kept.
    EXPECT_STREQ(forceFieldLabelKey(K::video, false, true), "miniQuickDrop.forceField.keepVideo");
    EXPECT_STREQ(forceFieldLabelKey(K::audio, true, false), "miniQuickDrop.forceField.keepAudio");
    EXPECT_STREQ(forceFieldLabelKey(std::nullopt, false, true), "miniQuickDrop.forceField.keepAudio");
    EXPECT_STREQ(forceFieldLabelKey(std::nullopt, true, false), "miniQuickDrop.forceField.keepVideo");
    EXPECT_STREQ(forceFieldLabelKey(std::nullopt, true, true), "miniQuickDrop.forceField.keepFirstFile");
    EXPECT_STREQ(forceFieldLabelKey(std::nullopt, false, false), "miniQuickDrop.forceField.keepFirstFile");

    // The status is left out when it equals the text for empty, the third argument. A full stop is
    // added after "Done" but not after a status that already ends in an ellipsis or a question
    // mark.
    EXPECT_EQ(accessibilitySummary("Quick Drop.", "Empty", "Empty", "Off."), "Quick Drop. Off.");
    EXPECT_EQ(accessibilitySummary("Quick Drop.", "Done", "Empty", "Off."), "Quick Drop. Done. Off.");
    EXPECT_EQ(accessibilitySummary("Quick Drop.", "Checking\u2026", "Empty", "On."), "Quick Drop. Checking\u2026 On.");
    EXPECT_EQ(accessibilitySummary("Quick Drop.", "Ready?", "Empty", "On."), "Quick Drop. Ready? On.");
}

TEST(QuickDropRules, SignatureChangesWithEachFactAndTheDoneCount) {
    const std::vector<JobSnapshot> none;
    const auto base = statusSignature({}, none);
    EXPECT_EQ(statusSignature({}, none), base);
    std::set<std::uint64_t> seen{base};
    for (auto facts : {Facts{true}, Facts{false, true}, Facts{false, false, true}, Facts{false, false, false, true},
                       Facts{false, false, false, false, true}})
        EXPECT_TRUE(seen.insert(statusSignature(facts, none)).second);
    EXPECT_TRUE(seen.insert(statusSignature({}, {{JobListPhase::running, JobState::running(0.1)}})).second);
    EXPECT_TRUE(seen.insert(statusSignature({}, {{JobListPhase::done, JobState::done()}})).second);
    // A running and a waiting job give the same signature. A status that depended on the progress
    // could therefore not be renewed by watching this value alone.
    EXPECT_EQ(statusSignature({}, {{JobListPhase::running, JobState::running(0.1)}}),
              statusSignature({}, {{JobListPhase::waiting, JobState::waiting()}}))
        << "progress alone is no change";
}

TEST(QuickDropRules, AttentionSwitchFiresAtFirstAndOnEachRise) {
    // The switch remembers the last value it saw. It answers true when the need is there at the
    // first look or has just come up, and false while the need lasts; seeing false arms it again.
    MiniAufmerksamkeitsWeiche atStart;
    EXPECT_TRUE(atStart.observe(true));
    EXPECT_FALSE(atStart.observe(true));
    EXPECT_FALSE(atStart.observe(false));
    EXPECT_TRUE(atStart.observe(true));
    MiniAufmerksamkeitsWeiche quiet;
    EXPECT_FALSE(quiet.observe(false));
    EXPECT_TRUE(quiet.observe(true));
}

TEST(QuickDropRules, StatusLineShrinksInQuarterPointsDownToItsMinimum) {
    // A text 20 points wide per point of size.
    auto measure = [](double size) { return size * 20; };
    // At 20 points of width per point of size, 400 would allow 20 and the maximum of 16.5 is kept.
    // A width of 300 gives 300 / 20 = 15, and 295 gives 14.75, one quarter step less. A width of
    // 10 would need 0.5, so the minimum of 12.5 holds and the text stays wider than its place.
    EXPECT_EQ(QuickDropLooks::fittedFontSize(400, 16.5, 12.5, measure), 16.5);
    EXPECT_EQ(QuickDropLooks::fittedFontSize(300, 16.5, 12.5, measure), 15);
    EXPECT_EQ(QuickDropLooks::fittedFontSize(295, 16.5, 12.5, measure), 14.75);
    EXPECT_EQ(QuickDropLooks::fittedFontSize(10, 16.5, 12.5, measure), 12.5);
    int calls = 0;
    // The comma expression counts the call and then returns a width that would never fit.
    EXPECT_EQ(QuickDropLooks::fittedFontSize(10, 14, 14, [&](double) { return ++calls, 1000.0; }), 14);
    EXPECT_EQ(calls, 0) << "equal sizes measure nothing";
    EXPECT_NEAR(QuickDropLooks::breathingScale(QuickDropLooks::breathingValue(123, true)), 1.0025, 1e-12);
    // A tiny progress draws no arc at all, and one above 1 is held to the full circle.
    EXPECT_EQ(QuickDropLooks::arcLength(MiniDropPhase::processing, 0.0005), 0);
    EXPECT_EQ(QuickDropLooks::arcLength(MiniDropPhase::processing, 1.4), 1);
    // The rows go from all conditions set to none. The strength does not simply fall along the
    // way: with just the last flag it is 0.15, with no flag 0.17.
    EXPECT_EQ(QuickDropLooks::veilStrength(true, true, MiniDropPhase::success, true), 0.24);
    EXPECT_EQ(QuickDropLooks::veilStrength(false, true, MiniDropPhase::idle, true), 0.19);
    EXPECT_EQ(QuickDropLooks::veilStrength(false, false, MiniDropPhase::idle, true), 0.15);
    EXPECT_EQ(QuickDropLooks::veilStrength(false, false, MiniDropPhase::idle, false), 0.17);
}

// The view over a real application state and its job manager.
struct QuickDropView : ::testing::Test {
    void SetUp() override {
        // The application object has to exist before a widget is made, and the language is fixed
        // because the tests compare English texts.
        testing::uiApplication();
        setLanguageOverride("en");
        state = std::make_unique<AppState>();
        // Replaces the real processing by a counter, so a start can be checked without a
        // conversion being run.
        state->hooks.startProcessing = [this](AppState&) { ++starts; };
        environment.now = [this] { return now; };
        // A fixed reference time, a fixed random number and reduced motion keep the picture still
        // from run to run, which the comparison with reference images needs.
        environment.referenceTime = [] { return 0.0; };
        environment.forceField.now = [this] { return now; };
        environment.forceField.lowPowerMode = [] { return false; };
        environment.forceField.random = [] { return std::uint64_t{7}; };
        environment.reduceMotion = [] { return true; };
        environment.switchToMainWindow = [this] { ++switches; };
        // Made last, because the view is handed a reference to the state and a copy of the
        // finished environment.
        view = std::make_unique<MiniQuickDropView>(*state, environment);
    }
    void TearDown() override {
        // The view goes first since it refers to the state. Deletions that were put off are then
        // carried out, so that nothing of this test is left over for the next one.
        view.reset();
        state.reset();
        testing::flushDeletes();
    }
    void addAudio(const fs::path& url) {
        // A placeholder entry is enough for the workspace to count as holding audio; the path need
        // not lead to a file.
        state->audioFiles.modify([&](auto& files) { files.push_back(AppState::loadingPlaceholder(url, MediaKind::audio)); });
    }
    void setJobs(std::vector<JobPtr> jobs) { state->jobManager().setJobs(std::move(jobs)); }
    // Gives changes of the state their turn of the event loop, on which the view takes them up.
    // Tests call it between a change and the check of its effect.
    void settle() { QCoreApplication::sendPostedEvents(); QCoreApplication::processEvents(); }

    MiniQuickDropView::Environment environment;
    // The functions above read this through the fixture, so a test moves the view's time by
    // changing it.
    double now = 50;
    int starts = 0;
    int switches = 0;
    // Declared before the view, so the view would also be destroyed first if SetUp ended early.
    std::unique_ptr<AppState> state;
    std::unique_ptr<MiniQuickDropView> view;
};

TEST_F(QuickDropView, ShownItMarksMiniModeAndFollowsRealJobsWithPolling) {
    view->show();
    EXPECT_TRUE(state->isMiniModeActive());
    EXPECT_EQ(view->phase(), MiniDropPhase::idle);
    // An idle view runs no polling; it begins with the running job below.
    EXPECT_FALSE(view->isPolling());

    auto job = makeJob("a");
    job->setState(JobState::running(0.5));
    setJobs({job});
    settle();
    EXPECT_EQ(view->phase(), MiniDropPhase::processing);
    EXPECT_TRUE(view->isPolling());
    EXPECT_EQ(view->statusText(), QStringLiteral("Processing 1 of 1"));
    // Digits of equal width keep the line from shifting sideways as the numbers change.
    EXPECT_EQ(view->statusLabel()->inputs().usesMonospacedDigits, true);

    job->setState(JobState::done());
    settle();
    EXPECT_EQ(view->phase(), MiniDropPhase::success);
    // The test's clock does not run by itself, so the 2.5 s of success are skipped and the phase
    // is refreshed by hand.
    now += 2.5;
    view->refreshPhase(now);
    EXPECT_EQ(view->phase(), MiniDropPhase::idle);

    view->hide();
    EXPECT_FALSE(state->isMiniModeActive());
}

// Counts the paint events of one widget and the area they cover.
struct PaintCounter : QObject {
    int paints = 0;
    qint64 area = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            // The rectangles of a region do not overlap, so their sum is the area to be painted;
            // the bounding rectangle would count gaps as well.
            for (const QRect& rect : static_cast<QPaintEvent*>(event)->region()) area += qint64(rect.width()) * rect.height();
        }
        return false;
    }
};

// Lets real time pass with the event loop running, so that timers fire, unlike settle, which just
// handles what is already waiting.
void runLoopFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST_F(QuickDropView, IdleFramesRedrawOnlyWhatMoves) {
    double moment = 1000;
    // Hides the fixture's member of the same name. Motion is allowed here and the animation's time
    // comes from a variable, so real timers tick while the picture stays the same until that
    // variable moves.
    MiniQuickDropView::Environment environment;
    environment.now = [this] { return now; };
    environment.referenceTime = [&moment] { return moment; };
    environment.forceField.now = [this] { return now; };
    environment.forceField.lowPowerMode = [] { return false; };
    environment.forceField.random = [] { return std::uint64_t{7}; };
    environment.reduceMotion = [] { return false; };
    // A second view over the same state; the fixture's own view is never shown in this test.
    MiniQuickDropView idle(*state, environment);
    PaintCounter panel;
    PaintCounter glyph;
    idle.installEventFilter(&panel);
    idle.glyph()->installEventFilter(&glyph);
    idle.show();
    ASSERT_TRUE(idle.glyph()->isTicking());
    // Lets the paints that come with showing the window pass, so the counts taken next are a
    // steady base.
    runLoopFor(200);
    ASSERT_GE(panel.paints, 1);

    // Ticks whose picture would not change draw nothing.
    const int panelPaints = panel.paints;
    const int glyphPaints = glyph.paints;
    // The timers go on ticking during this wait, so unchanged counts mean that the ticks asked for
    // no paint, not that there were none.
    runLoopFor(400);
    EXPECT_EQ(panel.paints, panelPaints);
    EXPECT_EQ(glyph.paints, glyphPaints);

    // A second later the glow has drifted and the symbol breathed: both draw,
    // a breath only the glyph's own rectangle, and the still layers (the
    // blurred glyph shadow among them) are not drawn again.
    moment += 1;
    ASSERT_TRUE(testing::spinUntil([&] { return panel.paints > panelPaints && glyph.paints > glyphPaints; },
                                   std::chrono::seconds(5)));
    const qint64 glyphArea = qint64(idle.glyph()->width()) * idle.glyph()->height();
    // The area is summed from the first paint on, so the equation holds only if the paints add up
    // to the glyph's full rectangle each time.
    EXPECT_EQ(glyph.area, glyph.paints * glyphArea);
    // Drawn once when first shown and kept since, although the panel itself has been painted
    // again.
    EXPECT_EQ(idle.stillLayerRenders(), 1);

    // A new look draws them once more.
    idle.setIncreasedContrast(true);
    ASSERT_TRUE(testing::spinUntil([&] { return idle.stillLayerRenders() == 2; }, std::chrono::seconds(5)));
}

TEST_F(QuickDropView, AskedForAttentionItSwitchesToTheMainWindowOncePerNeed) {
    // The need exists before the view is shown, so the view has to notice it on opening and not
    // just when it changes.
    state->errorMessage.set(QStringLiteral("boom"));
    view->show();
    EXPECT_EQ(switches, 1);
    settle();
    EXPECT_EQ(switches, 1);
    // Clearing the message ends the need. Without this pause the second message would be the same
    // need going on and would switch nothing.
    state->errorMessage.set(std::nullopt);
    settle();
    state->errorMessage.set(QStringLiteral("again"));
    settle();
    EXPECT_EQ(switches, 2);
}

// A quick drop that left pairs in doubt out sends the user to the main
// window once, which says what was left out; the quick-drop window opened
// again stays open.
TEST_F(QuickDropView, PairsInDoubtSendTheUserToTheMainWindowOnceAndTheWindowOpensAgain) {
    // A pair names its audio first and its video second.
    const MatchPair sure{"/m/a.wav", "/p/A.mov"}, doubtful{"/m/b.wav", "/p/B.mov"};
    state->deduzEzuruVideos.set({testing::mediaFile(sure.videoURL, 25.0), testing::mediaFile(doubtful.videoURL, 25.0)});
    MatchResult result;
    result.pairs = {sure, doubtful};
    // Evidence that conflicts puts the second pair in doubt; the first has no such entry.
    result.pairEvidence[doubtful] = {{MatchEvidenceKind::selection, MatchEvidenceState::conflicts, "carries a.wav", false}};
    state->deduzEzuruResult.set(result);
    // Just the sure pair was processed, so the doubtful one counts as left out.
    state->deduzEzuruProcessedPairs.set({sure});
    view->show();
    settle();
    EXPECT_EQ(switches, 1);
    // The notice names the files without their folders: /m/b.wav appears as b.wav.
    EXPECT_EQ(state->notice().value_or(QString()).toStdString(),
              localizedFormat("quickDrop.pairsInDoubt.leftOut", {localizedFormat("check.pairsInDoubt.pair", {"b.wav", "B.mov"})}));
    view->hide();
    // A new view has no memory of the old one, so that the user was already sent there must be
    // known outside the view. The new view is built before the assignment destroys the old one.
    view = std::make_unique<MiniQuickDropView>(*state, environment);
    view->show();
    settle();
    EXPECT_EQ(switches, 1) << "opened again, the quick-drop window stays";
}

// A black lead-in found in a quick drop is asked about over the quick-drop
// window the files were dropped on: no switch to the main window. Start in the
// question delivers from there; OK delivers nothing; either answer leaves the
// window as it was. A question the main window needs still switches.
TEST_F(QuickDropView, TheBlackLeadInQuestionStandsOverTheQuickDropWindow) {
    using namespace std::chrono_literals;
    auto* window = new QWidget;
    window->resize(MiniQuickDropView::panelWidth, MiniQuickDropView::panelHeight);
    // The window now counts as the view's owner as well, beside the fixture's pointer. This is
    // undone at the end of the test.
    view->setParent(window);
    view->show();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(state->isMiniModeActive());
    testing::listPictureAndMix(*state);
    // Without a workspace that can start, the start answer would have nothing to deliver and the
    // count below would prove nothing.
    ASSERT_TRUE(state->canStartProcessing());
    // Both answers run over the same workspace, first OK and then the start, so the single start
    // counted after the loop belongs to the second.
    for (const char* answer : {"action.ok", "action.start"}) {
        SCOPED_TRACE(answer);
        state->pendingBlackLeadWarning.set(BlackLeadWarning{"p.mov", 50, "2.00"});
        // The question appears on a later turn of the event loop, so it is waited for and not
        // looked up at once.
        ASSERT_TRUE(testing::spinUntil([&] { return view->blackLeadInQuestion() != nullptr; }, 5s));
        QMessageBox* box = view->blackLeadInQuestion();
        EXPECT_EQ(box->parentWidget(), window);
        // Window modality blocks the quick-drop window under the question and leaves other windows
        // usable.
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(box->informativeText().contains(
            QString::fromStdString(localized("warning.blackLeadIn.notDeliveredYet"))));
        EXPECT_EQ(switches, 0) << "the quick-drop window was swapped for the main window";
        EXPECT_FALSE(state->needsMainWindowAttention());
        ASSERT_NE(testing::alertButton(box, answer), nullptr);
        testing::alertButton(box, answer)->click();
        // An answer has to do both: clear the pending warning and take the box away. If the
        // warning stayed, the next round could not tell a new question from the old one.
        ASSERT_TRUE(testing::spinUntil(
            [&] { return !state->pendingBlackLeadWarning() && view->blackLeadInQuestion() == nullptr; }, 5s));
        EXPECT_TRUE(window->isVisible());
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(switches, 0);

    // Cleared elsewhere (a reset), the question goes unanswered.
    state->pendingBlackLeadWarning.set(BlackLeadWarning{"p.mov", 50, "2.00"});
    ASSERT_TRUE(testing::spinUntil([&] { return view->blackLeadInQuestion() != nullptr; }, 5s));
    state->pendingBlackLeadWarning.set(std::nullopt);
    ASSERT_TRUE(testing::spinUntil([&] { return view->blackLeadInQuestion() == nullptr; }, 5s));
    // Still the one start from the loop: a question that is withdrawn counts as no answer.
    EXPECT_EQ(starts, 1);
    state->errorMessage.set(QStringLiteral("boom"));
    settle();
    EXPECT_EQ(switches, 1);
    // Detached before the window is deleted; a parent deletes its children, and the fixture's
    // pointer would then delete the view a second time.
    view->setParent(nullptr);
    delete window;
}

TEST_F(QuickDropView, ControlsFollowTheWorkspaceAndTheirConditions) {
    view->show();
    EXPECT_EQ(view->resetButton(), nullptr);
    EXPECT_EQ(view->convertOnlyButton(), nullptr);
    // The spoken actions can be called even when their buttons do not exist, so they check the
    // conditions themselves and do nothing on an empty workspace.
    view->accessibilityReset();
    view->accessibilityConvertOnly();
    EXPECT_EQ(starts, 0);

    addAudio("/tmp/quick-a.wav");
    settle();
    ASSERT_NE(view->resetButton(), nullptr);
    // The standard settings keep audio as it is: nothing to convert alone.
    EXPECT_EQ(view->convertOnlyButton(), nullptr);
    EXPECT_EQ(view->forceFieldLabelKey(), std::string("miniQuickDrop.forceField.keepAudio"));

    // The context menu's switch calls nothing when set to what it is.
    int forceFieldChanges = 0;
    // The signal reports changes of many properties by name, so the others are filtered out.
    QObject::connect(state.get(), &AppState::propertyChanged, [&](const QString& name) {
        if (name == QLatin1String("isMiniForceFieldEnabled")) ++forceFieldChanges;
    });
    // The switch is already off; setting it off again must not report a change.
    view->setForceFieldSwitch(false);
    EXPECT_EQ(forceFieldChanges, 0);
    QMenu* menu = view->makeContextMenu();
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("Force Field: Keep Audio"));
    // Triggering the entry takes the same way as a user's choice and turns the field on with a
    // single report.
    menu->actions().front()->trigger();
    EXPECT_TRUE(state->isMiniForceFieldEnabled());
    EXPECT_EQ(forceFieldChanges, 1);
    delete menu;
    EXPECT_TRUE(view->accessibilitySummary().endsWith(QStringLiteral("Force field on.")));

    auto* accessible = QAccessible::queryAccessibleInterface(view.get());
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    // Both actions are listed although the convert button is absent at this point, so the list
    // does not change with the workspace.
    EXPECT_EQ(accessible->actionInterface()->actionNames(),
              (QStringList{QStringLiteral("Convert only"), QString::fromStdString(localized("action.reset"))}));
    // The view speaks for itself as one element, so its labels and buttons are not offered one by
    // one.
    EXPECT_EQ(accessible->childCount(), 0);
}

TEST_F(QuickDropView, OptionClickTogglesTheForceFieldAndAPlainPressMovesTheWindow) {
    view->show();
    int moves = 0;
    // Replaced by a counter, because a real move is handed over to the window system and would not
    // end within the test.
    view->optionClickLayer()->startWindowMove = [&](QWidget*) { ++moves; };
    QTest::mouseClick(view->optionClickLayer(), Qt::LeftButton, Qt::AltModifier, QPoint(40, 40));
    EXPECT_TRUE(state->isMiniForceFieldEnabled());
    EXPECT_EQ(moves, 0);
    QTest::mousePress(view->optionClickLayer(), Qt::LeftButton, {}, QPoint(40, 40));
    // The move begins with the press and does not wait for the release. The Alt key alone decides
    // between moving and toggling.
    EXPECT_EQ(moves, 1);
    EXPECT_TRUE(state->isMiniForceFieldEnabled());
    QTest::mouseRelease(view->optionClickLayer(), Qt::LeftButton, {}, QPoint(40, 40));
    QTest::mouseClick(view->optionClickLayer(), Qt::LeftButton, Qt::AltModifier, QPoint(40, 40));
    EXPECT_FALSE(state->isMiniForceFieldEnabled());
    // A secondary click passes the layer and opens the panel's menu.
    QContextMenuEvent secondary(QContextMenuEvent::Mouse, QPoint(40, 40), view->mapToGlobal(QPoint(40, 40)));
    // The event is sent to the layer and not to the view. It reaches the view's menu only because
    // Qt passes an event the layer does not accept on to its parent.
    QCoreApplication::sendEvent(view->optionClickLayer(), &secondary);
    QMenu* menu = view->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    menu->close();
    // The force field above never takes a click.
    EXPECT_TRUE(view->forceField()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(view->statusLabel()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(QuickDropView, OnlyAFullHoldResetsTheWorkspaceAndOnlyItsJobsAreCancelled) {
    view->show();
    ASSERT_TRUE(testing::spinUntil([&] { return view->windowHandle() && view->windowHandle()->isExposed(); },
                                   std::chrono::seconds(5)));
    addAudio("/tmp/quick-a.wav");
    auto reading = makeJob("quick-a");
    auto other = makeJob("elsewhere");
    JobSpec spec;
    spec.sourceAudioURL = fs::path("/tmp/quick-a.wav");
    spec.outputURL = "/tmp/quick-a out.wav";
    // This job reads the same path as the file in the workspace, which is what ties it to the
    // reset; the other job reads /tmp/elsewhere.wav.
    reading = std::make_shared<Job>(std::move(spec));
    setJobs({reading, other});
    settle();
    HoldToResetButton* reset = view->resetButton();
    ASSERT_NE(reset, nullptr);
    const QPoint inside = reset->rect().center();

    // Press and release follow each other with no time between, so the hold cannot complete.
    QTest::mousePress(reset, Qt::LeftButton, {}, inside);
    QTest::mouseRelease(reset, Qt::LeftButton, {}, inside);
    settle();
    EXPECT_EQ(state->audioFiles().size(), 1u) << "a click is no hold";

    QTest::mousePress(reset, Qt::LeftButton, {}, inside);
    // Waiting runs the event loop with the button still down, which lets the hold reach its full
    // time.
    EXPECT_TRUE(testing::spinUntil([&] { return state->audioFiles().empty(); }, std::chrono::seconds(5)));
    // The reset may already have removed the button, so it is looked up again; the earlier pointer
    // could lead to a deleted widget.
    if (view->resetButton()) QTest::mouseRelease(view->resetButton(), Qt::LeftButton, {}, inside);
    EXPECT_EQ(reading->listPhase(), JobListPhase::cancelled);
    // A job from elsewhere in the list keeps waiting, although the workspace was emptied.
    EXPECT_EQ(other->listPhase(), JobListPhase::waiting);
    settle();
    EXPECT_EQ(view->resetButton(), nullptr);
}

TEST_F(QuickDropView, DropsOfFilesReachTheIntakeOnTheNextTurn) {
    testing::TempDir folder;
    const fs::path wav = folder.path() / "drop.wav";
    // 4800 frames at 48000 per second make 0.1 s of sound. The file is real because this test goes
    // through the intake instead of adding a placeholder.
    testing::writeSineWav(wav, 48000, 2, 4800, -20, 440);
    view->show();
    auto* data = new QMimeData;
    // One local file and one web address: the drag is accepted for the sake of the file, and just
    // that one arrives in the list.
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(wav.string())), QUrl(QStringLiteral("https://x.invalid/a.wav"))});
    // The entry comes before the drop, as in a real drag; it marks the view as a target and the
    // drop takes the mark away.
    QDragEnterEvent enter(QPoint(100, 80), Qt::CopyAction, data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(view.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(view->isTargeted());
    QDropEvent drop(QPointF(100, 80), Qt::CopyAction, data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(view.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(view->isTargeted());
    EXPECT_TRUE(state->audioFiles().empty()) << "handed over on a later turn";
    // Taking up the file needs the event loop, so the list is watched with time to spare.
    EXPECT_TRUE(testing::spinUntil([&] { return state->audioFiles().size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(state->audioFiles().front().url(), wav);

    auto* web = new QMimeData;
    // With no local file at all the drag is refused on entry.
    web->setUrls({QUrl(QStringLiteral("https://x.invalid/b.wav"))});
    QDragEnterEvent refused(QPoint(100, 80), Qt::CopyAction, web, Qt::LeftButton, {});
    QCoreApplication::sendEvent(view.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
    // A drag event just points to its data and does not own it, so the test deletes both objects
    // after the last event that uses them.
    delete web;
    delete data;
}

// Idle, processing and success, light and dark.
TEST_F(QuickDropView, MatchesItsReferencesInEachPhaseAndAppearance) {
    view->show();
    auto running = makeJob("running");
    auto done = makeJob("done");
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        const std::string suffix = appearance == Appearance::dark ? "-dark" : "-light";
        setAppearance(view.get(), appearance);
        // The second round begins with the jobs of the first still listed. An empty list and a
        // jump of 10 s, longer than a success lasts, bring the view back to idle for either
        // appearance.
        setJobs({});
        running->setState(JobState::waiting());
        now += 10;
        view->refreshPhase(now);
        // Brings the widgets up to date with the phase straight away, so that the picture is taken
        // without waiting for the event loop.
        view->sync();
        ASSERT_EQ(view->phase(), MiniDropPhase::idle);
        testing::expectMatchesReference(testing::renderForReference(*view), "quickdrop-idle" + suffix);

        done->setState(JobState::done());
        // A fixed progress gives the arc the same length in each run.
        running->setState(JobState::running(0.5));
        setJobs({done, running});
        view->refreshPhase(now);
        view->sync();
        ASSERT_EQ(view->phase(), MiniDropPhase::processing);
        testing::expectMatchesReference(testing::renderForReference(*view), "quickdrop-processing" + suffix);

        running->setState(JobState::done());
        view->refreshPhase(now);
        view->sync();
        ASSERT_EQ(view->phase(), MiniDropPhase::success);
        testing::expectMatchesReference(testing::renderForReference(*view), "quickdrop-success" + suffix);
        // 3 s is more than the 2.5 s of a success, so the phase has ended before the next
        // appearance is set.
        now += 3;
        view->refreshPhase(now);
    }
}

}  // namespace
}  // namespace tarvello
