#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvello {

// Where one track of a written movie is presented, in the ticks of its media:
// after `emptyTicks` of nothing, `mediaDuration` ticks of its media from
// `mediaStart` on (the media's own time line begins at its first sample).
struct TrackEdit {
    std::uint32_t trackID = 0;
    std::int32_t mediaTimescale = 0;
    std::int64_t emptyTicks = 0;
    std::int64_t mediaStart = 0;
    std::int64_t mediaDuration = 0;
    friend bool operator==(const TrackEdit&, const TrackEdit&) = default;
};

// Replaces the edit lists of the given tracks in a QuickTime or MPEG-4 file
// whose movie box is its last box, and brings the track and movie durations
// in line. Returns the reason when the file does not have that shape or cannot
// be rewritten; the file is then unchanged or incomplete.
std::optional<std::string> rewriteTrackEdits(int fd, const std::vector<TrackEdit>& edits);

}  // namespace tarvello
