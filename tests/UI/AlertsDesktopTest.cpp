// The main window's questions on a real X display with a window manager: a
// question about a large batch stays within the screen, its buttons with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QtCore/QSocketNotifier>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/WindowSurroundings.h"
#include "UI/DesktopSession.h"
#include "support/TestRoles.h"

// Raises the question TARVELLO_ALERT_CASE names ("mono": 300 mono files,
// "problems": a drop of 300 unreadable files) over a main window and reports
// the box's X window and every button's place on the screen.
TARVELLO_TEST_ROLE(LongAlertOnX) {
    using namespace tarvello;
    int argc = 1;
    char name[] = "long-alert";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    AppState state;
    WindowSurroundings::install(state);
    QWidget window;
    window.setObjectName(QStringLiteral("main"));
    window.resize(1100, 700);
    window.show();
    auto* alerts = new MainViewAlerts(state, &window);
    const std::string which = std::getenv("TARVELLO_ALERT_CASE") ? std::getenv("TARVELLO_ALERT_CASE") : "";
    std::vector<std::filesystem::path> files;
    QStringList problems;
    for (int i = 1; i <= 300; ++i) {
        files.push_back("/batch/Spot_30s_Version_" + std::to_string(i) + "_DX_stereo_mix.wav");
        problems << QStringLiteral("“Spot_30s_Version_%1.wav” cannot be read as audio or picture.").arg(i);
    }
    if (which == "mono") {
        state.pendingMonoChainURLs.set(files);
        state.pendingMonoWarning.set(files);
    } else {
        state.errorMessage.set(problems.join('\n'));
    }
    const bool shown = tarvello::testing::spinUntil(
        [&] { return alerts->shownBox() && alerts->shownBox()->isVisible(); }, std::chrono::seconds(30));
    if (!shown) {
        tarvello::testing::report("nobox");
        return 1;
    }
    // Placed: the window manager has framed the window and the box, and neither
    // has moved for a while. Where it puts the box depends on when it framed the
    // window, so only its coming to rest is waited for.
    QMessageBox* box = alerts->shownBox();
    QRect lastWindow, lastBox;
    auto restingSince = std::chrono::steady_clock::now();
    const auto placed = [&] {
        const auto framed = [](const QWidget& w) { return w.frameGeometry() != w.geometry(); };
        if (!framed(window) || !framed(*box)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (window.frameGeometry() != lastWindow || box->frameGeometry() != lastBox) {
            lastWindow = window.frameGeometry();
            lastBox = box->frameGeometry();
            restingSince = now;
        }
        return now - restingSince >= std::chrono::milliseconds(300);
    };
    const bool settled = tarvello::testing::spinUntil(placed, std::chrono::seconds(20));
    std::string line = "box " + std::to_string(box->winId()) + (settled ? " placed" : " unplaced");
    for (QAbstractButton* button : box->findChildren<QAbstractButton*>()) {
        if (!button->isVisible()) continue;
        const QRect placed(button->mapToGlobal(QPoint(0, 0)), button->size());
        char entry[96];
        std::snprintf(entry, sizeof entry, " %d,%d,%d,%d", placed.x(), placed.y(), placed.width(), placed.height());
        line += entry;
    }
    tarvello::testing::report(line);
    QSocketNotifier parentGone(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&parentGone, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
    });
    return QApplication::exec();
}

namespace tarvello {
namespace {

using namespace testing::desktop;

TEST(AlertsDesktop, AQuestionAboutAFewHundredFilesKeepsItsButtonsOnTheScreen) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " missing";
    constexpr int screenWidth = 1920, screenHeight = 1080;
    testing::ShortTempFolder home("tarvello-alerts");
    Child server, manager;
    const QString display = startVirtualDisplay(server, QStringLiteral("1920x1080x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
    const QProcessEnvironment x = privateHomeEnvironment(home.path, display);
    QString messages;
    ASSERT_TRUE(startWindowManager(manager, x, messages)) << messages.toStdString();
    for (const char* which : {"mono", "problems"}) {
        SCOPED_TRACE(which);
        testing::RoleProcess role("LongAlertOnX", {{"DISPLAY", ":" + display.toStdString()},
                                                   {"QT_QPA_PLATFORM", "xcb"},
                                                   {"HOME", home.path.string()},
                                                   {"XDG_CONFIG_HOME", (home.path / "config").string()},
                                                   {"XDG_RUNTIME_DIR", (home.path / "runtime").string()},
                                                   {"TARVELLO_ALERT_CASE", which},
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}});
        const auto reported = role.readReport(60s);
        ASSERT_TRUE(reported) << "no report";
        const QStringList words = QString::fromStdString(*reported).split(' ', Qt::SkipEmptyParts);
        ASSERT_GE(words.size(), 4) << *reported;
        ASSERT_EQ(words[0], "box") << *reported;
        EXPECT_EQ(words[2].toStdString(), "placed") << "the window manager's placement never came: " << *reported;
        const auto box = geometryOf("0x" + QString::number(words[1].toULongLong(), 16), x);
        ASSERT_TRUE(box);
        EXPECT_GE(box->y, 0);
        EXPECT_LE(box->y + box->height, screenHeight) << "the box is " << box->height << " px tall";
        EXPECT_LE(box->x + box->width, screenWidth);
        for (qsizetype i = 3; i < words.size(); ++i) {
            const QStringList rect = words[i].split(',');
            ASSERT_EQ(rect.size(), 4) << words[i].toStdString();
            EXPECT_GE(rect[1].toInt(), 0) << words[i].toStdString();
            EXPECT_LE(rect[1].toInt() + rect[3].toInt(), screenHeight) << "a button below the screen's edge";
            EXPECT_LE(rect[0].toInt() + rect[2].toInt(), screenWidth);
        }
        EXPECT_EQ(role.finish(20s), 0);
    }
}

}  // namespace
}  // namespace tarvello
