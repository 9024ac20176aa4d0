#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtGui/QImage>
#include <QtGui/QPixmap>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Design/ApplicationIcon.h"
#include "Tarvello/App/MainWindow/MainWindowFrameRules.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropWindowStyler.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"
#include "support/TestRoles.h"
#include "support/ScopedEnvironment.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace testing::desktop;

// Started with standard streams closed, as wrappers, launchers and scripts
// leave them: the program shows its window and ends when told. Closed, the
// number went to the next descriptor opened, and log lines written to it
// went into the signal socket (read as a signal to end) or the X connection.
TEST(MainWindowDesktop, StartsWithItsStandardStreamsClosed) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    for (const char* closing : {"2>&-", "<&- >&- 2>&-", "<&-", ">&-", ">&- 2>&-"}) {
        SCOPED_TRACE(closing);
        DesktopSession session;
        session.program = "/bin/sh";
        session.arguments << "-c" << QStringLiteral("exec \"$0\" %1").arg(QString::fromLatin1(closing))
                          << QString::fromStdString((buildFolder() / "bin" / "tarvello").string());
        session.windowTimeout = 45s;
        std::optional<WindowGeometry> settled;
        session.start(settled);
        if (::testing::Test::HasFatalFailure()) return;
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(session.application.process.state(), QProcess::Running);
        ::kill(pid_t(session.application.process.processId()), SIGTERM);
        ASSERT_TRUE(session.application.process.waitForFinished(30000)) << "still running 30 s after the signal";
        EXPECT_EQ(session.application.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(session.application.process.exitCode(), 0);
    }
}

// The inspector's shortcut grows the main window by its width, the top-left
// corner unmoved.
TEST(MainWindowDesktop, InspectorGrowsTheWindowUnderAWindowManager) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> before;
    session.start(before);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const QString& window = session.window;

    tool("xdotool", {"windowactivate", "--sync", window}, environment);
    ASSERT_TRUE(tool("xdotool", {"key", "--window", window, "--clearmodifiers", "ctrl+shift+i"}, environment));
    std::optional<WindowGeometry> after;
    EXPECT_TRUE(waitFor(
        [&] {
            after = geometryOf(window, environment);
            return after && after->width == before->width + 301;
        },
        10s))
        << "width before " << before->width << ", after " << (after ? after->width : -1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->x, before->x);
    EXPECT_EQ(after->y, before->y);
    EXPECT_EQ(after->height, before->height);
}

// The program's windows carry its icon, which a window manager and a task
// bar show; the main window as every other.
TEST(MainWindowDesktop, TheWindowCarriesTheProgramsIcon) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> before;
    session.start(before);
    if (::testing::Test::HasFatalFailure()) return;
    // The icons the window hands the desktop, as width, height and ARGB pixels one after the other.
    const auto property = tool("xprop", {"-id", session.window, "-notype", "32c", "_NET_WM_ICON"}, session.environment);
    ASSERT_TRUE(property);
    std::vector<std::uint32_t> values;
    for (const QString& number : property->section('=', 1).split(',', Qt::SkipEmptyParts))
        values.push_back(number.trimmed().toUInt());
    // Each icon the window carries is the program's own, drawn at that size (a
    // desktop without one shows a generic window there).
    testing::uiApplication();
    int icons = 0;
    for (std::size_t at = 0; at + 2 <= values.size();) {
        const int width = int(values[at]), height = int(values[at + 1]);
        ASSERT_TRUE(width > 0 && height > 0 && at + 2 + std::size_t(width * height) <= values.size());
        const QImage ours =
            applicationIcon().pixmap(QSize(width, height), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(ours.size(), QSize(width, height));
        int differing = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const QRgb shown = values[at + 2 + std::size_t(y * width + x)], drawn = ours.pixel(x, y);
                const bool transparent = qAlpha(shown) < 16 && qAlpha(drawn) < 16;
                if (!transparent && (std::abs(qRed(shown) - qRed(drawn)) > 8 || std::abs(qGreen(shown) - qGreen(drawn)) > 8 ||
                                     std::abs(qBlue(shown) - qBlue(drawn)) > 8 || std::abs(qAlpha(shown) - qAlpha(drawn)) > 8))
                    ++differing;
            }
        EXPECT_LE(differing, width * height / 100) << width << "x" << height;
        ++icons;
        at += 2 + std::size_t(width * height);
    }
    EXPECT_GT(icons, 0);
}

