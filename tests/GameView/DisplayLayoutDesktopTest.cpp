// The head-up display's parts on a virtual X display at device scales 1 and 2: in every
// view the drop zone can give the game (a low strip in the default window, maximised,
// small) each part stays inside the view and clear of every other, and a packed display
// keeps the dial off the tunnel's middle, where the craft flies.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QWindow>
#include <QtWidgets/QScrollBar>

#include "GameView/GameViewScript.h"
#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/DesktopSession.h"
#include "support/QtTestApplication.h"

namespace tarvello::testing {
namespace {

constexpr const char* layoutRunMarker = "VORTANE_LAYOUT_ON_DISPLAY";

std::string describe(const QRectF& box) {
    return "(" + std::to_string(box.x()) + ", " + std::to_string(box.y()) + ", " + std::to_string(box.width()) + " x " +
           std::to_string(box.height()) + ")";
}

TEST(VortaneDisplayLayout, ThePartsStayApartInsideTheViewAtDeviceScalesOneAndTwo) {
    if (std::getenv(layoutRunMarker)) GTEST_SKIP() << "inside the display run";
    if (const auto missing = desktop::DesktopSession::missingTool({"Xvfb"})) GTEST_SKIP() << *missing << " is not installed";
    for (const char* scale : {"1", "2"}) {
        desktop::Child server;
        const QString display = desktop::startVirtualDisplay(server);
        ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", ":" + display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("QT_SCALE_FACTOR", scale);
        environment.insert("TARVELLO_LANGUAGE", "en");
        environment.insert(layoutRunMarker, "1");
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                  {"--gtest_filter=VortaneDisplayLayoutRun.*"});
        ASSERT_TRUE(run.waitForFinished(180000)) << "the display run did not end";
        const std::string said = run.readAll().toStdString();
        EXPECT_EQ(run.exitCode(), 0) << "at device scale " << scale << ":\n" << said;
        EXPECT_NE(said.find("[  PASSED  ] 2 tests"), std::string::npos) << said;
    }
}

TEST(VortaneDisplayLayoutRun, EachPartStaysInsideTheViewAndClearOfTheOthers) {
    if (!std::getenv(layoutRunMarker)) GTEST_SKIP() << "runs on the virtual display only";
    desktop::childApplication();
    // Logical sizes: the drop zone's strip in the default window (about 1600 x 350 device
    // pixels at scale 2), the same strip at scale 1, maximised, a small window, a tall one.
    for (const QSize size : {QSize(800, 175), QSize(1600, 350), QSize(1888, 560), QSize(944, 500), QSize(480, 320),
                             QSize(320, 200), QSize(1200, 900)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        VortaneGameView view([] {}, nullptr, scriptedOptions());
        view.resize(size);
        view.show();
        ASSERT_TRUE(spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }));
        for (int i = 0; i < 5; ++i) view.tickNow();
        const auto layout = VortaneHudPainter::displayLayout(view.overlay(), QSizeF(view.overlay()->size()));
        const QRectF bounds(QPointF(0, 0), QSizeF(view.overlay()->size()));
        EXPECT_GE(layout.scale, 0.5 - 1e-9);
        for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
            const auto& [name, box] = layout.boxes[i];
            EXPECT_TRUE(bounds.contains(box)) << name << " " << describe(box) << " leaves the view";
            for (std::size_t j = i + 1; j < layout.boxes.size(); ++j)
                EXPECT_FALSE(box.intersects(layout.boxes[j].second))
                    << name << " " << describe(box) << " over " << layout.boxes[j].first << " "
                    << describe(layout.boxes[j].second);
        }
        // The craft flies in the middle of the view.
        const QRectF middle(bounds.width() * 0.45, bounds.height() * 0.42, bounds.width() * 0.1, bounds.height() * 0.16);
        for (const auto& [name, box] : layout.boxes) {
            if (name == "dial" || name == "map" || name == "status") {
                EXPECT_FALSE(box.intersects(middle)) << name << " over the middle";
            }
        }
        EXPECT_TRUE(layout.keyHelp || size.width() * size.height() < 100000) << "the key lines left out of a large view";
    }
}


TEST(VortaneDisplayLayoutRun, NothingOfTheEmptyLanesShowsBesideTheGame) {
    if (!std::getenv(layoutRunMarker)) GTEST_SKIP() << "runs on the virtual display only";
    desktop::childApplication();
    DropZoneView::registerGameView([](QWidget* parent, std::function<void()> onExit) -> QWidget* {
        return new VortaneGameView(std::move(onExit), parent, scriptedOptions());
    });
    AppState state;
    DropZoneView zone(state);
    // The drop zone of the default window at device scale 2: too low for the lanes' least height.
    zone.resize(824, 251);
    zone.show();
    ASSERT_TRUE(spinUntil([&] { return zone.windowHandle() && zone.windowHandle()->isExposed(); }));
    zone.startGame();
    ASSERT_TRUE(zone.isGameActive());
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    for (const QScrollBar* bar : zone.findChildren<QScrollBar*>())
        EXPECT_FALSE(bar->isVisible()) << "a scroll bar of " << bar->parentWidget()->parentWidget()->metaObject()->className()
                                       << " shows at " << describe(QRectF(bar->mapTo(&zone, QPoint(0, 0)), bar->size()));
}

}  // namespace
}  // namespace tarvello::testing
