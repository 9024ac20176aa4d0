#include <chrono>
#include <future>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/OutputDelivery/OutputValidation.h"
#include "Tarvello/Jobs/Recovery/RecoveryCrashPoint.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace {

const Logger& handOverLog() {
    static const Logger logger("processing");
    return logger;
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void removeAndForgetIntermediates(MediaJobRun& run) {
    JobManager::removeItemIfPresent(run.intermediateDownmix);
    JobManager::removeItemIfPresent(run.intermediateRender);
    run.intermediateDownmix.reset();
    run.intermediateRender.reset();
}

// Signals the waiting job thread however the finish ends, also when its
// coroutine is destroyed before it ran to the end.
struct FinishSignal {
    std::shared_ptr<std::promise<void>> done;
    ~FinishSignal() {
        if (done) done->set_value();
    }
};

QCoro::Task<> runSignalled(std::function<QCoro::Task<>()> step, std::shared_ptr<std::promise<void>> done) {
    FinishSignal signal{std::move(done)};
    auto running = step();
    co_await std::move(running);
}

// Runs the finish step on the main thread and waits until it returned. A
// manager that is gone, or an application that ends first, skips it.
void finishOnMainThread(const MediaJobRun& run, std::exception_ptr error, const JobAbschlussBefund& record) {
    const bool stalled = run.stalled && run.stalled->load();
    JobManager::awaitOnMainThread(
        [manager = run.manager, job = run.job, error, workingFile = run.workingURL, stalled, record]() -> QCoro::Task<> {
            if (!manager) co_return;
            auto finishing = manager->finishJob(job, error, workingFile, stalled, record);
            co_await std::move(finishing);
        },
        run.shutdown);
}

void endRun(MediaJobRun& run) {
    JobManager::endMediaJobInterval(run);
    if (run.lease) run.lease->release();
}

}  // namespace

bool JobManager::awaitOnMainThread(std::function<QCoro::Task<>()> step, const std::stop_token& shutdown) {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        app, [step = std::move(step), done = std::move(done)]() mutable { runSignalled(std::move(step), std::move(done)); },
        Qt::QueuedConnection);
    if (isMainThread()) {
        handOverLog().error("Auftragsende auf dem Hauptthread: Abschluss läuft ohne Warten");
        return false;
    }
    // A manager that ends its job threads joins this one on the main thread:
    // then the step cannot run first, and the wait ends.
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (shutdown.stop_requested()) return false;
    }
    try {
        finished.get();
    } catch (const std::future_error&) {
        // The call was dropped with the application: the step never ran.
        return false;
    }
    return true;
}

void JobManager::endMediaJobInterval(MediaJobRun& run) {
    if (!run.cancelWatchdog) {
        handOverLog().debug("Media Job: [Error] Interval already ended");
        return;
    }
    std::exchange(run.cancelWatchdog, nullptr)();
}

void JobManager::completeMediaJob(MediaJobRun& run, std::exception_ptr stageError) {
    removeAndForgetIntermediates(run);
    if (stageError) {
        failMediaJob(run, std::move(stageError), true);
        return;
    }
    std::exception_ptr failure;
    try {
        if (run.gate) run.gate->beginValidating();
        throwIfCancelled(run.stop);
        try {
            auto gate = run.gate;
            OutputTransaction::validateOutput(run.workingURL, run.validation, [gate] {
                if (gate) gate->heartbeat();
            }, run.stop);
        } catch (const FileOperationError& error) {
            // The user is told of the file they will look for, not the hidden working file.
            if (error.code() == FileOperationError::Code::fileReadCorruptFile)
                std::throw_with_nested(FileOperationError(FileOperationError::Code::fileReadCorruptFile, run.destination));
            throw;
        }
        throwIfCancelled(run.stop);
        if (itemExists(run.destination))
            throw FileOperationError(FileOperationError::Code::fileWriteFileExists, run.destination, EEXIST);
        throwIfCancelled(run.stop);
        auto defaults = TarvelloTestEnvironment::defaults();
        const std::stop_token stop = run.stop;
        // The note goes first: a crash after the move then finds the output in
        // place and never runs the job again; one before it finds no output.
        if (run.recoveryStore && !run.recoveryID.empty()) {
            const auto working = fileSnapshot(run.workingURL);
            if (!working || !run.recoveryStore->notePublication(run.recoveryID, run.destination, *working))
                handOverLog().error("Veröffentlichung nicht im Wiederherstellungsspeicher vermerkt");
        }
        RecoveryCrashPoint::reach("job.publish.noted");
        OutputTransaction::publishWorkingFile(run.workingURL, run.destination, [stop] { return stop.stop_requested(); },
                                              *defaults);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failMediaJob(run, std::move(failure), true);
        return;
    }

    RecoveryCrashPoint::reach("job.publish.moved");
    // Once moved the output counts as published, even if a cancel comes now.
    const bool holdsData = fileSize(run.destination);
    // An empty output is taken back while it is still the file published here.
    if (!holdsData) cleanUpOutputs(true, run.workingURL, true, run.destination);
    const JobAbschlussBefund record{holdsData, !holdsData, std::nullopt};
    // Told before the finish step, which runs after them on the main thread.
    if (holdsData) releaseDelivered(run);
    if (run.outcome) run.outcome(record, isMainThread());
    finishOnMainThread(run, nullptr, record);
    endRun(run);
}

void JobManager::failMediaJob(MediaJobRun& run, std::exception_ptr error, bool intermediatesRemoved) {
    if (!intermediatesRemoved) removeAndForgetIntermediates(run);
    OutputTransaction::discardWorkingFile(run.workingURL);
    const JobAbschlussBefund record{std::nullopt, true, JobQuellenbefund::inspect(run.sourceList)};
    if (run.outcome) run.outcome(record, isMainThread());
    finishOnMainThread(run, std::move(error), record);
    endRun(run);
}

}  // namespace tarvello
