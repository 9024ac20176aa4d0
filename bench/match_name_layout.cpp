// Highlighted names of 300 inspector rows: the shortening ladder of each name
// with the width of every rendering, and the choice of the rendering that fits
// a row. Beside it, Qt's own middle elision of the same names, the least a
// row does to fit a name. Times in microseconds per name.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QtGui/QFontMetricsF>
#include <QtWidgets/QApplication>

#include "Tarvello/App/MainView/MatchHighlightedNameText.h"

namespace {

constexpr int nameCount = 300;

struct BenchName {
    std::string name;
    std::vector<tarvello::MatchHighlightSpan> spans;
};

// Names as a post house writes them, each with its version, date and a shared term.
const std::vector<BenchName>& benchNames() {
    static const std::vector<BenchName> names = [] {
        std::vector<BenchName> out;
        const char* stems[] = {"Spot_Mix_", "Trailer_Dialog_Stem_", "Promo_Final_LtRt_", "Kampagne_Sommer_Musik_"};
        for (int i = 0; i < nameCount; ++i) {
            const std::string stem = stems[i % 4];
            const std::string version = "V" + std::to_string(i % 9 + 1);
            const std::string date = "202403" + std::to_string(10 + i % 20);
            BenchName n{stem + version + "_" + date + "_" + std::to_string(i) + ".wav", {}};
            const auto v = static_cast<std::int64_t>(stem.size());
            n.spans = {{tarvello::MatchHighlightKind::sharedTerm, 0, 4, 0.34},
                       {tarvello::MatchHighlightKind::version, v, v + static_cast<std::int64_t>(version.size()), 0.2},
                       {tarvello::MatchHighlightKind::date, v + static_cast<std::int64_t>(version.size()) + 1,
                        v + static_cast<std::int64_t>(version.size() + 1 + date.size()), 0.16}};
            out.push_back(std::move(n));
        }
        return out;
    }();
    return names;
}

QFont benchFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(10);
    return font;
}

// The inspector's name column is about 130 points: most names shorten.
constexpr double rowWidth = 130;

void BM_LadderAndFit(benchmark::State& run) {
    const QFont font = benchFont();
    for (auto _ : run) {
        for (const auto& n : benchNames()) {
            const tarvello::MatchHighlightedNameText text(n.name, n.spans, font);
            benchmark::DoNotOptimize(text.step(rowWidth));
        }
    }
    run.counters["us_per_name"] =
        benchmark::Counter(static_cast<double>(nameCount) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}

// The ladder alone, without measuring: the share of the work that is ours.
void BM_LadderOnly(benchmark::State& run) {
    for (auto _ : run)
        for (const auto& n : benchNames()) benchmark::DoNotOptimize(tarvello::MatchNameLayout::layouts(n.name, n.spans));
    run.counters["us_per_name"] =
        benchmark::Counter(static_cast<double>(nameCount) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}

void BM_QtElideMiddle(benchmark::State& run) {
    const QFontMetricsF metrics(benchFont());
    std::vector<QString> names;
    for (const auto& n : benchNames()) names.push_back(QString::fromStdString(n.name));
    for (auto _ : run) {
        for (const auto& name : names) benchmark::DoNotOptimize(metrics.elidedText(name, Qt::ElideMiddle, rowWidth));
    }
    run.counters["us_per_name"] =
        benchmark::Counter(static_cast<double>(nameCount) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
}

BENCHMARK(BM_LadderAndFit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LadderOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QtElideMiddle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_QtElideMiddle", "BM_LadderAndFit", "300 names fitted");
    benchmark::Shutdown();
    return 0;
}
