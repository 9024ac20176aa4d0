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
// be rewritten; the file is then unchanged or incomplete. `writeError` gets
// the errno of the write that failed, where one did (ENOSPC: the volume is full).
std::optional<std::string> rewriteTrackEdits(int fd, const std::vector<TrackEdit>& edits, int* writeError = nullptr);

// Gives the picture sample description of a track in such a file a field box
// ('fiel': the field count, and QuickTime's detail of their order), replacing
// one it has. Returns the reason when it cannot; the file is then unchanged or
// incomplete.
std::optional<std::string> addFieldInfo(int fd, std::uint32_t trackID, std::uint8_t fields, std::uint8_t detail,
                                        int* writeError = nullptr);

// Gives it a colour box of the kind that states the range ('colr' 'nclx'),
// with these codes and full range, replacing the one it has: QuickTime's own
// kind ('nclc') has no room for the range.
std::optional<std::string> addFullRangeColourInfo(int fd, std::uint32_t trackID, std::uint16_t primaries,
                                                  std::uint16_t transfer, std::uint16_t matrix,
                                                  int* writeError = nullptr);

// Gives it `box` (a whole box, header included, such as a clean aperture
// 'clap'), replacing one of its type.
std::optional<std::string> addPictureDescriptionBox(int fd, std::uint32_t trackID, const std::vector<std::uint8_t>& box,
                                                    int* writeError = nullptr);

// From `firstSample` on (counted from 0 in decoding order), a track's samples
// are described by its first sample description with `configuration` (a whole
// box, such as an 'hvcC') in place of its box of that type; by the first one
// itself when `configuration` is empty.
struct SampleDescriptionRun {
    std::uint64_t firstSample = 0;
    std::vector<std::uint8_t> configuration;
};

// Gives the runs' samples (runs in the order of their first samples) those
// descriptions: each configuration becomes a description of its own after
// those the track has, and a chunk that a run begins inside is split there,
// so that its samples lie in chunks of their own.
// Returns the reason when it cannot; the file is then unchanged or incomplete.
std::optional<std::string> describeSampleRuns(int fd, std::uint32_t trackID,
                                              const std::vector<SampleDescriptionRun>& runs, int* writeError = nullptr);

// The box of this type (whole, header included) in the first sample
// description of a picture track of such a file; none when it has none.
std::optional<std::vector<std::uint8_t>> pictureDescriptionBox(int fd, std::uint32_t trackID, std::uint32_t type);

}  // namespace tarvello
