#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/MainViewAlertsFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MainViewAlertsTest : public testing::MainViewAlertsFixture {};

TEST_F(MainViewAlertsTest, MonoQuestionListsEveryFileAndCancelGivesTheStartBack) {
    EXPECT_EQ(MainViewAlerts::monoFileList({}), "");
    EXPECT_EQ(MainViewAlerts::monoFileList({"/a/x.wav", "/b/y z.wav", "/c/Ü.wav"}), "x.wav, y z.wav, Ü.wav");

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