// The program's settings as the running program stored them.
std::shared_ptr<Defaults> programDefaults(const DesktopSession& session, testing::ScopedEnvironment& scoped) {
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    EXPECT_EQ(Defaults::storageDirectory(), session.home.path / "config" / "Tarvello" / "defaults");
    return Defaults::suite(std::string(Defaults::standardSuiteName));
}

// Panel toggles at any pace, each answered late by the window manager: once
// both panels are closed, the window stands where it stood at its size, and
// the stored base frame never took a panel's extent or an in-between frame.
TEST(MainWindowDesktop, RandomPanelTogglesBringTheWindowAndItsBaseFrameBack) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> before;
    session.start(before);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const QString& window = session.window;
    testing::ScopedEnvironment scoped;
    const auto store = programDefaults(session, scoped);
    std::optional<std::string> base;
    ASSERT_TRUE(waitFor([&] { return (base = store->string(MainWindowFrameRules::baseFrameKey)).has_value(); }, 10s));

    tool("xdotool", {"windowactivate", "--sync", window}, environment);
    std::mt19937 random(49);
    bool inspector = false, jobs = false;
    const auto press = [&](bool inspectorKey) {
        ASSERT_TRUE(tool("xdotool", {"key", "--window", window, "--clearmodifiers", inspectorKey ? "ctrl+shift+i" : "ctrl+shift+j"},
                         environment));
        (inspectorKey ? inspector : jobs) = !(inspectorKey ? inspector : jobs);
    };
    for (int step = 0; step < 16; ++step) {
        press(random() % 2 == 0);
        static constexpr int pauses[] = {0, 60, 200, 500};
        std::this_thread::sleep_for(std::chrono::milliseconds(pauses[random() % std::size(pauses)]));
    }
    if (inspector) press(true);
    if (jobs) press(false);

    std::optional<WindowGeometry> after;
    EXPECT_TRUE(waitFor(
        [&] {
            after = geometryOf(window, environment);
            return after && after->x == before->x && after->y == before->y && after->width == before->width &&
                   after->height == before->height;
        },
        10s))
        << "before " << before->x << "," << before->y << " " << before->width << "x" << before->height << ", after "
        << (after ? after->x : -1) << "," << (after ? after->y : -1) << " " << (after ? after->width : -1) << "x"
        << (after ? after->height : -1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(store->string(MainWindowFrameRules::baseFrameKey), base);
}

// At 150 % and 200 % the default window is taller than the screen: it opens
// fitted into the screen, title bar included (the window manager's frame of the
// client is part of xwininfo's absolute position).
TEST(MainWindowDesktop, OpensFittedIntoAScaledScreen) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    for (const char* scale : {"1.5", "2"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        DesktopSession session;
        std::optional<WindowGeometry> shown;
        session.start(shown, {{"QT_SCALE_FACTOR", scale}});
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(waitFor(
            [&] {
                shown = geometryOf(session.window, session.environment);
                return shown && shown->y >= 0 && shown->y + shown->height <= 1080 && shown->x >= 0 &&
                       shown->x + shown->width <= 1920;
            },
            // The window manager's late answers on a loaded machine can take longer than a few seconds.
            15s))
            << "at " << shown->x << "," << shown->y << ", " << shown->width << " x " << shown->height;
    }
}

