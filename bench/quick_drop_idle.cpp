// The quick-drop panel left idle: its shimmer (up to 20 frames a second) and
// the glyph's breathing (30) are all that runs. Measures the processor share
// of one core over a few seconds, beside a bare panel of the same size that
// draws one radial glow at the same rates: the least such a panel can cost.
// Target: under 2 % of a core.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "Tarvello/App/QuickDrop/MiniQuickDropView.h"
#include "Tarvello/App/State/AppState.h"

namespace {

constexpr int kIdleMilliseconds = 3000;

// Runs the event loop for the idle time; the share of one core it took.
double idleShare() {
    const auto cost = tarvello::bench::costOf([] {
        QEventLoop loop;
        QTimer::singleShot(kIdleMilliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    });
    return cost.wall > 0 ? cost.cpu / cost.wall : 0;
}

void report(benchmark::State& bench, double share) {
    bench.counters["core_percent"] = share * 100;
    bench.SetIterationTime(share);
}

void BM_TarvelloQuickDropIdle(benchmark::State& bench) {
    tarvello::AppState state;
    auto environment = tarvello::MiniQuickDropView::Environment::system();
    environment.reduceMotion = [] { return false; };
    tarvello::MiniQuickDropView view(state, environment);
    view.show();
    QCoreApplication::processEvents();
    double share = 0;
    for (auto _ : bench) {
        share = idleShare();
        report(bench, share);
    }
    tarvello::bench::comparisonLines().push_back(std::string("idle quick-drop panel: ") +
                                                 std::to_string(share * 100) + " % of a core (target under 2 %)");
}

// The application state alone, idle: what the panel's own share stands on.
void BM_AppStateIdle(benchmark::State& bench) {
    tarvello::AppState state;
    QCoreApplication::processEvents();
    for (auto _ : bench) report(bench, idleShare());
}

// A translucent panel with one glow redrawn 20 times a second and a glyph-sized child 30 times.
class BarePanel : public QWidget {
public:
    BarePanel() {
        setAttribute(Qt::WA_TranslucentBackground);
        setFixedSize(tarvello::MiniQuickDropView::panelWidth, tarvello::MiniQuickDropView::panelHeight);
        glyph_ = new QWidget(this);
        glyph_->setGeometry(140, 35, 64, 64);
        frames_.callOnTimeout(this, qOverload<>(&QWidget::update));
        frames_.start(50);
        breaths_.callOnTimeout(glyph_, qOverload<>(&QWidget::update));
        breaths_.start(1000 / 30);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QRadialGradient glow(rect().center(), 150);
        glow.setColorAt(0, QColor(255, 250, 240, 40));
        glow.setColorAt(1, Qt::transparent);
        painter.fillRect(rect(), glow);
    }

private:
    QWidget* glyph_;
    QTimer frames_;
    QTimer breaths_;
};

void BM_BarePanelIdle(benchmark::State& bench) {
    BarePanel panel;
    panel.show();
    QCoreApplication::processEvents();
    for (auto _ : bench) report(bench, idleShare());
}

BENCHMARK(BM_TarvelloQuickDropIdle)->Iterations(3)->UseManualTime();
BENCHMARK(BM_BarePanelIdle)->Iterations(3)->UseManualTime();
BENCHMARK(BM_AppStateIdle)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_BarePanelIdle/iterations:3/manual_time", "BM_TarvelloQuickDropIdle/iterations:3/manual_time",
                        "processor share of an idle panel");
    for (const auto& line : tarvello::bench::comparisonLines()) std::printf("%s\n", line.c_str());
    benchmark::Shutdown();
    return 0;
}
