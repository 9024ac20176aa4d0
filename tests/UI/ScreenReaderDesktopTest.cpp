// The real program on a virtual X display, read over the accessibility bus as
// a screen reader reads it from the moment the program starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>
#include <optional>
#include <thread>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/DropZoneEmptyState.h"
#include "UI/DesktopSession.h"
#include "UI/FocusChain.h"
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

// A one-second and a three-second spot, each a picture and its mix: the
// lengths tell which mix goes with which picture.
std::vector<fs::path> makeShortAndLongSpots(const fs::path& folder) {
    auto files = makeSecondLongSpot(folder, "Short");
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    picture.videoFrames = 75;
    testing::makeMediaFixture(folder / "Long.mov", picture);
    testing::FixtureRecipe mix;
    mix.frames = 3 * 48000;
    testing::makeMediaFixture(folder / "Long mix.wav", mix);
    files.insert(files.end(), {folder / "Long.mov", folder / "Long mix.wav"});
    return files;
}

// The element that has the focus, asked of the program as a screen reader
// asks when it looks (no event listened for): "<role>\t<name>\t<description>\t<x> <y> <w> <h>",
// "NOWINDOW" or "NOFOCUS".
struct FocusAsker {
    Child probe;
    QString heard;

    void start(const DesktopSession& session) {
        QProcessEnvironment environment;
        environment.insert("PATH", qEnvironmentVariable("PATH"));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", session.environment.value("DBUS_SESSION_BUS_ADDRESS"));
        probe.process.setProcessEnvironment(environment);
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        probe.process.start("/usr/bin/python3", {QString::fromStdString((fs::path(root ? root : ".") / "tests" / "UI" / "FocusedProbe.py").string())});
        ASSERT_TRUE(waitFor([&] { return line().has_value(); }, 60s)) << "the program never came on the accessibility bus";
    }
    std::optional<QString> line() {
        probe.process.waitForReadyRead(50);
        heard += QString::fromUtf8(probe.process.readAllStandardOutput());
        const auto end = heard.indexOf('\n');
        if (end < 0) return std::nullopt;
        const QString said = heard.left(end);
        heard.remove(0, end + 1);
        return said;
    }
    QString ask() {
        probe.process.write("?\n");
        std::optional<QString> said;
        waitFor([&] { return (said = line()).has_value(); }, 30s);
        if (!said) return QStringLiteral("NOANSWER");
        return said->startsWith("FOCUSED ") ? said->mid(8) : *said;
    }
};

// The stops Tab walks in the window that has the keyboard, as a screen reader
// finds each when it looks after the key: Tab after Tab until the walk comes
// back to a stop it found before, from the stop that stands highest and then
// leftmost. A Tab after which the focus stays where it was is a stop without
// a name.
std::vector<testing::ReadStop> walkedStops(const DesktopSession& session, FocusAsker& asker) {
    std::vector<testing::ReadStop> stops;
    QStringList lines;
    QString last = asker.ask();
    int silent = 0;
    for (int tab = 0; tab < 80 && silent < 3; ++tab) {
        tool("xdotool", {"key", "--clearmodifiers", "Tab"}, session.environment);
        QString now;
        // A move the program makes in steps (the list, then its row) is read once it rests.
        waitFor([&] {
            now = asker.ask();
            if (now == last || now.startsWith("NO") || now.startsWith("GONE")) return false;
            std::this_thread::sleep_for(300ms);
            return asker.ask() == now;
        }, 10s);
        if (now == last) {
            ++silent;
            stops.push_back({stops.empty() ? QRect() : stops.back().rect, QString(),
                             "(a Tab that told nothing after " + last.toStdString() + ")"});
            continue;
        }
        last = now;
        silent = 0;
        if (lines.contains(now)) break;
        lines << now;
        const QStringList said = now.split('\t');
        const QStringList box = said.value(3).split(' ');
        stops.push_back({box.size() == 4 ? QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt()) : QRect(),
                         said.value(1), (said.value(0) + " \"" + said.value(1) + "\" at " + said.value(3)).toStdString()});
    }
    // The highest row: stops whose tops lie within a few pixels of the highest.
    int highest = std::numeric_limits<int>::max();
    for (const auto& stop : stops) highest = std::min(highest, stop.rect.top());
    const auto first = std::min_element(stops.begin(), stops.end(), [&](const auto& a, const auto& b) {
        return std::pair(a.rect.top() > highest + 8, a.rect.left()) < std::pair(b.rect.top() > highest + 8, b.rect.left());
    });
    std::rotate(stops.begin(), first, stops.end());
    return stops;
}

std::string walkText(const std::vector<testing::ReadStop>& stops) {
    std::string text;
    for (const auto& stop : stops) text += "\n  " + stop.said;
    return text;
}

