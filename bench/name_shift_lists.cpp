// The renaming views at 10,000 rows: the existing-files list's first paint,
// one scrolled frame and the replanning after one rule edit; and the preview
// of 10,000 planned outputs from one keystroke to new rows on screen, once
// as bare calls and once typed into the window (target under 200 ms, with the
// main thread's longest pause beside it). Beside
// them, a plain QListView with the standard delegate over the same names, the
// least any Qt list costs. Ratios peer time / our time are printed at the end.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QStringListModel>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "Tarvello/App/State/NameShiftPreviewRows.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRows = 10'000;

// Returns seconds, the unit SetIterationTime expects.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void paintNow(QWidget& widget) {
    // One image serves every paint, so its allocation is not measured again each time. render()
    // draws at once, without waiting for a paint event. The larger rename window is cut off at 900
    // x 600.
    static QImage target(900, 600, QImage::Format_ARGB32_Premultiplied);
    widget.render(&target);
}

tarvello::NameShiftRules rulesWithPrefix(const std::string& prefix) {
    tarvello::NameShiftRules rules;
    // With the prefix "DE_", "Spot 7_v01" becomes "DE_Spot 7".
    rules.remove = "_v01";
    rules.prefix = prefix;
    return rules;
}

// 10,000 empty files in one folder, walked once by the real model.
struct Files {
    fs::path folder = fs::current_path() / "name-shift-bench";
    std::shared_ptr<tarvello::NameShiftExistingFiles> files;
    Files() {
        fs::create_directories(folder);
        // The temporary stream creates an empty file and closes it in the same statement, so no
        // more than one is open at a time.
        for (int i = 0; i < kRows; ++i) std::ofstream(folder / ("Spot " + std::to_string(i) + "_v01.wav"));
        // Work handed to this callback is queued for the main thread and runs when events are
        // processed. Without the loop below, the walk's results would not arrive.
        files = tarvello::NameShiftExistingFiles::create({}, {}, [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        });
        files->addRoots({folder});
        while (files->isEnumerating()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    // Runs when the static in shared() is destroyed at program exit, and takes the 10,000 files
    // with it.
    ~Files() { fs::remove_all(folder); }
    // Plans are worked out anew on every call from the candidates already walked; the disk walk is
    // not repeated. A caller that wants planning left out of its figure has to call this before
    // starting the clock.
    std::vector<tarvello::NameShiftRenamePlan> plans(const std::string& prefix) const {
        return tarvello::NameShiftExistingFiles::plans(files->candidates(), {}, {}, rulesWithPrefix(prefix),
                                                        std::chrono::system_clock::now(), {}, false)
            .plans;
    }
};

Files& shared() {
    // Built on first use, which must come after QApplication exists, because the constructor posts
    // to qApp and processes events. Callers reach it before their timed span.
    static Files files;
    return files;
}

struct Peer {
    // Declared before the view, so the view is destroyed first and doesn't outlive its model.
    QStringListModel model;
    QListView view;
    QStringList names;
    Peer() {
        // The names are prepared here but not put into the model: the benchmarks do that
        // themselves, inside or outside the clock as they need.
        for (int i = 0; i < kRows; ++i) names << QStringLiteral("Spot %1_v01.wav").arg(i);
        view.setModel(&model);
        view.resize(900, 600);
        view.show();
    }
};

void BM_ExistingFilesFirstPaint(benchmark::State& bench) {
    // Planning is done ahead, so the figure covers filling the view and painting it.
    const auto plans = shared().plans("DE_");
    for (auto _ : bench) {
        // A new view each time, so that no layout or row state from the previous iteration makes
        // the paint cheaper.
        tarvello::NameShiftExistingFilesView view(*shared().files);
        view.resize(900, 600);
        view.show();
        // Handles the events that show() caused before the clock starts.
        QApplication::processEvents();
        const auto start = Clock::now();
        view.setPlans(plans, true, false);
        paintNow(view);
        // Manual time counts just this span; building and destroying the view stay out of it.
        bench.SetIterationTime(seconds(start));
    }
}

void BM_PlainListViewFirstPaint(benchmark::State& bench) {
    for (auto _ : bench) {
        Peer peer;
        QApplication::processEvents();
        const auto start = Clock::now();
        // Filling the model is timed here because setPlans is timed on the other side.
        peer.model.setStringList(peer.names);
        paintNow(peer.view);
        bench.SetIterationTime(seconds(start));
    }
}

template <class View>
void scrollFrames(benchmark::State& bench, View& view, QAbstractScrollArea& list) {
    // The first paint settles the layout and the scroll range, which would otherwise fall into the
    // first frame measured.
    paintNow(view);
    QScrollBar* bar = list.verticalScrollBar();
    for (auto _ : bench) {
        const auto start = Clock::now();
        // Moves one page on, or back to the top when a full page no longer fits. With a maximum of
        // 1000 and a page of 300 the positions are 0, 300, 600, 900 and 0 again, so the value
        // changes in each frame.
        bar->setValue(bar->value() + bar->pageStep() > bar->maximum() ? 0 : bar->value() + bar->pageStep());
        paintNow(view);
        bench.SetIterationTime(seconds(start));
    }
}

void BM_ExistingFilesScrollFrame(benchmark::State& bench) {
    tarvello::NameShiftExistingFilesView view(*shared().files);
    view.resize(900, 600);
    view.show();
    view.setPlans(shared().plans("DE_"), true, false);
    scrollFrames(bench, view, *view.list());
}

void BM_PlainListViewScrollFrame(benchmark::State& bench) {
    Peer peer;
    peer.model.setStringList(peer.names);
    // The plain list is both the widget painted and the one scrolled; in the existing-files view
    // the list is a part of it.
    scrollFrames(bench, peer.view, peer.view);
}

void BM_ExistingFilesReplanAfterRuleEdit(benchmark::State& bench) {
    tarvello::NameShiftExistingFilesView view(*shared().files);
    view.resize(900, 600);
    view.show();
    view.setPlans(shared().plans("DE_"), true, false);
    paintNow(view);
    int edit = 0;
    for (auto _ : bench) {
        const auto start = Clock::now();
        // The view starts with "DE_", so odd edits switch to "FR_" and even ones back, and every
        // iteration changes all names. Planning is inside the clock here, unlike in the first
        // paint.
        view.setPlans(shared().plans(++edit % 2 ? "FR_" : "DE_"), true, false);
        paintNow(view);
        bench.SetIterationTime(seconds(start));
    }
}

void BM_PlainListViewRenameAll(benchmark::State& bench) {
    Peer peer;
    peer.model.setStringList(peer.names);
    paintNow(peer.view);
    int edit = 0;
    for (auto _ : bench) {
        const QString prefix = ++edit % 2 ? QStringLiteral("FR_") : QStringLiteral("DE_");
        const auto start = Clock::now();
        QStringList renamed;
        renamed.reserve(kRows);
        // Starts from the untouched names each time. The copy is needed because remove() edits in
        // place: "Spot 7_v01.wav" becomes "FR_Spot 7.wav".
        for (const QString& name : peer.names) renamed << prefix + QString(name).remove(QStringLiteral("_v01"));
        peer.model.setStringList(renamed);
        paintNow(peer.view);
        bench.SetIterationTime(seconds(start));
    }
}

// One keystroke in the prefix field to new preview rows for 10,000 outputs:
// the rows are worked out off the main thread; the time ends with their paint.
void BM_PreviewKeystrokeToRows(benchmark::State& bench) {
    // Declared before the model and the view, so the pointer passed to update() stays valid for as
    // long as they live.
    tarvello::NameShiftPreviewPlan plan;
    plan.id = "bench";
    for (int i = 0; i < kRows; ++i) {
        tarvello::OutputPlanner::PlannedOutput output;
        output.folder = "/work/out";
        output.name = "Spot " + std::to_string(i) + "_v01";
        output.fileExtension = "wav";
        plan.outputs.push_back(std::move(output));
    }
    tarvello::NameShiftPreviewRowsModel model;
    QListView view;
    view.setModel(&model);
    // setItemDelegate doesn't take ownership; the view given as parent deletes the delegate.
    view.setItemDelegate(new tarvello::NameShiftPreviewRowDelegate(&view));
    view.resize(900, 600);
    view.show();
    std::string prefix = "D";
    for (auto _ : bench) {
        // The prefix grows from "D" to "DE" and on to "DEEEEE", six letters. The next step would
        // make seven and falls back to "D", so two iterations in a row never use the same prefix.
        prefix += prefix.size() > 6 ? "" : "E";
        if (prefix.size() > 6) prefix = "D";
        const auto start = Clock::now();
        // Called directly, so the rows are worked out on this thread and within the time measured.
        const auto rows = tarvello::NameShiftPreviewRows::rows(plan, rulesWithPrefix(prefix),
                                                               std::chrono::system_clock::now(), false);
        model.update(rows, &plan);
        paintNow(view);
        bench.SetIterationTime(seconds(start));
    }
}

// The same keystroke typed into the window's prefix field: the rows are worked
// out on the thread pool while the main thread keeps serving a 60 Hz timer;
// the longest gap between two of its ticks is reported beside the time.
void BM_WindowKeystrokeToRows(benchmark::State& bench) {
    // The random part of the name keeps settings from another run out of this one; the suite is
    // removed at the end.
    auto defaults = tarvello::Defaults::suite("de.morvane.Tarvello.bench.nameShiftWindow." + tarvello::makeUUIDString());
    // The store's work also comes back through the event queue, so the waiting loops below have to
    // process events.
    tarvello::NameShiftStore store(defaults, false, [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });
    store.setScope(tarvello::NameShiftScope::outputs);
    store.setEnabled(true);
    store.setRules(rulesWithPrefix("D"));
    tarvello::NameShiftPreviewSources sources;
    for (int i = 0; i < kRows; ++i) {
        tarvello::NameShiftPreviewSources::Export item;
        item.audio = shared().folder / ("Spot " + std::to_string(i) + "_v01.wav");
        sources.items.push_back(item);
    }
    sources.folder = shared().folder / "Out";
    tarvello::NameShiftWindow window(store, nullptr);
    window.resize(1120, 627);
    window.show();
    window.setPreviewSources(sources);
    // True once the rows are current, complete and made with this prefix. "Spot" is part of the
    // test because "D" alone would also match rows made with "DE". The size is checked before
    // front(), which needs a row.
    auto rowsFor = [&](const std::string& prefix) {
        return window.rowsAreCurrent() && window.previewRows().size() == std::size_t(kRows) &&
               window.previewRows().front().result.rfind(prefix + "Spot", 0) == 0;
    };
    while (!rowsFor("D")) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Found by its object name, which has to match the one the window gives the field.
    auto* field = window.findChild<QLineEdit*>("nameShift.prefix");
    field->setFocus();

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer frames;
    // Coarse timers may shift their ticks to group them, which would blur the gaps measured here.
    frames.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frames, &QTimer::timeout, [&] {
        // restart() returns the milliseconds since the last tick and begins the next gap. The
        // maximum runs over all iterations.
        longestGap = std::max(longestGap, sinceTick.restart());
    });
    bool typed = false;
    for (auto _ : bench) {
        // Alternately one letter added and taken away again.
        QKeyEvent press(QEvent::KeyPress, typed ? Qt::Key_Backspace : Qt::Key_E, Qt::NoModifier, typed ? QString() : "E");
        // The first iteration types E and waits for "DE", the second deletes it and waits for "D",
        // and so on.
        const std::string expected = typed ? "D" : "DE";
        typed = !typed;
        // Started anew each time, so the pause between iterations, when the timer is stopped,
        // doesn't count as a gap. A tick is due every 16 ms, so a gap near that is the normal
        // case.
        sinceTick.start();
        frames.start(16);
        const auto start = Clock::now();
        // sendEvent delivers the key before it returns and doesn't take ownership, so the event
        // can live on the stack.
        QApplication::sendEvent(field, &press);
        while (!rowsFor(expected)) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        paintNow(window);
        bench.SetIterationTime(seconds(start));
        frames.stop();
    }
    bench.counters["longest_main_thread_gap_ms"] = double(longestGap);
    tarvello::Defaults::removeSuite(defaults->suiteName());
}

// UseManualTime makes the library use the values from SetIterationTime. The count and
// "manual_time" become part of the names that main looks up.
BENCHMARK(BM_ExistingFilesFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_PlainListViewFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_ExistingFilesScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_PlainListViewScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_ExistingFilesReplanAfterRuleEdit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_PlainListViewRenameAll)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_PreviewKeystrokeToRows)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_WindowKeystrokeToRows)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // The window's settings go below the bench folder, never into the user's.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        // Each variable gets its own folder, created before the variable points to it.
        const fs::path dir = fs::current_path() / "name-shift-bench-home" / name;
        fs::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform plugin while this is constructed, so the environment must be set
    // before. The benchmarks create widgets, so it must also exist before they run.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The plain list comes first as the peer, then our view. The two keystroke benchmarks have no
    // such counterpart and appear in no ratio.
    reporter.printRatio("BM_PlainListViewFirstPaint/iterations:5/manual_time",
                        "BM_ExistingFilesFirstPaint/iterations:5/manual_time", "first paint of 10,000 candidates");
    reporter.printRatio("BM_PlainListViewScrollFrame/iterations:100/manual_time",
                        "BM_ExistingFilesScrollFrame/iterations:100/manual_time", "one scrolled frame");
    reporter.printRatio("BM_PlainListViewRenameAll/iterations:5/manual_time",
                        "BM_ExistingFilesReplanAfterRuleEdit/iterations:5/manual_time", "replanning after one rule edit");
    benchmark::Shutdown();
    return 0;
}
