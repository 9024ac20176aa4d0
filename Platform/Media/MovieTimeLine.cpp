/*
 * Finds the first picture track and the chosen sound track and places their starts and ends on one
 * time line that begins at the earlier start.
 */
#include "Platform/Media/MovieTimeLine.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

MovieTimeLine movieTimeLine(const std::vector<MediaTrack>& tracks, std::optional<int> soundTrack) {
    // A start that is missing, negative or not finite counts as 0.
    auto startOf = [](const MediaTrack& track) {
        const double start = track.startSeconds.value_or(0);
        return std::isfinite(start) ? std::max(start, 0.0) : 0.0;
    };
    const MediaTrack* picture = nullptr;
    const MediaTrack* sound = nullptr;
    for (const auto& track : tracks) {
        if (!picture && track.kind == TrackKind::video) picture = &track;
        if (!sound && soundTrack && track.kind == TrackKind::audio &&
            (*soundTrack == theFirstSoundTrack || track.index == *soundTrack))
            sound = &track;
    }
    if (!picture) return {};
    const double pictureStart = startOf(*picture);
    // Without sound the picture's own start stands in, so it alone sets the origin. A picture at
    // 0.5 s with sound at 0.2 s gives origin 0.2, picture 0.3 and sound 0.
    const double soundStart = sound ? startOf(*sound) : pictureStart;
    MovieTimeLine line;
    line.origin = std::min(pictureStart, soundStart);
    line.picture = pictureStart - line.origin;
    line.sound = soundStart - line.origin;
    if (picture->durationSeconds && std::isfinite(*picture->durationSeconds))
        line.pictureEnd = line.picture + std::max(*picture->durationSeconds, 0.0);
    for (const MediaTrack* track : {picture, sound}) {
        if (!track || !track->durationSeconds || !std::isfinite(*track->durationSeconds)) continue;
        // A negative length counts as 0, so a track cannot end before it starts.
        line.end = std::max(line.end, startOf(*track) - line.origin + std::max(*track->durationSeconds, 0.0));
    }
    return line;
}

}  // namespace tarvello