// Where the stop a screen reader names `name` stands in the walk (its end when none does).
std::ptrdiff_t stopNamed(const std::vector<testing::ReadStop>& stops, const std::string& name) {
    return std::find_if(stops.begin(), stops.end(), [&](const auto& stop) { return stop.name.toStdString() == name; }) -
           stops.begin();
}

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
    const auto files = makeShortAndLongSpots(folder);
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

// The running program walked with Tab as a screen reader finds each stop:
// the main window with two finished jobs listed and their files dropped
// again, the Inspector shown, and the Settings window; every stop is named
// and read in the order the layout reads, the Inspector after the workspace,
// the job list last.
TEST(ScreenReaderTabWalkDesktop, TheMainWindowAndSettingsInLayoutOrder) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    DesktopSession& session = reader.desktop;
    const fs::path folder = session.home.path / "spots";
    const auto files = makeShortAndLongSpots(folder);
    secondStartHandsOver(session, files);
    if (::testing::Test::HasFatalFailure()) return;
    const auto deliveries = [&] {
        std::vector<fs::path> found;
        for (const char* name : {"Short mix.mov", "Long mix.mov"}) {
            std::error_code error;
            if (fs::file_size(folder / name, error) > 0 && !error) found.push_back(folder / name);
        }
        return found;
    };
    ASSERT_EQ(startUntilWritten(session, deliveries, 2, true, 180s).size(), 2u) << "Start made no movies";
    // The same files again, so that the workspace and the Inspector hold them beside the finished jobs.
    secondStartHandsOver(session, files);
    if (::testing::Test::HasFatalFailure()) return;

    FocusAsker asker;
    asker.start(session);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string reset = localized("action.reset", "en"), clearOpen = localized("match.clearOpen.a11y", "en");
    const std::string exportJobs = localized("export.jobs.button.help", "en"), clearJobs = localized("action.clearCompleted.a11y", "en");
    // The workspace holds the four files, and the Inspector shows what they matched: the program shows
    // it by itself when a drop matches, and its key hides it when it shows, so the key only where it does not.
    ASSERT_TRUE(screenReaderFinds(session, {"role", reset, "push button"}, 60s)) << "the workspace did not show";
    if (!readsNow(session, {"role", clearOpen, "push button"})) {
        tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
        tool("xdotool", {"key", "--clearmodifiers", "ctrl+shift+i"}, session.environment);
    }
    ASSERT_TRUE(screenReaderFinds(session, {"role", clearOpen, "push button"}, 60s)) << "the Inspector did not show";
    // The panels slide in: the walk reads where they come to rest.
    std::this_thread::sleep_for(1500ms);
    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    ASSERT_TRUE(waitFor([&] { return !asker.ask().startsWith("NOWINDOW"); }, 30s)) << "the main window never became active";

    const auto stops = walkedStops(session, asker);
    const std::string walked = walkText(stops);
    EXPECT_EQ(testing::readingOrderFaults(stops), std::vector<std::string>{}) << walked;
    // The workspace, the Inspector, then the job list: Export and Clear in its heading, then a row.
    const auto resetAt = stopNamed(stops, reset), clearOpenAt = stopNamed(stops, clearOpen);
    const auto exportAt = stopNamed(stops, exportJobs);
    EXPECT_LT(resetAt, clearOpenAt) << walked;
    EXPECT_LT(clearOpenAt, exportAt) << walked;
    EXPECT_EQ(stopNamed(stops, clearJobs), exportAt + 1) << walked;
    ASSERT_EQ(exportAt + 3, std::ptrdiff_t(stops.size())) << walked;
    EXPECT_TRUE(stops.back().said.starts_with("list item ")) << walked;
    // The drop zone, read by the picture that has the keyboard.
    const auto picture = std::find_if(stops.begin(), stops.end(), [](const auto& stop) { return stop.name.endsWith(".mov"); });
    EXPECT_LT(picture - stops.begin(), resetAt) << walked;

    tool("xdotool", {"key", "--clearmodifiers", "ctrl+comma"}, session.environment);
    ASSERT_TRUE(waitFor([&] { return session.shownWindowCount() >= 2; }, 30s)) << "Settings did not open";
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(waitFor([&] { return !asker.ask().startsWith("NOWINDOW"); }, 30s)) << "Settings never became active";
    const auto settings = walkedStops(session, asker);
    ASSERT_GE(settings.size(), 3u) << walkText(settings);
    // The pane's tabs first, its Reset last.
    EXPECT_EQ(settings.front().name.toStdString(), localized("prefs.tab.general", "en")) << walkText(settings);
    EXPECT_EQ(settings.back().name.toStdString(), localized("prefs.resetAll.button", "en")) << walkText(settings);
    EXPECT_EQ(testing::readingOrderFaults(settings), std::vector<std::string>{}) << walkText(settings);
}

}  // namespace
}  // namespace tarvello
