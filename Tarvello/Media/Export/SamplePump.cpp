#include "Tarvello/Media/Export/SamplePump.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"

namespace tarvello::AudioExporter {
namespace {

using Kind = AudioConversionPlan::Codec::Kind;

std::string describedOr(const std::string& text, std::string_view key) {
    return text.empty() ? localized(key) : text;
}

// The writer's settings for the plan's codec; refuses what other writers own.
AudioEncodingSettings encodingSettings(const AssetWriterParameters& p) {
    AudioEncodingSettings s;
    s.channels = std::max(1, p.channels);
    s.sampleRate = int(std::lround(p.sampleRate));
    s.stop = p.stop;
    switch (p.plan.codec.kind) {
        case Kind::mp3: throw AudioExportError::failed(localized("error.export.mp3ViaLameWriter"));
        case Kind::oggVorbis:
        case Kind::opus:
        case Kind::flac: throw AudioExportError::failed(localized("error.export.openAudioOwnWriter"));
        case Kind::g711uLaw:
        case Kind::g711aLaw: throw AudioExportError::failed(localized("error.export.g711OwnWriter"));
        case Kind::aac: {
            const auto profile = p.aacProfileHE.value_or(false) ? AACEncoderCapabilities::Profile::he
                                                                : AACEncoderCapabilities::Profile::lc;
            // The encoder here has no HE-AAC: its rate ranges are empty, so no plan asks for it.
            s.codec = AudioEncodingSettings::Codec::aac;
            s.bitrate = AACEncoderCapabilities::acceptedBitrateKbps(p.plan.codec.bitrateKbps, profile, s.channels,
                                                                    p.aacSampleRate) *
                        1000;
            break;
        }
        case Kind::pcm: {
            const auto format = p.plan.resolvedPCMFormat(p.sourceFormat);
            s.codec = AudioEncodingSettings::Codec::pcm;
            s.bitsPerSample = int(format.bitDepth);
            s.isFloat = format.isFloat;
            break;
        }
    }
    auto container = encodingContainer(p.fileType);
    if (!container || (*container == AudioEncodingSettings::Container::m4a) != (s.codec == AudioEncodingSettings::Codec::aac))
        throw AudioExportError::cannotCreateWriter();
    s.container = *container;
    if (s.container == AudioEncodingSettings::Container::m4a) {
        s.metadata = p.metadata.texts;
        s.cover = p.metadata.cover;
        s.coverIsPNG = p.metadata.coverIsPNG;
        s.recall = p.segmentRecall;
        // The container's index is built once the encoder is gone, so a long
        // programme does not hold both at once.
        s.holdPacketsIn = [] { return openNamelessScratchFile(); };
    }
    return s;
}

struct AssetWriterSetup {
    std::unique_ptr<SampleReader> reader;
    std::unique_ptr<AudioEncodingWriter> writer;
};

AssetWriterSetup makeAssetWriter(const AssetWriterParameters& p) {
    AudioEncodingSettings settings = encodingSettings(p);
    SampleReaderOptions options;
    options.trackIndex = p.trackIndex;
    options.channels = settings.channels;
    options.matrix = p.matrix;
    options.soundless = p.nichtEndlich;
    options.stop = p.stop;
    if (p.readerSampleRate) {
        if (!std::isfinite(*p.readerSampleRate) || *p.readerSampleRate < 1)
            throw std::invalid_argument("reader sample rate out of range");
        options.sampleRate = int(std::lround(*p.readerSampleRate));
    }
    AssetWriterSetup setup;
    setup.reader = openExportReader(p.source, options, ReaderRefusal::cannotCreateReader);
    try {
        setup.writer = std::make_unique<AudioEncodingWriter>(p.destination, settings);
    } catch (const AudioEncodingWriterError&) {
        throw AudioExportError::cannotCreateWriter();
    }
    return setup;
}

std::optional<AudioExportError::FailedWrite> refusedWrite(const AssetWriterParameters& p,
                                                         const AudioEncodingWriterError& error) {
    if (error.writeError()) return AudioExportError::FailedWrite{p.destination, *error.writeError()};
    // The packets wait in a nameless file in the temporary folder.
    if (error.heldWriteError()) {
        try {
            return AudioExportError::FailedWrite{TarvelloTemporaryWorkspace::directory() / "held packets",
                                                 *error.heldWriteError()};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void pump(const AssetWriterParameters& p, AssetWriterSetup& setup, ExportSampleStage& stage) {
    const int channels = std::max(1, p.channels);
    std::int64_t written = 0;
    auto append = [&](std::vector<float>& samples) {
        if (samples.empty()) return;
        const auto frames = std::int64_t(samples.size() / std::size_t(channels));
        p.passageTrims.apply(samples.data(), frames, channels, written);
        written += frames;
        try {
            setup.writer->append(samples.data(), frames);
        } catch (const AudioEncodingWriterError& error) {
            // A stop breaks off the library's writes too.
            if (p.stop.stop_requested()) throw AudioExportError::cancelled();
            throw AudioExportError::failed(localized("error.sampleWriteFailed") + " " + error.text(),
                                           refusedWrite(p, error));
        }
    };
    for (;;) {
        throwIfExportCancelled(p.stop);
        std::optional<PCMChunk> chunk;
        try {
            chunk = nextExportChunk(*setup.reader, "error.reader.generic");
        } catch (const CancellationError&) {
            throw AudioExportError::cancelled();
        }
        if (!chunk) break;
        if (p.progress) p.progress(blockProgress(chunk->startSeconds, p.duration));
        if (!stage.process(chunk->samples)) continue;
        append(chunk->samples);
    }
    throwIfExportCancelled(p.stop);
    auto tail = stage.tail();
    append(tail);
}

}  // namespace

std::optional<AudioEncodingSettings::Container> encodingContainer(std::string_view fileType) {
    if (fileType == AudioConversionPlan::fileTypeWAVE) return AudioEncodingSettings::Container::wave;
    if (fileType == AudioConversionPlan::fileTypeAppleM4A || fileType == fileTypeMPEG4)
        return AudioEncodingSettings::Container::m4a;
    if (fileType == fileTypeAIFF || fileType == fileTypeAIFC) return AudioEncodingSettings::Container::aiff;
    return std::nullopt;
}

void writeWithAssetWriter(const AssetWriterParameters& p) {
    throwIfCancelled(p.stop);
    runOnMediaIOLane(p.stop, [&] {
        AssetWriterSetup setup = makeAssetWriter(p);
        ExportSampleStage stage(std::max(1, p.channels), p.gainLinear, p.grenzeFrames, p.nichtEndlich,
                                makeLimiter(p.plan.loudness, p.channels, p.sampleRate, p.outputTrim),
                                p.limiterReadings, p.kappung);
        pump(p, setup, stage);
        try {
            setup.writer->finish();
        } catch (const AudioEncodingWriterError& error) {
            if (p.stop.stop_requested()) throw AudioExportError::cancelled();
            throw AudioExportError::failed(describedOr(error.text(), "error.writer.notFinished"), refusedWrite(p, error));
        }
        if (p.progress) p.progress(1.0);
    });
}

}  // namespace tarvello::AudioExporter
