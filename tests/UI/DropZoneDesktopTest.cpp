// Assignment drags under a real pointer: the drop zone in a process of its own
// on a virtual X display, driven with xdotool from here. Three pictures are
// selected: an audio row dropped 0.3 s after it entered a tile pairs nothing;
// held 0.8 s it pairs with all three. A file dragged out of a
// GTK window onto a lone tile is assigned at once. Text drags from GTK onto a
// row stack only listed rows, and a band pulled below the window scrolls the
// list and selects what passed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtGui/QDropEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include "App/MatchReviewFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/DropZonePreviewItem.h"
#include "Tarvello/App/MainView/DropZoneFrameStore.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/RubberBandSelection.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"
#include "Tarvello/App/MainView/MatchDragPayload.h"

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

// A reported "x y" point; the origin when it is missing.
std::pair<int, int> reportedPoint(const fs::path& file, const std::string& key) {
    std::istringstream in(reported(file, key).value_or(""));
    int x = 0, y = 0;
    in >> x >> y;
    return {x, y};
}

// Each child process makes its own application on the display the test gave,
// and speaks English.
void zoneProcessApplication() {
    childApplication();
    setLanguageOverride("en");
}

// The zone in the screen's corner, on screen and laid out.
bool showZone(DropZoneView& zone, int width, int height) {
    zone.resize(width, height);
    zone.move(0, 0);
    zone.show();
    if (!testing::spinUntil([&] { return zone.isVisible() && zone.windowHandle() && zone.windowHandle()->isExposed(); }, 20s))
        return false;
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    return true;
}

// The child's report: each line reaches the file at once, for the test reads it meanwhile.
struct Teller {
    std::ofstream out;
    explicit Teller(const fs::path& file) : out(file, std::ios::app) {}
    void operator()(const std::string& line) { out << line << std::endl; }
};

// Why a desktop test cannot run here, or is the child's own process.
std::optional<std::string> desktopSkip(const char* childVariable) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        return *missing + " is not installed";
    if (std::getenv(childVariable)) return "the child's own process";
    return std::nullopt;
}

// The GTK window that drags files or text into ours.
fs::path dragSourceScript() {
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    return fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drag_source.py";
}

// Runs this program's `child` case on the session's desktop, `variable` naming its folder.
void startChild(DesktopSession& session, const char* child, const char* variable, const fs::path& root) {
    session.program = QCoreApplication::applicationFilePath().toStdString();
    session.arguments = {QStringLiteral("--gtest_filter=DropZoneDesktopChild.") + QString::fromLatin1(child)};
    session.windowClass = QStringLiteral("tests_UI");
    fs::create_directories(root);
    const std::string rootText = root.string();
    std::optional<WindowGeometry> shown;
    session.start(shown, {{variable, rootText.c_str()}});
}

// The zone's own process: started by the test below, never on its own.
TEST(DropZoneDesktopChild, Zone) {
    const char* dir = std::getenv(childVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    zoneProcessApplication();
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
    ASSERT_TRUE(showZone(zone, 1000, 900));

    const auto centreOf = [&](QWidget* widget, QRect local) {
        const QPoint at = widget->mapToGlobal(local.center());
        return std::to_string(at.x()) + " " + std::to_string(at.y());
    };
    Teller tell(root / "report.txt");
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
    if (const auto skip = desktopSkip(childVariable)) GTEST_SKIP() << *skip;
    const fs::path script = dragSourceScript();
    ASSERT_TRUE(fs::exists(script)) << script;

    testing::uiApplication();
    DesktopSession session;
    const fs::path root = session.home.path / "zone";
    fs::create_directories(root / "tmp");
    startChild(session, "Zone", childVariable, root);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const fs::path report = root / "report.txt";
    ASSERT_TRUE(waitFor([&] { return reported(report, "ready").has_value(); }, 30s));
    const auto point = [&](const char* key) { return reportedPoint(report, key); };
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
    // A real sound file: one that fails inspection would leave the pair again.
    const fs::path fresh = root / "tmp" / "Fresh_mix.wav";
    testing::writeSineWav(fresh, 48000, 2, 48000, -20.0, 440.0);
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

constexpr const char* rowsChildVariable = "TARVELLO_DROP_ZONE_ROWS_DIR";

// The rows' own process: two listed mixes, nothing stacked.
TEST(DropZoneDesktopChild, Rows) {
    const char* dir = std::getenv(rowsChildVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    zoneProcessApplication();
    AppState state;
    std::vector<MediaFile> audio;
    for (const char* name : {"Row1.wav", "Row2.wav"}) {
        testing::writeSineWav(root / name, 48000, 2, 48000, -20.0, 440.0);
        audio.push_back(testing::reviewMedia(root / name, MediaKind::audio, 1.0));
    }
    state.audioFiles.set(audio);
    DropZoneView zone(state);
    ASSERT_TRUE(showZone(zone, 1000, 700));
    Teller tell(root / "report.txt");
    const QPoint row = zone.audioList()->listView()->viewport()->mapToGlobal(zone.audioList()->rowRect(0).center());
    tell("row1 " + std::to_string(row.x()) + " " + std::to_string(row.y()));
    tell("ready 1");
    const auto stacked = [&] {
        std::size_t tracks = 0;
        for (const auto& [main, additional] : state.stackSum().stacks) tracks += additional.size();
        return tracks;
    };
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            const auto& stacks = state.stackSum().stacks;
            const auto it = stacks.find(root / "Row1.wav");
            return it != stacks.end() && it->second == std::vector<fs::path>{root / "Row2.wav"};
        },
        60s));
    tell("listed " + std::to_string(stacked()) + " " + std::to_string(state.audioFiles().size()));
    // A refused drag may never become a drop here: the test says when it let go.
    ASSERT_TRUE(testing::spinUntil([&] { return fs::exists(root / "released"); }, 60s));
    // Anything a drop set going would show by now.
    testing::spinUntil([] { return false; }, 1500ms);
    tell("foreign " + std::to_string(stacked()) + " " + std::to_string(state.audioFiles().size()));
    testing::spinUntil([] { return false; }, 500ms);
}

