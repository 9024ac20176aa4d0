#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieSample.h"

namespace tarvello {

namespace ffmpeg {
class GuardedInput;
}

// A movie opened for inspection: its tracks, their formats and duration, and
// the samples of small tracks such as timecode. Opened like every outside file:
// regular files only, reads broken off by the stop token.
class MovieFile {
public:
    // Throws MediaError when the file cannot be opened or analysed, CancellationError when stopped.
    static std::unique_ptr<MovieFile> open(const std::filesystem::path& path, std::stop_token stop = {});
    ~MovieFile();
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::vector<MediaTrack>& tracks() const { return tracks_; }
    std::vector<const MediaTrack*> tracksOf(TrackKind kind) const;
    // The container's duration; invalid when it states none.
    MediaTime duration() const { return duration_; }

    // The format of a track's samples: subtype, raster and colour extensions
    // for pictures, the PCM layout for sound, and the exact codec set-up.
    std::optional<StreamFormat> format(int trackIndex) const;

    // The payload of the first sample description of a QuickTime track (after
    // its data reference index): for timecode, flags, timescale, frame duration
    // and frames per second. None when the file has no such description.
    std::optional<std::vector<std::uint8_t>> sampleDescriptionPayload(int trackIndex) const;

    // Hands the samples of one track to `visit`, in order, until it returns
    // true or the track ends. Throws MediaError when reading fails.
    void readSamples(int trackIndex, const std::function<bool(const std::uint8_t* data, std::size_t size)>& visit);

private:
    MovieFile() = default;

    std::filesystem::path path_;
    std::unique_ptr<ffmpeg::GuardedInput> input_;
    std::vector<MediaTrack> tracks_;
    MediaTime duration_;
};

}  // namespace tarvello
