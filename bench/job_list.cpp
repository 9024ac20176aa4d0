// The job list with 10,000 jobs, 8 of them running: the first paint after the
// jobs arrive, one progress tick of the running jobs (until painted) and one
// job finishing (the list rebuilt and painted). Beside it, the same steps on a
// plain QListView with the standard delegate over a QStringListModel of the
// same names, the least any Qt list costs. Ratios peer time / our time are
// printed after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QStringListModel>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>

#include "Tarvello/App/MainView/JobListView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvello::Job;
using tarvello::JobPtr;
using tarvello::JobState;

constexpr int kJobs = 10'000;
constexpr int kRunning = 8;

std::vector<JobPtr> makeJobs() {
    std::vector<JobPtr> jobs;
    jobs.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        tarvello::JobSpec spec;
        spec.displayName = "Spot " + std::to_string(i) + " Mix";
        spec.sourceAudioURL = "/media/Spot " + std::to_string(i) + ".wav";
        spec.outputURL = "/media/out/Spot " + std::to_string(i) + " Mix.wav";
        auto job = std::make_shared<Job>(std::move(spec));
        if (i < kJobs - kRunning) {
            job->setState(JobState::done());
            job->setFinishedAt(Job::Clock::time_point(std::chrono::seconds(1'800'000'000 + i)));
        } else {
            job->setState(JobState::running(0.1));
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Paints the widget as the screen would, and returns when done.
void paintNow(QWidget& widget) {
    static QImage target(640, 221, QImage::Format_ARGB32_Premultiplied);
    widget.render(&target);
}

struct Ours {
    tarvello::AppState state;
    std::unique_ptr<tarvello::JobListView> view;
    std::vector<JobPtr> jobs = makeJobs();
    Ours() {
        view = std::make_unique<tarvello::JobListView>(state, state.jobManager());
        view->resize(640, 221);
        view->setWorkspaceContentWidth(640);
        view->show();
    }
};

struct Peer {
    QStringListModel model;
    QListView view;
    QStringList names;
    Peer() {
        for (int i = 0; i < kJobs; ++i) names << QStringLiteral("Spot %1 Mix").arg(i);
        view.setModel(&model);
        view.resize(640, 221);
        view.show();
    }
};

void BM_JobListFirstPaint(benchmark::State& bench) {
    for (auto _ : bench) {
        Ours ours;
        QApplication::processEvents();
        const auto start = Clock::now();
        ours.state.jobManager().setJobs(ours.jobs);
        paintNow(*ours.view);
        bench.SetIterationTime(seconds(start));
    }
}

void BM_PlainListViewFirstPaint(benchmark::State& bench) {
    for (auto _ : bench) {
        Peer peer;
        QApplication::processEvents();
        const auto start = Clock::now();
        peer.model.setStringList(peer.names);
        paintNow(peer.view);
        bench.SetIterationTime(seconds(start));
    }
}

void BM_JobListTick(benchmark::State& bench) {
    Ours ours;
    ours.state.jobManager().setJobs(ours.jobs);
    paintNow(*ours.view);
    double progress = 0.1;
    for (auto _ : bench) {
        progress = progress >= 0.99 ? 0.1 : progress + 0.001;
        const auto start = Clock::now();
        for (int i = kJobs - kRunning; i < kJobs; ++i) ours.jobs[static_cast<std::size_t>(i)]->setState(JobState::running(progress));
        QApplication::processEvents();
        paintNow(*ours.view);
        bench.SetIterationTime(seconds(start));
    }
}

void BM_PlainListViewTick(benchmark::State& bench) {
    Peer peer;
    peer.model.setStringList(peer.names);
    paintNow(peer.view);
    int tick = 0;
    for (auto _ : bench) {
        ++tick;
        const auto start = Clock::now();
        for (int i = kJobs - kRunning; i < kJobs; ++i)
            peer.model.setData(peer.model.index(i), QStringLiteral("Spot %1 Mix %2").arg(i).arg(tick));
        QApplication::processEvents();
        paintNow(peer.view);
        bench.SetIterationTime(seconds(start));
    }
}

void BM_JobListFinishedJob(benchmark::State& bench) {
    Ours ours;
    ours.state.jobManager().setJobs(ours.jobs);
    paintNow(*ours.view);
    int second = 0;
    for (auto _ : bench) {
        // One running job finishes; a done job becomes running again, outside the timing.
        const JobPtr& job = ours.jobs[static_cast<std::size_t>(kJobs - 1 - (second % kRunning))];
        const auto start = Clock::now();
        job->setState(JobState::done());
        job->setFinishedAt(Job::Clock::time_point(std::chrono::seconds(1'900'000'000 + ++second)));
        QApplication::processEvents();
        paintNow(*ours.view);
        bench.SetIterationTime(seconds(start));
        job->setFinishedAt(std::nullopt);
        job->setState(JobState::running(0.5));
    }
}

void BM_PlainListViewFinishedJob(benchmark::State& bench) {
    Peer peer;
    peer.model.setStringList(peer.names);
    paintNow(peer.view);
    for (auto _ : bench) {
        // The plain list moves one row to the top, as a finished job moves.
        QStringList names = peer.model.stringList();
        const auto start = Clock::now();
        names.move(names.size() - 1, 0);
        peer.model.setStringList(names);
        QApplication::processEvents();
        paintNow(peer.view);
        bench.SetIterationTime(seconds(start));
    }
}

BENCHMARK(BM_JobListFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_PlainListViewFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_JobListTick)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();
BENCHMARK(BM_PlainListViewTick)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();
BENCHMARK(BM_JobListFinishedJob)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_PlainListViewFinishedJob)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_PlainListViewFirstPaint/iterations:5/manual_time", "BM_JobListFirstPaint/iterations:5/manual_time",
                        "first paint of 10,000 jobs");
    reporter.printRatio("BM_PlainListViewTick/iterations:200/manual_time", "BM_JobListTick/iterations:200/manual_time",
                        "one tick of 8 running jobs");
    reporter.printRatio("BM_PlainListViewFinishedJob/iterations:20/manual_time",
                        "BM_JobListFinishedJob/iterations:20/manual_time", "one finished job");
    benchmark::Shutdown();
    return 0;
}