// Text drags from another toolkit onto an audio row: a payload naming a movie
// that is not listed sets nothing going; one naming a listed row stacks it.
TEST(DropZoneDesktop, TextDragsOntoARowStackOnlyListedFiles) {
    if (const auto skip = desktopSkip(rowsChildVariable)) GTEST_SKIP() << *skip;
    const fs::path script = dragSourceScript();
    ASSERT_TRUE(fs::exists(script)) << script;

    testing::uiApplication();
    DesktopSession session;
    const fs::path root = session.home.path / "rows";
    fs::create_directories(root);
    const fs::path unlisted = root / "Unlisted.mov";
    { std::ofstream(unlisted) << "not listed"; }
    startChild(session, "Rows", rowsChildVariable, root);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const fs::path report = root / "report.txt";
    ASSERT_TRUE(waitFor([&] { return reported(report, "ready").has_value(); }, 30s));
    const auto [rowX, rowY] = reportedPoint(report, "row1");
    const auto move = [&](int x, int y) { tool("xdotool", {"mousemove", QString::number(x), QString::number(y)}, environment); };
    // `outcome`: the report that shows the drop was read. Without one the drag
    // source is handed back still running, for a refused drag never says so:
    // it stays until the zone's process has had its time to read a drop.
    const auto dragText = [&](const std::string& text, const char* outcome) {
        auto source = std::make_unique<Child>();
        Child& gtk = *source;
        const auto from = startGtkDragSource(gtk, script, QStringList{"--text", QString::fromStdString(text)}, environment);
        if (!from) {
            ADD_FAILURE() << "the drag source did not show";
            return source;
        }
        const int fromX = from->x + from->width / 2, fromY = from->y + from->height / 2;
        move(fromX, fromY);
        std::this_thread::sleep_for(200ms);
        tool("xdotool", {"mousedown", "1"}, environment);
        for (int step = 1; step <= 12; ++step) {
            move(fromX + (rowX - fromX) * step / 12, fromY + (rowY - fromY) * step / 12);
            std::this_thread::sleep_for(40ms);
        }
        // Held over the row past its dwell.
        move(rowX + 2, rowY + 1);
        std::this_thread::sleep_for(1200ms);
        tool("xdotool", {"mouseup", "1"}, environment);
        // The drop reads its data from the source: it stays until that is done.
        if (outcome) waitFor([&] { return reported(report, outcome).has_value(); }, 30s);
        return source;
    };
    const auto filesInRoot = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
        return names;
    };
    dragText(MatchDragPayload::text({MatchDragPayload::Kind::audio, root / "Row2.wav"}), "listed");
    ASSERT_TRUE(waitFor([&] { return reported(report, "listed").has_value(); }, 30s));

    // Onto the stack's row, which takes rows still: the movie is no row of the list.
    const auto refusedSource = dragText(MatchDragPayload::text({MatchDragPayload::Kind::video, unlisted}), nullptr);
    { std::ofstream(root / "released") << "1"; }
    ASSERT_TRUE(waitFor([&] { return reported(report, "foreign").has_value(); }, 30s));
    EXPECT_EQ(*reported(report, "listed"), "1 1") << "the listed row went into the stack";
    EXPECT_EQ(*reported(report, "foreign"), *reported(report, "listed")) << "nothing more stacked, nothing extracted into the list";
    EXPECT_EQ(filesInRoot(), (std::set<std::string>{"Row1.wav", "Row2.wav", "Unlisted.mov", "released", "report.txt"}));
}

