#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"

namespace tarvello {

// A movie's time line as a player shows it: it begins where its first picture
// track or the chosen sound track begins, whichever is earlier, not at the
// streams' own zero (a time offset, or a B-frame delay no edit list takes
// back, moves every stream time). A start before zero (sound priming) counts
// as zero. Seconds; `origin` in the streams' times, the rest from it.
struct MovieTimeLine {
    double origin = 0;
    double picture = 0;  // where the first picture begins
    double pictureEnd = 0;  // where it ends; 0 when it states no length
    double sound = 0;    // where the chosen sound begins; the origin without one
    double end = 0;      // where the last of them ends; 0 when none states its length

    // The origin for a picture reader, in microseconds.
    MediaTime originTime() const { return MediaTime::make(std::llround(origin * 1e6), 1000000); }
};

// `soundTrack` is a stream index; none leaves the sound out, `theFirstSoundTrack` takes
// the first sound track. Without a picture track it is all zero.
inline constexpr int theFirstSoundTrack = -1;
MovieTimeLine movieTimeLine(const std::vector<MediaTrack>& tracks, std::optional<int> soundTrack);

}  // namespace tarvello