void opensFittedAfterAQuickDrop(const char* scaleVariable) {
    DesktopSession session;
    session.screen = QStringLiteral("1280x800x24");
    for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(session.home.path / sub);
    {
        testing::ScopedEnvironment scoped;
        scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
        const auto store = Defaults::suite(std::string(Defaults::standardSuiteName));
        store->set("Tarvello.PrimaryWindowMode", std::string("miniQuickDrop"));
        // In points: the bottom right corner of the 640 × 400 the screen has at 200 %.
        store->set(MiniQuickDropWindowStyler::frameAutosaveName, std::string("{{280, 236}, {344, 164}}"));
    }
    std::optional<WindowGeometry> quickDrop;
    session.start(quickDrop, {{scaleVariable, "2"}});
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(quickDrop->width, 2 * 344) << "not the quick-drop window";
    const QString quickDropWindow = session.window;

    const fs::path media = session.home.path / "media";
    fs::create_directories(media);
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    for (const char* name : {"Spot 1.mov", "Spot 2.mov"}) testing::makeMediaFixture(media / name, picture);
    testing::makeMediaFixture(media / "Spot 2 mix.wav", testing::FixtureRecipe{});
    secondStartHandsOver(session, {media / "Spot 1.mov", media / "Spot 2.mov", media / "Spot 2 mix.wav"});
    if (::testing::Test::HasFatalFailure()) return;

    // The main window as the window manager frames it: the program's visible
    // window wider than the quick-drop one, with the extents of its frame.
    struct Framed {
        WindowGeometry client;
        int left = 0, right = 0, top = 0, bottom = 0;
    };
    const auto framedMainWindow = [&]() -> std::optional<Framed> {
        const auto found =
            tool("xdotool", {"search", "--onlyvisible", "--classname", session.windowClass}, session.environment);
        if (!found) return std::nullopt;
        for (const QString& id : found->trimmed().split('\n', Qt::SkipEmptyParts)) {
            const auto client = geometryOf(id, session.environment);
            if (id == quickDropWindow || !client || client->width <= 2 * 344) continue;
            const auto extents = tool("xprop", {"-id", id, "_NET_FRAME_EXTENTS"}, session.environment);
            if (!extents) continue;
            const QStringList sides = extents->section('=', 1).split(',', Qt::SkipEmptyParts);
            if (sides.size() != 4) continue;
            return Framed{*client, sides[0].trimmed().toInt(), sides[1].trimmed().toInt(), sides[2].trimmed().toInt(),
                          sides[3].trimmed().toInt()};
        }
        return std::nullopt;
    };
    std::optional<Framed> shown;
    const auto onScreen = [](const Framed& framed) {
        const WindowGeometry& client = framed.client;
        return framed.top > 0 && client.x - framed.left >= 0 && client.y - framed.top >= 0 &&
               client.x + client.width + framed.right <= 1280 && client.y + client.height + framed.bottom <= 800;
    };
    // Settled: on the screen in two looks a moment apart.
    EXPECT_TRUE(waitFor(
        [&] {
            shown = framedMainWindow();
            if (!shown || !onScreen(*shown)) return false;
            std::this_thread::sleep_for(300ms);
            shown = framedMainWindow();
            return shown && onScreen(*shown);
        },
        // The window manager's late answers on a loaded machine can take longer than a few seconds.
        30s))
        << (shown ? "at " + std::to_string(shown->client.x) + "," + std::to_string(shown->client.y) + ", " +
                        std::to_string(shown->client.width) + " x " + std::to_string(shown->client.height) +
                        ", frame " + std::to_string(shown->left) + " " + std::to_string(shown->right) + " " +
                        std::to_string(shown->top) + " " + std::to_string(shown->bottom)
                  : std::string("the quick drop did not bring the main window"));
}

// A quick drop that needs the main window (two pictures, one mix) on a
// 1280 × 800 screen at 200 %, with the quick-drop window at the screen's
// bottom edge: the default main window cannot fit there, and it opens with its
// whole frame, title bar and border as the window manager draws them, on the
// screen, so Start at its bottom can be reached.
TEST(MainWindowDesktop, OpensFittedAfterAQuickDropOnASmallScaledScreen) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    // One factor for the whole program, or one per screen.
    for (const char* scaleVariable : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"}) {
        SCOPED_TRACE(scaleVariable);
        opensFittedAfterAQuickDrop(scaleVariable);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Files dragged out of another toolkit's window (GTK, over XDND) reach the
// program's intake: a text file dropped on the main window raises the alert
// that names it as unusable.
TEST(MainWindowDesktop, AFileDraggedFromAGtkWindowReachesTheIntake) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drag_source.py";
    ASSERT_TRUE(fs::exists(script)) << script;
    {
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0) GTEST_SKIP() << "GTK for Python is not installed";
    }
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;

    const fs::path note = session.home.path / "tmp" / "Notiz Ü #1.txt";
    { std::ofstream(note) << "not media"; }
    Child gtk;
    const std::optional<WindowGeometry> from = startGtkDragSource(gtk, script, note, environment);
    ASSERT_TRUE(from);

    // A real pointer drag: press in the source, move in steps onto the main
    // window's drop zone, release.
    const int fromX = from->x + from->width / 2, fromY = from->y + from->height / 2;
    const int toX = mainWindow->x + mainWindow->width / 2, toY = mainWindow->y + mainWindow->height / 2;
    ASSERT_TRUE(tool("xdotool", {"mousemove", "--sync", QString::number(fromX), QString::number(fromY)}, environment));
    ASSERT_TRUE(tool("xdotool", {"mousedown", "1"}, environment));
    for (int step = 1; step <= 12; ++step) {
        const int x = fromX + (toX - fromX) * step / 12, y = fromY + (toY - fromY) * step / 12;
        tool("xdotool", {"mousemove", QString::number(x), QString::number(y)}, environment);
        std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tool("xdotool", {"mouseup", "1"}, environment));

    EXPECT_TRUE(waitFor(
        [&] {
            const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", "File Cannot Be Added"}, environment);
            return found && !found->trimmed().isEmpty();
        },
        20s))
        << "the dropped file did not reach the program's intake";
}

