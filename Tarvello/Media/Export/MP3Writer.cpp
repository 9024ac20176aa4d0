/*
 * Turns one audio source into a finished MP3 file in a single pass. The output rate and bit rate
 * are settled first, then either one encoder or a segmented one is made, and the choice holds for
 * the whole run. Chunks flow from the reader through the sample stage into that encoder, and its
 * bytes go to the output file behind an optional ID3 tag. At the end the stage and then the
 * encoder are drained, and the encoder's tag frame is written back at the start of the audio.
 */
#include "Tarvello/Media/Export/MP3Writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportOutputFile.h"
#include "Tarvello/Media/Export/MP3Encoder.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Export/SegmentedMP3Encoder.h"

namespace tarvello::AudioExporter {
namespace {

std::int32_t int32Argument(std::int64_t value, const char* what) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument(what);
    return std::int32_t(value);
}

}  // namespace

double mp3SampleRate(double rate) {
    static constexpr std::array<double, 9> rates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    if (std::find(rates.begin(), rates.end(), rate) != rates.end()) return rate;
    // 88200 is 8 × 11025 and becomes 44100; 96000 leaves a remainder of 7800 and becomes 48000.
    return std::fmod(rate, 11025.0) == 0 ? 44100 : 48000;
}

void writeMP3(const MP3WriterParameters& p) {
    const double outputRate = mp3SampleRate(p.sampleRate.value_or(p.sourceSampleRate));
    if (!p.sampleRate && p.note) {
        if (auto text = rateConversionNote(p.sourceSampleRate, outputRate)) p.note(*text);
    }
    // LAME ignores a channel count it does not take and would read our samples wrongly.
    if (p.channels != 1 && p.channels != 2) throw std::invalid_argument("MP3 takes one or two channels");
    const std::int32_t channels = p.channels;
    const std::int32_t bitrate = int32Argument(p.bitrateKbps, "MP3 bit rate");
    // Long sound is encoded in segments side by side where there are processors for it.
    const int threads = p.encoderThreads > 0 ? p.encoderThreads : segmentWorkers();
    // Exactly one of these is set once the check below has passed, so the later code picks the
    // encoder by testing single alone.
    std::unique_ptr<MP3Encoder> single;
    std::unique_ptr<SegmentedMP3Encoder> segmented;
    if (threads > 1)
        segmented = SegmentedMP3Encoder::make(std::int32_t(outputRate), channels, bitrate, {p.segmentFrames, threads},
                                              p.stop);
    else
        single = MP3Encoder::make(std::int32_t(outputRate), channels, bitrate);
    if (!single && !segmented) throw AudioExportError::failed(localized("error.export.lameInitFailed"));
    const std::int32_t effective = single ? single->effectiveBitrateKbps() : segmented->effectiveBitrateKbps();
    if (effective != bitrate && p.note)
        p.note(localizedFormat("hint.job.bitrateClamped", {std::to_string(bitrate), std::to_string(effective)}));

    ExportSampleStage stage(channels, p.gainLinear, p.grenzeFrames, p.nichtEndlich,
                            makeLimiter(p.loudness, channels, outputRate, p.outputTrim), p.limiterReadings,
                            p.kappung);
    SampleReaderOptions options;
    options.trackIndex = p.trackIndex;
    options.sampleRate = int(outputRate);
    options.channels = channels;
    options.matrix = p.matrix;
    options.soundless = p.nichtEndlich;
    // The source is opened before the output file object exists, so a source that is refused
    // throws without touching the destination.
    auto reader = openExportReader(p.source, options, ReaderRefusal::cannotCreateReader);
    ExportOutputFile file(p.url);

    // Also the offset of the first audio byte, which the tag frame needs at the end.
    const std::uint64_t tagBytes = p.id3Tag ? p.id3Tag->size() : 0;
    if (p.id3Tag) file.write(*p.id3Tag);
    // A stop that ends a wait for segments is the export's cancellation.
    auto stopped = [&](auto&& work) {
        try {
            return work();
        } catch (const MediaError&) {
            // With a stop requested this throws the cancellation in place of the MediaError;
            // otherwise the original error goes on.
            throwIfExportCancelled(p.stop);
            throw;
        }
    };
    auto encode = [&](const std::vector<float>& samples) {
        // Samples are interleaved: 8192 floats in two channels are 4096 frames.
        auto frames = int32Argument(std::int64_t(samples.size() / std::size_t(channels)), "MP3 block");
        auto bytes = single ? single->encode(samples.data(), frames)
                            : stopped([&] { return segmented->encode(samples.data(), frames); });
        if (!bytes.empty()) file.write(bytes);
    };
    for (;;) {
        throwIfExportCancelled(p.stop);
        auto chunk = nextExportChunk(*reader, "error.reader.mp3");
        if (!chunk) break;
        // False means this chunk leaves nothing to encode yet; reading goes on, without a progress
        // report.
        if (!stage.process(chunk->samples)) continue;
        encode(chunk->samples);
        // A chunk starting at 30 s of 120 s reports 0.25. The cap of 0.99 keeps 1.0 for a file
        // that has been closed.
        if (p.progress && std::isfinite(chunk->startSeconds))
            p.progress(std::min(0.99, std::max(0.0, chunk->startSeconds / p.duration)));
    }
    throwIfExportCancelled(p.stop);
    // Samples the stage still holds must reach the encoder before finish() ends the stream.
    encode(stage.tail());
    auto bytes = single ? single->finish() : stopped([&] { return segmented->finish(); });
    if (!bytes.empty()) file.write(bytes);
    if (auto tag = single ? single->lametagFrame() : segmented->lametagFrame(); !tag.empty())
        file.writeAt(tagBytes, tag);
    // Closing comes before the final report, so an error thrown here is never preceded by 1.0.
    file.close();
    if (p.progress) p.progress(1.0);
}

}  // namespace tarvello::AudioExporter
