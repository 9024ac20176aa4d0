// The real program on a virtual X display, read over the accessibility bus as
// a screen reader reads it from the moment the program starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <optional>
#include <thread>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/DropZoneEmptyState.h"
#include "UI/DesktopSession.h"
#include "UI/ScreenReaderSession.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using namespace testing::desktop;

// The program on the display with a screen reader listening from its start.
void startReadFromTheStart(ScreenReaderSession& reader) {
    if (DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}) || screenReaderMissing())
        GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    startSessionBus(reader);
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<WindowGeometry> settled;
    reader.desktop.start(settled, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
}

// The empty window's invitation offers the game as an action, as its triple
// click with Alt does, to a reader that listened while the window was made.
TEST(ScreenReaderDesktop, TheEmptyDropZoneOffersTheGame) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(screenReaderFinds(reader.desktop,
                                  {"action", localized("drop.empty", "en"),
                                   DropZoneEmptyState::startGameAction().toStdString()},
                                  60s));
}

// The main window's pop-ups are read by the row they stand in: the video and
// the audio pop-up, both showing "Keep Original", as "Video" and "Audio".
TEST(ScreenReaderDesktop, TheSettingsPopUpsAreNamedByTheirRows) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    for (const char* key : {"settings.video", "settings.audio"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(screenReaderFinds(reader.desktop, {"role", localized(key, "en"), "combo box"}, 60s));
    }
}

// A finished job's row is read with its menu's items; a click gives the list
// the keyboard, and the menu key, then Shift+F10, open the row's menu, which
// the screen reader reads while it is open.
TEST(ScreenReaderDesktop, AFinishedJobsRowOffersItsMenuAndTheKeyboardOpensIt) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    DesktopSession& session = reader.desktop;
    const fs::path folder = session.home.path / "spot";
    const auto spot = makeSecondLongSpot(folder, "Spot");
    secondStartHandsOver(session, spot);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(1500ms);
    const auto deliveries = [&] {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path() != spot[0] && entry.path().extension() == ".mov" &&
                !entry.path().filename().string().starts_with("."))
                found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(startUntilWritten(session, deliveries, 1, false, 90s).size(), 1u) << "Start made no movie";

    const std::string remove = localized("task.removeFromList", "en");
    const auto row = screenReaderReads(session, {"action", "", remove}, 60s);
    ASSERT_TRUE(row) << "no row offers " << remove;
    EXPECT_NE(row->find(localized("status.showInFinder", "en")), std::string::npos) << *row;
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(row->c_str() + row->find(" at "), " at %d %d", &x, &y), 2) << *row;

    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    tool("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y), "click", "1"}, session.environment);
    for (const char* key : {"Menu", "shift+F10"}) {
        SCOPED_TRACE(key);
        std::this_thread::sleep_for(500ms);
        tool("xdotool", {"key", "--clearmodifiers", key}, session.environment);
        EXPECT_TRUE(screenReaderFinds(session, {"role", remove, "menu item"}, 30s)) << "the menu is not read";
        tool("xdotool", {"key", "Escape"}, session.environment);
    }
}

// The focus moves a screen reader is told, read as they arrive.
struct FocusListener {
    Child probe;
    QString heard;
    int read = 0;

    void start(const DesktopSession& session, std::chrono::seconds length) {
        QProcessEnvironment environment;
        environment.insert("PATH", qEnvironmentVariable("PATH"));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", session.environment.value("DBUS_SESSION_BUS_ADDRESS"));
        probe.process.setProcessEnvironment(environment);
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        probe.process.start("/usr/bin/python3", {QString::fromStdString((fs::path(root ? root : ".") / "tests" / "UI" / "FocusProbe.py").string()),
                                                 QString::number(length.count())});
        ASSERT_TRUE(waitFor([&] { return take().contains("LISTENING"); }, 20s)) << "the focus listener did not start";
        // The program learns of a new listener over the bus.
        std::this_thread::sleep_for(1500ms);
        read = int(heard.size());
    }
    QString take() {
        probe.process.waitForReadyRead(50);
        heard += QString::fromUtf8(probe.process.readAllStandardOutput());
        return heard;
    }
    // The focus lines that came since the last call: waits up to `timeout` for
    // the first, then until the moves have settled (a widget's focus and then its row's).
    QStringList since(std::chrono::milliseconds timeout) {
        QStringList lines;
        const auto gather = [&] {
            take();
            const int end = int(heard.lastIndexOf('\n')) + 1;
            if (end <= read) return false;
            for (const QString& line : heard.mid(read, end - read).split('\n', Qt::SkipEmptyParts))
                if (line.startsWith("FOCUS ")) lines << line.mid(6);
            read = end;
            return true;
        };
        if (!waitFor([&] { return gather() && !lines.isEmpty(); }, timeout)) return lines;
        while (waitFor(gather, 1s)) {
        }
        return lines;
    }
};

