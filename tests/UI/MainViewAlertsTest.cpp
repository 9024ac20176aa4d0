#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/MainViewAlertsFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MainViewAlertsTest : public testing::MainViewAlertsFixture {};

MediaFile alertsListedAudio(const fs::path& path, std::int64_t channels) {
    return MediaFile("id-" + path.string(), path, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                     AudioInfo{48000, channels, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                     std::nullopt, std::nullopt, std::nullopt);
}

TEST_F(MainViewAlertsTest, MonoQuestionListsAFewFilesAndCancelGivesTheStartBack) {
    EXPECT_EQ(MainViewAlerts::monoFileList({}), "");
    EXPECT_EQ(MainViewAlerts::monoFileList({"/a/x.wav", "/b/y z.wav", "/c/Ü.wav"}), "x.wav, y z.wav, Ü.wav");
    std::vector<fs::path> many;
    for (int i = 1; i <= 300; ++i) many.push_back("/batch/Take " + std::to_string(i) + ".wav");
    EXPECT_EQ(MainViewAlerts::monoFileList(many), "Take 1.wav, Take 2.wav, Take 3.wav, Take 4.wav, Take 5.wav " +
                                                      localizedFormat("alert.list.more", {std::int64_t{295}}));

    const std::vector<fs::path> files{"/a/one.wav", "/a/two.wav"};
    state->startreservierungen.set({files.begin(), files.end()});
    state->pendingMonoChainURLs.set(files);
    state->pendingMonoWarning.set(files);
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::mono);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("one.wav, two.wav")));
    ASSERT_NE(button(box, "action.cancel"), nullptr);
    button(box, "action.cancel")->click();
    EXPECT_TRUE(testing::spinUntil([&] { return !state->pendingMonoWarning(); }, 5s));
    EXPECT_TRUE(state->startreservierungen().empty()) << "a cancelled start keeps nothing reserved";
    EXPECT_EQ(alerts->shownBox(), nullptr);
}

// A file of one channel is no stereo file whose channels agree: each is asked
// about in its own words.
TEST_F(MainViewAlertsTest, TheMonoQuestionTellsSingleChannelFilesFromStereoOnes) {
    const fs::path voice = "/a/VO_line.wav", twin = "/a/Twin.wav";
    state->audioFiles.set({alertsListedAudio(voice, 1), alertsListedAudio(twin, 2)});
    struct Case {
        std::vector<fs::path> mono;
        std::string message;
    };
    for (const Case& c : {Case{{voice}, localizedFormat("check.mono.message.single", {"VO_line.wav"})},
                          Case{{twin}, localizedFormat("check.mono.message", {"Twin.wav"})},
                          Case{{twin, voice}, localizedFormat("check.mono.message.both", {"VO_line.wav", "Twin.wav"})}}) {
        state->pendingMonoWarning.set(c.mono);
        QMessageBox* box = waitForBox(MainViewAlerts::Kind::mono);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->informativeText().toStdString(), c.message);
        state->pendingMonoWarning.set(std::nullopt);
        ASSERT_TRUE(testing::spinUntil([&] { return alerts->shownBox() == nullptr; }, 5s));
    }
}

