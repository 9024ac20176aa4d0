/*
 * Decodes files into interleaved float samples, brings them to a common rate and channel count,
 * and measures loudness and peaks. Decoding is bounded by a memory budget, tested on the stated
 * length and again on every chunk. conform resamples first and then changes channels, passing on
 * samples that already fit without copying them. Measuring resamples too where the analysis rate
 * differs, so resample serves both jobs and reports its failures as StackSumConformError.
 */
#include "Tarvello/StackSum/StackSumRenderer.h"

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/StackSumConformError.h"

namespace tarvello::StackSumRenderer {

namespace {

// The frame count a track states, from its duration at its own rate.
std::int64_t statedFrames(const MediaTrack& track) {
    // 0 means no usable length, which decode refuses as an empty file. 2.5 s at 48000 Hz gives
    // 120000 frames.
    if (!track.durationSeconds || track.sampleRate <= 0) return 0;
    const double frames = *track.durationSeconds * track.sampleRate;
    if (!std::isfinite(frames) || frames <= 0) return 0;
    // Rounding a value beyond the 64-bit range has no defined result, so it is capped before
    // llround.
    if (frames >= double(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return std::llround(frames);
}

std::uint64_t sampleBytes(std::int64_t frames, int channels) {
    const std::uint64_t perFrame = std::uint64_t(std::max(channels, 1)) * 4;
    const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    // Comparing by division avoids an overflow in the product, and huge lengths give the cap.
    // Samples take 4 bytes, so 48000 stereo frames come to 384000 bytes.
    if (std::uint64_t(frames) > limit / perFrame) return limit;
    return std::uint64_t(frames) * perFrame;
}

LoudnessMeasurement analyze(const std::vector<float>& samples, int channels, double rate) {
    Analyzer analyzer(channels, rate, std::nullopt, LoudnessTruePeakPrecision::standard);
    analyzer.process(samples);
    return analyzer.finish();
}

}  // namespace

std::uint64_t decodeMemoryBudget(std::uint64_t physicalMemory) { return inMemoryByteLimitFor(physicalMemory); }

DecodedTrack decode(const std::filesystem::path& file, bool isMainTrack) {
    return decode(file, isMainTrack, decodeMemoryBudget(physicalMemoryBytes()));
}

DecodedTrack decode(const std::filesystem::path& file, bool isMainTrack, std::uint64_t memoryBudget) {
    try {
        SampleReader reader(file);
        const MediaTrack& track = reader.track();
        const int channels = reader.channels();
        // Uncompressed files state their length exactly; others only estimate it.
        const std::optional<std::int64_t> promised = promisedPCMFrames(file, track);
        const std::int64_t stated = promised ? *promised : statedFrames(track);
        if (stated < 1) throw StackSumConformError::emptyFile();
        // Both bounds are tested before any memory is reserved, so a stated length cannot ask for
        // more than the budget.
        if (stated > std::int64_t(std::numeric_limits<std::uint32_t>::max()) ||
            sampleBytes(stated, channels) > memoryBudget)
            throw StackSumConformError::tooLargeForMemory();

        DecodedTrack out;
        out.sampleRate = reader.sampleRate();
        out.channels = channels;
        out.isMainTrack = isMainTrack;
        out.samples.reserve(std::size_t(stated) * std::size_t(channels));
        while (auto chunk = reader.nextChunk()) {
            // A header that understates the length must not lift the budget.
            if (sampleBytes(std::int64_t(out.samples.size() + chunk->samples.size()) / std::max(channels, 1),
                            channels) > memoryBudget)
                throw StackSumConformError::tooLargeForMemory();
            // Repairing precedes the append, so the count and the stored samples agree.
            out.nichtEndlichErsetzt += repairInvalidSamples(chunk->samples);
            out.samples.insert(out.samples.end(), chunk->samples.begin(), chunk->samples.end());
        }
        const auto frames = std::int64_t(out.samples.size()) / std::max(channels, 1);
        // A promised length must be met to the frame: 47999 of 48000 fails. An estimated length
        // may be off either way, as long as something was decoded.
        if (promised ? frames != stated : frames == 0)
            throw StackSumConformError::decodeFailed("unvollstaendig dekodiert: " + std::to_string(frames) + " von " +
                                                     std::to_string(stated) + " Frames");
        return out;
    } catch (const StackSumConformError&) {
        // Conform errors keep their own case; other standard exceptions are folded into
        // decodeFailed with their text.
        throw;
    } catch (const std::exception& e) {
        throw StackSumConformError::decodeFailed(e.what());
    }
}

std::int64_t resampledFrameCount(std::int64_t frames, double from, double to) {
    if (!(from > 0)) return 0;
    if (from == to) return frames;
    // Rounds up so a partial last frame has room: 1000 frames from 44100 to 48000 Hz are 1088.4,
    // hence 1089.
    return std::int64_t(std::ceil(to * double(frames) / from));
}

std::vector<float> resample(const std::vector<float>& samples, int channels, double from, double to) {
    if (from == to) return samples;
    // The channel check also protects the division below.
    if (channels < 1 || !isSupportedSampleRate(from) || !isSupportedSampleRate(to))
        throw StackSumConformError::converterSetupFailed();
    const std::size_t frames = samples.size() / std::size_t(channels);
    if (frames > std::numeric_limits<std::uint32_t>::max()) throw StackSumConformError::converterSetupFailed();
    try {
        AudioResampler resampler(from, to, channels);
        std::vector<float> out;
        // The computed count plus 16 frames only sizes the reservation; the real length is
        // whatever process and then finish append.
        out.reserve(std::size_t(resampledFrameCount(std::int64_t(frames), from, to) + 16) * std::size_t(channels));
        resampler.process(samples.data(), frames, out);
        resampler.finish(out);
        return out;
    } catch (const std::exception& e) {
        throw StackSumConformError::decodeFailed(e.what());
    }
}

// Fewer samples than one frame give an empty result, unless the counts are equal and the input is
// returned as it is.
std::vector<float> conformChannels(const std::vector<float>& samples, int from, int to) {
    if (from == to) return samples;
    if (from < 1 || samples.size() < std::size_t(from)) return {};
    if (from == 2 && to == 1) {
        std::vector<float> out(samples.size() / 2);
        // The mean cannot exceed the louder side: 0.8 and 0.4 give 0.6.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
        return out;
    }
    if (from == 1 && to == 2) {
        // About 1/√2, or 3 dB down per side, so the two channels together carry the power of the
        // mono signal: 0.5 becomes about 0.354 in each.
        constexpr float spread = 0.70710677f;
        std::vector<float> out(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) out[2 * i] = out[2 * i + 1] = samples[i] * spread;
        return out;
    }
    // Other pairs come back unchanged; conformStack refuses tracks of more than two channels
    // before it gets here.
    return samples;
}

// Only the first main track has a say, along with all additional ones. A mono main with one stereo
// addition gives 2, while a second main track in stereo changes nothing.
int outputChannelCount(const std::vector<DecodedTrack>& tracks) {
    bool mainSeen = false;
    for (const DecodedTrack& track : tracks) {
        const bool isMain = track.isMainTrack && !mainSeen;
        mainSeen = mainSeen || track.isMainTrack;
        if ((isMain || !track.isMainTrack) && track.channels > 1) return 2;
    }
    return 1;
}

StackTrack conform(DecodedTrack track, int channels, double sampleRate) {
    StackTrack out;
    out.isMainTrack = track.isMainTrack;
    // Resampling needs the samples in the track's own channel layout, so it comes before the
    // channel change.
    if (track.sampleRate != sampleRate)
        track.samples = resample(track.samples, track.channels, track.sampleRate, sampleRate);
    out.samples = track.channels == channels ? std::move(track.samples)
                                             : conformChannels(track.samples, track.channels, channels);
    return out;
}

// Runs the analyzer at high true-peak precision, where measure uses the standard one, so the two
// can give slightly different peaks for the same samples.
double exactTruePeak(const std::vector<float>& samples, int channels, double sampleRate) {
    Analyzer analyzer(channels, sampleRate, std::nullopt, LoudnessTruePeakPrecision::high);
    analyzer.process(samples);
    return analyzer.finish().truePeakDBTP;
}

// Loudness is taken at the analysis rate and the true peak at the samples' own rate. If the two
// rates match, one analysis gives both.
LoudnessMeasurement measure(const std::vector<float>& samples, int channels, double sampleRate) {
    const double standard = LoudnessAnalyzer::analysisRate(sampleRate);
    if (standard == sampleRate) return analyze(samples, channels, sampleRate);
    std::vector<float> atStandard;
    try {
        atStandard = resample(samples, channels, sampleRate, standard);
    } catch (const StackSumConformError&) {
        // When resampling is not possible, the figures are taken at the original rate instead of
        // failing the measurement.
        return analyze(samples, channels, sampleRate);
    }
    LoudnessMeasurement result = analyze(atStandard, channels, standard);
    // Resampling can shift peaks, so the peak of the converted copy is replaced by that of the
    // samples as given. This costs a second analysis pass.
    result.truePeakDBTP = analyze(samples, channels, sampleRate).truePeakDBTP;
    return result;
}

}  // namespace tarvello::StackSumRenderer
