/*
 * Turns admitted sources into audio jobs: conversions, plain copies and extractions from pictures.
 * Two thin entry points fill an AudioFileJobRequest and pass it to prepareAudioFileJobs, which
 * names, reserves and builds source by source, then commits the batch in one call and lists the
 * refused sources last. Extraction supplies only a job factory and leaves the loop to
 * preparePictureJobs. A stop or an unexpected error before the commit gives back the reserved
 * outputs and yields an empty set.
 */
#include <QCoro/QCoroFuture>
#include <QtCore/QPointer>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"

namespace tarvello {
namespace {

const Logger& audioJobsLog() {
    static const Logger logger("processing");
    return logger;
}

// An empty key means the variant has no note of its own; the caller has to test for it before
// localizing.
std::string_view extractionNoteKey(ExtractAudioVariant variant) {
    switch (variant) {
    case ExtractAudioVariant::untouched: return "hint.job.untouched";
    case ExtractAudioVariant::formatOnly: return "hint.job.extract.format";
    case ExtractAudioVariant::loudnessOnly: return "hint.job.extract.loudness";
    case ExtractAudioVariant::formatAndLoudness: return "hint.job.extract.formatLoudness";
    case ExtractAudioVariant::insertsOnly: return "hint.job.extract.inserts";
    case ExtractAudioVariant::insertsAndFormat: return "hint.job.extract.insertsFormat";
    case ExtractAudioVariant::insertsAndLoudness: return "hint.job.extract.insertsLoudness";
    case ExtractAudioVariant::insertsFormatAndLoudness: return "hint.job.extract.insertsFormatLoudness";
    case ExtractAudioVariant::toAudioList: return {};
    }
    return {};
}

std::map<std::string, std::filesystem::path> pathMapOf(const std::vector<std::filesystem::path>& urls) {
    std::vector<std::pair<std::string, std::filesystem::path>> pairs;
    for (const auto& url : urls) pairs.emplace_back(url.string(), url);
    return sourcePathMap(pairs);
}

}  // namespace

// Passed by value into the coroutine, so it lives in the coroutine frame across every suspension.
// The resolved plans are shared and const because each naming task on the lane holds them too,
// without copying the map.
struct JobManager::AudioFileJobRequest {
    std::shared_ptr<const ResolvedSourcePlans> resolvedPlans;
    AdmissionBoxPtr admission;
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::vector<Path> sources;
    std::optional<AudioConversionPlan> plan;
    std::optional<Path> folder;
    OutputPlanner::NameOptions options;
    std::optional<std::string> temporaryOutputAccessID;
    std::optional<ExtractAudioVariant> extractVariant;
    std::optional<InsertsConfig> insertsConfig;
    // Set for renamed conversions: every source is numbered and its folder checked.
    bool numbersSources = false;
    // Looked up by source path. An absent or empty map leaves each source with its position in the
    // list.
    std::optional<std::map<Path, std::int64_t>> sequenceNumbers;
    std::stop_token stop;