// Start with a pair in doubt asks before anything is laid in: the box, titled
// as its question, names the pair and what speaks against it, leaving it out
// is the default and lays in the others. Cancel, Escape and the window's
// close each end the question with nothing laid, and it comes back only with
// the next Start.
TEST_F(MainViewAlertsTest, APairInDoubtIsAskedAboutAndLeftOutByDefault) {
    std::vector<std::vector<MatchPair>> laid;
    state->lengthCheckSteps.enqueueDeduzEzuruPairJob = [&](AppState&, std::vector<MatchPair> pairs,
                                                           std::map<MatchPair, LengthResolution>) {
        laid.push_back(std::move(pairs));
    };
    state->deduzEzuruVideos.set({testing::mediaFile("/p/Promo02_4K.mov", 25.0), testing::mediaFile("/p/Promo03_HD.mov", 25.0)});
    const MatchPair sure{"/m/Promo03_HD_mix.wav", "/p/Promo03_HD.mov"}, doubtful{"/m/Promo02_UHD_mix.wav", "/p/Promo02_4K.mov"};
    MatchResult result;
    result.pairs = {sure, doubtful};
    const std::string against = localizedFormat("match.note.guideOfAnotherMix", {"Promo02_4K_mix.wav", "Promo02_UHD_mix.wav"});
    result.pairEvidence[doubtful] = {{MatchEvidenceKind::selection, MatchEvidenceState::conflicts, against, false}};
    state->deduzEzuruResult.set(result);

    const std::function<void(QMessageBox*)> endings[] = {
        [&](QMessageBox* box) { button(box, "action.cancel")->click(); },
        [](QMessageBox* box) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        },
        [](QMessageBox* box) { box->close(); },
        [&](QMessageBox* box) { button(box, "action.pairsInDoubt.leaveOut")->click(); }};
    for (std::size_t ending = 0; ending < std::size(endings); ++ending) {
        SCOPED_TRACE(ending);
        state->startDeduzEzuruProcessing();
        QMessageBox* box = waitForBox(MainViewAlerts::Kind::pairsInDoubt);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), text("check.pairsInDoubt.title"));
        EXPECT_EQ(box->windowTitle(), text("check.pairsInDoubt.title"));
        EXPECT_TRUE(box->informativeText().contains(QString::fromStdString(
            localizedFormat("check.pairsInDoubt.pair", {"Promo02_UHD_mix.wav", "Promo02_4K.mov"}))));
        EXPECT_TRUE(box->informativeText().contains(QString::fromStdString(against)));
        ASSERT_NE(button(box, "action.pairsInDoubt.layIn"), nullptr);
        EXPECT_EQ(box->defaultButton(), button(box, "action.pairsInDoubt.leaveOut"));
        endings[ending](box);
        ASSERT_TRUE(testing::spinUntil([&] { return !state->pairsInDoubt() && state->sessionTasks().empty(); }, 10s));
        // However long one looks, the question stays away until the next Start.
        testing::spinUntil([] { return false; }, 1500ms);
        EXPECT_EQ(alerts->shownBox(), nullptr);
        EXPECT_FALSE(state->pairsInDoubt());
    }
    ASSERT_EQ(laid.size(), 1u) << "ended without an answer, the start lays in nothing";
    EXPECT_EQ(laid[0], std::vector<MatchPair>{sure});
}