// Killed without a chance to say goodbye, the program comes back with its
// main window where it stood and at the size it had, neither moved nor grown
// by the window manager's frame.
// A start beside an instance that hangs (stopped here) shows a window of its own
// once the hand-over goes unanswered, instead of ending with nothing shown.
TEST(MainWindowDesktop, AStartBesideAHungInstanceShowsItsOwnWindow) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    const auto hung = pid_t(session.application.process.processId());
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    Child later;
    QProcessEnvironment environment = session.environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    later.process.setProcessEnvironment(environment);
    later.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    later.process.start(QString::fromStdString((buildFolder() / "bin" / "tarvello").string()), QStringList{});
    ASSERT_TRUE(later.process.waitForStarted(10000));
    bool ended = false;
    const bool shown = waitFor(
        [&] {
            if (later.process.state() == QProcess::NotRunning || later.process.waitForFinished(0)) return ended = true;
            const auto found = tool("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(later.process.processId()),
                                                "--classname", session.windowClass},
                                    environment);
            return found && !found->trimmed().isEmpty();
        },
        60s);
    ::kill(hung, SIGCONT);
    EXPECT_TRUE(shown && !ended) << "the later start " << (ended ? "ended, exit code " + std::to_string(later.process.exitCode()) : "showed no window");
}

// A window manager that drops the first map request of every window (as one
// does that finds the window's unmap queued behind it) and grants the rest:
// it maps, configures as asked, and announces itself on the root window.
TARVELLO_TEST_ROLE(FirstMapDroppingManager) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (xcb_generic_error_t* refused = xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))) {
        std::free(refused);
        return 2;
    }
    const xcb_window_t check = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, check, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    static constexpr char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    if (!atom) return 3;
    for (const xcb_window_t on : {root, check})
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, on, atom->atom, XCB_ATOM_WINDOW, 32, 1, &check);
    std::free(atom);
    xcb_flush(c);
    std::set<xcb_window_t> asked;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const auto type = event->response_type & ~0x80;
        if (type == XCB_MAP_REQUEST) {
            const auto* request = reinterpret_cast<xcb_map_request_event_t*>(event);
            if (asked.insert(request->window).second) {
                std::fprintf(stderr, "dropped the first map request of 0x%x\n", request->window);
                std::fflush(stderr);
            } else {
                xcb_map_window(c, request->window);
            }
        } else if (type == XCB_CONFIGURE_REQUEST) {
            const auto* request = reinterpret_cast<xcb_configure_request_event_t*>(event);
            std::uint32_t values[7];
            int count = 0;
            const std::uint16_t fields = request->value_mask;
            if (fields & XCB_CONFIG_WINDOW_X) values[count++] = std::uint32_t(std::int32_t(request->x));
            if (fields & XCB_CONFIG_WINDOW_Y) values[count++] = std::uint32_t(std::int32_t(request->y));
            if (fields & XCB_CONFIG_WINDOW_WIDTH) values[count++] = request->width;
            if (fields & XCB_CONFIG_WINDOW_HEIGHT) values[count++] = request->height;
            if (fields & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[count++] = request->border_width;
            if (fields & XCB_CONFIG_WINDOW_SIBLING) values[count++] = request->sibling;
            if (fields & XCB_CONFIG_WINDOW_STACK_MODE) values[count++] = request->stack_mode;
            xcb_configure_window(c, request->window, fields, values);
        }
        std::free(event);
        xcb_flush(c);
    }
    xcb_disconnect(c);
    return 0;
}

