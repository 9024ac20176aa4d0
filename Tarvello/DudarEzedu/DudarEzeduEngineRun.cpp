/*
 * Runs one separation job from staging to result, and holds the path for files too long for
 * memory. run() stages the job, follows the memory plan of the preflight, and releases the
 * reservation and the model use whether the job succeeds or throws. The in-memory path goes
 * through prepare, separate and finalize. The segmented path reads overlapping windows, separates
 * each one, fades neighbouring vocal estimates into each other and appends to two writers as it
 * goes. Separation itself runs inside the inference gate, while staging, reading and writing stay
 * outside it.
 */
#include <cmath>
#include <cstdio>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"
#include "Tarvello/DudarEzedu/DudarEzeduStreamingStemWriter.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "Tarvello/Media/SoundFileFacts.h"

namespace tarvello {

namespace {

// The gate's enter and leave around one separation, leave also after a failure.
template <typename Body>
auto throughGate(DudarEzeduInferenceGate* gate, const std::stop_token& stop, Body&& body) {
    // Entered before the try block: when enter throws, for instance on a stop request, the gate
    // was not taken and leave must not be called.
    if (gate) gate->enter(stop);
    try {
        // The result is held in a local so that the gate is left before the caller goes on with
        // it. The body therefore has to return a value.
        auto result = body();
        if (gate) gate->leave();
        return result;
    } catch (...) {
        if (gate) gate->leave();
        throw;
    }
}

}  // namespace

// A set pointer is borrowed, not owned, so the manager must outlive every run of the engine.
// releaseResources asks here again and has to get the manager that stage loaded from.
DudarEzeduModelManager& DudarEzeduEngine::modelManager() const { return models ? *models : DudarEzeduModelManager::shared(); }

DudarEzeduScheduler& DudarEzeduEngine::jobScheduler() const {
    return scheduler ? *scheduler : DudarEzeduScheduler::shared();
}

// Checks the source, reserves memory and loads the primary model, in that order, so that a refused
// source costs neither a reservation nor a model load. What it has taken is recorded under
// reservationID and in modelUse, which lets run() undo a stage that threw halfway.
DudarEzeduEngine::Staged DudarEzeduEngine::stage(const std::string& reservationID,
                                                 DudarEzeduLockedBox<std::optional<std::string>>& modelUse) const {
    using P = DudarEzeduPhase;
    const auto report = [this](P phase, double f) {
        if (progress) progress(phase, f);
    };
    report(P::preflight, 0);
    // What the drop refuses of a source (words no sound holds, a layout lost) no separation can use either.
    if (const auto facts = SoundFileFacts::find(sourceURL, stop))
        if (auto why = facts->refusal()) throw DudarEzeduError::refused(std::move(*why));
    throwIfCancelled(stop);
    const auto primary = primaryFor ? primaryFor(mode) : DudarEzeduModelManifest::primary(mode);
    if (!primary)
        throw DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable,
                                        "kein Primärmodell für " + std::string(dudarEzeduModeName(mode)));
    // The stem count feeds the preflight's estimate. The multi-stem mode takes the manifest's
    // kinds but at least two: a manifest listing four gives 4, an empty list gives 2.
    const std::int64_t stems =
        mode == DudarEzeduMode::vocalsAndInstrumental
            ? 2
            : std::max<std::int64_t>(static_cast<std::int64_t>(primary->outputStemKinds.size()), 2);
    // Has to come before the preflight, which dereferences the workspace.
    if (!workspace) throw DudarEzeduError::withText(DudarEzeduError::Case::workspaceUnavailable, "no workspace");
    DudarEzeduScheduler& slots = jobScheduler();
    // Read before this job's own reservation is made below, then handed to the preflight.
    const std::int64_t reserved = slots.reservedBytes(reservationID);
    Staged staged;
    staged.primaryManifest = *primary;
    staged.preflight = DudarEzeduValidator::preflight(sourceURL, mode, stems, *workspace, *primary, reserved, stop, machine);
    // A negative plan is reserved as zero. The reservation precedes the model load, so other jobs
    // can see it while the weights are still loading.
    slots.reserve(std::max<std::int64_t>(staged.preflight.plannedBufferBytes, 0), reservationID);
    throwIfCancelled(stop);
    report(P::preflight, 0.5);

