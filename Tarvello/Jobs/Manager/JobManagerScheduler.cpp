/*
 * Gives queued jobs a resource profile, starts them, and ends those that fail before running.
 * Exports, DCP jobs and upmixes get fixed or estimated demands, while a media job is profiled on a
 * pool under a limiter slot and an input lease. Results from the pools are posted to the main
 * thread before they touch the queue or the job, and a stored result pumps the queue again. On
 * start, a media job's demand is added to the running totals first; then it gets a stall watchdog
 * and one of the manager's threads.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThreadPool>
#include <QtDBus/QDBusConnection>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/ProcessingActivity.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Jobs/Profiling/MediaJobProfiler.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

const Logger& schedulerLog() {
    static const Logger logger("processing");
    return logger;
}

using AsyncBridge::postToMainThread;

const char* className(JobSchedulingClass schedulingClass) {
    switch (schedulingClass) {
    case JobSchedulingClass::audioDominant: return "audioDominant";
    case JobSchedulingClass::passthroughMux: return "passthroughMux";
    case JobSchedulingClass::videoEncode: return "videoEncode";
    }
    // Reached only for a value outside the enumeration; the switch has no default label, so a
    // compiler can warn about a new class that lacks a name.
    return "audioDominant";
}

bool isNonMedia(const Job& job) { return job.vadeziUpmix() || job.dcpPlan() || job.aafExport(); }

// The started flag keeps a job from being profiled twice while its result is still on the way.
// Clearing it, as startJob does, makes the job eligible again.
bool needsProfile(const Job& job) {
    return !job.preparedProfile() && !job.profilePreparationStarted() && !job.state().isTerminal();
}

constexpr std::uint64_t MiB = 1ull << 20;

// Counts the processors of a list such as "0-7,16,18-19"; 0 when unreadable.
std::int64_t countCPUList(const std::string& list) {
    // The example above gives 8 + 1 + 2 = 11. A reversed range or text that is not a number
    // discards the whole count, not just that part, so the caller falls back to the active
    // processors.
    std::int64_t count = 0;
    std::stringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        if (range.empty() || range == "\n") continue;
        try {
            const auto dash = range.find('-');
            const long first = std::stol(range.substr(0, dash));
            const long last = dash == std::string::npos ? first : std::stol(range.substr(dash + 1));
            if (last < first) return 0;
            count += last - first + 1;
        } catch (const std::exception&) {
            return 0;
        }
    }
    return count;
}

// The fast cores of a hybrid processor, else all active processors but one,
// within 2 ... 32.
std::int64_t performanceCores() {
    std::int64_t cores = 0;
    if (std::ifstream list("/sys/devices/cpu_core/cpus"); list) {
        std::string text;
        std::getline(list, text);
        cores = countCPUList(text);
    }
    // Covers both a missing list and an unreadable one. On a machine with one processor this gives
    // 0, raised to 2 by the clamp; with 64 it gives 63, lowered to 32.
    if (cores < 1) cores = systemInfo()->activeProcessorCount() - 1;
    return std::clamp<std::int64_t>(cores, 2, 32);
}

// Grades the load as 0, 1 or 2 for dcpWorkers. Heat and low power mode set a first level, and
// memory pressure can raise it but never lower it: elevated memory pressure on a critically hot
// machine still gives 2.
int pressureLevel() {
    const auto info = systemInfo();
    int level = 0;
    const ThermalState thermal = info->thermalState();
    if (thermal == ThermalState::critical) level = 2;
    else if (thermal == ThermalState::serious || info->lowPowerModeEnabled()) level = 1;
    switch (systemMemoryPressureLevel()) {
    case SystemPressure::critical: return 2;
    case SystemPressure::elevated: return std::max(level, 1);
    case SystemPressure::nominal: return level;
    }
    return level;
}

}  // namespace

// MARK: profiles

MediaValidationContract JobManager::neutralValidationContract() {
    MediaValidationContract contract;
    contract.durationTolerance = 0.25;
    return contract;
}

// A fixed demand, independent of the project. The sustained CPU share is half the peak, rounded
// up, so the peak of 2 gives 1.
PreparedJobProfile JobManager::aafExportProfile() {
    JobResourceDemand demand;
    demand.schedulingClass = JobSchedulingClass::passthroughMux;
    demand.peakCPUUnits = 2;
    demand.cpuUnits = (demand.peakCPUUnits + 1) / 2;
    demand.memoryBytes = 1ull << 30;
    demand.ioUnits = 1;
    demand.peakIOUnits = 2;
    demand.codecWeight = 1;
    return {demand, neutralValidationContract()};
}

// Full speed without pressure, half the cores rounded up at level 1, a single worker at level 2.
// Seven cores give 7, 4 and 1.
std::int64_t JobManager::dcpWorkers(std::int64_t performanceCores, int pressureLevel) {
    if (pressureLevel >= 2) return 1;
    if (pressureLevel == 1) return (performanceCores + 1) / 2;
    return performanceCores;
}

// Memory grows with the workers on top of a fixed 512 MiB. Eight workers at 4K need 8 * 448 + 512
// = 4096 MiB, at the lower resolution 1536 MiB. The sustained CPU share is a third of the peak,
// rounded up: 3 for a peak of 8.
PreparedJobProfile JobManager::dcpProfile(std::int64_t workers, bool fourK) {
    JobResourceDemand demand;
    demand.schedulingClass = JobSchedulingClass::audioDominant;
    demand.peakCPUUnits = std::max<std::int64_t>(workers, 2);
    demand.cpuUnits = (demand.peakCPUUnits + 2) / 3;
    const std::uint64_t perWorker = fourK ? 448 * MiB : 128 * MiB;
    demand.memoryBytes = std::max(perWorker * static_cast<std::uint64_t>(std::max<std::int64_t>(workers, 0)) + 512 * MiB,
                                  64 * MiB);
    demand.ioUnits = 1;
    demand.peakIOUnits = 1;
    demand.codecWeight = 1;
    return {demand, neutralValidationContract()};
}

std::uint64_t JobManager::vadeziUpmixMemoryEstimate(VadeziLayout layout, std::int64_t frames, double sampleRate,
                                                    std::uint64_t physicalMemory) {
    const std::uint64_t fallback = 512 * MiB;
    // The negated comparison also turns away a NaN rate, which rate <= 0 would let through. A
    // source that could not be probed arrives here with zeros and gets the default.
    if (frames <= 0 || !(sampleRate > 0) || !std::isfinite(sampleRate)) return fallback;
    const double channels = layout == VadeziLayout::sevenOne ? 8 : 6;
    // Counted at 48 kHz: a lower rate is upsampled by the engine, a higher one kept.
    const double atEngineRate = std::ceil(std::max(48000.0 / sampleRate, 1.0) * static_cast<double>(frames));
    // That is 310 bytes a frame for eight channels and 250 for six. Ten minutes of six-channel
    // output at 48 kHz are 28,800,000 frames, or 7,200,000,000 bytes. With 64 GiB of memory this
    // is below a quarter and stands; with 16 GiB it is above, and the result is the 512 MiB
    // default.
    const double bytes = atEngineRate * (30 * channels + 70);
    // Tested before the cast, because converting a double that does not fit the integer type is
    // undefined behaviour.
    if (!(bytes < 18446744073709549568.0)) return fallback;  // does not fit 64 bits
    const auto counted = static_cast<std::uint64_t>(bytes);
    if (counted > physicalMemory / 4) return fallback;  // the engine pages its signal
    return std::max(counted, fallback);
}

PreparedJobProfile JobManager::vadeziUpmixProfile(std::uint64_t estimate) {
    JobResourceDemand demand;
    demand.schedulingClass = JobSchedulingClass::audioDominant;
    demand.cpuUnits = 1;
    demand.peakCPUUnits = 2;
    demand.memoryBytes = std::max(estimate, 64 * MiB);
    demand.ioUnits = 1;
    demand.peakIOUnits = 1;
    demand.codecWeight = 1;
    return {demand, neutralValidationContract()};
}

// Returns work that runs on a pool thread, so everything it needs is copied out of the job here
// and the job itself is not captured. An upmix must have a source audio path, since it is
// dereferenced; prepareQueuedProfiles checks that before it asks for an estimate.
JobManager::ProfileWork JobManager::defaultProfileWork(const Job& job) {
    if (!job.vadeziUpmix()) {
        JobWorkloadDescriptor descriptor;
        descriptor.sourceVideoURL = job.sourceVideoURL();
        descriptor.sourceAudioURL = job.sourceAudioURL();
        descriptor.additionalTrackURLs = job.additionalTrackURLs();
        descriptor.audioPlan = job.audioPlan();
        descriptor.videoPlan = job.videoPlan();
        descriptor.lengthResolution = job.lengthResolution();
        descriptor.isAudioExtraction = job.isAudioExtraction();
        descriptor.hasActiveInserts = hasActiveInserts(job);
        return [descriptor] {
            const auto prepared = MediaJobProfiler::prepareProfile(descriptor);
            return PreparedJobProfile{prepared.demand, prepared.validation};
        };
    }
    return [layout = job.vadeziUpmix()->layout, source = *job.sourceAudioURL()] {
        std::int64_t frames = 0;
        double rate = 0;
        try {
            const MediaAsset asset = MediaAsset::probe(source);
            if (const MediaTrack* sound = asset.firstTrack(TrackKind::audio)) {
                rate = sound->sampleRate;
                frames = countAudioFrames(source, sound->index);
            }
        } catch (const std::exception&) {
            // Unreadable: the default estimate.
        }
        return vadeziUpmixProfile(vadeziUpmixMemoryEstimate(layout, frames, rate, physicalMemoryBytes()));
    };
}

bool JobManager::hasActiveInserts(const Job& job) {
    // A job's own insert chain takes precedence, even when it has no active slot; the persisted
    // chain is read only if the job has none.
    const InsertsConfig chain = job.stackSumInsertsConfig() ? *job.stackSumInsertsConfig() : persistedActiveInserts();
    return chain.hasActiveSlots();
}

void JobManager::prepareQueuedProfiles() {
    // An installed hook replaces the whole preparation, including the fixed profiles.
    if (queuedProfilePreparer) {
        queuedProfilePreparer();
        return;
    }
    // Works on a copy, because a failing job replaces queue_ and would invalidate an iteration
    // over it.
    const std::vector<JobPtr> queued = queue_;
    for (const auto& job : queued) {
        if (!isNonMedia(*job) || !needsProfile(*job)) continue;
        job->setProfilePreparationStarted(true);
        if (job->vadeziUpmix() && job->sourceAudioURL()) {
            startUpmixEstimate(job);
        } else if (job->dcpPlan()) {
            job->setPreparedProfile(dcpProfile(dcpWorkers(performanceCores(), pressureLevel()),
                                               job->dcpPlan()->composition.resolution == DCPResolution::fourK));
        } else if (job->vadeziUpmix()) {
            job->setPreparedProfile(vadeziUpmixProfile(512 * MiB));
        } else {
            job->setPreparedProfile(aafExportProfile());
        }
    }
    // Media jobs follow in a second pass, after the jobs whose profile can be set at once. Their
    // profiles arrive later, through applyMediaProfile.
    for (const auto& job : queued) {
        if (isNonMedia(*job) || !needsProfile(*job)) continue;
        startMediaProfiling(job);
    }
}

void JobManager::startUpmixEstimate(const JobPtr& job) {
    ProfileWork work = profileWork ? profileWork(*job) : defaultProfileWork(*job);
    if (!work) return;
    QPointer<JobManager> self(this);
    WorkPools::shared().start([self, weak = std::weak_ptr<Job>(job), work = std::move(work)] {
        std::optional<PreparedJobProfile> profile;
        try {
            profile = work();
        } catch (const std::exception&) {
            // A failed estimate does not fail an upmix, it only falls back to the default demand.
            // A media job, by contrast, is ended when its profiling throws.
            profile = vadeziUpmixProfile(512 * MiB);
        }
        postToMainThread([self, weak, profile] {
            auto job = weak.lock();
            // The job may have ended, or been given a profile, while the estimate ran; a profile
            // already there is kept.
            if (!self || !job || job->preparedProfile()) return;
            job->setPreparedProfile(profile);
            self->pumpQueue();
        });
    });
}

void JobManager::startMediaProfiling(const JobPtr& job) {
    job->setProfilePreparationStarted(true);
    ProfileWork work = profileWork ? profileWork(*job) : defaultProfileWork(*job);
    // A profiler with nothing to offer leaves the job waiting unprofiled.
    if (!work) return;
    // Taken now and not in the deferred step, so the inputs are registered as being read during
    // the whole wait. From here on each way out of continueMediaProfiling has to release it.
    auto lease = inputReaders()->acquireLease(job->inputURLs(), job->recoveryScopeOwner(), job->recoveryRecordOwner());
    // The queued call runs from the event loop after the current call has returned, so a failure
    // there cannot change the queue under a caller still working on it. With the manager as
    // context object, Qt drops the call if the manager is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, weak = std::weak_ptr<Job>(job), work = std::move(work), lease]() mutable {
            continueMediaProfiling(std::move(weak), std::move(work), std::move(lease));
        },
        Qt::QueuedConnection);
}

void JobManager::continueMediaProfiling(std::weak_ptr<Job> weak, ProfileWork work,
                                        std::shared_ptr<InputReadRegistry::Lease> lease) {
    try {
        lease->checkValid();
    } catch (...) {
        const std::string reason = describeError(std::current_exception());
        if (auto job = weak.lock(); job && !job->state().isTerminal()) failUnstartedJob(job, reason);
        lease->release();
        return;
    }
    const std::stop_token stop = jobThreads_.shutdownToken();
    if (stop.stop_requested()) {
        lease->release();
        return;
    }
    TaskLimiter* limiter = &profilingLimiter();
    QPointer<JobManager> self(this);
    // The slot is awaited without holding a thread; the profile is then computed on the admitted pool.
    limiter->acquireAsync(stop, [self, weak, work = std::move(work), lease, stop, limiter](bool acquired) mutable {
        if (!acquired) {
            lease->release();
            return;
        }
        // The shutdown may begin while the slot is being granted, and then both the slot and the
        // lease have to be given back.
        if (stop.stop_requested()) {
            limiter->release();
            lease->release();
            return;
        }
        WorkPools::admitted().start([self, weak, work = std::move(work), lease, limiter] {
            std::optional<PreparedJobProfile> profile;
            std::exception_ptr error;
            try {
                profile = work();
            } catch (...) {
                error = std::current_exception();
            }
            // Released as soon as the computation ends, before the main thread gets its turn, so
            // the next profiling does not wait for the event loop.
            limiter->release();
            postToMainThread([self, weak, profile, error, lease] {
                // Comes before the early returns, because the lease must end even when the manager
                // or the job no longer exists.
                lease->release();
                auto job = weak.lock();
                if (!self || !job) return;
                if (error) {
                    schedulerLog().error("Profil nicht ermittelt: " + job->id());
                    if (!job->state().isTerminal()) self->failUnstartedJob(job, describeError(error));
                    return;
                }
                self->applyMediaProfile(job, *profile);
            });
        });
    });
}

void JobManager::applyMediaProfile(const JobPtr& job, PreparedJobProfile profile) {
    // A job may have left the queue while it was being profiled. Its late result is dropped, and
    // the queue is not pumped for it.
    const bool queued =
        std::any_of(queue_.begin(), queue_.end(), [&](const JobPtr& listed) { return listed->id() == job->id(); });
    if (!queued || job->state().isTerminal()) return;
    job->setPreparedProfile(std::move(profile));
    pumpQueue();
}

// MARK: ending jobs that never ran or ran without a finish step

void JobManager::failUnstartedJob(const JobPtr& job, const std::string& reason) {
    // The job may be queued, as after a failed profiling, or already taken out, as when
    // startMediaJob fails. The queue is replaced only if it holds the job, and this happens before
    // the state changes, so a failed job is not left in line.
    if (std::any_of(queue_.begin(), queue_.end(), [&](const JobPtr& queued) { return queued->id() == job->id(); })) {
        auto next = queue_;
        std::erase_if(next, [&](const JobPtr& queued) { return queued->id() == job->id(); });
        setQueue(std::move(next));
    }
    job->setState(JobState::failed(reason));
    job->setFinishedAt(Clock::now());
    releaseOutputReservation(job->outputURL());
    finishNeverStarted({job});
    endProcessingActivityIfIdle();
}

// MARK: start and dispatch

void JobManager::beginStartAccounting(const JobPtr& job, const JobResourceDemand& demand) {
    // Counterpart of the bookkeeping at a job's end. The processing activity is begun by the first
    // job and shared by those that follow while it is held. The demand is also stored under the
    // job's id, so the exact amount added to the usage can be found again.
    ++running_;
    if (!processingActivity_)
        setProcessingActivity(beginProcessingActivity ? beginProcessingActivity()
                                                      : beginLogindProcessingActivity(QDBusConnection::systemBus()));
    resourceUsage_.add(demand);
    runningDemands_[job->id()] = demand;
    Q_EMIT schedulingChanged();
    job->setState(JobState::running(0));
}

void JobManager::startJob(const JobPtr& job) {
    // An installed runner takes over jobs of every kind, and a job without a profile is counted
    // with a default demand.
    if (jobRunner) {
        beginStartAccounting(job, job->preparedProfile() ? job->preparedProfile()->demand : JobResourceDemand{});
        jobRunner(job);
        return;
    }
    if (job->vadeziUpmix()) return runVadeziUpmixJob(job);
    if (job->dcpPlan()) return runDCPJob(job);
    if (!job->preparedProfile()) {
        // Without a profile there is no demand to account for, so the job is not started now. It
        // goes back to the front to keep its turn, and the cleared flag lets prepareQueuedProfiles
        // pick it up again. Upmix and DCP jobs have left this method before the check.
        job->setProfilePreparationStarted(false);
        auto next = queue_;
        next.insert(next.begin(), job);
        setQueue(std::move(next));
        prepareQueuedProfiles();
        return;
    }
    if (job->aafExport()) {
        runAAFExportJob(job, *job->aafExport(), job->preparedProfile()->demand);
        return;
    }
    startMediaJob(job);
}

// Needs a prepared profile, which startJob has checked. Everything that can be refused comes
// before beginStartAccounting, so a refused job leaves no counter or demand to undo.
void JobManager::startMediaJob(const JobPtr& job) {
    const JobResourceDemand demand = job->preparedProfile()->demand;
    // A working name the settings cannot register (their volume full) fails
    // this job with where and why, before anything is written; the others go on.
    MediaJobRun run;
    try {
        run = mediaJobRunFor(job);
    } catch (...) {
        const std::string reason = describeError(std::current_exception());
        schedulerLog().error("Job nicht gestartet: " + job->id() + ": " + logPrivate(reason));
        failUnstartedJob(job, reason);
        return;
    }
    beginStartAccounting(job, demand);
    schedulerLog().debug(std::string("Scheduler: Klasse=") + className(demand.schedulingClass) +
                          ", nachhaltig CPU=" + std::to_string(demand.cpuUnits) + "/Peak=" +
                          std::to_string(demand.peakCPUUnits) + ", I/O=" + std::to_string(demand.ioUnits) + "/Peak=" +
                          std::to_string(demand.peakIOUnits) + ", laufend=" + std::to_string(resourceUsage_.jobs) + "/" +
                          std::to_string(resourceBudget_.maxJobs));

    schedulerLog().info("Job gestartet: " + job->id() + ", Ziel=" + logPrivate(job->outputURL().filename().string()));
    // The watchdog and the job share the gate, read on the watchdog's clock.
    run.gate = std::make_shared<ProgressGate>(stallClock);
    const std::weak_ptr<Job> weakJob = job;
    // Built while run still holds its values, because run is moved into the thread at the end. The
    // watch shares the gate and the stalled mark with the run but holds the job weakly, so it does
    // not keep a finished job alive. A stall is marked on the main thread.
    StallWatch watch{run.gate, run.workingURL, demand, run.stalled,
                     stallSleep ? stallSleep : StallSleep(sleepUnlessStopped),
                     [stalled = run.stalled, weakJob] { postToMainThread([stalled, weakJob] { markStalled(stalled, weakJob); }); }};
    auto watchdog = std::make_shared<StallWatchdogTask>(
        [watch = std::move(watch)](std::stop_token stop) { watchForStall(watch, stop); });
    // The closure shares ownership of the watchdog, which therefore lives at least as long as the
    // run that can cancel it.
    run.cancelWatchdog = [watchdog] { watchdog->cancel(); };
    run.lease = inputReaders()->acquireLease(job->inputURLs(), job->recoveryScopeOwner(), job->recoveryRecordOwner());
    run.manager = this;
    run.end = &JobManager::completeMediaJob;
    run.shutdown = jobThreads_.shutdownToken();

    // On the manager's own threads, so that no job's body outlives it.
    std::function<void(MediaJobRun)> body = mediaJobBody;
    if (!body) body = [](MediaJobRun started) { runMediaJob(std::move(started)); };
    // The job receives its stop source before the thread starts, so a cancellation can reach the
    // body from its first moment. The same source goes to jobThreads_, whose separate shutdown
    // token the run carries as well.
    auto task = std::make_shared<std::stop_source>();
    run.stop = task->get_token();
    job->setTask(task);
    jobThreads_.start(task, [body = std::move(body), run = std::move(run)]() mutable { body(std::move(run)); });
}

}  // namespace tarvello
