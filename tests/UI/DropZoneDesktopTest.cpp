// Assignment drags under a real pointer: the drop zone in a process of its own
// on a virtual X display, driven with xdotool from here. Three pictures are
// selected: an audio row dropped 0.3 s after it entered a tile pairs nothing;
// held 0.8 s it pairs with all three. A file dragged out of a
// GTK window onto a lone tile is assigned at once.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QtCore/QCoreApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>

#include "App/MatchReviewFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "UI/DesktopSession.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using namespace testing::desktop;

constexpr const char* childVariable = "TARVELLO_DROP_ZONE_DESKTOP_DIR";

// What the zone's process reports, one "key value..." line each.
std::vector<std::string> reportLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<std::string> reported(const fs::path& file, const std::string& key) {
    for (const auto& line : reportLines(file))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return std::nullopt;
}

// The zone's own process: started by the test below, never on its own.
TEST(DropZoneDesktopChild, Zone) {
    const char* dir = std::getenv(childVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    // On the display the test gave: this process makes its own application before anything else does.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "tests_UI";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
    setLanguageOverride("en");
    AppState state;
    std::vector<MediaFile> pictures, audio;
    for (const char* name : {"A.mov", "B.mov", "C.mov", "D.mov"}) {
        testing::writeText(root / name, name);
        pictures.push_back(testing::reviewMedia(root / name, MediaKind::video, 30.0));
    }
    testing::writeText(root / "Known_mix.wav", "x");
    audio.push_back(testing::reviewMedia(root / "Known_mix.wav", MediaKind::audio, 30.0));
    state.deduzEzuruVideos.set(pictures);
    state.audioFiles.set(audio);
    state.selectedVideoURLs.set({root / "A.mov", root / "B.mov", root / "C.mov"});
    DropZoneView zone(state);
    zone.resize(1000, 900);
    zone.move(0, 0);
    zone.show();
    ASSERT_TRUE(testing::spinUntil([&] { return zone.isVisible() && zone.windowHandle() && zone.windowHandle()->isExposed(); }, 20s));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

    const auto centreOf = [&](QWidget* widget, QRect local) {
        const QPoint at = widget->mapToGlobal(local.center());
        return std::to_string(at.x()) + " " + std::to_string(at.y());
    };
    std::ofstream out(root / "report.txt", std::ios::app);
    const auto tell = [&](const std::string& line) {
        out << line << std::endl;
        out.flush();
    };
    const auto tile = [&](const char* name) { return zone.pictureTiles()->tileFor(root / name); };
    tell("tileB " + centreOf(tile("B.mov"), tile("B.mov")->rect()));
    {
        const QPoint above = tile("B.mov")->mapToGlobal(QPoint(tile("B.mov")->width() / 2, -6));
        tell("aboveB " + std::to_string(above.x()) + " " + std::to_string(above.y()));
    }
    tell("row " + centreOf(zone.audioList()->listView()->viewport(), zone.audioList()->rowRect(0)));
    tell("ready 1");
    const auto settledCount = [&] { return state.deduzEzuruSettledPairs().size(); };
    // Each step waits for the test's drag and reports what came of it.
    struct DropCounter : QObject {
        int drops = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Drop) ++drops;
            return false;
        }
    } counter;
    tile("B.mov")->installEventFilter(&counter);
    ASSERT_TRUE(testing::spinUntil([&] { return counter.drops > 0; }, 60s));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    tell("early " + std::string(state.notice() ? "notice" : "none") + " " + std::to_string(settledCount()));
    ASSERT_TRUE(testing::spinUntil([&] { return settledCount() >= 3; }, 60s));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    tell("held " + std::to_string(settledCount()));
    // The cards grew with the pairs: D is brought into view, then told where it lies.
    zone.pictureTiles()->reveal(DropZonePreviewItem::video(root / "D.mov"));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    tell("tileD " + centreOf(tile("D.mov"), tile("D.mov")->rect()));
    const fs::path fresh = root / "tmp" / "Fresh_mix.wav";
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            const auto& pairs = state.deduzEzuruSettledPairs();
            return std::count(pairs.begin(), pairs.end(), MatchPair{fresh, root / "D.mov"}) == 1;
        },
        60s));
    tell("gtk 1");
    testing::spinUntil([] { return false; }, 500ms);
}