constexpr const char* bandChildVariable = "TARVELLO_DROP_ZONE_BAND_DIR";

// The band's own process: forty mixes in a list taller than its window.
TEST(DropZoneDesktopChild, Band) {
    const char* dir = std::getenv(bandChildVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    zoneProcessApplication();
    AppState state;
    std::vector<MediaFile> audio;
    for (int i = 0; i < 40; ++i) {
        const fs::path file = root / ("Mix " + std::to_string(i) + ".wav");
        testing::writeText(file, "x");
        audio.push_back(testing::reviewMedia(file, MediaKind::audio, 30.0));
    }
    state.audioFiles.set(audio);
    DropZoneView zone(state);
    ASSERT_TRUE(showZone(zone, 900, 500));
    ASSERT_TRUE(testing::spinUntil([&] { return zone.frameStore().frames().contains(root / "Mix 0.wav"); }, 20s));
    Teller tell(root / "report.txt");
    // Empty space between the lanes, level with the first row.
    const double gap = zone.pictureTiles()->geometry().right() + DropZoneView::laneSpacing / 2.0;
    const QPoint start = zone.mapToGlobal(QPointF(gap, zone.frameStore().frames().at(root / "Mix 0.wav").front().top()).toPoint());
    const QPoint below = zone.mapToGlobal(QPoint(int(gap) + 150, zone.height() + 150));
    QScrollBar* bar = zone.audioList()->listView()->verticalScrollBar();
    tell("start " + std::to_string(start.x()) + " " + std::to_string(start.y()));
    tell("below " + std::to_string(below.x()) + " " + std::to_string(below.y()));
    tell("ready " + std::to_string(bar->maximum()));
    ASSERT_TRUE(testing::spinUntil([&] { return fs::exists(root / "released"); }, 60s));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    int selected = 0;
    for (int i = 0; i < 40; ++i) selected += state.selectedAudioURLs().contains(root / ("Mix " + std::to_string(i) + ".wav"));
    tell("after " + std::to_string(bar->value()) + " " + std::to_string(selected) + " " +
         std::to_string(state.selectedAudioURLs().contains(root / "Mix 0.wav")) + " " +
         std::to_string(zone.rubberBand()->phase() == RubberBandSelection::Phase::idle));
    testing::spinUntil([] { return false; }, 500ms);
}

// A band pulled below the window under a real pointer: the list scrolls on
// its own while the button is held, and every row that passed stays selected.
TEST(DropZoneDesktop, ABandHeldBelowTheListScrollsAndSelectsWhatPassed) {
    if (const auto skip = desktopSkip(bandChildVariable)) GTEST_SKIP() << *skip;
    testing::uiApplication();
    DesktopSession session;
    const fs::path root = session.home.path / "band";
    startChild(session, "Band", bandChildVariable, root);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const fs::path report = root / "report.txt";
    ASSERT_TRUE(waitFor([&] { return reported(report, "ready").has_value(); }, 30s));
    ASSERT_GT(std::stoi(*reported(report, "ready")), 400) << "the list must be taller than its window";
    const auto [startX, startY] = reportedPoint(report, "start");
    const auto [belowX, belowY] = reportedPoint(report, "below");
    const auto move = [&](int x, int y) { tool("xdotool", {"mousemove", QString::number(x), QString::number(y)}, environment); };
    move(startX, startY);
    std::this_thread::sleep_for(200ms);
    tool("xdotool", {"mousedown", "1"}, environment);
    for (int step = 1; step <= 10; ++step) {
        move(startX + (belowX - startX) * step / 10, startY + (belowY - startY) * step / 10);
        std::this_thread::sleep_for(30ms);
    }
    // Held still below the window: only the timer scrolls now.
    std::this_thread::sleep_for(1500ms);
    tool("xdotool", {"mouseup", "1"}, environment);
    { std::ofstream(root / "released") << "1"; }
    ASSERT_TRUE(waitFor([&] { return reported(report, "after").has_value(); }, 30s));
    int value = 0, selected = 0, first = 0, idle = 0;
    std::istringstream(*reported(report, "after")) >> value >> selected >> first >> idle;
    EXPECT_GT(value, 0) << "the list scrolled";
    EXPECT_TRUE(first) << "the first row stays selected after it left the view";
    EXPECT_GT(selected, 15) << "rows brought in by the scroll were selected too";
    EXPECT_TRUE(idle) << "released, the band is gone";
}

}  // namespace
}  // namespace tarvello
