#include <cmath>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/Export/LeadingSilence.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

namespace tarvello {

std::optional<EdgeTrims> EdgeTrims::measureAudio(const std::filesystem::path& url, double window,
                                                 std::stop_token stop) {
    if (stop.stop_requested() || !std::isfinite(window) || window <= 0) return std::nullopt;
    // The head takes the direct PCM readers first, then the media layer.
    const auto leading = AudioExporter::leadingSilence(url, window, stop);
    if (!leading || stop.stop_requested()) return std::nullopt;
    try {
        const auto asset = MediaAsset::probe(url, stop);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        if (!track) return std::nullopt;
        // The tail window ends at the sound's own end when the file states it.
        double duration = track->durationSeconds.value_or(asset.durationSeconds.value_or(0));
        if (!std::isfinite(duration) || duration <= 0) return std::nullopt;
        const int index = track->index;
        auto trailing = runOnMediaIOLane(
            stop, [&] { return AudioExporter::scanEdgeSilence(url, index, true, duration, window, stop); });
        if (!trailing || stop.stop_requested()) return std::nullopt;
        return EdgeTrims{*leading, *trailing};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tarvello