TEST(DropZoneDesktop, AssignmentDragsUnderARealPointer) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (std::getenv(childVariable)) GTEST_SKIP() << "the zone's own process";
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drag_source.py";
    ASSERT_TRUE(fs::exists(script)) << script;

    testing::uiApplication();
    DesktopSession session;
    session.program = QCoreApplication::applicationFilePath().toStdString();
    session.arguments = {"--gtest_filter=DropZoneDesktopChild.Zone"};
    session.windowClass = QStringLiteral("tests_UI");
    const fs::path root = session.home.path / "zone";
    fs::create_directories(root / "tmp");
    const std::string rootText = root.string();
    std::optional<WindowGeometry> shown;
    session.start(shown, {{childVariable, rootText.c_str()}});
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const fs::path report = root / "report.txt";
    ASSERT_TRUE(waitFor([&] { return reported(report, "ready").has_value(); }, 30s));
    const auto point = [&](const char* key) {
        std::istringstream in(*reported(report, key));
        int x = 0, y = 0;
        in >> x >> y;
        return std::pair{x, y};
    };
    const auto [rowX, rowY] = point("row");
    const auto [tileX, tileY] = point("tileB");
    const auto [aboveX, aboveY] = point("aboveB");
    const auto move = [&](int x, int y) { tool("xdotool", {"mousemove", QString::number(x), QString::number(y)}, environment); };
    // Presses on the row, moves in steps to just above the tile, then onto it, rests there, releases.
    const auto dragRow = [&](std::chrono::milliseconds rest) {
        move(rowX, rowY);
        std::this_thread::sleep_for(150ms);
        tool("xdotool", {"mousedown", "1"}, environment);
        for (int step = 1; step <= 10; ++step) {
            move(rowX + (aboveX - rowX) * step / 10, rowY + (aboveY - rowY) * step / 10);
            std::this_thread::sleep_for(30ms);
        }
        std::this_thread::sleep_for(200ms);
        move(tileX + 2, tileY + 2);
        std::this_thread::sleep_for(rest);
        tool("xdotool", {"mouseup", "1"}, environment);
    };
    dragRow(300ms);
    ASSERT_TRUE(waitFor([&] { return reported(report, "early").has_value(); }, 30s));
    // An audio row let go before the dwell pairs nothing and says nothing.
    EXPECT_EQ(*reported(report, "early"), "none 0");
    std::this_thread::sleep_for(400ms);
    dragRow(800ms);
    ASSERT_TRUE(waitFor([&] { return reported(report, "held").has_value(); }, 30s));
    EXPECT_EQ(*reported(report, "held"), "3");
    ASSERT_TRUE(waitFor([&] { return reported(report, "tileD").has_value(); }, 30s));
    const auto [loneX, loneY] = point("tileD");

    // A file from another toolkit onto the lone picture D.
    const fs::path fresh = root / "tmp" / "Fresh_mix.wav";
    { std::ofstream(fresh) << "x"; }
    Child gtk;
    const std::optional<WindowGeometry> from = startGtkDragSource(gtk, script, fresh, environment);
    ASSERT_TRUE(from);
    const int fromX = from->x + from->width / 2, fromY = from->y + from->height / 2;
    move(fromX, fromY);
    std::this_thread::sleep_for(200ms);
    tool("xdotool", {"mousedown", "1"}, environment);
    for (int step = 1; step <= 12; ++step) {
        move(fromX + (loneX - fromX) * step / 12, fromY + (loneY - fromY) * step / 12);
        std::this_thread::sleep_for(40ms);
    }
    move(loneX + 2, loneY + 2);
    std::this_thread::sleep_for(300ms);
    tool("xdotool", {"mouseup", "1"}, environment);
    EXPECT_TRUE(waitFor([&] { return reported(report, "gtk").has_value(); }, 30s));
}

}  // namespace
}  // namespace tarvello
