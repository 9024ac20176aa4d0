// One frame of the racing game at 1920 x 1080: the tick with render preparation and the
// overlay's drawing, through the overlay alone (the world in QPainter) and through
// OpenGL (llvmpipe on a virtual display: run with QT_QPA_PLATFORM=xcb, DISPLAY set,
// LIBGL_ALWAYS_SOFTWARE=1 and LP_NUM_THREADS fixed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneWorldSurface.h"

namespace {

using namespace tarvello;

std::unique_ptr<VortaneGameView> benchView(bool world) {
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    VortaneGameView::Options options;
    options.worldRenderer = world;
    options.frameTimer = false;
    options.focused = [] { return true; };
    options.pickLibraryTrack = false;
    auto view = std::make_unique<VortaneGameView>([] {}, nullptr, options);
    view->resize(1920, 1080);
    view->show();
    view->tickNow();
    return view;
}

void BM_FrameOverlayOnly(benchmark::State& state) {
    auto view = benchView(false);
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    view->core().letterKeysDown.insert(U'w');
    for (auto _ : state) {
        view->tickNow();
        QPainter painter(&target);
        drawVortaneOverlay(painter, view->core(), QSizeF(1920, 1080));
    }
}
BENCHMARK(BM_FrameOverlayOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameOpenGL(benchmark::State& state) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        state.SkipWithError("needs the xcb platform with OpenGL");
        return;
    }
    auto view = benchView(true);
    for (int i = 0; i < 200 && !(view->worldSurface() && view->worldSurface()->isReady()); ++i) {
        view->tickNow();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (!view->worldSurface() || !view->worldSurface()->isReady()) {
        state.SkipWithError("no OpenGL 3.3 core context");
        return;
    }
    view->core().letterKeysDown.insert(U'w');
    for (auto _ : state) {
        view->tickNow();
        // Draws the world and composes the window, as a shown frame does.
        view->repaint();
        QCoreApplication::processEvents();
    }
    state.counters["glFrames"] = static_cast<double>(view->worldSurface()->framesDrawn());
}
BENCHMARK(BM_FrameOpenGL)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tick of the game with its help shown (paused, nothing to redraw) and the interval the
// frame timer then runs at: their quotient is what a paused second costs.
void BM_PausedTick(benchmark::State& state) {
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    VortaneGameView::Options options;
    options.worldRenderer = false;
    options.focused = [] { return true; };
    options.pickLibraryTrack = false;
    options.rayLighting = false;
    VortaneGameView view([] {}, nullptr, options);
    view.resize(1920, 1080);
    view.show();
    for (int i = 0; i < 40; ++i) view.tickNow();
    view.core().flightHelpVisible = true;
    view.core().pausedFrameDirty = true;
    view.tickNow();  // the one frame of the help
    for (auto _ : state) view.tickNow();
    state.counters["tickIntervalMs"] = view.frameInterval();
    state.counters["ticksPerSecond"] = 1000.0 / std::max(1, view.frameInterval());
}
BENCHMARK(BM_PausedTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
