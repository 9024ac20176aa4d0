// The box that tells the user which separation model to place or replace, on a
// private session bus with no file manager and no folder opener: the outer
// test starts this executable again under dbus-run-session, where the tests of
// ModelAdviceBoxOnBus run.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/WindowSurroundings.h"
#include "support/PrivateSessionBus.h"
#include "support/QtTestApplication.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* adviceBusMarker = "TARVELLO_PRIVATE_MODEL_ADVICE_BUS";

TEST(ModelAdviceBox, RunsUnderAPrivateSessionBus) {
    testing::expectPassesUnderPrivateSessionBus(adviceBusMarker, "ModelAdviceBoxOnBus.*", std::chrono::seconds(120));
}

QDialog* shownAdviceBox() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QDialog*>(widget);
            box && box->objectName() == QStringLiteral("dudarEzedu.modelMissing") && box->isVisible())
            return box;
    return nullptr;
}

bool anyOtherBoxShown() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(widget) && widget->isVisible()) return true;
    return false;
}

// "Open Models Folder" with nothing on the desktop to open it: the box stays
// up, says so, and holds the folder's path selected in a field it can be
// copied from.
TEST(ModelAdviceBoxOnBus, WithNothingToOpenTheFolderTheBoxSaysSoAndHoldsThePath) {
    if (!std::getenv(adviceBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
    setLanguageOverride("en");
    testing::TempDir dir;
    const fs::path models = dir / "Models";
    fs::create_directories(models);
    testing::ScopedEnvironment path("PATH", (dir / "no-tools").string());
    fileManagerUnansweredHook() = nullptr;
    auto state = testing::makeState();
    WindowSurroundings::install(*state);

    const std::string title = localized("dudarEzedu.modelDamaged.title");
    state->dudarEzeduSeams.presentModelAdvice(title, "Replace “m.safetensors”.", models);
    ASSERT_TRUE(testing::spinUntil([] { return shownAdviceBox() != nullptr; }, 10s));
    QPointer<QDialog> box = shownAdviceBox();
    EXPECT_EQ(box->windowTitle().toStdString(), title);
    auto* advice = box->findChild<QLabel*>(QStringLiteral("advice"));
    ASSERT_TRUE(advice);
    EXPECT_EQ(advice->text(), QStringLiteral("Replace “m.safetensors”."));
    auto* unanswered = box->findChild<QLabel*>(QStringLiteral("unanswered"));
    auto* folder = box->findChild<QLineEdit*>(QStringLiteral("folderPath"));
    ASSERT_TRUE(unanswered && folder);
    EXPECT_FALSE(unanswered->isVisible());
    EXPECT_FALSE(folder->isVisible());

    QPushButton* open = nullptr;
    for (auto* button : box->findChildren<QPushButton*>())
        if (button->text().toStdString() == localized("dudarEzedu.modelMissing.openFolder")) open = button;
    ASSERT_TRUE(open);
    open->click();
    ASSERT_TRUE(testing::spinUntil([&] { return box && unanswered->isVisible(); }, 10s));
    EXPECT_TRUE(box->isVisible()) << "the box stays up";
    const QString told = QString::fromStdString(localizedFormat("reveal.noFileManager.folder", {models.string()}));
    EXPECT_TRUE(unanswered->text().startsWith(told)) << unanswered->text().toStdString();
    EXPECT_TRUE(folder->isVisible());
    EXPECT_TRUE(folder->isReadOnly());
    EXPECT_EQ(folder->text().toStdString(), models.string());
    EXPECT_EQ(folder->selectedText(), folder->text()) << "ready to copy";
    EXPECT_FALSE(anyOtherBoxShown()) << "said in the box itself, not in a second one";
    // The box grew to hold the reason and the path: nothing is cut off.
    QCoreApplication::processEvents();
    EXPECT_GE(unanswered->height(), unanswered->heightForWidth(unanswered->width())) << "the reason is whole";
    EXPECT_TRUE(box->rect().contains(folder->geometry())) << "the path is in the box";
    for (auto* button : box->findChildren<QPushButton*>())
        EXPECT_TRUE(box->rect().contains(button->mapTo(box.data(), button->rect().bottomRight())))
            << button->text().toStdString();

    // Closed, the box goes: no window may outlive the test.
    box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(box);
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
