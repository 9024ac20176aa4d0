// The racing game's head-up display at 1920 x 1080: its layers alone (status texts,
// mini-map with lap panel, speed dial, vignette, cracks), the help panel, and the whole
// overlay with the display over the world, each per drawn frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneWorldSurface.h"

namespace {

using namespace tarvello;

// Builds the race state that all three benchmarks draw. The order matters: the track is installed
// before the view is made, and the single tick comes before the fields are set by hand, so that
// tick cannot alter them.
std::unique_ptr<VortaneGameView> hudBenchView() {
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    VortaneGameView::Options options;
    options.worldRenderer = false;
    options.frameTimer = false;
    options.focused = [] { return true; };
    options.pickLibraryTrack = false;
    options.rayLighting = false;
    auto view = std::make_unique<VortaneGameView>([] {}, nullptr, options);
    view->resize(1920, 1080);
    view->show();
    view->tickNow();
    auto& sim = view->core().simulation;
    sim.raceStarted = true;
    sim.raceTime = 42.5;
    // The two sector times add up to 41.5, one second less than the race time of 42.5. The best
    // lap has one entry, so the first sector has a counterpart (20.5 against 20.0) and the second
    // has none.
    sim.sectorTimes = {20.5, 21.0};
    sim.bestLapSectorTimes = {20.0};
    sim.bestRaceTime = 61.2;
    sim.playerDamagePulse = 0.6;
    view->core().throttle.targetSpeed = 40;
    return view;
}

// View, colours, resources and target image are made once, outside the timing. The image is not
// cleared between passes, so each frame paints over the last and no clearing is counted.
void BM_HudLayers(benchmark::State& state) {
    auto view = hudBenchView();
    auto& core = view->core();
    const QSizeF size(1920, 1080);
    const auto colors = VortaneHudColors::forPalette(core.palette());
    const auto& resources = VortaneHudResources::shared();
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // A new painter per pass puts its setup and its end, at the close of the scope, into the
        // frame's time. Render hints belong to the painter, so antialiasing is set again each
        // time.
        QPainter painter(&target);
        painter.setRenderHint(QPainter::Antialiasing);
        VortaneHudPainter::drawStatusTexts(painter, core, size, colors, resources, std::nullopt);
        // The lap panel's data is derived from the simulation inside the loop, so that work counts
        // towards the frame as well.
        VortaneHudPainter::drawMiniMap(painter, core, size, colors, resources,
                                       VortaneHud::VortaneLapPanelData::from(core.simulation, std::nullopt));
        VortaneHudPainter::drawSpeedDial(painter, core, size, colors, resources.speedUnit);
        VortaneHudPainter::drawSpeedVignette(painter, core, size, colors);
        VortaneHudPainter::drawDamageCracks(painter, core, size, colors.ink);
    }
}
BENCHMARK(BM_HudLayers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Draws the help panel by itself with a direct call, without the layers timed in BM_HudLayers.
void BM_HelpPanel(benchmark::State& state) {
    auto view = hudBenchView();
    auto& core = view->core();
    core.flightHelpVisible = true;
    const auto colors = VortaneHudColors::forPalette(core.palette());
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&target);
        painter.setRenderHint(QPainter::Antialiasing);
        VortaneHudPainter::drawFlightHelp(painter, core, QSizeF(1920, 1080), colors, VortaneHudResources::shared());
    }
}
BENCHMARK(BM_HelpPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Goes through the overlay's own entry point with the view's hooks, and leaves the painter's hints
// at their defaults for that function to change.
void BM_OverlayWithHud(benchmark::State& state) {
    auto view = hudBenchView();
    QImage target(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&target);
        drawVortaneOverlay(painter, view->core(), QSizeF(1920, 1080), view->overlayHooks);
    }
}
BENCHMARK(BM_OverlayWithHud)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform plug-in when constructed. A
    // platform already chosen in the environment is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Made ahead of the benchmarks because they create widgets. It also takes Qt's own options out
    // of argc and argv before the benchmark library parses the rest.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
