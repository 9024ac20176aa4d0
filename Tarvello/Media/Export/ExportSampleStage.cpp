#include "Tarvello/Media/Export/ExportSampleStage.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"

namespace tarvello {

ExportSampleStage::ExportSampleStage(int channels, std::optional<float> gainLinear,
                                     std::optional<std::int64_t> grenzeFrames, NichtEndlichZaehler* nichtEndlich,
                                     std::optional<TruePeakLimiter> limiter)
    : channels_(std::max(1, channels)),
      gain_(gainLinear),
      grenze_{grenzeFrames ? std::optional<std::int64_t>(std::max<std::int64_t>(*grenzeFrames, 0)) : std::nullopt},
      nichtEndlich_(nichtEndlich),
      limiter_(std::move(limiter)) {
    if (limiter_) latenz_.verbleibend = std::int64_t(limiter_->latencyFrames()) * channels_;
}

bool ExportSampleStage::process(std::vector<float>& samples) {
    if (gain_) {
        const float gain = *gain_;
        for (float& sample : samples) sample *= gain;
    }
    if (grenze_.verbleibend) {
        std::int64_t& remaining = *grenze_.verbleibend;
        auto frames = std::int64_t(samples.size() / std::size_t(channels_));
        if (remaining < frames) samples.resize(std::size_t(remaining) * std::size_t(channels_));
        remaining = std::max<std::int64_t>(remaining - frames, 0);
    }
    if (samples.empty()) return false;
    if (nichtEndlich_) {
        if (std::int64_t replaced = repairNonFinite(samples); replaced > 0) nichtEndlich_->add(replaced);
    }
    if (limiter_) limiter_->processFrames(samples.data(), int(samples.size() / std::size_t(limiter_->channels())));
    latenz_.verwerfe(samples);
    return true;
}

std::vector<float> ExportSampleStage::tail() {
    if (!limiter_) return {};
    std::vector<float> rest = limiter_->flush();
    latenz_.verwerfe(rest);
    return rest;
}

std::unique_ptr<SampleReader> openExportReader(const std::filesystem::path& source, SampleReaderOptions options,
                                               ReaderRefusal refusal) {
    try {
        return std::make_unique<SampleReader>(source, std::move(options));
    } catch (const MediaError& error) {
        if (refusal == ReaderRefusal::cannotCreateReader) throw AudioExportError::cannotCreateReader();
        std::string text = error.localizedDescription();
        throw AudioExportError::failed(text.empty() ? localized("error.reader.generic") : text);
    }
}

std::optional<PCMChunk> nextExportChunk(SampleReader& reader, std::string_view fallbackKey) {
    std::optional<PCMChunk> chunk;
    try {
        chunk = reader.nextChunk();
    } catch (const MediaError& error) {
        std::string text = error.localizedDescription();
        throw AudioExportError::failed(text.empty() ? localized(fallbackKey) : text);
    }
    if (!chunk) requireCompleteSource(reader);
    return chunk;
}

void throwIfExportCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw AudioExportError::cancelled();
}

double blockProgress(double startSeconds, double duration) {
    if (!std::isfinite(startSeconds) || !(duration > 0)) return 0;
    return std::clamp(startSeconds / duration, 0.0, 1.0);
}

}  // namespace tarvello
