// The racing game's cost as it runs on screen at 1920 x 1080, against the 60 Hz frame
// budget of 16.7 ms: the shown game on its own frame timer for a few seconds, idle (no key
// held) and flying (forward held), with the world drawn through OpenGL or by the overlay,
// and one flying frame of the overlay's drawing path ticked by hand.
//
// The figures: `mainMsPerFrame` (main-thread CPU per drawn frame), `cores` (the whole
// process's CPU, the lighting worker and the rasteriser's threads included, per second of
// wall time), `fps` (drawn frames a second) and `budgetMs` (16.7). Run on a virtual display
// without a GPU, where the game itself draws through the overlay; LIBGL_ALWAYS_SOFTWARE lets
// the OpenGL cases draw through the software rasteriser all the same:
//   Xvfb :57 -screen 0 1920x1080x24 &
//   DISPLAY=:57 QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe
//   LP_NUM_THREADS=2 bench_game_view_frame
// Only the game's public view interface is used, so the same source builds against older
// trees for a side-by-side comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include <sys/resource.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneWorldSurface.h"

namespace {

using namespace tarvello;

constexpr double frameBudgetMs = 1000.0 / 60.0;

double gameBenchThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double gameBenchProcessSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double gameBenchWallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Counts the overlay's paints: each is one drawn frame on screen.
class GameBenchPaintCounter : public QObject {
public:
    long paints = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

void gameBenchRunEventLoop(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

bool gameBenchOnDisplay() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

std::unique_ptr<VortaneGameView> gameBenchView(bool world, bool frameTimer, std::function<double()> clock = {}) {
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    VortaneGameView::Options options;
    options.clock = std::move(clock);
    options.worldRenderer = world;
    options.frameTimer = frameTimer;
    options.focused = [] { return true; };
    options.pickLibraryTrack = false;
    auto view = std::make_unique<VortaneGameView>([] {}, nullptr, options);
    view->resize(1920, 1080);
    view->show();
    return view;
}

void gameBenchKey(VortaneGameView& view, int key, bool down) {
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, key, Qt::NoModifier,
                    QString(QChar(u'a' + (key - Qt::Key_A))));
    QCoreApplication::sendEvent(&view, &event);
}

// The shown game on its own timer: arg 0 idle, 1 flying; second arg 1 with the OpenGL world.
void BM_ShownGame(benchmark::State& state) {
    if (!gameBenchOnDisplay()) {
        state.SkipWithError("needs the xcb platform on a display");
        return;
    }
    const bool flying = state.range(0) != 0;
    const bool world = state.range(1) != 0;
    auto view = gameBenchView(world, true);
    // The entry fade, the lighting's first passes and the world surface's start come first;
    // idle, also the title and hints fading out (by 8.5 s of game time; the demo takes over
    // at 20 s) and the light settling.
    gameBenchRunEventLoop(1.5);
    for (int i = 0; !flying && i < 60 && view->core().simulation.elapsed < 13; ++i) gameBenchRunEventLoop(0.5);
    if (world && !(view->worldSurface() && view->worldSurface()->isReady())) {
        state.SkipWithError("no OpenGL 3.3 core context");
        return;
    }
    if (flying) gameBenchKey(*view, Qt::Key_W, true);
    gameBenchRunEventLoop(0.5);
    GameBenchPaintCounter counter;
    view->overlay()->installEventFilter(&counter);
    double wall = 0, process = 0, main = 0;
    const auto rendered = view->core().renderedFrames;
    for (auto _ : state) {
        const double w0 = gameBenchWallSeconds(), p0 = gameBenchProcessSeconds(), m0 = gameBenchThreadSeconds();
        gameBenchRunEventLoop(4.0);
        wall += gameBenchWallSeconds() - w0;
        process += gameBenchProcessSeconds() - p0;
        main += gameBenchThreadSeconds() - m0;
    }
    if (flying) gameBenchKey(*view, Qt::Key_W, false);
    const double frames = static_cast<double>(counter.paints);
    state.counters["fps"] = frames / wall;
    state.counters["renders"] = static_cast<double>(view->core().renderedFrames - rendered);
    state.counters["gameSeconds"] = view->core().simulation.elapsed;
    state.counters["cores"] = process / wall;
    state.counters["mainCores"] = main / wall;
    state.counters["mainMsPerFrame"] = frames > 0 ? main * 1000 / frames : 0;
    state.counters["budgetMs"] = frameBudgetMs;
}
BENCHMARK(BM_ShownGame)
    ->ArgNames({"flying", "gl"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One flying frame ticked by hand: the tick with render preparation, then the overlay's
// drawing of the whole world into a 1920 x 1080 picture, as the overlay paints it. The game's
// clock moves a 60th of a second a frame, so every run flies the same four seconds; arg 1
// fires all the while (bolts, impacts on the walls, sparks).
void BM_FlyingFrameOverlay(benchmark::State& state) {
    auto seconds = std::make_shared<double>(0);
    auto view = gameBenchView(false, false, [seconds] { return *seconds; });
    view->tickNow();
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    view->core().letterKeysDown.insert(U'w');
    if (state.range(0) != 0) {
        QKeyEvent fire(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(view.get(), &fire);
    }
    double main = 0, process = 0;
    long frames = 0;
    for (auto _ : state) {
        *seconds += 1.0 / 60;
        const double m0 = gameBenchThreadSeconds(), p0 = gameBenchProcessSeconds();
        view->tickNow();
        QPainter painter(&target);
        drawVortaneOverlay(painter, view->core(), QSizeF(1920, 1080), view->overlayHooks);
        painter.end();
        main += gameBenchThreadSeconds() - m0;
        process += gameBenchProcessSeconds() - p0;
        ++frames;
    }
    state.counters["mainMsPerFrame"] = main * 1000 / static_cast<double>(frames);
    // All threads, the span workers and the lighting worker included.
    state.counters["processMsPerFrame"] = process * 1000 / static_cast<double>(frames);
    state.counters["budgetMs"] = frameBudgetMs;
}
BENCHMARK(BM_FlyingFrameOverlay)
    ->ArgName("fire")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
