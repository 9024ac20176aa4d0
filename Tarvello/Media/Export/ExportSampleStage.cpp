/*
 * Carries sample blocks from a reader to a writer: reading errors are turned into export errors,
 * and each block is cut, repaired, amplified, limited and freed of the limiter's latency in place.
 * A caller passes every block through process() in order and calls tail() once after the last,
 * because the limiter holds back its latest frames until then. The limiter takes its peaks from
 * prepared readings while these match the frames that arrive; leaveReadings() switches it for good
 * to its own detector. The free functions open the reader, fetch blocks, check for a stop and work
 * out progress.
 */
#include "Tarvello/Media/Export/ExportSampleStage.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"

namespace tarvello {

// A negative frame limit becomes zero, and a channel count below one becomes one. Readings have to
// reach latencyFrames() beyond their own frames, because tail() takes the peaks for the delayed
// end from there.
ExportSampleStage::ExportSampleStage(int channels, std::optional<float> gainLinear,
                                     std::optional<std::int64_t> grenzeFrames, NichtEndlichZaehler* nichtEndlich,
                                     std::optional<TruePeakLimiter> limiter,
                                     std::shared_ptr<const LimiterReadings> readings, KappungsZaehler* kappung)
    : channels_(std::max(1, channels)),
      gain_(gainLinear),
      grenze_{grenzeFrames ? std::optional<std::int64_t>(std::max<std::int64_t>(*grenzeFrames, 0)) : std::nullopt},
      nichtEndlich_(nichtEndlich),
      kappung_(kappung),
      limiter_(std::move(limiter)) {
    // The debt is counted in samples, not frames: a latency of 72 frames in stereo leaves 144
    // samples to drop.
    if (limiter_) latenz_.verbleibend = std::int64_t(limiter_->latencyFrames()) * channels_;
    // Readings of another shape than this limiter's are not taken.
    if (limiter_ && readings && readings->channels == limiter_->channels() &&
        readings->ceilingLinear == limiter_->ceilingLinear() && readings->frames >= 0 &&
        readings->count() == readings->frames + limiter_->latencyFrames())
        readings_ = std::move(readings);
}

void ExportSampleStage::limit(float* samples, std::int64_t frames) {
    // The check covers the whole block before any of it is limited. With readings for 1,000
    // frames, 900 used and 200 arriving, all 200 go through the limiter's own detector, since one
    // block is not split between the two ways.
    if (readings_ && readingsUsed_ + frames > readings_->frames) leaveReadings();
    if (!readings_) {
        limiter_->processFrames(samples, int(frames));
        return;
    }
    // The detector depends on the last detectionMemoryFrames() frames only:
    // those are kept, before the limiter changes them, to prime it should it
    // have to read on its own.
    const std::size_t width = std::size_t(limiter_->channels());
    const std::size_t keep = std::size_t(limiter_->detectionMemoryFrames()) * width;
    const std::size_t count = std::size_t(frames) * width;
    if (count >= keep) {
        recent_.assign(samples + count - keep, samples + count);
    } else {
        // A block shorter than the detector's memory is joined to what earlier blocks left. With a
        // memory of 10 frames, 8 held and 4 new, the oldest 2 are removed.
        recent_.insert(recent_.end(), samples, samples + count);
        if (recent_.size() > keep) recent_.erase(recent_.begin(), recent_.end() - std::ptrdiff_t(keep));
    }
    const float* peaks = nullptr;
    try {
        peaks = readings_->range(readingsUsed_, frames, buffer_);
    } catch (const std::exception&) {
        // Readings that cannot be read back are only a saving lost: the limiter reads its own.
        leaveReadings();
        limiter_->processFrames(samples, int(frames));
        return;
    }
    limiter_->processFramesWithPeaks(samples, peaks, 1.0f, int(frames));
    readingsUsed_ += frames;
}

void ExportSampleStage::leaveReadings() {
    // Priming has to come first, as it reads recent_. The swaps with empty vectors then release
    // the memory, which clear() would not; neither vector is needed once the readings are gone.
    limiter_->primeDetector(recent_.data(), int(recent_.size() / std::size_t(limiter_->channels())));
    readings_.reset();
    std::vector<float>().swap(recent_);
    std::vector<float>().swap(buffer_);
}

// The frame limit comes first, so frames beyond it are neither counted as repaired nor seen by the
// limiter. True can still come with an empty block, when the latency discard took all of it; only
// false means that nothing passed the limit or the block arrived empty.
bool ExportSampleStage::process(std::vector<float>& samples) {
    if (grenze_.verbleibend) {
        std::int64_t& remaining = *grenze_.verbleibend;
        auto frames = std::int64_t(samples.size() / std::size_t(channels_));
        if (remaining < frames) samples.resize(std::size_t(remaining) * std::size_t(channels_));
        // `frames` is still the uncut block length. With 100 frames left and a block of 512, the
        // block is cut to 100 and the rest is clamped to 0, so the next block is emptied and
        // process() returns false.
        remaining = std::max<std::int64_t>(remaining - frames, 0);
    }
    if (samples.empty()) return false;
    // Repaired as read, before the gain, as every measurement reads them.
    if (nichtEndlich_) {
        if (std::int64_t replaced = repairInvalidSamples(samples); replaced > 0) nichtEndlich_->add(replaced);
    }
    if (gain_) {
        const float gain = *gain_;
        for (float& sample : samples) sample *= gain;
    }
    if (limiter_) limit(samples.data(), std::int64_t(samples.size() / std::size_t(limiter_->channels())));
    latenz_.verwerfe(samples);
    // Counted after the latency discard, so that only samples the writer receives enter the total.
    if (kappung_) kappung_->add(samples);
    return true;
}

std::vector<float> ExportSampleStage::tail() {
    if (!limiter_) return {};
    // If fewer frames arrived than were read, the next readings belong to frames that never came
    // and not to the delayed end, so they cannot serve the flush.
    if (readings_ && readingsUsed_ != readings_->frames) leaveReadings();
    const float* peaks = nullptr;
    if (readings_) {
        try {
            peaks = readings_->range(readingsUsed_, limiter_->latencyFrames(), buffer_);
        } catch (const std::exception&) {
            leaveReadings();
        }
    }
    std::vector<float> rest = peaks ? limiter_->flushWithPeaks(peaks, 1.0f) : limiter_->flush();
    readings_.reset();
    // A short source may not have paid off the latency yet: with 72 frames owed and only 50
    // passed, process() dropped those 50 and the first 22 are dropped here.
    latenz_.verwerfe(rest);
    if (kappung_) kappung_->add(rest);
    return rest;
}

std::unique_ptr<SampleReader> openExportReader(const std::filesystem::path& source, SampleReaderOptions options,
                                               ReaderRefusal refusal) {
    // Only MediaError is translated; other exceptions pass through unchanged.
    try {
        return std::make_unique<SampleReader>(source, std::move(options));
    } catch (const MediaError& error) {
        if (refusal == ReaderRefusal::cannotCreateReader) throw AudioExportError::cannotCreateReader();
        std::string text = error.localizedDescription();
        throw AudioExportError::failed(text.empty() ? localized("error.reader.generic") : text);
    }
}

namespace {

// The member pointer lets float and integer reading share one error translation and one end check.
template <typename Chunk>
std::optional<Chunk> nextChunkOf(SampleReader& reader, std::optional<Chunk> (SampleReader::*next)(),
                                 std::string_view fallbackKey) {
    std::optional<Chunk> chunk;
    try {
        chunk = (reader.*next)();
    } catch (const MediaError& error) {
        std::string text = error.localizedDescription();
        throw AudioExportError::failed(text.empty() ? localized(fallbackKey) : text);
    }
    // No chunk means the reader has ended, and only here can a source that stopped early be told
    // from a finished one. The check stands outside the try block, so its own error is not
    // reworded.
    if (!chunk) requireCompleteSource(reader);
    return chunk;
}

}  // namespace

std::optional<PCMChunk> nextExportChunk(SampleReader& reader, std::string_view fallbackKey) {
    return nextChunkOf(reader, &SampleReader::nextChunk, fallbackKey);
}

std::optional<PCMIntegerChunk> nextExportIntegerChunk(SampleReader& reader, std::string_view fallbackKey) {
    return nextChunkOf(reader, &SampleReader::nextIntegerChunk, fallbackKey);
}

void throwIfExportCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw AudioExportError::cancelled();
}

double blockProgress(double startSeconds, double duration) {
    // Written as !(duration > 0) so that a NaN duration is caught along with zero and negative
    // ones. A block starting at 30 s of 120 s gives 0.25.
    if (!std::isfinite(startSeconds) || !(duration > 0)) return 0;
    return std::clamp(startSeconds / duration, 0.0, 1.0);
}

}  // namespace tarvello