    DudarEzeduModelManager& manager = modelManager();
    // Settled once before the load, so all progress of this load is reported under one phase.
    // Without a download the load fills the second half of the preflight: 0.4 is reported as 0.5 +
    // 0.5 * 0.4 = 0.7.
    const bool downloads = !manager.weightsURL(*primary) && primary->downloadURL;
    staged.backend = manager.backend(
        *primary, true,
        [&](double f) {
            if (downloads)
                report(P::acquiring, f);
            else
                report(P::preflight, 0.5 + 0.5 * f);
        },
        stop);
    // Set only after the backend was handed over: a load that throws leaves the box empty and no
    // model is released. It also comes before the next cancellation check, so a stop at that point
    // still releases the model.
    modelUse.set(primary->modelID);
    throwIfCancelled(stop);
    report(P::preflight, 1);
    return staged;
}

// Loads the whole source for the in-memory path; runSegmented builds its own Prepared for each
// window instead.
DudarEzeduEngine::Prepared DudarEzeduEngine::prepare(const Staged& staged) const {
    using P = DudarEzeduPhase;
    const auto report = [this](P phase, double f) {
        if (progress) progress(phase, f);
    };
    report(P::preparing, 0);
    auto [mixture, format] = DudarEzeduAudioBuffer::loadSource(sourceURL, std::nullopt, stop);
    throwIfCancelled(stop);
    report(P::preparing, 0.6);
    // The mixture is moved into prepared here, so the diagnostics line and the analysis below must
    // read prepared.mixture, not the local.
    Prepared prepared{staged.primaryManifest, staged.preflight, staged.backend, std::move(mixture), format, {}, staged.diagnostics};
    prepared.diagnostics.push_back(mixtureLine(prepared.sourceFormat, prepared.mixture));
    prepared.analysis = DudarEzeduMixtureContext(prepared.mixture.channels);
    report(P::preparing, 1);
    return prepared;
}

// Also runs when stage threw early, so the reservation may never have been made and modelUse may
// be empty; an empty box skips the model release.
void DudarEzeduEngine::releaseResources(const std::string& reservationID,
                                        DudarEzeduLockedBox<std::optional<std::string>>& modelUse) const {
    jobScheduler().removeReservation(reservationID);
    if (const auto used = modelUse.get()) modelManager().release(*used);
}

// The staged data lives inside the try block, so this job's own hold on the backend ends before
// releaseResources runs, on success as on failure.
DudarEzeduJobResult DudarEzeduEngine::run() const {
    const std::string reservationID = makeUUIDString();
    DudarEzeduLockedBox<std::optional<std::string>> modelUse;
    DudarEzeduJobResult result;
    try {
        const Staged staged = stage(reservationID, modelUse);
        // The plan has three outcomes: segmented, an error that is thrown as it stands, or
        // otherwise the whole file in memory.
        const auto& plan = staged.preflight.memoryPlan;
        if (const auto* segmented = std::get_if<DudarEzeduCapacity::Segmented>(&plan)) {
            result = runSegmented(staged, segmented->segmentFrames);
        } else if (const auto* refused = std::get_if<DudarEzeduError>(&plan)) {
            throw *refused;
        } else {
            const Prepared prepared = prepare(staged);
            // Only the separation holds the gate; decoding before it and writing after it do not
            // keep other jobs waiting.
            const SeparationOutcome outcome = throughGate(gate.get(), stop, [&] { return separate(prepared); });
            result = finalize(prepared, outcome);
        }
    } catch (...) {
        releaseResources(reservationID, modelUse);
        throw;
    }
    releaseResources(reservationID, modelUse);
    return result;
}

