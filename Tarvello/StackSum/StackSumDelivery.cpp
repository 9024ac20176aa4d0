#include "Tarvello/StackSum/StackSumDelivery.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/WavMetadata.h"
#include "Tarvello/StackSum/StackSumDucking.h"
#include "Tarvello/StackSum/StackSumInserts.h"
#include "Tarvello/StackSum/StackSumLoading.h"
#include "Tarvello/StackSum/StackSumOutputVerification.h"
#include "Tarvello/StackSum/StackSumRoadDecision.h"
#include "Tarvello/StackSum/StackSumStreamPipeline.h"
#include "Tarvello/StackSum/StackSumStreamStages.h"

namespace tarvello::StackSumRenderer {

namespace {
namespace fs = std::filesystem;

std::string upperCased(std::string text) {
    return ascii::uppercased(text);
}

bool isWav(const fs::path& path) {
    std::string extension = path.extension().string();
    return ascii::lowercased(extension) == ".wav";
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Road roadOf(const MixRequest& request, std::stop_token stop) {
    try {
        const StackSumStreamRenderer::StageReader main(request.main, stop);
        if (main.length() <= 0 || main.channels() == 0) return Road::inMemory;
        return decideRoad(main.length(), main.channels(), main.sampleRate(), request.additional, request.applyInserts,
                          request.inserts);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The conform stage reports what is wrong with the main track.
        return Road::inMemory;
    }
}

// The main layer ducked in place under the named layers, when the curve asks for it.
void duckMainLayer(PreparedStack& stack, const std::vector<std::int64_t>& numbers) {
    if (numbers.empty()) return;
    const auto main = std::find_if(stack.tracks.begin(), stack.tracks.end(), [](const StackTrack& t) { return t.isMainTrack; });
    if (main == stack.tracks.end()) return;
    const auto mainIndex = std::int64_t(main - stack.tracks.begin());
    std::vector<std::vector<float>> speech;
    for (std::int64_t n : numbers)
        if (n != mainIndex && n >= 0 && n < std::int64_t(stack.tracks.size())) speech.push_back(stack.tracks[std::size_t(n)].samples);
    if (speech.empty() || stack.channels < 1 || !(stack.sampleRate > 0) || main->samples.empty()) return;
    const auto frames = (long long)(main->samples.size() / std::size_t(stack.channels));
    const std::vector<float> gains = StackSumDucking::gains(speech, stack.channels, frames, stack.sampleRate);
    if (std::any_of(gains.begin(), gains.end(), [](float g) { return g < 0.999f; }))
        StackSumDucking::apply(main->samples, stack.channels, gains, stack.sampleRate);
}

// The in-memory road from conformed layers on: inserts, ducking, engine, "StackSum-" file.
MixFile finishInMemory(PreparedStack stack, const MixRequest& request, std::stop_token stop) {
    auto progress = [&](double value) {
        if (request.progress) request.progress(value);
    };
    progress(request.memoryMarks[0]);
    throwIfCancelled(stop);

    StackSumEngine::Inserts inserts;
    if (request.applyInserts) {
        const InsertsConfig chain = request.inserts ? *request.inserts : persistedActiveInserts();
        if (chain.hasActiveSlots())
            inserts = insertsProcessor(stack.sampleRate, chain, !request.inserts, request.onInsertsNote, stop);
    }
    StackSumEngine::Parameters parameters;
    parameters.target = request.target;
    parameters.sampleRate = stack.sampleRate;
    parameters.channels = stack.channels;
    parameters.guardCeiling = request.guardCeiling;
    const StackSumRouting routing = request.routing ? *request.routing : persistedStackSumRouting();
    duckMainLayer(stack, request.duckSpeechTracks);
    StackSumEngine::StackSumOutput output =
        StackSumEngine::render(stack.tracks, parameters, routing, inserts, stack.sampleRate, stop);
    progress(request.memoryMarks[1]);
    throwIfCancelled(stop);

    MixFile mix;
    mix.url = TarvelloTemporaryWorkspace::directory() / ("StackSum-" + upperCased(makeUUIDString()) + ".wav");
    writeFloatWAV(output.samples, stack.channels, mix.url, stack.sampleRate);
    progress(request.memoryMarks[2]);
    mix.sampleRate = stack.sampleRate;
    mix.channels = stack.channels;
    mix.report = std::move(output.report);
    mix.report.nichtEndlichErsetzt = stack.nichtEndlichErsetzt;
    return mix;
}

MixFile renderInMemory(const MixRequest& request, std::stop_token stop) {
    return finishInMemory(prepareDownmixStage(request.main, request.additional, stop), request, stop);
}

MixFile renderStaged(const MixRequest& request, std::stop_token stop) {
    StackSumStreamRenderer::TempFiles files;
    try {
        StackSumStreamRenderer::RenderRequest staged;
        const auto main = MehrkanalVorstufe::prepare(request.main, DownmixEinstellungen::standard(), stop);
        if (main.temporaer) files.urls.push_back(*main.temporaer);
        staged.main = main.url;
        std::int64_t folded = main.bericht ? main.bericht->nichtEndlichErsetzt : 0;
        for (const auto& track : request.additional) {
            const auto prepared = MehrkanalVorstufe::prepare(track, DownmixEinstellungen::standard(), stop);
            if (prepared.temporaer) files.urls.push_back(*prepared.temporaer);
            if (prepared.bericht) folded += prepared.bericht->nichtEndlichErsetzt;
            staged.additional.push_back(prepared.url);
        }
        staged.target = request.target;
        staged.applyInserts = request.applyInserts;
        staged.inserts = request.inserts;
        staged.routing = request.routing;
        staged.duckSpeechTracks = request.duckSpeechTracks;
        staged.guardCeiling = request.guardCeiling;
        staged.onNote = request.onInsertsNote;
        staged.progress = [&request](double p) {
            if (request.progress) request.progress(request.stagedScale ? request.stagedScale(p) : p);
        };
        StackSumStreamRenderer::Result result = StackSumStreamRenderer::render(staged, files, stop);
        result.report.nichtEndlichErsetzt += folded;
        files.forget(result.url);
        files.removeAll();
        return {result.url, result.sampleRate, result.channels, std::move(result.report)};
    } catch (...) {
        files.removeAll();
        throw;
    }
}
}  // namespace

AudioConversionPlan withStackDepth(AudioConversionPlan plan, const fs::path& main, const std::vector<fs::path>& additional,
                                   std::stop_token stop) {
    using Kind = AudioConversionPlan::Codec::Kind;
    if (plan.pcmBitDepth || (plan.codec.kind != Kind::pcm && plan.codec.kind != Kind::flac)) return plan;
    std::optional<AudioConversionPlan::PCMFormat> deepest;
    std::vector<fs::path> tracks{main};
    tracks.insert(tracks.end(), additional.begin(), additional.end());
    for (const fs::path& track : tracks) {
        const auto facts = SoundFileFacts::find(track, stop);
        if (!facts || !facts->track) continue;
        const auto format = plan.resolvedPCMFormat(AudioExporter::streamDescriptionOf(*facts->track));
        if (!deepest || format.isFloat > deepest->isFloat ||
            (format.isFloat == deepest->isFloat && format.bitDepth > deepest->bitDepth))
            deepest = format;
    }
    if (!deepest) return plan;
    if (plan.codec.kind == Kind::flac && (deepest->isFloat || (deepest->bitDepth != 16 && deepest->bitDepth != 24)))
        return plan;
    plan.pcmBitDepth = deepest->bitDepth;
    plan.pcmIsFloat = deepest->isFloat;
    return plan;
}

MixFile renderMix(const MixRequest& request, std::stop_token stop) {
    // A track holding no frame has no sound to sum: refused as every road refuses it.
    if (holdsNoFrame(request.main, stop)) throw MediaError(MediaError::Case::noSamples, request.main.string());
    for (const auto& track : request.additional)
        if (holdsNoFrame(track, stop)) throw MediaError(MediaError::Case::noSamples, track.string());
    refuseWhatNoRoadCanUse(request.main, stop);
    for (const auto& track : request.additional) refuseWhatNoRoadCanUse(track, stop);
    return roadOf(request, stop) == Road::inMemory ? renderInMemory(request, stop) : renderStaged(request, stop);
}

std::optional<LoudnessOutcome> loudnessOutcome(const StackSumReport& report, const std::optional<LoudnessTarget>& target) {
    if (!target || !report.stageMeasuredLevel || !report.stageUncappedGainDB) return std::nullopt;
    LoudnessOutcome outcome;
    outcome.measuredLevel = *report.stageMeasuredLevel;
    outcome.targetLevel = target->lufs;
    outcome.appliedGainDB = report.appliedGainDB;
    outcome.uncappedGainDB = *report.stageUncappedGainDB;
    outcome.isRMS = target->mode == LoudnessTarget::Mode::rmsDBFS;
    outcome.projectedLevel = outcome.isRMS ? report.finalRMSDBFS : report.finalLUFS;
    return outcome;
}

void renderToFile(const DeliveryRequest& request, std::stop_token stop) {
    auto progress = [&](double value) {
        if (request.progress) request.progress(value);
    };
    // Every track is opened once for the whole sum: its facts, its road, its
    // decoding and the final check read through this opening.
    std::vector<std::filesystem::path> tracks{request.main};
    tracks.insert(tracks.end(), request.additional.begin(), request.additional.end());
    std::vector<OpenedFilePtr> held;
    for (const auto& track : tracks) {
        try {
            held.push_back(OpenedFile::open(track));
        } catch (const std::system_error&) {
            // The steps say in their own words what the file lacks.
        }
    }
    const bool telephony = request.plan.codec.kind == AudioConversionPlan::Codec::Kind::g711uLaw ||
                           request.plan.codec.kind == AudioConversionPlan::Codec::Kind::g711aLaw;
    const StackSumRouting routing = request.routing ? *request.routing : persistedStackSumRouting();
    // Levelled twice, the sum's limiter and the export's would each move the
    // level, and the row would tell the first stage's figures: the export
    // levels the raw sum as it levels every delivery. A target on the main
    // track alone is the engine's, and G.711 takes the engine's level.
    const bool exportLevels = request.plan.loudness && !telephony && !routing.loudnessMainOnly;
    MixRequest mixRequest;
    mixRequest.main = request.main;
    mixRequest.additional = request.additional;
    if (!exportLevels) mixRequest.target = request.plan.loudness;
    mixRequest.guardCeiling = !exportLevels;
    mixRequest.applyInserts = request.insertsEnabled;
    mixRequest.inserts = request.inserts;
    mixRequest.routing = routing;
    mixRequest.onInsertsNote = request.onInsertsNote;
    mixRequest.progress = progress;
    const MixFile mix = renderMix(mixRequest, stop);
    // A track cut short of its header was summed in the whole frames it holds, and is said to be.
    if (request.onNote) {
        for (const auto& track : tracks)
            if (auto cut = shortSourceNote(track, stop)) request.onNote(*cut);
    }
    // The engine's figures are those of the mix: what the written file
    // measures is told once it is written.
    const std::optional<LoudnessOutcome> engineOutcome = loudnessOutcome(mix.report, mixRequest.target);
    if (mix.report.deviationNote && request.onNote) request.onNote(*mix.report.deviationNote);
    // What the sum took as silence is told as every delivery tells it.
    NichtEndlichZaehler replaced;
    replaced.add(mix.report.nichtEndlichErsetzt);
    replaced.reportNonFinite(request.onNote);

    try {
        AudioExporter::ExportParameters delivery;
        delivery.source = mix.url;
        delivery.destination = request.destination;
        delivery.plan = withStackDepth(request.plan, request.main, request.additional, stop);
        // Where the engine set the level, the mix stands at it: the export
        // aims at that level, so it holds the ceiling (a lossy file encoded
        // again) without levelling the sum a second time.
        if (!exportLevels && !telephony && delivery.plan.loudness) {
            LoudnessTarget& held = *delivery.plan.loudness;
            held.lufs = held.mode == LoudnessTarget::Mode::rmsDBFS ? mix.report.finalRMSDBFS : mix.report.finalLUFS;
        } else if (!delivery.plan.loudness && mixRequest.guardCeiling && std::isfinite(mix.report.finalLUFS)) {
            // Without a target the guard's ceiling is the sum's: a lossy file
            // is held under it as it decodes, at the level the mix stands at.
            AudioConversionPlan held = delivery.plan;
            held.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, mix.report.finalLUFS,
                                           mix.report.effectiveCeilingDBTP, false, false, ""};
            if (AudioExporter::mayLowerForPeaks(held) && !isUnmeasurable(*held.loudness, mix.report.finalLUFS))
                delivery.plan = held;
        }
        auto& parts = delivery.plan.suffixParts;
        if (std::find(parts.begin(), parts.end(), "Stack-Sum") == parts.end()) parts.push_back("Stack-Sum");
        delivery.note = request.onNote;
        if (exportLevels) delivery.onLoudness = request.onLoudness;
        delivery.onEncodingPass = request.onEncodingPass;
        // The mix already holds the inserts; its own chunks are none of the user's.
        delivery.applyInserts = false;
        delivery.progress = [&progress](double p) { progress(0.5 + 0.5 * p); };
        delivery.stop = stop;
        AudioExporter::exportAudio(delivery);
        if (engineOutcome && request.onLoudness) {
            LoudnessOutcome outcome = *engineOutcome;
            if (!telephony) {
                const LoudnessMeasurement written = AudioExporter::measureDecoded(request.destination, stop);
                outcome.projectedLevel = outcome.isRMS ? written.rmsDBFS : written.integratedLUFS;
                outcome.deliveredTruePeakDBTP = written.truePeakDBTP;
            }
            request.onLoudness(outcome);
        }
        if (isWav(request.main) && isWav(request.destination)) {
            try {
                WavMetadata::copyChunks(request.main, request.destination, MetadataTags::riffInfoEntries());
            } catch (...) {
                // Best effort: the delivery stands without them.
            }
        }
        // G.711 is always mono.
        verifyOutput(request.destination, OutputKind::audio, request.main, telephony ? 1 : mix.channels, stop);
    } catch (...) {
        removeQuietly(mix.url);
        throw;
    }
    removeQuietly(mix.url);
}

BedMix renderBed(const std::vector<float>& samples, int channels, double sampleRate, const MixRequest& stack,
                 const BedCallbacks& callbacks, std::stop_token stop) {
    MixRequest request = stack;
    request.memoryMarks = {0.61, 0.715, 0.75};
    request.stagedScale = [](double p) { return 0.4 + 0.35 * p; };
    auto handOn = [&](const MixFile& mix) {
        if (const auto outcome = loudnessOutcome(mix.report, request.target); outcome && callbacks.onLoudness)
            callbacks.onLoudness(*outcome);
        if (mix.report.deviationNote && callbacks.onDeviationNote) callbacks.onDeviationNote(*mix.report.deviationNote);
        return BedMix{mix.url, mix.channels, mix.sampleRate};
    };
    // A bed that fits is conformed straight from the caller's buffer.
    auto fromMemory = [&] {
        DecodedTrack main{samples, sampleRate, channels, true};
        return handOn(finishInMemory(prepareAdditionalStage(main, request.additional, stop), request, stop));
    };
    if (channels < 1 || !(sampleRate > 0) || samples.empty()) return fromMemory();
    const auto frames = std::int64_t(samples.size() / std::size_t(channels));
    if (decideRoad(frames, channels, sampleRate, request.additional, request.applyInserts, request.inserts) ==
        Road::inMemory)
        return fromMemory();

    const fs::path bed = TarvelloTemporaryWorkspace::directory() / ("StackSumBett-" + upperCased(makeUUIDString()) + ".wav");
    try {
        writeFloatWAV(samples, channels, bed, sampleRate);
        request.main = bed;
        const BedMix mix = handOn(roadOf(request, stop) == Road::inMemory ? renderInMemory(request, stop)
                                                                          : renderStaged(request, stop));
        removeQuietly(bed);
        return mix;
    } catch (...) {
        removeQuietly(bed);
        throw;
    }
}

}  // namespace tarvello::StackSumRenderer