    AudioFileJobRequest(ResolvedSourcePlans resolved, AdmissionBoxPtr admission,
                        std::shared_ptr<InputReadRegistry::Lease> lease, std::vector<Path> sources,
                        std::optional<AudioConversionPlan> plan, std::optional<Path> folder,
                        OutputPlanner::NameOptions options, std::optional<InsertsConfig> insertsConfig, std::stop_token stop)
        : resolvedPlans(std::make_shared<const ResolvedSourcePlans>(std::move(resolved))),
          admission(std::move(admission)),
          lease(std::move(lease)),
          sources(std::move(sources)),
          plan(std::move(plan)),
          folder(std::move(folder)),
          options(std::move(options)),
          insertsConfig(std::move(insertsConfig)),
          stop(std::move(stop)) {}
};

// Leaves numbersSources false, so no source gets a sequence number and the folder is checked only
// when there is no temporary output access. Without a plan the jobs become copies.
QCoro::Task<JobManager::PathSet> JobManager::prepareUntouchedJobs(
    ResolvedSourcePlans resolvedPlans, AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease,
    std::vector<Path> sources, std::optional<AudioConversionPlan> plan, std::optional<Path> folder,
    OutputPlanner::NameOptions options, std::optional<std::string> temporaryOutputAccessID,
    std::optional<ExtractAudioVariant> extractVariant, std::optional<InsertsConfig> insertsConfig, std::stop_token stop) {
    AudioFileJobRequest request(std::move(resolvedPlans), std::move(admission), std::move(lease), std::move(sources),
                                std::move(plan), std::move(folder), std::move(options), std::move(insertsConfig), stop);
    request.temporaryOutputAccessID = std::move(temporaryOutputAccessID);
    request.extractVariant = extractVariant;
    return prepareAudioFileJobs(std::move(request));
}

QCoro::Task<JobManager::PathSet> JobManager::prepareNameShiftJobs(
    ResolvedSourcePlans resolvedPlans, AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease,
    std::vector<Path> sources, std::optional<std::map<Path, std::int64_t>> sequenceNumbers, AudioConversionPlan plan,
    std::optional<Path> folder, OutputPlanner::NameOptions options, std::optional<InsertsConfig> insertsConfig,
    std::stop_token stop) {
    AudioFileJobRequest request(std::move(resolvedPlans), std::move(admission), std::move(lease), std::move(sources),
                                std::move(plan), std::move(folder), std::move(options), std::move(insertsConfig), stop);
    // Set here and nowhere else; it switches on both the numbering and the unconditional folder
    // check.
    request.numbersSources = true;
    request.sequenceNumbers = std::move(sequenceNumbers);
    return prepareAudioFileJobs(std::move(request));
}

// Works through the sources in order and sorts each one into prepared, failed or skipped. Nothing
// is committed until the loop has finished, so a stop at the third of five sources commits none,
// not two.
QCoro::Task<JobManager::PathSet> JobManager::prepareAudioFileJobs(AudioFileJobRequest request) {
    try {
        request.lease->checkValid();
    } catch (...) {
        co_return PathSet{};
    }
    QPointer<JobManager> self(this);
    // The delivery runs the chain with its tail where it runs the chain: its names say the length it has then.
    request.options.keepsInsertsTail = insertsFlag(request.extractVariant);
    request.options.insertsChain = request.insertsConfig;
    const AdmissionBoxPtr admission = request.admission;
    const std::stop_token stop = request.stop;
    // Holds its own reference to the admission, so the lane can call it without touching the
    // coroutine's locals.
    const std::function<bool()> admissionCancelled = [admission] { return admission->isCancelled(); };
    // Picked once before the first suspension, so the loop does not read the manager's member
    // again. An unset override falls back to planAudioFileOutputURL.
    const AudioFileOutputNamer namer = audioFileOutputNamer ? audioFileOutputNamer : AudioFileOutputNamer(&planAudioFileOutputURL);
    // Numbered batches are checked even with temporary output access; other batches only without
    // it.
    const bool checksFolder = request.numbersSources || !request.temporaryOutputAccessID;
    const bool numbered = request.sequenceNumbers && !request.sequenceNumbers->empty();

    std::vector<JobPtr> prepared;
    std::vector<JobPtr> failed;
    try {
        for (std::size_t position = 0; position < request.sources.size(); ++position) {
            const Path source = request.sources[position];
            // Fixed before any check, so that a skipped source keeps its place.
            std::optional<std::int64_t> sequence;
            // The position, counted from 0, is the fallback for a source missing from the map.
            // With sources A, B, C and the map A=4, C=7, the numbers are 4, 1 and 7.
            if (request.numbersSources) {
                sequence = static_cast<std::int64_t>(position);
                if (numbered)
                    if (auto found = request.sequenceNumbers->find(source); found != request.sequenceNumbers->end())
                        sequence = found->second;
            }
            throwIfCancelled(stop);
            if (admission->isCancelled()) throw CancellationError();

            // Captures copies because the naming runs on the lane, apart from this coroutine.
            auto planning = AsyncBridge::onLane(stop, [admissionCancelled, namer, source, plan = request.plan,
                                                       resolved = request.resolvedPlans, folder = request.folder,
                                                       options = request.options, sequence] {
                return runUnlessStopped(admissionCancelled,
                                        [&] { return namer(source, plan, *resolved, folder, options, sequence); });
            });
            // A source that cannot be named is refused by its own row; the others go on.
            std::exception_ptr namingError;
            // The error is kept rather than handled in the catch, so that the stop check below
            // comes first: a naming failure that coincides with a stop ends the batch instead of
            // producing a failed row.
            Path planned;
            try {
                planned = co_await planning;
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                namingError = std::current_exception();
            }
            // self has to be tested first, since aafTerminationRequested_ is a member of a manager
            // that may have gone during the await.
            if (!self || stop.stop_requested() || admission->isCancelled() || aafTerminationRequested_)
                throw CancellationError();
            if (namingError) {
                audioJobsLog().error("Ausgabename nicht planbar: " + logPrivate(source.filename().string()) + ": " +
                                      describeError(namingError));
                // No output name exists here, so the source path is passed in its place.
                failed.push_back(makeMediaJob(source, source, request.plan, namingError));
                continue;
            }

            // Checked after naming so that the failed row can carry the planned output path. A
            // source without an entry in the map is no failure; the map is empty when no
            // resolution was needed.
            if (auto found = request.resolvedPlans->find(source);
                found != request.resolvedPlans->end() && !found->second.succeeded()) {
                failed.push_back(makeMediaJob(source, planned, request.plan, found->second.error));
                continue;
            }

            auto preparing = prepareJobOutput(planned, checksFolder, admissionCancelled, stop);
            const std::optional<Path> reserved = co_await std::move(preparing);
            if (!reserved) continue;  // the folder was refused: this source is passed over silently

            JobSpec spec;
            // Name and output both come from the reserved path, not the planned one, so the row
            // shows the file that will be written.
            spec.displayName = reserved->filename().string();
            spec.sourceAudioURL = source;
            spec.outputURL = *reserved;
            spec.audioPlan = request.plan;
            spec.isAudioCopy = !request.plan;
            spec.extractVariant = request.extractVariant;
            spec.temporaryOutputAccessID = request.temporaryOutputAccessID;
            spec.stackSumInsertsConfig = request.insertsConfig;
            spec.recoveryStore = store_;
            spec.nameShiftDate = request.options.date;
            spec.nameShiftSequence = sequence;
            auto job = std::make_shared<Job>(std::move(spec));
            if (!request.plan) job->setNotes({localized("hint.job.untouched")});
            prepared.push_back(std::move(job));
        }
    } catch (...) {
        // These jobs hold reserved outputs but were never committed, so their reservations are
        // given back here. The collected failures are dropped with the batch.
        if (self) self->releasePreparedOutputs(prepared);
        co_return PathSet{};
    }

    // Runs even when prepared is empty. The path map covers all requested sources, including the
    // refused and skipped ones.
    auto committing = commitPreparedJobs(prepared, pathMapOf(request.sources), request.lease, admission, std::nullopt, {},
                                         false, std::nullopt, {}, stop);
    const PathSet committed = co_await std::move(committing);
    // Refused sources are listed only after the commit and only if the admission still stands.
    // With three sources, one of them with a failed plan, two jobs go to the commit and one row is
    // listed here.
    if (self && !admission->isCancelled() && !stop.stop_requested()) self->listFailedJobs(failed);
    co_return committed;
}

// The resolved plans are ignored, so a source whose resolution failed is not refused at this
// point; the jobs carry the plan as given.
QCoro::Task<JobManager::PathSet> JobManager::prepareExtractionJobs(
    ResolvedSourcePlans /*resolvedPlans*/, AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease,
    std::vector<std::pair<Path, Path>> sources, bool folderGiven, std::optional<std::string> temporaryOutputAccessID,
    std::optional<AudioConversionPlan> plan, std::optional<ExtractAudioVariant> variant,
    std::optional<InsertsConfig> insertsConfig, std::function<PathSet(const PathSet&)> availableSources,
    std::stop_token stop) {
    // The folder is checked only if the caller gave neither a folder nor temporary output access;
    // either one alone turns the check off.
    const bool checksFolder = !folderGiven && !temporaryOutputAccessID;
    // Everything but the manager is captured by value, because this function returns its task at
    // once and its parameters are gone when the factory runs. The raw this is read for store_, so
    // the factory may be called only while the manager exists.
    auto makeJob = [this, temporaryOutputAccessID, plan, variant, insertsConfig](const Path& picture, const Path& output) {
        JobSpec spec;
        spec.displayName = output.filename().string();
        spec.sourceVideoURL = picture;
        spec.outputURL = output;
        spec.audioPlan = plan;
        // Set with or without a plan; unlike in prepareAudioFileJobs, a missing plan does not mark
        // the job as an audio copy.
        spec.isAudioExtraction = true;
        spec.extractVariant = variant;
        spec.temporaryOutputAccessID = temporaryOutputAccessID;
        spec.stackSumInsertsConfig = insertsConfig;
        spec.recoveryStore = store_;
        auto job = std::make_shared<Job>(std::move(spec));
        // The note naming the picture is always present. A second one follows only if the variant
        // has a key, so toAudioList or no variant leaves a single note.
        std::vector<std::string> notes{localizedFormat("hint.job.extractSource", {picture.filename().string()})};
        if (variant && !extractionNoteKey(*variant).empty()) notes.push_back(localized(extractionNoteKey(*variant)));
        job->setNotes(std::move(notes));
        return job;
    };
    return preparePictureJobs(std::move(admission), std::move(lease), std::move(sources), checksFolder, std::move(makeJob),
                              std::move(availableSources), stop);
}

}  // namespace tarvello
