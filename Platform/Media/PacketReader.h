#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieSample.h"

struct AVPacket;

namespace tarvello {

// One compressed sample as the file stores it. `data` is borrowed: valid until
// the next call on the reader.
struct MediaPacket {
    const std::uint8_t* data = nullptr;
    int size = 0;
    std::int64_t pts = 0;       // stream ticks; the decoding time when no presentation time is stored
    std::int64_t dts = 0;
    std::int64_t duration = 0;  // stream ticks; 0 when unknown
    bool keyFrame = false;
};

namespace ffmpeg {
// A library packet as the media layer hands it out, borrowing its bytes.
MediaPacket borrowedPacket(const AVPacket& packet);
}  // namespace ffmpeg

// Reads the compressed samples of one track unchanged, for pass-through.
class PacketReader {
public:
    // kind picks the best track of that kind when trackIndex is -1. Throws
    // MediaError; CancellationError once `stop` is requested.
    PacketReader(const std::filesystem::path& path, TrackKind kind, int trackIndex = -1, std::stop_token stop = {});
    ~PacketReader();
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // None at the end. Throws MediaError, also for a QuickTime or MPEG-4 source
    // that ends before the samples its index names; CancellationError once stopped.
    std::optional<MediaPacket> next();
    // The packet `next` returned, as a sample that a movie writer takes as it is.
    std::optional<MovieSample> sampleOf(const MediaPacket& packet) const;

    // What the file's own sample index says of the track before anything is
    // read: the samples it names and those of them that hold no bytes. None
    // where the container keeps no such index (QuickTime and MPEG-4 do).
    struct IndexCensus {
        std::int64_t samples = 0;
        std::int64_t empty = 0;
        std::int64_t firstEmpty = -1;  // its place among the samples, from 0
    };
    std::optional<IndexCensus> indexCensus() const;
    // The decoding times (stream ticks) of the samples the index names, in its
    // order, those an edit list leaves out apart; none where the container
    // keeps no such index.
    std::optional<std::vector<std::int64_t>> indexedTimes() const;
    // Whether pictures are stored in another order than they are shown (B-frames),
    // so that decoding times are not the pictures' own.
    bool reordersPictures() const;

    const MediaTrack& track() const { return track_; }
    // The opening the reader reads through.
    std::shared_ptr<const OpenedFile> opening() const;
    // The track's format with its exact codec set-up, for writing its samples untouched.
    const StreamFormat& format() const { return format_; }
    // Codec set-up bytes (e.g. the AAC AudioSpecificConfig), empty when none.
    const std::vector<std::uint8_t>& extradata() const { return extradata_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::filesystem::path path_;
    MediaTrack track_;
    StreamFormat format_;
    std::vector<std::uint8_t> extradata_;
};

}  // namespace tarvello