// Whether the screen reader reads `what` at this moment (no failure when not).
bool readsNow(const DesktopSession& session, const std::vector<std::string>& what) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    std::vector<std::string> command{
        "/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + session.environment.value("DBUS_SESSION_BUS_ADDRESS").toStdString(),
        "/usr/bin/python3", (fs::path(root ? root : ".") / "tests" / "UI" / "AccessibleProbe.py").string(), "1"};
    command.insert(command.end(), what.begin(), what.end());
    return testing::runTool(command, 30s).exitCode == 0;
}

// Two jobs that failed on a full volume: the keyboard alone reaches their
// rows in the running program, Tab into the job list telling the screen
// reader the first failed row, the arrows moving between the two, each move
// telling the reader the row, and the menu key opening the focused row's menu.
TEST(ScreenReaderDesktop, FailedRowsTakeTheKeyboardAndTellTheReaderEachMove) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    DesktopSession& session = reader.desktop;
    auto volume = testing::ScratchMount::make(session.home.path / "volume", "4m");
    if (!volume) GTEST_SKIP() << "this process may not mount a small volume";
    const fs::path folder = volume->path() / "spots";
    auto files = makeSecondLongSpot(folder, "Short");
    // A second spot of another length, so that each mix finds its picture.
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    picture.videoFrames = 75;
    testing::makeMediaFixture(folder / "Long.mov", picture);
    testing::FixtureRecipe mix;
    mix.frames = 3 * 48000;
    testing::makeMediaFixture(folder / "Long mix.wav", mix);
    files.insert(files.end(), {folder / "Long.mov", folder / "Long mix.wav"});
    secondStartHandsOver(session, files);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(volume->fill());

    // Start until both jobs have failed; their alert is answered from the keyboard.
    const std::string retry = localized("task.retry", "en");
    const std::string failed = localized("status.failed", "en");
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    ASSERT_TRUE(waitFor([&] {
        if (session.shownAlert()) {
            session.answerAlert("Return", 5s);
            return false;
        }
        if (readsNow(session, {"row", "Short mix.mov", failed}) && readsNow(session, {"row", "Long mix.mov", failed}))
            return true;
        if (std::chrono::steady_clock::now() - lastPress > 5s) {
            session.pressStart();
            lastPress = std::chrono::steady_clock::now();
        }
        return false;
    }, 150s)) << "the two jobs did not fail";
    waitFor([&] { return !session.shownAlert() || (session.answerAlert("Return", 5s), false); }, 20s);

    FocusListener listener;
    listener.start(session, 240s);
    if (::testing::Test::HasFatalFailure()) return;
    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    QStringList walk;
    QString first;
    for (int tab = 0; tab < 60 && first.isEmpty(); ++tab) {
        tool("xdotool", {"key", "--clearmodifiers", "Tab"}, session.environment);
        for (const QString& stop : listener.since(2s)) {
            walk << stop;
            // A job's row, named by its delivery (the drop zone's rows are its sources).
            if (stop.startsWith("list item\tShort mix.mov\t") || stop.startsWith("list item\tLong mix.mov\t")) first = stop;
        }
    }
    ASSERT_FALSE(first.isEmpty()) << "Tab never brought a row of the job list the focus; it stopped at: "
                                  << walk.join(" | ").toStdString();
    EXPECT_TRUE(first.contains(QString::fromStdString(failed))) << first.toStdString();
    // Down goes to the other row and Up back.
    tool("xdotool", {"key", "--clearmodifiers", "Down"}, session.environment);
    const QStringList down = listener.since(5s);
    ASSERT_FALSE(down.isEmpty()) << "Down told the reader nothing";
    EXPECT_TRUE(down.last().startsWith("list item\t") && down.last() != first && down.last().contains(QString::fromStdString(failed)))
        << first.toStdString() << " then " << down.join(" | ").toStdString();
    tool("xdotool", {"key", "--clearmodifiers", "Up"}, session.environment);
    const QStringList up = listener.since(5s);
    ASSERT_FALSE(up.isEmpty()) << "Up told the reader nothing";
    EXPECT_EQ(up.last().toStdString(), first.toStdString());
    tool("xdotool", {"key", "--clearmodifiers", "Menu"}, session.environment);
    EXPECT_TRUE(screenReaderFinds(session, {"role", localized("task.removeFromList", "en"), "menu item"}, 30s))
        << "the failed row's menu is not read";
    tool("xdotool", {"key", "Escape"}, session.environment);
}

}  // namespace
}  // namespace tarvello
