#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QCoro/QCoroTask>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// The event loop every manager test runs on.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "tests_JobManager";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                  : new QCoreApplication(argc, argv);
    return *static_cast<QCoreApplication*>(app);
}

// Turns the event loop until the condition holds; false after the time-out.
template <class Condition>
bool runUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    application();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A turn with a time limit never waits for events, so the loop would spin a
    // core: a turn that waits, woken by the timer to look at the condition again.
    QTimer tick;
    const bool dispatching = QAbstractEventDispatcher::instance() != nullptr;
    if (dispatching) tick.start(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (dispatching)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A few more turns of the loop for work posted to later turns.
inline void settle(int turns = 5) {
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Starts the task now; the outcome fills in as the loop turns.
template <class T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    capture(std::move(task), outcome);
    return outcome;
}

template <class T>
T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto outcome = start(std::move(task));
    if (!runUntil([&] { return outcome->done; }, timeout)) {
        ADD_FAILURE() << "task did not end";
        std::_Exit(1);
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
}

// Waits for the drain; answers in which order waiters went on.
inline QCoro::Task<bool> drained(JobManager* manager, std::vector<int>* order = nullptr, int mark = 0) {
    auto drain = manager->waitForAAFDrain();
    co_await std::move(drain);
    if (order) order->push_back(mark);
    co_return true;
}

// A manager on a recovery store of its own (settings suite and folder).
struct ManagerHarness {
    ManagerHarness()
        : suite("de.morvane.Tarvello.tests.jobmanager." + makeUUIDString()),
          defaults(Defaults::suite(suite)),
          store(std::make_shared<JobRecoveryStore>(defaults, dir / "JobRecovery", false)) {
        application();
        JobResourceBudget budget;
        budget.cpuUnits = 8;
        budget.memoryBytes = 8ull << 30;
        budget.ioUnits = 8;
        budget.maxJobs = 4;
        manager = std::make_unique<JobManager>(JobManager::Dependencies{budget, store, nullptr, nullptr, nullptr});
        manager->webSafeNames = [] { return false; };
    }
    ~ManagerHarness() {
        manager.reset();
        settle();
        Defaults::removeSuite(suite);
    }

    JobPtr job(JobSpec spec) {
        spec.recoveryStore = store;
        return std::make_shared<Job>(std::move(spec));
    }
    // An audio job reading `audio` and writing next to it.
    JobPtr audioJob(const std::filesystem::path& audio, std::optional<std::filesystem::path> output = std::nullopt) {
        JobSpec spec;
        spec.displayName = audio.filename().string();
        spec.sourceAudioURL = audio;
        spec.outputURL = output.value_or(audio.parent_path() / (audio.stem().string() + " out.wav"));
        return job(std::move(spec));
    }
    // Lists and queues jobs as a commit would, without the store.
    void append(const std::vector<JobPtr>& added) {
        auto listed = manager->jobs();
        listed.insert(listed.end(), added.begin(), added.end());
        manager->setJobs(listed);
        auto queued = manager->queue();
        queued.insert(queued.end(), added.begin(), added.end());
        manager->setQueue(queued);
    }

    TempDir dir;
    std::string suite;
    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<JobRecoveryStore> store;
    std::unique_ptr<JobManager> manager;
};

}  // namespace tarvello::testing