// With every pair of the start in doubt the box offers no others to lay in,
// and leaving them out says that nothing was laid in. A drop while it asks
// joins the question: its pairs are named and go with the answer.
TEST_F(MainViewAlertsTest, WithEveryPairInDoubtLeavingThemOutSaysSoAndADropJoinsTheQuestion) {
    std::vector<std::vector<MatchPair>> laid;
    state->lengthCheckSteps.enqueueDeduzEzuruPairJob = [&](AppState&, std::vector<MatchPair> pairs,
                                                           std::map<MatchPair, LengthResolution>) {
        laid.push_back(std::move(pairs));
    };
    state->deduzEzuruVideos.set({testing::mediaFile("/p/Promo02_4K.mov", 25.0), testing::mediaFile("/p/Promo03_HD.mov", 25.0)});
    const MatchPair doubtful{"/m/Promo02_UHD_mix.wav", "/p/Promo02_4K.mov"}, later{"/m/Promo03_HD_mix.wav", "/p/Promo03_HD.mov"},
        laterInDoubt{"/m/Promo03_UHD_mix.wav", "/p/Promo03_HD.mov"};
    MatchResult result;
    result.pairs = {doubtful};
    const MatchEvidence against{MatchEvidenceKind::selection, MatchEvidenceState::conflicts, "carries another mix", false};
    result.pairEvidence[doubtful] = {against};
    state->deduzEzuruResult.set(result);

    state->startDeduzEzuruProcessing();
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::pairsInDoubt);
    ASSERT_NE(box, nullptr);
    const QString pairLine =
        QString::fromStdString(localizedFormat("check.pairsInDoubt.pair", {"Promo02_UHD_mix.wav", "Promo02_4K.mov"}) +
                               " \u2014 carries another mix");
    EXPECT_EQ(box->informativeText(), QString::fromStdString(localizedFormat("check.pairsInDoubt.message.all",
                                                                             {pairLine.toStdString()})));
    EXPECT_EQ(button(box, "action.pairsInDoubt.layIn"), nullptr) << "no others to lay in beside them";
    ASSERT_NE(button(box, "action.pairsInDoubt.layInAll"), nullptr);
    button(box, "action.pairsInDoubt.leaveOut")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return !state->pairsInDoubt(); }, 10s));
    EXPECT_EQ(state->notice(), text("check.pairsInDoubt.noneLaid"));
    EXPECT_TRUE(laid.empty());

    // Asked again; meanwhile a drop brings a sure pair and one more in doubt.
    state->startDeduzEzuruProcessing();
    box = waitForBox(MainViewAlerts::Kind::pairsInDoubt);
    ASSERT_NE(box, nullptr);
    result.pairs = {doubtful, later, laterInDoubt};
    result.pairEvidence[laterInDoubt] = {against};
    state->deduzEzuruResult.set(result);
    state->refreshPairsInDoubt();
    const QString laterLine = QString::fromStdString(
        localizedFormat("check.pairsInDoubt.pair", {"Promo03_UHD_mix.wav", "Promo03_HD.mov"}));
    ASSERT_TRUE(testing::spinUntil([&] { return alerts->shownBox() && alerts->shownBox()->informativeText().contains(laterLine); }, 5s));
    box = alerts->shownBox();
    button(box, "action.pairsInDoubt.leaveOut")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return !laid.empty() && state->sessionTasks().empty(); }, 10s));
    EXPECT_EQ(laid, std::vector<std::vector<MatchPair>>{{later}}) << "the dropped sure pair goes with the answer";
}

// Problems of one large drop, a line each, and the files a relink found: a few
// lines and the count of the others.
TEST_F(MainViewAlertsTest, LongListsInAlertsAreCutToAFewLines) {
    QStringList problems;
    for (int i = 1; i <= 40; ++i) problems << QStringLiteral("Broken %1.wav cannot be read").arg(i);
    state->errorMessage.set(problems.join('\n'));
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::error);
    ASSERT_NE(box, nullptr);
    const QStringList shown = box->informativeText().split('\n');
    ASSERT_EQ(shown.size(), MainViewAlerts::listedLines + 1);
    EXPECT_EQ(shown.front(), problems.front());
    EXPECT_EQ(shown.back().toStdString(), localizedFormat("alert.list.more", {std::int64_t{40 - MainViewAlerts::listedLines}}));
    state->errorMessage.set(std::nullopt);

    std::vector<AAFUnusedMedium> unused(12);
    for (std::size_t i = 0; i < unused.size(); ++i) {
        unused[i].file = "/found/Stem " + std::to_string(i) + ".wav";
        unused[i].reason = AAFUnusedMedium::Reason::unreadable;
    }
    const std::string list = MainViewAlerts::relinkUnusedList(unused);
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), std::ptrdiff_t(MainViewAlerts::listedNames));
    EXPECT_TRUE(list.ends_with(localizedFormat("alert.list.more", {std::int64_t{7}})));
}

