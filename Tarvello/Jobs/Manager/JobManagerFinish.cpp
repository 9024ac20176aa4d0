/*
 * Ends a job after its run and holds the file checks this needs. finishJob has the output checked
 * on a lane, clears away a cancelled or empty one, and then without another pause lowers the
 * counters, sets the end state, releases what the job held and pumps the queue. The completion
 * finding passed between the steps says whether the output is valid, whether the working file is
 * dealt with and what was found about the sources, so that no step repeats another's work.
 */
#include <cxxabi.h>

#include <QCoro/QCoroFuture>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Mux/MuxError.h"

namespace fs = std::filesystem;

namespace tarvello {
namespace {

const Logger& finishLog() {
    static const Logger logger("processing");
    return logger;
}

std::string typeName(const std::type_info& type) {
    int status = 0;
    // The demangler returns memory from malloc, hence std::free as the deleter. If it fails, the
    // raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

// What the failure line says of an error: its text, its full form, its type,
// its domain and code.
struct ErrorFacts {
    std::string description;
    std::string detail;
    // The defaults remain for a thrown value that is no std::exception.
    std::string type = "unknown";
    std::string domain = "unknown";
    long code = 0;
};

// Needs a non-null error, as rethrowing a null pointer is undefined; finishJob calls it only when
// there is one. The handlers go from the most specific type to the widest, because the first match
// wins.
ErrorFacts factsOf(const std::exception_ptr& error) {
    ErrorFacts facts;
    try {
        std::rethrow_exception(error);
    } catch (const FileOperationError& e) {
        facts = {e.localizedDescription(), e.what(), typeName(typeid(e)), "file", static_cast<long>(e.code())};
        if (!e.path().empty()) facts.detail += " (" + e.path().string() + ")";
        // With the path /a/b.wav and error 2, the detail ends in "(/a/b.wav) errno 2".
        if (e.posixError()) facts.detail += " errno " + std::to_string(*e.posixError());
    } catch (const LocalizedError& e) {
        facts = {e.localizedDescription(), e.localizationKey() + ": " + e.what(), typeName(typeid(e)), "localized", 0};
    } catch (const std::exception& e) {
        facts = {e.what(), e.what(), typeName(typeid(e)), "std", 0};
    } catch (...) {
    }
    return facts;
}

}  // namespace

// Lists picture, audio and additional tracks in that order and keeps a file named twice.
std::vector<JobManager::Path> JobManager::finishSources(const Job& job) {
    std::vector<Path> sources;
    if (job.sourceVideoURL()) sources.push_back(*job.sourceVideoURL());
    if (job.sourceAudioURL()) sources.push_back(*job.sourceAudioURL());
    sources.insert(sources.end(), job.additionalTrackURLs().begin(), job.additionalTrackURLs().end());
    return sources;
}

// The mux and export errors carry cancellation as one case among others, so their case is asked
// and not just their type. A null error is no cancellation.
bool JobManager::isCancellationLike(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const MuxError& e) {
        return e.errorCase() == MuxError::Case::cancelled;
    } catch (const AudioExportError& e) {
        return e.errorCase() == AudioExportError::Case::cancelled;
    } catch (...) {
    }
    return false;
}

std::string JobManager::stateDescription(const JobState& state) {
    switch (state.kind) {
    case JobState::Case::waiting: return "waiting";
    // "%f" writes six decimals, so a progress of 0.5 reads "running(progress: 0.500000)".
    case JobState::Case::running: return "running(progress: " + plainPrintf("%f", state.progress) + ")";
    case JobState::Case::done: return "done";
    case JobState::Case::failed: return "failed(reason: \"" + state.reason + "\")";
    case JobState::Case::cancelled: return "cancelled";
    }
    return {};
}

// MARK: completion check and clean-up

JobAbschlussBefund JobManager::checkCompletion(bool succeeded, const Path& outputURL, const std::optional<Path>& workingFile,
                                               const std::vector<Path>& sources) {
    // On success the working file goes only if the output is not valid, and the second value
    // reports that it needs no further clearing. On failure validity stays open, the working file
    // goes at once, and the sources are inspected to explain the failure.
    if (succeeded) {
        const bool valid = fileSize(outputURL);
        if (!valid && workingFile) OutputTransaction::discardWorkingFile(*workingFile);
        return {valid, !valid, std::nullopt};
    }
    if (workingFile) OutputTransaction::discardWorkingFile(*workingFile);
    return {std::nullopt, true, JobQuellenbefund::inspect(sources)};
}

void JobManager::cleanUpOutputs(bool discard, const std::optional<Path>& workingFile, bool remove, const Path& publishedOutput) {
    if (discard && workingFile) OutputTransaction::discardWorkingFile(*workingFile);
    // Only while it is still the file this run published; the take-back entry goes either way.
    if (remove) OutputTransaction::removePublishedOutputIfUnchanged(publishedOutput);
}

void JobManager::removeIntermediateFile(const std::optional<std::string>& groupID, const Path& file) {
    // A shared mixdown belongs to its group and goes when the group ends.
    if (groupID) return;
    // A file that was already gone is an error here and not a quiet success.
    if (!removeItem(file)) throw FileOperationError(FileOperationError::Code::fileNoSuchFile, file, ENOENT);
}

bool JobManager::itemExists(const Path& url) {
    std::error_code ec;
    // Links are not followed, so a link whose target is missing still counts as existing. A path
    // whose status cannot be read counts as missing.
    return fs::exists(fs::symlink_status(url, ec));
}

QCoro::Task<bool> JobManager::onFinishLane(std::function<bool()> operation, std::stop_token stop) {
    auto running = AsyncBridge::onLane(std::move(stop), std::move(operation));
    co_return co_await running;
}

// Takes its paths by value because it pauses. A standard exception is logged and not passed on, so
// that finishJob still gets to free the job's place.
QCoro::Task<> JobManager::cleanUpCancelledJob(std::optional<Path> workingFile, bool workingFileCleared, bool succeeded,
                                              Path outputURL) {
    // The completion check may already have discarded the working file; it is not discarded a
    // second time.
    const bool discard = workingFile && !workingFileCleared;
    try {
        auto cleaning = onFinishLane([discard, workingFile, succeeded, outputURL] {
            cleanUpOutputs(discard, workingFile, succeeded, outputURL);
            return true;
        });
        co_await std::move(cleaning);
    } catch (const std::exception& e) {
        finishLog().error("Aufräumen nach Auftragsende fehlgeschlagen: " + logPrivate(e.what()));
    }
}

// MARK: finish

QCoro::Task<> JobManager::finishJob(JobPtr job, std::exception_ptr error, std::optional<Path> workingFile, bool stalled,
                                    std::optional<JobAbschlussBefund> completion) {
    QPointer<JobManager> self(this);
    const bool succeeded = !error;
    const std::vector<Path> sources = finishSources(*job);
    const Path outputURL = job->outputURL();

    // A caller may bring a finding along; only without one are the files looked at here.
    if (!completion) {
        try {
            auto checking = AsyncBridge::onLane(std::stop_token{}, [succeeded, outputURL, workingFile, sources] {
                return checkCompletion(succeeded, outputURL, workingFile, sources);
            });
            completion = co_await checking;
        } catch (...) {
        }
        // The lane cannot fail without a stop; should it, the check still runs.
        if (!completion) completion = checkCompletion(succeeded, outputURL, workingFile, sources);
    }
    if (!self) co_return;

    // A cancelled job's output goes, and so does a published output found empty:
    // either way only while it is still the file this run published.
    const bool emptyOutput = succeeded && completion->ausgabeGueltig != true;
    // ausgabeGueltig is optional, and the comparison with true counts both false and an open
    // finding as not valid.
    if (job->state().kind == JobState::Case::cancelled || emptyOutput) {
        auto cleaning = cleanUpCancelledJob(workingFile, completion->arbeitsdateiGeraeumt, succeeded, outputURL);
        co_await std::move(cleaning);
        if (!self) co_return;
    }

    // Read again after the pauses, since a cancel may have come in during them. No further pause
    // follows, so the answer holds to the end.
    const bool countsCancelled = job->state().kind == JobState::Case::cancelled;
    running_ = std::max<std::int64_t>(running_ - 1, 0);
    endProcessingActivityIfIdle();
    if (auto found = runningDemands_.find(job->id()); found != runningDemands_.end()) {
        resourceUsage_.remove(found->second);
        runningDemands_.erase(found);
    }
    Q_EMIT schedulingChanged();
    job->setFinishedAt(Clock::now());

    if (countsCancelled) {
        // Assigned again so that the end-state effects run; observers hear nothing.
        job->setState(JobState::cancelled());
    } else {
        if (error) {
            const ErrorFacts facts = factsOf(error);
            finishLog().error("Job fehlgeschlagen: " + job->id() + "; " + logPrivate(facts.description) +
                                  "; Detail=" + logPrivate(facts.detail) + "; Typ=" + facts.type +
                                  "; Domain=" + facts.domain + "; Code=" + std::to_string(facts.code));
            // Asked before the cancellation test: a stalled job fails with its own text even if
            // the error it ended with looks like a cancellation.
            if (stalled) job->setState(JobState::failed(localized("error.jobStalled")));
            else if (isCancellationLike(error)) job->setState(JobState::cancelled());
            else {
                // A finding without source details counts the sources as in order.
                job->setState(failedState(error, *job, completion->quellen.value_or(JobQuellenbefund::inOrdnung())));
            }
        } else if (completion->ausgabeGueltig == true) {
            job->setState(JobState::done());
        } else {
            job->setState(JobState::failed(localized("error.outputEmpty")));
        }
        OutputTransaction::forgetPublishedOutput(outputURL);
    }

    // Reservation, access and group membership go before the callback and the pump, so that a job
    // started next finds them free.
    releaseOutputReservation(outputURL);
    releaseTemporaryOutputAccess(job->temporaryOutputAccessID());
    leaveSharedStackSumGroup(job);
    finishLog().info("Job beendet: " + job->id() + ", Status=" + stateDescription(job->state()));
    if (onJobFinished) onJobFinished(job);
    recordJobOutcome(job);
    pumpQueue();
}

}  // namespace tarvello
