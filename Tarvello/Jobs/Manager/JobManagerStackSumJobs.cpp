/*
 * Turns a request for summed tracks into queued jobs. The request's inputs are gathered for
 * admission, and once the source plans are resolved a coroutine takes the items one by one: it
 * plans an output path, reserves it, builds the job and checks that the inputs exist. File checks
 * and path planning go through AsyncBridge, and after these waits the code looks again at whether
 * the manager still lives and the work is still wanted. Prepared jobs are committed together at
 * the end, while failed ones are set aside and listed afterwards. A cancellation during
 * preparation gives back the reservations of the jobs made ready so far.
 */
#include <QCoro/QCoroFuture>
#include <QtCore/QPointer>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/OutputDelivery/MatchedPairNaming.h"

namespace tarvello {

namespace {
namespace fs = std::filesystem;

// The pointer leads into the request's own map, so it is valid as long as that request lives and
// the map is unchanged. Null means that no resolution was given for this main track.
const LengthResolution* resolutionOf(const JobManager::StackSumJobRequest& request, const fs::path& main) {
    const auto found = request.lengthResolutions.find(main);
    return found == request.lengthResolutions.end() ? nullptr : &found->second;
}

bool isZizurOrer(const LengthResolution* resolution) {
    return resolution && resolution->kind == LengthResolution::Case::zizurOrer;
}

// The speech tracks a fitted music bed is ducked under: those of the item's own stack, in the given order.
std::vector<fs::path> duckedTracks(const JobManager::StackSumJobRequest& request, const fs::path& main,
                                   const std::vector<fs::path>& additional) {
    if (!isZizurOrer(resolutionOf(request, main))) return {};
    const auto named = request.duckSpeechTracks.find(main);
    if (named == request.duckSpeechTracks.end()) return {};
    // Order follows the named list, not the stack. With named tracks a, b, c and additional tracks
    // c, a, the result is a, c: b is dropped because it is not in this stack.
    std::vector<fs::path> kept;
    for (const fs::path& url : named->second)
        if (std::find(additional.begin(), additional.end(), url) != additional.end()) kept.push_back(url);
    return kept;
}
}  // namespace

// Without a picture the name comes from the audio plan, which must then be present; the caller
// skips items that have neither. With a picture the name is built from the main track's base name,
// the layout token and a video extension.
JobManager::Path JobManager::planStackSumOutputURL(const StackSumJobRequest& request, const Path& main,
                                                   const OutputPlanner::NameOptions& options, std::int64_t sequence,
                                                   const ResolvedSourcePlans& resolvedPlans) {
    if (!request.picture) {
        // The item's resolved plan takes the place of the requested one when it succeeded, so the
        // name reflects the plan settled for this source. The suffix is appended to whichever was
        // chosen.
        AudioConversionPlan naming = *request.audioPlan;
        if (const auto found = resolvedPlans.find(main); found != resolvedPlans.end() && found->second.succeeded())
            naming = *found->second.plan;
        naming.suffixParts.push_back("Stack-Sum");
        return planAudioFileOutputURL(main, naming, {}, request.outputFolder, options, sequence);
    }
    const LengthResolution* resolution = resolutionOf(request, main);
    const AudioFormatOption format = MatchedPairNaming::effectiveContainerFormat(
        main, resolution ? std::optional(*resolution) : std::nullopt, request.audioPlan, request.containerFormat);
    const Path folder = request.outputFolder ? *request.outputFolder : OutputPlanner::destinationFolder(main);
    const std::string base = OutputPlanner::baseNameAndExtension(main).first;
    const std::string token = OutputPlanner::channelLayoutToken(main) + "_Stack-Sum";
    // An extension from the video plan wins. Without one, the container is derived from the
    // picture, the main track and the format worked out above.
    const auto converted = OutputPlanner::videoFileExtension(request.videoPlan);
    const std::string extension =
        converted ? *converted : OutputPlanner::videoContainerExtension(*request.picture, main, format);
    const std::string name = options.decorate(base, token, extension);

    // Starts from the context planned for the main track alone, then overwrites what differs for a
    // video output. The sequence is cleared here because applyNameShift receives it as an
    // argument.
    NameShiftContext context = OutputPlanner::plan(main, folder, options).context;
    context.video = OutputPlanner::baseNameAndExtension(*request.picture).first;
    context.audio = base;
    context.loudness = request.audioPlan && request.audioPlan->loudness
                           ? std::optional(request.audioPlan->loudness->suffixToken)
                           : std::nullopt;
    context.fileExtension = extension;
    context.sequence.reset();
    context.sourceAudio.reset();
    context.media.reset();
    const std::string renamed = OutputPlanner::applyNameShift(name, context, sequence, options);
    return OutputPlanner::outputURL(folder, renamed, extension, token);
}

// Returns the first absent path in the order given, or nullopt when all are there. A path whose
// check ends in a file system error also counts as missing, since the error_code overload reports
// false instead of throwing.
std::optional<JobManager::Path> JobManager::firstMissingInput(const std::function<bool()>& stopped,
                                                              const std::vector<Path>& urls) {
    return runUnlessStopped(stopped, [&]() -> std::optional<Path> {
        for (const Path& url : urls) {
            std::error_code ec;
            if (!fs::exists(url, ec)) return url;
        }
        return std::nullopt;
    });
}

QCoro::Task<JobManager::PathSet> JobManager::enqueueMediaJobs(StackSumJobRequest request, std::stop_token stop) {
    std::vector<MediaAdmissionItem> items;
    PathSet extraInputs;
    for (const auto& [main, additional] : request.items) {
        items.push_back({main, additional});
        extraInputs.insert(additional.begin(), additional.end());
    }
    if (request.picture) extraInputs.insert(*request.picture);
    // The plan and access ID are copied out before the request is moved into the step below;
    // reading them from the request afterwards would find a moved-from object.
    const std::optional<AudioConversionPlan> plan = request.audioPlan;
    const std::optional<std::string> access = request.temporaryOutputAccessID;
    QPointer<JobManager> self(this);
    // The naming options are taken now and kept with the step, so a settings change while plans
    // are being resolved does not alter the names of this batch.
    auto step = [self, request = std::move(request), options = OutputPlanner::NameOptions::current()](
                    ResolvedSourcePlans resolved, AdmissionBoxPtr box, std::shared_ptr<InputReadRegistry::Lease> lease,
                    std::stop_token stepStop) -> QCoro::Task<PathSet> {
        // The step is a plain function that returns a task, not a coroutine itself, so no
        // suspended frame depends on its captures. The called coroutine takes its parameters by
        // value and owns them. A destroyed manager yields an empty set.
        if (!self) return []() -> QCoro::Task<PathSet> { co_return PathSet{}; }();
        return self->prepareDuckingAndStackSumJobs(request, options, std::move(resolved), std::move(box),
                                                   std::move(lease), stepStop);
    };
    auto enqueueing = enqueueMediaJobsResolvingPlans(plan, std::move(items), std::move(extraInputs), access,
                                                     std::move(step), stop);
    co_return co_await std::move(enqueueing);
}

// Returns what the commit returned, or an empty set if the lease is invalid or the preparation was
// broken off. Exceptions from the item loop end here and do not reach the caller.
QCoro::Task<JobManager::PathSet> JobManager::prepareDuckingAndStackSumJobs(
    StackSumJobRequest request, OutputPlanner::NameOptions options, ResolvedSourcePlans resolvedPlans,
    AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stop) {
    try {
        lease->checkValid();
    } catch (...) {
        co_return PathSet{};
    }
    QPointer<JobManager> self(this);
    const std::function<bool()> admissionCancelled = [admission] { return admission->isCancelled(); };
    // Work sent to the lane holds these shared constant copies, so it stays valid even if this
    // coroutine's frame goes away. The resolvedPlans parameter is moved from here, and later code
    // must read resolved.
    const auto resolved = std::make_shared<const ResolvedSourcePlans>(std::move(resolvedPlans));
    const auto shared = std::make_shared<const StackSumJobRequest>(request);

    std::vector<JobPtr> ready;
    std::vector<JobPtr> failed;
    try {
        for (std::size_t index = 0; index < request.items.size(); ++index) {
            const auto& [main, additional] = request.items[index];
            // The item's position is the default and an explicit number for its main track
            // overrides it. With items A and B and a number 7 for B, A gets 0 and B gets 7.
            std::int64_t sequence = std::int64_t(index);
            if (request.sequenceNumbers)
                if (auto found = request.sequenceNumbers->find(main); found != request.sequenceNumbers->end())
                    sequence = found->second;
            if (stop.stop_requested() || admission->isCancelled()) throw CancellationError();
            // Neither a picture nor a plan: nothing to produce.
            if (!request.picture && !request.audioPlan) continue;

            auto planning = AsyncBridge::onLane(stop, [admissionCancelled, shared, resolved, main, options, sequence] {
                return runUnlessStopped(admissionCancelled, [&] {
                    return planStackSumOutputURL(*shared, main, options, sequence, *resolved);
                });
            });
            const Path planned = co_await planning;
            // The manager may have been destroyed during the wait. Its pointer is tested first
            // because aafTerminationRequested_ is a member and must not be read through a dead
            // object.
            if (!self || stop.stop_requested() || admission->isCancelled() || aafTerminationRequested_)
                throw CancellationError();

            if (!resolved->empty())
                if (auto found = resolved->find(main); found != resolved->end() && !found->second.succeeded()) {
                    // A failed plan becomes a failed job without reserving its output, and the
                    // remaining items still go ahead.
                    failed.push_back(makeMediaJob(main, planned, request.audioPlan, found->second.error));
                    continue;
                }

            auto preparing = prepareJobOutput(planned, !request.temporaryOutputAccessID, admissionCancelled, stop);
            const std::optional<Path> reserved = co_await std::move(preparing);
            if (!self) throw CancellationError();
            if (!reserved) continue;  // the folder was refused: this item is passed over silently

            JobSpec spec;
            spec.displayName = reserved->filename().string();
            spec.sourceAudioURL = main;
            spec.sourceVideoURL = request.picture;
            spec.outputURL = *reserved;
            spec.audioPlan = request.audioPlan;
            spec.videoPlan = request.videoPlan;
            if (const LengthResolution* resolution = resolutionOf(request, main)) spec.lengthResolution = *resolution;
            spec.isStackSum = true;
            spec.extractVariant = request.extractVariant;
            spec.additionalTrackURLs = additional;
            spec.temporaryOutputAccessID = request.temporaryOutputAccessID;
            spec.stackSumInsertsConfig = request.insertsConfig;
            spec.duckSpeechTrackURLs = duckedTracks(request, main, additional);
            spec.recoveryStore = store_;
            // The job keeps the date and sequence its planned name was made with.
            spec.nameShiftDate = options.date;
            spec.nameShiftSequence = sequence;
            auto job = std::make_shared<Job>(std::move(spec));
            if (!job->duckSpeechTrackURLs().empty()) {
                auto notes = job->notes();
                notes.push_back(localized("hint.job.duckedUnderSpeech"));
                job->setNotes(std::move(notes));
            }
            // Added before the input check below suspends. If that wait ends in cancellation, the
            // catch finds the job in this list and can release its output reservation.
            ready.push_back(job);

            // The order decides which file is reported when several are missing: main track, then
            // additional tracks, then picture.
            std::vector<Path> inputs{main};
            inputs.insert(inputs.end(), additional.begin(), additional.end());
            if (request.picture) inputs.push_back(*request.picture);
            auto checking = AsyncBridge::onLane(stop, [admissionCancelled, inputs] {
                return firstMissingInput(admissionCancelled, inputs);
            });
            const std::optional<Path> missing = co_await checking;
            if (!self || stop.stop_requested() || admission->isCancelled()) throw CancellationError();
            if (missing) {
                auto notes = job->notes();
                notes.push_back(missing->filename().string());
                job->setNotes(std::move(notes));
                job->setState(JobState::failed(localized("stackSum.error.fileNotFound")));
                job->setFinishedAt(Clock::now());
                // Removes exactly this job, as nothing else has been pushed since. From here the
                // catch no longer knows of it, so its reservation must be released by hand on the
                // next line.
                ready.pop_back();
                releaseOutputReservation(*reserved);
                failed.push_back(job);
            }
        }
    } catch (...) {
        // One cancellation or error gives up the whole batch: all ready jobs are released and the
        // failed ones collected so far are not listed either.
        if (self) self->releasePreparedOutputs(ready);
        co_return PathSet{};
    }

    // Covers the inputs of the whole request, including items that failed or were passed over, not
    // just those of the ready jobs.
    std::vector<std::pair<std::string, Path>> pairs;
    for (const auto& [main, additional] : request.items) {
        pairs.emplace_back(main.string(), main);
        for (const Path& track : additional) pairs.emplace_back(track.string(), track);
    }
    if (request.picture) pairs.emplace_back(request.picture->string(), *request.picture);
    auto committing = commitPreparedJobs(ready, sourcePathMap(pairs), lease, admission, std::nullopt, {}, false,
                                         std::nullopt, {}, stop);
    const PathSet committed = co_await std::move(committing);
    // Failed jobs are listed after the commit and are not added to the returned set. They are left
    // out if the manager is gone or the batch was cancelled meanwhile.
    if (self && !admission->isCancelled() && !stop.stop_requested()) self->listFailedJobs(failed);
    co_return committed;
}

}  // namespace tarvello