TEST_F(MainViewAlertsTest, ErrorOkClearsMessageAndTitleAndAStateThatGoesClosesTheBoxUnanswered) {
    state->errorMessage.set(QStringLiteral("broken.txt cannot be read"));
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::error);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), text("error.unsupportedFile.title"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("broken.txt cannot be read"));
    state->errorTitle.set(QStringLiteral("Title"));
    button(box, "action.ok")->click();
    EXPECT_TRUE(testing::spinUntil([&] { return !state->errorMessage() && !state->errorTitle(); }, 5s));

    // A question the state withdraws (a reset) leaves without an answer.
    state->pendingBlackLeadWarning.set(BlackLeadWarning{"picture.mov", 12, "0.48"});
    box = waitForBox(MainViewAlerts::Kind::blackLeadIn);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("picture.mov")));
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("12")));
    state->pendingBlackLeadWarning.set(std::nullopt);
    EXPECT_TRUE(testing::spinUntil([&] { return alerts->shownBox() == nullptr; }, 5s));
}

// A box of intake problems says over its lines what they say together, also
// when the state's title changes while it shows; a cut copy noted a second
// time (inspected on two roads) leaves the box's lines and title as they were.
TEST_F(MainViewAlertsTest, AProblemBoxFollowsTheStatesTitleAndAProblemToldAgainChangesNothing) {
    const auto shortTitle = text("error.wavShorterThanHeader.title");
    const MediaFile::HeaderShortfall cut{3, 1};
    state->noteHeaderShortfall("/takes/cut.wav", cut);
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::error);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), shortTitle);
    const QString refused = QString::fromStdString(localizedFormat("error.unsupportedFile", {std::string("notes.wav")}));
    state->showIntakeProblem(refused);
    EXPECT_TRUE(testing::spinUntil([&] { return box->text() == text("error.unsupportedFile.title"); }, 5s));
    const QString both = *state->errorMessage();
    EXPECT_EQ(both.split(QLatin1Char('\n')).size(), 2);
    state->noteHeaderShortfall("/takes/cut.wav", cut);
    EXPECT_EQ(*state->errorMessage(), both);
    EXPECT_EQ(state->errorAlertTitle(), text("error.unsupportedFile.title"));
    // The title a state gives once the box shows reaches the box.
    state->errorTitle.set(shortTitle);
    EXPECT_TRUE(testing::spinUntil([&] { return box->text() == shortTitle && box->windowTitle() == shortTitle; }, 5s));
    EXPECT_EQ(alerts->shownBox(), box);
}

TEST_F(MainViewAlertsTest, OneBoxAtATimeInOrderOfUrgency) {
    state->pendingBlackLeadWarning.set(BlackLeadWarning{"p.mov", 3, "0.12"});
    state->errorMessage.set(QStringLiteral("first"));
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::error);
    ASSERT_NE(box, nullptr);
    button(box, "action.ok")->click();
    box = waitForBox(MainViewAlerts::Kind::blackLeadIn);
    ASSERT_NE(box, nullptr);
    button(box, "action.ok")->click();
    EXPECT_TRUE(testing::spinUntil([&] { return !state->pendingBlackLeadWarning() && !alerts->shownBox(); }, 5s));
}

