#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Media/FrameReader.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/MovieSample.h"
#include "Platform/Media/VideoEncoder.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace tarvello {

// What the writer is told for a picture input: the codec with raster and
// compression properties, and the source's colour.
struct VideoWriterOutputSettings {
    std::optional<VideoEncoder::Codec> codec;  // none: not written by the media layer's encoders (DNx)
    int width = 0;
    int height = 0;
    std::optional<double> jpegQuality;
    std::optional<std::map<std::string, std::string>> colorProperties;

    bool empty() const { return !codec; }
    // The encoder settings at a nominal rate given as numerator and denominator;
    // pictures are stamped in ticks of `tick` when it is valid, else in frames of that rate.
    VideoEncoder::Settings encoderSettings(int frameRateNum, int frameRateDen, MediaTime tick = {}) const;
    friend bool operator==(const VideoWriterOutputSettings&, const VideoWriterOutputSettings&) = default;
};

// How a job converts a picture: target codec (and with it the container), a size
// box or a scale factor, a frame-rate cap and a fixed file-name token. Stored as
// JSON in job records; the rules every conversion path shares live here too.
struct VideoConversionPlan {
    enum class Codec { h264, jpeg, proRes422, dnxhdMOV, dnxhdMXF };

    struct Size {
        double width = 0;
        double height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    Codec codec = Codec::h264;
    std::optional<Size> maxSize;
    std::optional<double> scaleFactor;
    std::optional<double> maxFrameRate;
    std::optional<std::string> fixedSuffixToken;

    friend bool operator==(const VideoConversionPlan&, const VideoConversionPlan&) = default;

    static bool isDNx(Codec codec) { return codec == Codec::dnxhdMOV || codec == Codec::dnxhdMXF; }
    // The container follows from the codec for everything but H.264.
    static bool needsMOVOrMXF(Codec codec) { return codec != Codec::h264; }

    // The plan of a video option; none keeps the picture as it is. The Photo-JPEG
    // token is taken in the current language now and stays with the plan.
    static std::optional<VideoConversionPlan> make(VideoOption option);

    // The output raster for a source display size: never larger than the source,
    // even sides (at least 2) when scaled.
    Size outputSize(double displayWidth, double displayHeight) const;
    // The raster a picture track is written at, which every road and the output
    // name ask: its display size under the plan. A side its pixels' shape
    // stretches is drawn anew as a scaled one is, so it is even as well.
    Size outputSize(const MediaTrack& track) const;
    // The source rate under the plan's cap; none for an unknown or unusable source rate.
    std::optional<double> targetFrameRate(std::optional<double> sourceRate) const;
    // Exact durations for the common rates, else 1 / rate at timescale 600000.
    static MediaTime frameDuration(double frameRate);
    // The localized message for a raster the encoder refuses.
    static std::string rasterUnsupportedMessage(Codec codec, double width, double height);
    static VideoWriterOutputSettings writerOutputSettings(Codec codec, double width, double height,
                                                          const FormatDescription* sourceFormat);
    // Decoded pictures of this pixel format and raster, for a delivery: damage is refused.
    static FrameReader::Settings pixelBufferAttributes(std::uint32_t pixelFormat, double width, double height);

    // A track's upright size as it is shown: display rotation and pixel aspect applied.
    static Size displaySize(const MediaTrack& track);
    // The field order an encoder keeps for this track's pictures at this output
    // height: the track's own where they keep their height and need no turn (the
    // reader deinterlaces anything it scales or turns), else whole frames.
    static FieldOrder keptFieldOrder(const MediaTrack& track, double outputHeight);
    // The same for a codec: Photo-JPEG codes whole frames only, so its
    // interlaced sources are deinterlaced instead of woven into one picture.
    static FieldOrder keptFieldOrder(const MediaTrack& track, double outputHeight, Codec codec);
    // Whether the reader must deinterlace an interlaced source for that codec.
    static bool deinterlaces(const MediaTrack& track, double outputHeight, Codec codec) {
        return isInterlaced(track.fieldOrder) && !isInterlaced(keptFieldOrder(track, outputHeight, codec));
    }
    // The clean aperture box a picture read through `composition` keeps of its
    // source's: the source's where it keeps the stored raster unturned, scaled
    // with the picture where it is brought to another raster, none where it is
    // turned and the box would show another part.
    static std::vector<std::uint8_t> keptCleanAperture(const std::optional<StreamFormat>& source,
                                                       const MediaTrack& track,
                                                       const FrameReader::Composition& composition);
    // A track's frame rate; none when it cannot be determined.
    static std::optional<double> loadFrameRate(const MediaTrack& track);

    struct ScalingComposition {
        FrameReader::Composition composition;
        double width = 0;
        double height = 0;
    };
    // Reads the track upright at the plan's raster, on a grid of the capped rate
    // when the cap lowers the source rate (at 25 when the rate is unknown).
    ScalingComposition makeScalingComposition(MediaTime assetDuration, const MediaTrack& track) const;
    // The ticks pictures read through `composition` are written in: the grid's
    // step, or the track's own ticks, so that every frame keeps its own time
    // (a variable rate too). Invalid when the track states no usable ticks.
    static MediaTime pictureTick(const FrameReader::Composition& composition, const MediaTrack& track);

private:
    // The plan's factor for a display size; none where it keeps the size.
    std::optional<double> scaling(double displayWidth, double displayHeight) const;
};

std::string_view rawValue(VideoConversionPlan::Codec codec);
std::optional<VideoConversionPlan::Codec> videoCodecFromRawValue(std::string_view raw);

// JSON form, as job records store it: "codec" always, the optionals when present
// ("maxSize" as [width, height]), in the order codec, maxSize, scaleFactor,
// maxFrameRate, fixedSuffixToken where the JSON keeps order. Reading throws
// PlanDecodingError; writing throws std::invalid_argument for a non-finite number.
void to_json(nlohmann::json& json, const VideoConversionPlan& plan);
void to_json(nlohmann::ordered_json& json, const VideoConversionPlan& plan);
void from_json(const nlohmann::json& json, VideoConversionPlan& plan);
void from_json(const nlohmann::ordered_json& json, VideoConversionPlan& plan);
// The stored form in its key order, and its reading (PlanDecodingError when damaged).
nlohmann::ordered_json encodeVideoConversionPlan(const VideoConversionPlan& plan);
VideoConversionPlan decodeVideoConversionPlan(const nlohmann::json& coded);

}  // namespace tarvello
