#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include "Tarvello/Jobs/System/Manager/JobManager.h"

namespace tarvello::testing {

// Ends a started job from its body's thread, as a finish step would: on the
// main thread, unless manager or job is gone.
inline void settleLater(const MediaJobLaunch& launch, JobState state) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [manager = launch.manager, weak = launch.job, state] {
            if (auto job = weak.lock(); manager && job) manager->settleStartedJob(job, state);
        },
        Qt::QueuedConnection);
}

}  // namespace tarvello::testing