// The black lead-in held a quick drop back before anything was written: once
// read, the alert offers Start, which delivers; OK, its default, delivers
// nothing. With nothing to start there is no Start to offer.
TEST_F(MainViewAlertsTest, TheBlackLeadInAlertOffersStartWhenThereIsSomethingToStart) {
    int started = 0;
    state->hooks.startProcessing = [&](AppState&) { ++started; };
    state->pendingBlackLeadWarning.set(BlackLeadWarning{"p.mov", 50, "2.00"});
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::blackLeadIn);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(button(box, "action.start"), nullptr) << "Start offered with nothing to start";
    const QString notDelivered = QString::fromStdString(localized("warning.blackLeadIn.notDeliveredYet"));
    EXPECT_FALSE(box->informativeText().contains(notDelivered));
    button(box, "action.ok")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return !alerts->shownBox(); }, 5s));

    testing::listPictureAndMix(*state);
    ASSERT_TRUE(state->canStartProcessing());
    for (const char* answer : {"action.ok", "action.start"}) {
        SCOPED_TRACE(answer);
        state->pendingBlackLeadWarning.set(BlackLeadWarning{"p.mov", 50, "2.00"});
        box = waitForBox(MainViewAlerts::Kind::blackLeadIn);
        ASSERT_NE(box, nullptr);
        ASSERT_NE(button(box, "action.start"), nullptr);
        // Held back before anything was written, it says so.
        EXPECT_TRUE(box->informativeText().contains(notDelivered)) << box->informativeText().toStdString();
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), button(box, "action.ok"));
        button(box, answer)->click();
        ASSERT_TRUE(testing::spinUntil([&] { return !state->pendingBlackLeadWarning() && !alerts->shownBox(); }, 5s));
    }
    EXPECT_EQ(started, 1);
}

// A real picture's black lead-in is told as long as it was measured; black that
// outlasts the scan of the picture's head is told as a lower bound, never as
// the scan's own length.
TEST_F(MainViewAlertsTest, TheBlackLeadInAlertTellsTheLengthMeasuredOrALowerBound) {
    testing::TempDir dir;
    const auto defaults = TarvelloTestEnvironment::defaults();
    defaults->set("check.blackLeadIn.enabled", true);
    defaults->set("check.blackLeadIn.threshold", std::int64_t{3});
    struct Case {
        int blackFrames;  // at 25 fps
        const char* key;
        std::int64_t frames;
        double seconds;
    };
    for (const Case& c : {Case{30, "warning.blackLeadIn.message", 30, 1.2},
                          Case{75, "warning.blackLeadIn.message.atLeast", 50, 2.0}}) {
        SCOPED_TRACE(c.blackFrames);
        const fs::path movie = testing::blackEdgedMovie(dir / (std::to_string(c.blackFrames) + ".mov"), c.blackFrames, 25, 0);
        state->referenceVideo.set(MediaFile("id-" + movie.string(), movie, MediaKind::video, 4.0, 4.0, 4.0,
                                            VideoInfo{160, 90, 25.0, "h264", std::nullopt}, std::nullopt, nullptr, false,
                                            std::nullopt, std::nullopt, std::nullopt));
        state->analyzeBlackLeadIn(movie);
        QMessageBox* box = waitForBox(MainViewAlerts::Kind::blackLeadIn);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->informativeText().toStdString(),
                  localizedFormat(c.key, {movie.filename().string(), c.frames,
                                          QLocale().toString(c.seconds, 'f', 2).toStdString()}));
        button(box, "action.ok")->click();
        ASSERT_TRUE(testing::spinUntil([&] { return !state->pendingBlackLeadWarning() && !alerts->shownBox(); }, 5s));
    }
    defaults->remove("check.blackLeadIn.enabled");
    defaults->remove("check.blackLeadIn.threshold");
}

// The quick-drop window is up and the main window hidden: a question waits for
// the main window and then stands over it, named by its title.
TEST_F(MainViewAlertsTest, AQuestionRaisedWhileTheWindowIsHiddenWaitsForIt) {
    window->hide();
    state->pendingBlackLeadWarning.set(BlackLeadWarning{"p.mov", 50, "2.00"});
    testing::spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(alerts->shownBox(), nullptr) << "a box opened without its window";
    window->show();
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::blackLeadIn);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), window.get());
    EXPECT_EQ(box->windowTitle(), text("warning.blackLeadIn.title"));
    // Placed anew (the window manager's placement), the window takes its question along.
    window->move(window->pos() + QPoint(240, 120));
    EXPECT_TRUE(testing::spinUntil(
        [&] { return (box->frameGeometry().center() - window->frameGeometry().center()).manhattanLength() <= 2; }, 5s));
}

}  // namespace
}  // namespace tarvello
