#pragma once

// What movie readers hand to movie writers: decoded pictures or compressed
// samples with their times, and the format of a stream for writing its samples
// untouched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Media/MediaSample.h"

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace tarvello {

// The format of one stream's samples. `codec` holds the exact codec set-up
// (extradata included) when the format was read from a file; for a format built
// by hand it is empty and a writer derives the set-up from `description`.
struct StreamFormat {
    // What the container states about the stream beside its codec set-up
    // (mastering display, content light level), kept for a copy of its samples.
    struct SideData {
        int type = 0;  // the codec library's packet side data type
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const SideData&, const SideData&) = default;
    };

    FormatDescription description;
    std::shared_ptr<const AVCodecParameters> codec;
    std::vector<SideData> sideData;
    // The picture's clean aperture box ('clap', header included) as the
    // container stores it, which the codec library neither reads nor copies;
    // empty when there is none.
    std::vector<std::uint8_t> cleanAperture;
    int timeBaseNum = 0;  // of the stream the samples came from; 0 when unknown
    int timeBaseDen = 0;
    // The track's language ("language", ISO 639-2), handler name
    // ("handler_name") and title ("title") as its container states them,
    // kept where its samples are copied: a movie's language versions stay
    // told apart.
    std::vector<std::pair<std::string, std::string>> trackTags;
};

// The part of a width x height picture that a clean aperture box shows: its
// width and height and its top left corner, in pixels (halves where the box
// states them). None for a box that is damaged (not 40 bytes, a size or a
// denominator that is not positive) or that reaches outside the picture: such
// a box shows no part, and no copy carries it.
struct ShownArea {
    double width = 0, height = 0, x = 0, y = 0;
};
std::optional<ShownArea> shownArea(const std::vector<std::uint8_t>& cleanAperture, int width, int height);
// The clean aperture box of a width x height picture brought to toWidth x
// toHeight: its sizes and offsets scaled with the picture, so that the same
// part of it is shown. Empty for a box that shows no part (see above).
std::vector<std::uint8_t> scaledCleanAperture(const std::vector<std::uint8_t>& cleanAperture, int width, int height,
                                              int toWidth, int toHeight);

// The format of a QuickTime timecode track ("tmcd"): frames per second of the
// counter, flags, and the duration of one frame (value / timescale seconds).
struct TimecodeFormat {
    enum : std::uint32_t { flagDropFrame = 0x1, flag24HourMax = 0x2 };
    std::uint32_t frameQuanta = 0;
    std::uint32_t flags = 0;
    std::int64_t frameDurationValue = 0;
    std::int32_t frameDurationTimescale = 0;
    friend bool operator==(const TimecodeFormat&, const TimecodeFormat&) = default;
};

// A copy of the codec library's parameters, owned by the pointer.
std::shared_ptr<const AVCodecParameters> copyCodecParameters(const AVCodecParameters* parameters);
// The same with other extradata (`size` bytes); none when memory runs out.
std::shared_ptr<const AVCodecParameters> copyCodecParameters(const AVCodecParameters* parameters,
                                                             const std::uint8_t* extradata, std::size_t size);

// One picture (decoded) or one compressed sample with its timing.
class MovieSample {
public:
    static MovieSample picture(std::shared_ptr<const AVFrame> frame, MediaTime presentationTime, MediaTime duration);
    static MovieSample compressed(std::shared_ptr<const AVPacket> packet, MediaTime presentationTime,
                                  MediaTime decodeTime, MediaTime duration);
    // A compressed sample holding a copy of the bytes; none when memory runs out.
    static std::optional<MovieSample> copyingBytes(const std::uint8_t* data, std::size_t size,
                                                   MediaTime presentationTime, MediaTime duration,
                                                   bool keyFrame = true);

    bool hasImage() const { return frame_ != nullptr; }
    int imageWidth() const;
    int imageHeight() const;
    const AVFrame* frame() const { return frame_.get(); }
    const AVPacket* packet() const { return packet_.get(); }

    MediaTime presentationTime;
    MediaTime decodeTime;  // invalid when it equals the presentation time
    MediaTime duration;
    // A compressed picture coded apart from the stream it joins, its parameter
    // sets kept out of band: the codec set-up (extradata) that decodes it, which
    // the file describes it by. None: the stream's own.
    std::shared_ptr<const AVCodecParameters> ownCodec;

private:
    std::shared_ptr<const AVFrame> frame_;
    std::shared_ptr<const AVPacket> packet_;
};

}  // namespace tarvello
