/*
 * Delivers one audio track as float chunks, passing blocks through as read when the source and
 * target rates are equal and resampling them otherwise. The constructor checks the settings and
 * the track, start opens the reader, and nextChunk is then called until it returns nothing. When
 * converting, nextChunk has feedConverter fill a buffer until a full chunk is waiting, and
 * feedConverter draws its blocks from pullSource, which checks them and counts their frames. That
 * count fixes the exact output length once the source ends.
 */
#include "Tarvello/Media/AnalysisPCMOutput.h"

#include <algorithm>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {
namespace {

// ceil(factor x count) in 64-bit floating point, as a signed 64-bit count.
std::optional<std::int64_t> scaledCeiling(double factor, std::int64_t count) {
    const double value = std::ceil(factor * static_cast<double>(count));
    // The bound is 2^63 itself, since a double cannot hold the largest signed 64-bit value exactly
    // and casting anything at or above the bound is undefined.
    if (!std::isfinite(value) || value < 0 || value >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

AnalysisPCMOutput::AnalysisPCMOutput(std::filesystem::path path, int trackIndex, OutputSettings settings,
                                     std::uint32_t frameCapacity, double sourceRate, std::stop_token stop)
    : path_(std::move(path)), trackIndex_(trackIndex), stop_(std::move(stop)), frameCapacity_(frameCapacity),
      sourceRate_(sourceRate) {
    if (!settings.sampleRate || !settings.channels) throw AudioExportError::cannotCreateReader();
    const double target = *settings.sampleRate;
    // Implausible rates are refused before anything is converted.
    if (!std::isfinite(target) || !isSupportedSampleRate(target) || !std::isfinite(sourceRate) ||
        !isSupportedSampleRate(sourceRate) || *settings.channels <= 0 || frameCapacity == 0)
        throw AudioExportError::cannotCreateReader();
    channels_ = *settings.channels;
    targetRate_ = target;

    // The track must exist and be sound, as a track output would require.
    try {
        const MediaAsset asset = MediaAsset::probe(path_, stop_);
        const MediaTrack* track = nullptr;
        if (trackIndex_ < 0) {
            track = asset.firstTrack(TrackKind::audio);
        } else {
            for (const auto& t : asset.tracks)
                if (t.index == trackIndex_ && t.kind == TrackKind::audio) track = &t;
        }
        if (!track) throw AudioExportError::cannotCreateReader();
    } catch (const AudioExportError&) {
        throw;
    } catch (const CancellationError&) {
        // A cancellation has to stay recognisable, so it must not reach the catch-all below.
        throw;
    } catch (...) {
        throw AudioExportError::cannotCreateReader();
    }

    // Equal rates leave converter_ null, which is what nextChunk and isConverting go by. The
    // layout's channel count matters only for conversion and is not checked in this case.
    if (sourceRate_ == targetRate_) return;
    if (settings.layoutChannels && *settings.layoutChannels != channels_) throw AudioExportError::cannotCreateReader();
    try {
        converter_ = std::make_unique<AudioResampler>(sourceRate_, targetRate_, static_cast<int>(channels_));
    } catch (...) {
        throw AudioExportError::cannotCreateReader();
    }
}

// Defined here because the header only declares AudioResampler and SampleReader, and unique_ptr
// needs the full types to delete them.
AnalysisPCMOutput::~AnalysisPCMOutput() = default;

void AnalysisPCMOutput::start() {
    // The options name a channel count but no rate, since changing the rate is left to converter_.
    SampleReaderOptions options;
    options.trackIndex = trackIndex_;
    options.channels = static_cast<int>(channels_);
    options.stop = stop_;
    try {
        reader_ = std::make_unique<SampleReader>(path_, options);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw AudioExportError::cannotCreateReader();
    }
}

std::optional<AnalysisPCMOutput::SourceBlock> AnalysisPCMOutput::pullSource() {
    throwIfCancelled(stop_);
    if (!reader_) throw AudioExportError::cannotCreateReader();
    while (true) {
        auto chunk = reader_->nextChunk();  // the reader's own error passes through
        if (!chunk) return std::nullopt;
        throwIfCancelled(stop_);
        if (chunk->frames == 0) continue;
        // The length arithmetic and the converter both rely on sourceRate_ as the caller gave it,
        // so a reader that delivers another rate or channel count is refused.
        if (std::fabs(reader_->sampleRate() - sourceRate_) > 0.001 || reader_->channels() != channels_)
            throw AudioExportError::cannotCreateReader();
        if (chunk->samples.size() != static_cast<std::size_t>(chunk->frames * channels_))
            throw AudioExportError::cannotCreateReader();
        sourceFrames_ += chunk->frames;
        // The first block with frames sets the zero point from which converted chunks are timed;
        // later block times do not shift it.
        if (!origin_) origin_ = chunk->startSeconds;
        return SourceBlock{std::move(chunk->samples), chunk->startSeconds};
    }
}

// Adds one source block to converted_ or, at the source's end, the padding and the converter's
// tail. It must not run again after that, which the loop in nextChunk ensures by testing
// sourceEnded_.
void AnalysisPCMOutput::feedConverter() {
    auto block = pullSource();
    if (block) {
        converter_->process(block->samples.data(), block->samples.size() / static_cast<std::size_t>(channels_),
                            converted_);
        return;
    }
    // The source ran out: fix the converted length and feed the silence it needs.
    sourceEnded_ = true;
    // For 1000 frames from 44100 to 48000 Hz, 1088.4 rounds up to 1089 expected frames. Those need
    // 1000.5 source frames, rounded up to 1001, so one frame of silence is added.
    expectedFrames_ = scaledCeiling(targetRate_ / sourceRate_, sourceFrames_);
    if (!expectedFrames_) throw AudioExportError::cannotCreateReader();
    const auto needed = scaledCeiling(sourceRate_ / targetRate_, *expectedFrames_);
    if (!needed || *needed < sourceFrames_) throw AudioExportError::cannotCreateReader();
    const std::int64_t padding = *needed - sourceFrames_;
    if (padding > 0) {
        const std::vector<float> silence(static_cast<std::size_t>(padding * channels_), 0.0f);
        converter_->process(silence.data(), static_cast<std::size_t>(padding), converted_);
    }
    // Comes after the silence, which has to pass through the converter before its tail is drained.
    converter_->finish(converted_);
}

std::optional<AnalysisPCMOutput::Chunk> AnalysisPCMOutput::nextChunk() {
    throwIfCancelled(stop_);
    if (!converter_) {
        auto block = pullSource();
        if (!block) return std::nullopt;
        // Without conversion a chunk keeps the reader's own size and time, and frameCapacity_
        // plays no part.
        return Chunk{std::move(block->samples), block->time};
    }
    if (endReached_) return std::nullopt;

    const auto width = static_cast<std::size_t>(channels_);
    // Counts frames, not samples, beyond what was already handed out.
    auto available = [&] { return (converted_.size() - convertedOffset_) / width; };
    while (!sourceEnded_ && available() < frameCapacity_) feedConverter();
    throwIfCancelled(stop_);

    std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(available()), frameCapacity_);
    // Cuts the surplus once the length is known: with 1089 expected, 1000 handed out and 120
    // waiting, 89 are taken.
    if (expectedFrames_) take = std::clamp<std::int64_t>(*expectedFrames_ - convertedFrames_, 0, take);
    if (take == 0) {
        // Having nothing to take is a proper end only when exactly the expected frames went out; a
        // converter that gave fewer is an error, not a short stream. An empty source expects 0
        // frames and ends at once.
        if (sourceEnded_ && convertedFrames_ == expectedFrames_.value_or(-1)) {
            endReached_ = true;
            return std::nullopt;
        }
        throw AudioExportError::cannotCreateReader();
    }
    Chunk chunk;
    // Computed from the total frame count instead of adding up chunk lengths, so rounding errors
    // do not pile up.
    chunk.startTime = origin_.value_or(0) + static_cast<double>(convertedFrames_) / targetRate_;
    const auto begin = converted_.begin() + static_cast<std::ptrdiff_t>(convertedOffset_);
    chunk.samples.assign(begin, begin + static_cast<std::ptrdiff_t>(take * channels_));
    convertedOffset_ += static_cast<std::size_t>(take) * width;
    convertedFrames_ += take;
    // Drop what has been handed out once it is a good part of the buffer.
    if (convertedOffset_ > converted_.size() / 2) {
        // Past the halfway mark fewer samples are moved down than are dropped, which keeps the
        // copying small. The offset has to be reset together with the erase.
        converted_.erase(converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(convertedOffset_));
        convertedOffset_ = 0;
    }
    return chunk;
}

}  // namespace tarvello
