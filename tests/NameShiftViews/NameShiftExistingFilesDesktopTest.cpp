/*
 * Drives the existing-files list with real pointer and key input on a virtual display, using two
 * processes. The desktop test starts this same executable again, filtered to the child test, which
 * shows the list and appends lines of a key and a value to report.txt. The parent polls that file
 * for positions and results and answers with xdotool. The steps depend on each other in the order
 * zone, listed, row, preview, after: each side waits for the other before it goes on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QtCore/QCoreApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/SharedPreviewPanel.h"
#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "UI/DesktopSession.h"

namespace tarvello::testing::desktop {
namespace {

// Its value is the working folder, and its presence marks the child process. The child test skips
// without it and the parent test skips with it, so a child never starts another session.
constexpr const char* childVariable = "TARVELLO_NAME_SHIFT_DESKTOP_DIR";

// Gives the text after the key, so "zone 400 300" yields "400 300" for "zone". The last matching
// line wins. A file that does not exist yet gives no value, as does a key not yet written, so
// callers can poll.
std::optional<std::string> reported(const fs::path& file, const std::string& key) {
    std::ifstream in(file);
    std::optional<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0) found = line.substr(key.size() + 1);
    return found;
}

// The list's own process on the virtual display: started by the test below, never on its own.
TEST(NameShiftExistingFilesDesktopChild, List) {
    const char* dir = std::getenv(childVariable);
    if (!dir) GTEST_SKIP() << "runs inside the desktop test";
    const fs::path root(dir);
    if (!QCoreApplication::instance()) {
        // QApplication keeps references to argc and argv, so both must live as long as the
        // application does.
        static int argc = 1;
        static char name[] = "tests_NameShiftViews";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
    setLanguageOverride("en");
    // Work from the list is queued to the application's thread and runs only while events are
    // processed, which the waits below see to.
    auto files = NameShiftExistingFiles::create({}, {}, [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });
    NameShiftExistingFilesView view(*files);
    files->setObserver([&] { view.refresh(); });
    view.resize(800, 600);
    view.move(0, 0);
    view.show();
    // Screen positions are taken only after the window is really shown, since the parent aims the
    // pointer at them.
    ASSERT_TRUE(spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }, 20s));
    std::ofstream out(root / "report.txt", std::ios::app);
    const auto tell = [&](const std::string& line) {
        // The parent reads the file while this process still runs, so each line must be flushed at
        // once.
        out << line << std::endl;
        out.flush();
    };
    const QPoint centre = view.mapToGlobal(view.rect().center());
    tell("zone " + std::to_string(centre.x()) + " " + std::to_string(centre.y()));
    ASSERT_TRUE(spinUntil([&] { return files->candidates().size() == 4 && !files->isEnumerating(); }, 60s));
    // Lets the view lay out its new rows before the position of the second one is read.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    std::string names;
    for (const auto& candidate : files->candidates()) names += candidate.url.filename().string() + ",";
    tell("listed " + names);
    const QRect row = view.list()->visualRect(view.list()->model()->index(1, 0));
    const QPoint second = view.list()->viewport()->mapToGlobal(row.center());
    tell("row " + std::to_string(second.x()) + " " + std::to_string(second.y()));
    ASSERT_TRUE(spinUntil([] { return SharedPreviewPanel::existing() && SharedPreviewPanel::existing()->isVisible(); }, 60s));
    tell("preview 1");
    ASSERT_TRUE(spinUntil([&] { return files->candidates().size() == 3; }, 60s));
    names.clear();
    for (const auto& candidate : files->candidates()) names += candidate.url.filename().string() + ",";
    tell("after " + names);
    // The condition is never true; the call just keeps the event loop running for 300 ms before
    // the window goes.
    spinUntil([] { return false; }, 300ms);
}

TEST(NameShiftExistingFilesDesktop, FoldersFromAnotherToolkitListSpacePreviewsDeleteLeavesFiles) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (std::getenv(childVariable)) GTEST_SKIP() << "the list's own process";
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drag_source.py";
    ASSERT_TRUE(fs::exists(script)) << script;

    uiApplication();
    DesktopSession session;
    session.program = QCoreApplication::applicationFilePath().toStdString();
    session.arguments = {"--gtest_filter=NameShiftExistingFilesDesktopChild.List"};
    session.windowClass = QStringLiteral("tests_NameShiftViews");
    const fs::path root = session.home.path / "rename";
    // The files are created out of name order, so the order listed later cannot be mere creation
    // order. report.txt lies beside the two folders and is not part of the drop.
    for (const char* name : {"B/two.wav", "B/one.wav", "A/b.wav", "A/a.wav"}) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << name;
    }
    const std::string rootText = root.string();
    std::optional<WindowGeometry> shown;
    session.start(shown, {{childVariable, rootText.c_str()}});
    // A fatal assertion inside start() leaves only that function, so the test has to stop itself
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    const fs::path report = root / "report.txt";
    ASSERT_TRUE(waitFor([&] { return reported(report, "zone").has_value(); }, 30s));
    // Dereferences the report without a check, so call it only after a wait has seen the key.
    const auto point = [&](const char* key) {
        std::istringstream in(*reported(report, key));
        int x = 0, y = 0;
        in >> x >> y;
        return std::pair{x, y};
    };
    const auto move = [&](int x, int y) { tool("xdotool", {"mousemove", QString::number(x), QString::number(y)}, environment); };

    // Two folders dragged from a GTK window, B before A.
    Child gtk;
    gtk.process.setProcessEnvironment(environment);
    gtk.process.start("/usr/bin/python3", {QString::fromStdString(script.string()),
                                           QString::fromStdString((root / "B").string()),
                                           QString::fromStdString((root / "A").string())});
    ASSERT_TRUE(gtk.process.waitForStarted(5000));
    QString sourceWindow;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", "uri-drag-source"}, environment);
            if (!found || found->trimmed().isEmpty()) return false;
            // The search prints one window id per line; the last one is used.
            sourceWindow = found->trimmed().split('\n').last();
            return true;
        },
        20s));
    std::optional<WindowGeometry> from;
    ASSERT_TRUE(waitFor([&] { return (from = geometryOf(sourceWindow, environment)).has_value(); }, 10s));
    const auto [zoneX, zoneY] = point("zone");
    const int fromX = from->x + from->width / 2, fromY = from->y + from->height / 2;
    move(fromX, fromY);
    std::this_thread::sleep_for(200ms);
    tool("xdotool", {"mousedown", "1"}, environment);
    // Moves in small steps with the button held, because toolkits start and track a drag from
    // motion events. From 100 to 400 the first step lands on 125 and the twelfth exactly on 400.
    for (int step = 1; step <= 12; ++step) {
        move(fromX + (zoneX - fromX) * step / 12, fromY + (zoneY - fromY) * step / 12);
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(300ms);
    tool("xdotool", {"mouseup", "1"}, environment);
    ASSERT_TRUE(waitFor([&] { return reported(report, "listed").has_value(); }, 40s));
    // B comes first because it was dropped first, and within each folder the names are sorted.
    EXPECT_EQ(*reported(report, "listed"), "one.wav,two.wav,a.wav,b.wav,") << "the walk's order, roots as dropped";

    // A click on the second row, Space for the preview window, Delete for the row.
    ASSERT_TRUE(waitFor([&] { return reported(report, "row").has_value(); }, 10s));
    const auto [rowX, rowY] = point("row");
    move(rowX, rowY);
    std::this_thread::sleep_for(150ms);
    tool("xdotool", {"click", "1"}, environment);
    std::this_thread::sleep_for(300ms);
    tool("xdotool", {"key", "space"}, environment);
    ASSERT_TRUE(waitFor([&] { return reported(report, "preview").has_value(); }, 30s));
    // The preview is dismissed and the row clicked again, so that Delete is meant for the list and
    // not for the preview.
    tool("xdotool", {"key", "Escape"}, environment);
    std::this_thread::sleep_for(300ms);
    move(rowX, rowY);
    tool("xdotool", {"click", "1"}, environment);
    std::this_thread::sleep_for(300ms);
    tool("xdotool", {"key", "Delete"}, environment);
    ASSERT_TRUE(waitFor([&] { return reported(report, "after").has_value(); }, 30s));
    EXPECT_EQ(*reported(report, "after"), "one.wav,a.wav,b.wav,");
    // The second row, two.wav, has left the list, but all four files must still be on disk.
    for (const char* name : {"B/two.wav", "B/one.wav", "A/b.wav", "A/a.wav"}) EXPECT_TRUE(fs::exists(root / name)) << name;
}

}  // namespace
}  // namespace tarvello::testing::desktop
