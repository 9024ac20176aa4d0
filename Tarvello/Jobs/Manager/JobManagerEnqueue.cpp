/*
 * Admits batches of jobs: audio files matched to one picture, and pictures to be converted. A
 * matched batch puts its inputs under one lease and one admission, starts the preparation and
 * waits for its tail, then returns the paths the preparation left in the shared result. Admissions
 * form a chain, as each batch carries the tail of the one before it. Video conversions only shape
 * their items and go on to the shared resolving path.
 */
#include "Tarvello/Jobs/Manager/JobManager.h"

#include <QtCore/QPointer>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/MediaAdmission.h"

namespace tarvello {

// MARK: matched pairs

QCoro::Task<JobManager::PathSet> JobManager::enqueueMatchedPairs(MatchedPairRequest request, std::stop_token stop) {
    if (request.audioSources.empty()) co_return PathSet{};
    if (aafTerminationRequested_ || stop.stop_requested()) co_return PathSet{};
    // Inserts and name options are taken before the first pause, so the batch keeps the settings
    // of this moment even if they change while it is prepared.
    InsertsConfig inserts = request.inserts ? *request.inserts
                                            : InsertsPluginWindowHost::shared().renderSnapshot(persistedActiveInserts());
    OutputPlanner::NameOptions nameOptions = OutputPlanner::NameOptions::current();

    std::vector<Path> inputs{request.picture};
    inputs.insert(inputs.end(), request.audioSources.begin(), request.audioSources.end());
    // Additional tracks count only under one of the requested audio sources; an entry for another
    // path is not leased.
    for (const auto& source : request.audioSources)
        if (auto tracks = request.additionalTracks.find(source); tracks != request.additionalTracks.end())
            inputs.insert(inputs.end(), tracks->second.begin(), tracks->second.end());
    std::vector<std::pair<std::string, Path>> inputPaths;
    for (const auto& input : inputs) inputPaths.emplace_back(input.string(), input);
    const PathSet inputSet(inputs.begin(), inputs.end());

    // The lease takes a set: a file named twice is read once.
    auto box = std::make_shared<AdmissionBox>(inputSet);
    std::stop_source preparation;
    MatchedPairBatch batch;
    batch.request = std::move(request);
    batch.inserts = std::move(inserts);
    batch.nameOptions = std::move(nameOptions);
    batch.admission = box;
    batch.lease = inputReaders()->acquireLease(inputSet);
    batch.admissionID = makeUUIDString();
    batch.isCancelled = [mayContinue = admissionMayContinue(box, preparation.get_token())] { return !mayContinue(); };
    // Read before mediaAdmissionTail_ is replaced below, otherwise the batch would carry its own
    // tail as the previous one.
    batch.previousAdmission = mediaAdmissionTail_;
    batch.sourcesByPath = sourcePathMap(inputPaths);
    insertMediaAdmission(batch.admissionID, box);

    auto result = std::make_shared<PathSet>();
    auto done = std::make_shared<MediaAdmissionTail>();
    // A caller that stops withdraws the admission and what it already committed.
    // Heard from before the preparation starts: when its lanes answer at once it
    // runs on without a pause, and a stop it causes on the way must reach it.
    {
        std::stop_callback onCancel(stop, [box, manager = QPointer<JobManager>(this)] {
            handleAdmissionCancellation(box, manager);
        });
        runMatchedPairPreparation(QPointer<JobManager>(this), std::move(batch), preparation.get_token(), result, done);
        mediaAdmissionTail_ = done;
        // The closure's copy of the stop source shares its state with `preparation`. If the box
        // does not take the closure, the preparation is stopped directly, since no withdrawal
        // could reach it later.
        if (!box->installCancelPreparation([preparation]() mutable { preparation.request_stop(); }))
            preparation.request_stop();
        co_await *done;
    }
    co_return *result;
}

// MARK: video conversions

QCoro::Task<JobManager::PathSet> JobManager::enqueueVideoConversions(std::vector<std::pair<Path, Path>> pictures,
                                                                     VideoConversionPlan videoPlan,
                                                                     std::function<PathSet(const PathSet&)> availableSources,
                                                                     std::stop_token stop) {
    std::vector<MediaAdmissionItem> items;
    // Copies each picture before the list itself is moved on; the planned paths travel in that
    // list and not in the items.
    for (const auto& [picture, planned] : pictures) items.push_back({picture, std::nullopt});
    auto admitting = enqueueJobsResolvingPlans(std::nullopt, std::move(items), PathSet{}, std::nullopt, std::move(pictures),
                                               std::move(videoPlan), std::move(availableSources), stop);
    co_return co_await std::move(admitting);
}

}  // namespace tarvello