// Works in source frames throughout. With segments of 100 frames, an overlap of 10 and a source of
// 250, three windows are read: 0 to 110, 90 to 210 and 190 to 250. They write 0 to 90, 90 to 190
// and 190 to 250, and the 20 frames from 90 and from 190 are faded between neighbours.
DudarEzeduJobResult DudarEzeduEngine::runSegmented(const Staged& staged, std::int64_t segmentFrames) const {
    using P = DudarEzeduPhase;
    using Kind = DudarEzeduStemKind;
    const auto report = [this](P phase, double f) {
        if (progress) progress(phase, f);
    };
    if (mode == DudarEzeduMode::multiStem)
        throw DudarEzeduError::withText(DudarEzeduError::Case::inferenceFailed, "segmented path is two-stem only");
    if (!workspace) throw DudarEzeduError::withText(DudarEzeduError::Case::workspaceUnavailable, "no workspace");

    const auto& profile = staged.primaryManifest.inferenceProfile;
    const auto& report0 = staged.preflight;
    const std::int64_t hop = profile.hopSamples();
    // Rounded down to whole hops, with one hop as the minimum below: a hop of 1000 and 3500
    // planned frames give 3000.
    const std::int64_t modelSegment = hop * (segmentFrames / hop);
    // Turns model frames into source frames; a source at twice the model rate doubles both
    // lengths.
    const double ratio = report0.sourceSampleRate / DudarEzeduAudioBuffer::modelSampleRate;
    const std::int64_t segmentLength =
        std::max<std::int64_t>(1, std::llround(ratio * static_cast<double>(std::max(modelSegment, hop))));
    // One whole model chunk of context on each side of a segment's core.
    const std::int64_t overlapLength = std::max<std::int64_t>(1, std::llround(ratio * static_cast<double>(profile.chunkSamples)));
    const std::int64_t sourceFrames = report0.sourceFrames;
    // Division rounded up, so a remainder gets a segment of its own; an empty source still counts
    // as one.
    const std::int64_t count = std::max<std::int64_t>(1, (sourceFrames + segmentLength - 1) / segmentLength);

    std::vector<std::string> diagnostics = staged.diagnostics;
    {
        char line[256];
        plainSnprintf(line, sizeof line, "memory plan: segmented, %d segments × %.1f s, overlap %.1f s", static_cast<int>(count),
                      static_cast<double>(segmentLength) / report0.sourceSampleRate,
                      static_cast<double>(overlapLength) / report0.sourceSampleRate);
        diagnostics.push_back(line);
    }
    // Both writers hold exactly the source frames from 0 up to this one, and the next append must
    // start here.
    std::int64_t written = 0;
    // The previous window's vocal estimate from frame `written` on, not yet written because the
    // next window is still to be faded into it.
    std::optional<std::vector<std::vector<float>>> heldTail;
    std::unique_ptr<DudarEzeduStreamingStemWriter> vocalWriter, instrumentalWriter;
    std::filesystem::path vocalPartial, instrumentalPartial;
    std::vector<std::string> stages, restored;
    std::optional<DudarEzeduCandidate> remembered;
    DudarEzeduPresenceScore vocalPresence;
    // The segmented path takes the vocals as present; the measures filled in below do not change
    // this flag.
    vocalPresence.isPresent = true;
    DudarEzeduSourceFormat sourceFormat;
    const std::string base = sourceURL.stem().string();
    // Each segment reports its stages again; this keeps one entry of each, in the order first
    // seen.
    const auto addOnce = [](std::vector<std::string>& into, const std::vector<std::string>& from) {
        for (const auto& entry : from)
            if (std::find(into.begin(), into.end(), entry) == into.end()) into.push_back(entry);
    };

    for (std::int64_t i = 0; i < count; ++i) {
        throwIfCancelled(stop);
        // Progress may come from any thread, so the segment's running state sits behind a lock,
        // and shared ownership keeps it alive for every copy of the callback.
        auto box = std::make_shared<DudarEzeduLockedBox<DudarEzeduProgress>>(DudarEzeduProgress{P::preflight, 0, 0});
        // A copy of the engine whose progress is rerouted: its phases become one fraction of the
        // whole job, reported as separating. Half of the third of four segments gives (0.5 + 2) /
        // 4 = 0.625.
        DudarEzeduEngine segment = *this;
        segment.mode = DudarEzeduMode::vocalsAndInstrumental;
        segment.progress = [this, box, i, count](P phase, double f) {
            const double fraction = box->withLock([&](DudarEzeduProgress& p) {
                p.advance(phase, f);
                return p.fraction;
            });
            if (progress) progress(P::separating, (fraction + static_cast<double>(i)) / static_cast<double>(count));
        };
        segment.progress(P::preparing, 0);

        const std::int64_t coreStart = i * segmentLength;
        const std::int64_t coreEnd = std::min((i + 1) * segmentLength, sourceFrames);
        // The core is widened by the overlap on both sides and cut at the ends of the source.
        const std::int64_t readStart = std::max<std::int64_t>(0, coreStart - overlapLength);
        const std::int64_t readEnd = std::min(coreEnd + overlapLength, sourceFrames);
        auto [mixture, windowFormat] = DudarEzeduAudioBuffer::loadSource(sourceURL, std::pair{readStart, readEnd}, stop);
        Prepared prepared{staged.primaryManifest, staged.preflight, staged.backend, std::move(mixture), windowFormat, {}, {}};
        prepared.analysis = DudarEzeduMixtureContext(prepared.mixture.channels);
        prepared.diagnostics = {mixtureLine(windowFormat, prepared.mixture)};
        segment.progress(P::preparing, 1);

        // The gate is taken anew for each segment, which gives other jobs a turn in between.
        const SeparationOutcome outcome = throughGate(gate.get(), stop, [&] { return segment.separate(prepared); });
        const auto vocals = outcome.stems.find(Kind{"vocals"});
        const auto candidate = outcome.candidates.find(Kind{"vocals"});
        if (vocals == outcome.stems.end() || candidate == outcome.candidates.end())
            throw DudarEzeduError::withText(DudarEzeduError::Case::inferenceFailed, "Modell lieferte keine Vocals");
        addOnce(stages, outcome.refinementStages);
        addOnce(restored, outcome.restoredStems);
        const std::string prefix = "[" + std::to_string(i + 1) + "/" + std::to_string(count) + "] ";
        for (const auto& line : outcome.diagnostics) diagnostics.push_back(prefix + line);
        // Overwritten by each segment, so the last one's quality, model and origin go into the
        // result.
        remembered = candidate->second;
        // The presence measures come from the first segment, taken before the estimate is
        // converted so that stem and mixture are compared in the same format.
        if (i == 0) {
            const auto& stem = vocals->second.channels;
            vocalPresence.relativeLevelDB = DudarEzeduPresenceMeasures::relativeLevelDB(stem, prepared.mixture.channels);
            vocalPresence.occupancy =
                DudarEzeduPresenceMeasures::occupancy(DudarEzeduQualityMeasures::frameEnergies(stem, 2048, 512), -35);
            vocalPresence.spectralActivity = DudarEzeduPresenceMeasures::spectralActivity(stem);
            vocalPresence.structuralActivity = DudarEzeduPresenceMeasures::structuralActivity(
                stem, DudarEzeduStemDescriptor::descriptor(Kind{"vocals"}).role);
            vocalPresence.confidence = candidate->second.confidence;
        }
        segment.progress(P::finalizing, 0);

        // Back to the source's rate, channels and exact window length; the frame offsets below are
        // only valid after this.
        DudarEzeduAudioBuffer estimate =
            vocals->second.conformed(windowFormat.channelCount, readEnd - readStart, windowFormat.sampleRate);
        // The index in this estimate of the first unwritten frame. It is not negative, since the
        // previous segment wrote at least up to this window's start.
        const std::int64_t offset = written - readStart;
        if (heldTail) {
            const std::int64_t tailFrames = heldTail->empty() ? 0 : static_cast<std::int64_t>(heldTail->front().size());
            const std::int64_t n = std::min(estimate.frameCount() - offset, tailFrames);
            // A fade needs two frames, as n - 1 is the divisor. With n = 5 the new estimate's
            // weight runs 0, 0.25, 0.5, 0.75, 1, so the old estimate leads in and the new one
            // leads out.
            if (n > 1)
                for (std::size_t c = 0; c < std::min(estimate.channels.size(), heldTail->size()); ++c)
                    for (std::int64_t j = 0; j < n; ++j) {
                        const float w = static_cast<float>(j) / static_cast<float>(n - 1);
                        float& sample = estimate.channels[c][static_cast<std::size_t>(offset + j)];
                        sample = (1 - w) * (*heldTail)[c][static_cast<std::size_t>(j)] + w * sample;
                    }
        }
        // The writers need the source format, which is known only once the first window is loaded.
        if (i == 0) {
            sourceFormat = windowFormat;
            vocalPartial = workspace->partialFileURL(base + " - vocals", "wav");
            instrumentalPartial = workspace->partialFileURL(base + " - instrumental", "wav");
            vocalWriter = std::make_unique<DudarEzeduStreamingStemWriter>(vocalPartial, windowFormat);
            instrumentalWriter = std::make_unique<DudarEzeduStreamingStemWriter>(instrumentalPartial, windowFormat);
        }
        const bool last = i + 1 == count;
        // Stops one overlap short of the core's end, where the fade with the next window begins;
        // the last segment writes through to the end of the source.
        const std::int64_t end = last ? readEnd : std::max(written, coreEnd - overlapLength);
        if (end > written) {
            const DudarEzeduAudioBuffer slice = estimate.sliceChannels(offset, end - written);
            // The source is read again in its own format for just these frames. Subtracting the
            // vocals from it makes the two files add up to the source, apart from rounding.
            const DudarEzeduAudioBuffer source = DudarEzeduAudioBuffer::read(sourceURL, written, end, stop);
            vocalWriter->append(slice);
            instrumentalWriter->append(source.subtracting(slice));
            written = end;
        }
        heldTail.reset();
        // The tail runs from one overlap before the core's end to one after it, hence twice the
        // overlap, or less near the end of the source.
        if (!last) {
            const DudarEzeduAudioBuffer tail =
                estimate.sliceChannels(end - readStart, std::min(readEnd - end, 2 * overlapLength));
            heldTail = tail.channels;
        }
        segment.progress(P::finalizing, 1);
    }

    if (!vocalWriter || !instrumentalWriter || !remembered)
        throw DudarEzeduError::withText(DudarEzeduError::Case::outputValidationFailed, "segmented run produced nothing");
    report(P::finalizing, 0);
    // Drops the last extension only, so "a.wav.part" would become "a.wav".
    const auto finalOf = [](std::filesystem::path partial) { return partial.replace_extension(); };
    const auto vocalFile = finalOf(vocalPartial), instrumentalFile = finalOf(instrumentalPartial);
    // Both files must be finished under their final names before the validation opens them there.
    vocalWriter->finish(vocalFile);
    instrumentalWriter->finish(instrumentalFile);
    DudarEzeduValidator::validateOutput(vocalFile, sourceFrames, report0.sourceChannels, report0.sourceSampleRate, stop);
    DudarEzeduValidator::validateOutput(instrumentalFile, sourceFrames, report0.sourceChannels, report0.sourceSampleRate,
                                        stop);

    DudarEzeduJobResult result;
    result.jobID = workspace->jobID();
    result.sourceURL = sourceURL;
    result.mode = DudarEzeduMode::vocalsAndInstrumental;
    result.mainTrackKind = Kind{"instrumental"};
    // The instrumental is a difference, not a candidate, so it names the primary model and borrows
    // the presence and quality of the vocals.
    result.stems = {
        {Kind{"instrumental"}, instrumentalFile, false, staged.primaryManifest.modelID, vocalPresence, remembered->quality},
        {Kind{"vocals"}, vocalFile, !remembered->origin.isFaithful(), remembered->modelID, vocalPresence, remembered->quality}};
    result.provenance = provenanceOf(staged.primaryManifest, report0.sourceHash, stages, restored);
    diagnostics.push_back("main track: instrumental");
    result.diagnostics = std::move(diagnostics);
    report(P::finalizing, 1);
    return result;
}

}  // namespace tarvello
