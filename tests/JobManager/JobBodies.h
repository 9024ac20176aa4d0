#pragma once

#include <exception>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello::testing {

// Hands a run that wrote nothing to the finish step on the main thread: a
// success counts as a good output, an error fails the job (as a stall, when
// the watchdog raised the run's flag).
inline void finishLater(const MediaJobRun& run, std::exception_ptr error = nullptr) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [manager = run.manager, job = run.job, error, stalled = run.stalled && run.stalled->load()] {
            if (!manager || !job) return;
            JobAbschlussBefund completion;
            if (!error) completion.ausgabeGueltig = true;
            manager->finishJob(job, error, std::nullopt, stalled, completion);
        },
        Qt::QueuedConnection);
}

}  // namespace tarvello::testing
