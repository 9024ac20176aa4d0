/*
 * Turns the first audio track of a media file into a ZizurOrerAnalysis. The track is decoded to 48
 * kHz mono, cut into overlapping frames for spectral features, and the smoothed features then
 * yield the beat grid, the novelty curve and the vocal phrases, in that order because later steps
 * read earlier results. Progress runs to 0.35 while decoding and to 0.65 over the features, then
 * in steps to 1, all times the caller's scale.
 */
#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

namespace tarvello::ZizurOrerAnalyzer {

namespace {

constexpr double analysisRate = 48000;

// An exception with an empty what() gets the generic reader text instead.
std::string readerFailureText(const std::exception& error) {
    const std::string text = error.what();
    return text.empty() ? localized("error.reader.generic") : text;
}

}  // namespace

// Room for the expected samples plus 4096 spare: 10 s gives 484096. NaN is replaced first, since
// clamp would let it through and converting it to an integer is undefined; a negative duration
// leaves just the spare room.
std::size_t reservedSampleCount(double duration) {
    constexpr double cap = 1382400000;  // 8 hours at 48 kHz
    double wanted = duration * analysisRate;
    if (std::isnan(wanted)) wanted = 0;
    wanted = std::clamp(std::round(wanted), -cap, cap);
    return std::size_t(std::max(wanted, 0.0)) + 4096;
}

// The result holds what was really decoded: duration only sizes the reservation and expectedFrames
// only scales the progress, so wrong values for them do not change the samples.
std::vector<float> readMonoSamples(const std::filesystem::path& url, const MediaTrack& track, double duration,
                                   double expectedFrames, const std::function<void(double)>& progress,
                                   std::stop_token stop) {
    std::unique_ptr<SampleReader> reader;
    try {
        SampleReaderOptions options;
        options.trackIndex = track.index;
        options.sampleRate = int(analysisRate);
        options.channels = 1;
        options.stop = stop;
        // Every channel counts alike in the mono mix.
        if (track.channels > 1)
            options.matrix = ChannelMatrix{track.channels, 1,
                                           std::vector<double>(std::size_t(track.channels), 1.0 / track.channels)};
        reader = std::make_unique<SampleReader>(url, options);
    } catch (const CancellationError&) {
        // Caught ahead of the general handler so that a cancellation is not reported as a reader
        // that cannot be created.
        throw ZizurOrerError::cancelled();
    } catch (const std::exception&) {
        throw ZizurOrerError::cannotCreateReader();
    }
    std::vector<float> samples;
    try {
        samples.reserve(reservedSampleCount(duration));
    } catch (const std::bad_alloc&) {
        // A header that claims hours it does not hold must not end the analysis.
    }
    while (true) {
        std::optional<PCMChunk> chunk;
        try {
            chunk = reader->nextChunk();
        } catch (const CancellationError&) {
            throw ZizurOrerError::cancelled();
        } catch (const std::exception& error) {
            throw ZizurOrerError::analysisFailed(readerFailureText(error));
        }
        // No chunk means the end of the track, whereas a chunk without samples is merely skipped.
        if (!chunk) break;
        if (stop.stop_requested()) throw ZizurOrerError::cancelled();
        if (chunk->samples.empty()) continue;
        samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
        if (progress) {
            // With 480000 frames expected and 240000 read, the share is 0.5 and 0.175 is reported.
            // An unknown length counts as fully read, and a track longer than announced stays at
            // 1.
            const double share = expectedFrames > 0 ? std::min(double(samples.size()) / expectedFrames, 1.0) : 1.0;
            progress(share * 0.35);
        }
    }
    return samples;
}

ZizurOrerAnalysis analyze(const std::filesystem::path& url, bool precise, double progressScale,
                          const std::function<void(double)>& progress, std::stop_token stop) {
    const auto report = [&](double fraction) {
        if (progress) progress(fraction * progressScale);
    };
    const MediaAsset asset = MediaAsset::probe(url, stop);
    const MediaTrack* track = asset.firstTrack(TrackKind::audio);
    if (!track) throw ZizurOrerError::noAudioTrack();
    // The file's duration goes before the track's; with neither known it is 0, and decoding still
    // runs to the end of the track.
    const double duration = asset.durationSeconds.value_or(track->durationSeconds.value_or(0));

    std::vector<float> samples;
    try {
        samples = runOnMediaIOLane(stop, [&] {
            return readMonoSamples(url, *track, duration, duration * analysisRate, report, stop);
        });
    } catch (const CancellationError&) {
        // Callers thus see one kind of cancellation error, wherever the reading was stopped.
        throw ZizurOrerError::cancelled();
    }
    // This must precede the frame count, whose unsigned subtraction would wrap around below 2048
    // samples.
    if (samples.size() < 8192) throw ZizurOrerError::analysisFailed(localized("error.zizurOrer.trackTooShort"));
    // 8192 samples give 12 frames, the last covering samples 5632 to 7680, so no frame reads past
    // the end.
    const int frames = int((samples.size() - 2048) / 512);

    std::vector<float> energy, low, mid, high, flux, midFlux, chroma;
    {
        // These values belong together: 2^11 = 2048 points, 1024 bins, and 48000 / 2048 = 23.4375
        // Hz per bin. The enclosing block frees the workspace once its buffers are copied.
        auto workspace = FFTWorkspace::make(frames, 11, 1024, 23.4375);
        if (!workspace) throw ZizurOrerError::analysisFailed(localized("error.zizurOrer.fftSetupFailed"));
        const auto window = hannWindow(2048);
        computeFrameFeatures(*workspace, samples, frames, 1024, lowBins, midBins, highBins, window, report, stop);
        const auto copy = [frames](const std::vector<float>& buffer, int perFrame) {
            return std::vector<float>(buffer.begin(), buffer.begin() + std::ptrdiff_t(frames) * perFrame);
        };
        energy = copy(workspace->energy, 1);
        low = copy(workspace->low, 1);
        mid = copy(workspace->mid, 1);
        high = copy(workspace->high, 1);
        flux = copy(workspace->flux, 1);
        midFlux = copy(workspace->midFlux, 1);
        chroma = copy(workspace->chroma, 12);
    }

    ZizurOrerAnalysis analysis;
    analysis.duration = duration;
    analysis.frameRate = 93.75;
    // 14 frames at 93.75 a second smooth over about 0.15 s.
    analysis.energy = movingAverage(energy, 14);
    analysis.lowBand = movingAverage(low, 14);
    analysis.midBand = movingAverage(mid, 14);
    analysis.highBand = movingAverage(high, 14);
    // Smoothing comes before scaling, so that it is the finished curve that peaks at 1.
    analysis.onsetEnvelope = normalizedToPeak(movingAverage(flux, 2));
    analysis.chroma = std::move(chroma);
    report(0.7);

    // The grid reads the smoothed curves just stored, so they must be filled in by now.
    const BeatGrid grid = beatGrid(analysis.onsetEnvelope, analysis.lowBand, analysis.frameRate);
    analysis.beatDuration = grid.beatDuration;
    // A bar is taken as four beats: beats of 0.5 s make bars of 2 s.
    analysis.barDuration = 4 * grid.beatDuration;
    analysis.firstDownbeat = grid.firstDownbeat;
    analysis.gridConfidence = grid.gridConfidence;
    report(0.8);

    analysis.novelty =
        noveltyCurve(analysis.energy, analysis.lowBand, analysis.midBand, analysis.onsetEnvelope, analysis.frameRate);
    report(0.9);

    // Stays empty unless precise is set and hook evidence is found; the vocal phrases then rest on
    // the curves alone.
    std::vector<LocalAudioSemanticEvidence> evidence;
    if (precise) {
        const auto candidates = hookCandidateTimes(analysis.energy, analysis.onsetEnvelope, analysis.novelty, duration,
                                                   analysis.frameRate, analysis.beatDuration, analysis.firstDownbeat);
        if (auto found = hookEvidence(LocalIntelligenceRuntime::shared(), url, samples, candidates, report, stop))
            evidence = std::move(*found);
    }
    analysis.vocalPhrases =
        vocalPhrases(analysis.midBand, analysis.energy, movingAverage(midFlux, 14), evidence, analysis.frameRate);
    report(1.0);
    return analysis;
}

}  // namespace tarvello::ZizurOrerAnalyzer
