// The racing game's span fills on their own, on a 1920 x 1080 frame: a flying frame's worth
// of wall panels (gradient fills of every size, overlapping about twice over the frame),
// their thin edges, the speed vignette's rim and the panels' gradient tables. The scene is
// the same every run (a fixed seed), so runs compare side by side.
#include <benchmark/benchmark.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

#include <QtGui/QImage>
#include <QtGui/QTransform>

#include "Tarvello/App/Game/VortaneSpanFill.h"

namespace {

using namespace tarvello;

struct SpanBenchPanel {
    std::array<QPointF, 4> points;
    std::array<std::pair<double, QColor>, 3> stops;
    double edgeWidth;
};

// Panels from a few hundred pixels across (near walls) down to a few (far ones), as quads
// leaning either way.
std::vector<SpanBenchPanel> spanBenchPanels() {
    std::mt19937 random(20261230);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<SpanBenchPanel> panels;
    for (int i = 0; i < 900; ++i) {
        const double size = i < 40 ? 300 + 400 * unit(random) : i < 200 ? 40 + 120 * unit(random) : 4 + 30 * unit(random);
        const double x = unit(random) * 1920, y = unit(random) * 1080, lean = (unit(random) - 0.5) * size;
        SpanBenchPanel panel;
        panel.points = {QPointF(x, y), QPointF(x + size, y + lean * 0.3), QPointF(x + size + lean, y + size * 0.7),
                        QPointF(x - lean * 0.2, y + size * 0.6)};
        const auto grey = static_cast<int>(60 + 150 * unit(random));
        panel.stops = {{{0.0, QColor(grey + 20, grey + 25, grey + 30)},
                        {0.48, QColor(grey, grey + 5, grey + 10)},
                        {1.0, QColor(grey - 30, grey - 25, grey - 20)}}};
        panel.edgeWidth = 0.48 + 0.34 * unit(random);
        panels.push_back(panel);
    }
    return panels;
}

QRectF spanBenchBox(const SpanBenchPanel& panel) {
    QRectF box(panel.points[0], panel.points[0]);
    for (const QPointF& p : panel.points) box |= QRectF(p, p);
    return box;
}

void BM_PanelFill(benchmark::State& state) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(0xff202428U);
    const auto panels = spanBenchPanels();
    std::vector<VortaneSpanShade> shades;
    for (const auto& panel : panels) {
        const QRectF box = spanBenchBox(panel);
        shades.push_back(VortaneSpanShade::linear(box.topLeft(), box.bottomRight(), panel.stops, QTransform()));
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < panels.size(); ++i) fillVortaneSpanPolygon(frame, panels[i].points, shades[i]);
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(BM_PanelFill)->Unit(benchmark::kMillisecond);

// The flat background polygon laid over the whole frame first.
void BM_BackgroundFill(benchmark::State& state) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    const std::array<QPointF, 4> points{QPointF(-1, -1), QPointF(1921, -1), QPointF(1921, 1081), QPointF(-1, 1081)};
    const VortaneSpanShade shade = VortaneSpanShade::solid(QColor(32, 36, 40));
    for (auto _ : state) {
        fillVortaneSpanPolygon(frame, points, shade);
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(BM_BackgroundFill)->Unit(benchmark::kMillisecond);

void BM_PanelEdges(benchmark::State& state) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(0xff202428U);
    const auto panels = spanBenchPanels();
    const QRgb ink = VortaneSpanShade::pixel(QColor(10, 12, 16), 0.4);
    for (auto _ : state) {
        for (const auto& panel : panels) strokeVortaneSpanOutline(frame, panel.points, panel.edgeWidth, ink);
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(BM_PanelEdges)->Unit(benchmark::kMillisecond);

void BM_PanelTables(benchmark::State& state) {
    const auto panels = spanBenchPanels();
    for (auto _ : state)
        for (const auto& panel : panels) {
            const QRectF box = spanBenchBox(panel);
            benchmark::DoNotOptimize(VortaneSpanShade::linear(box.topLeft(), box.bottomRight(), panel.stops, QTransform()));
        }
}
BENCHMARK(BM_PanelTables)->Unit(benchmark::kMicrosecond);

// The speed vignette as the HUD lays it over the whole frame.
void BM_Vignette(benchmark::State& state) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(0xff202428U);
    const double r0 = 1080 * 0.22, r1 = 1920 * 0.72;
    VortaneRadialShade shade;
    shade.centre = QPointF(960, 540);
    shade.from = r0 + 0.58 * (r1 - r0);
    shade.to = r1;
    shade.outer = VortaneSpanShade::pixel(QColor(10, 12, 16, 255), 0.038);
    for (auto _ : state) {
        fillVortaneSpanRadial(frame, shade, std::numeric_limits<double>::infinity());
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(BM_Vignette)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