// A map request the window manager drops does not keep the main window from
// showing: the program asks for it again.
TEST(MainWindowDesktop, AMapRequestTheWindowManagerDropsIsAskedForAgain) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    session.windowManager = std::make_pair(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
                                           QStringList{"--tarvello-test-role=FirstMapDroppingManager"});
    session.windowTimeout = 20s;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    session.manager.process.setReadChannel(QProcess::StandardError);
    QString said;
    waitFor(
        [&] {
            session.manager.process.waitForReadyRead(200);
            said += QString::fromUtf8(session.manager.process.readAllStandardError());
            return said.contains('\n');
        },
        10s);
    EXPECT_TRUE(said.contains("dropped the first map request of 0x" + QString::number(session.window.toULongLong(), 16)))
        << said.toStdString();
}

TEST(MainWindowDesktop, AfterAKillTheMainWindowComesBackAtItsSize) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> first;
    session.start(first);
    if (::testing::Test::HasFatalFailure()) return;
    testing::ScopedEnvironment scoped;
    const auto store = programDefaults(session, scoped);
    ASSERT_TRUE(waitFor([&] { return store->string(MainWindowFrameRules::baseFrameKey).has_value(); }, 10s));
    // Sized by the user first: the stored frame is then one the window manager had framed.
    const auto stored = store->string(MainWindowFrameRules::baseFrameKey);
    tool("xdotool", {"windowsize", "--sync", session.window, "900", "800"}, session.environment);
    ASSERT_TRUE(waitFor(
        [&] {
            first = geometryOf(session.window, session.environment);
            return first && first->width == 900 && first->height == 800 &&
                   store->string(MainWindowFrameRules::baseFrameKey) != stored;
        },
        10s))
        << "the window did not take the user's size: " << (first ? first->width : -1) << "x" << (first ? first->height : -1)
        << ", stored " << store->string(MainWindowFrameRules::baseFrameKey).value_or("none") << " was " << stored.value_or("none");
    std::this_thread::sleep_for(500ms);
    // The stored frame's size ("x,y,width,height"): it is what comes back, never grown by the frame.
    const auto storedSize = [&] {
        const std::string text = store->string(MainWindowFrameRules::baseFrameKey).value_or("");
        const auto comma = text.rfind(',', text.rfind(',') - 1);
        return comma == std::string::npos ? text : text.substr(comma + 1);
    };
    const std::string sized = storedSize();
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("start " + std::to_string(restart + 1));
        session.application.process.kill();
        ASSERT_TRUE(session.application.process.waitForFinished(10000));
        const auto shown = [&] {
            return tool("xdotool", {"search", "--onlyvisible", "--classname", session.windowClass}, session.environment);
        };
        ASSERT_TRUE(waitFor([&] { const auto found = shown(); return !found || found->trimmed().isEmpty(); }, 10s));
        session.application.process.start(session.application.process.program(), session.application.process.arguments());
        ASSERT_TRUE(session.application.process.waitForStarted(10000));
        std::optional<WindowGeometry> again;
        ASSERT_TRUE(waitFor(
            [&] {
                const auto found = shown();
                if (!found || found->trimmed().isEmpty()) return false;
                const QString window = found->trimmed().split('\n').last();
                const auto one = geometryOf(window, session.environment);
                std::this_thread::sleep_for(300ms);
                const auto two = geometryOf(window, session.environment);
                if (!one || !two || one->width != two->width || one->height != two->height) return false;
                session.window = window;
                again = two;
                return true;
            },
            30s));
        EXPECT_EQ(again->width, first->width);
        EXPECT_EQ(again->height, first->height);
        // Nor moved by it: the stored corner is the frame's, not the client's.
        EXPECT_EQ(again->x, first->x);
        EXPECT_EQ(again->y, first->y);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(storedSize(), sized);
    }
}

}  // namespace
}  // namespace tarvello
