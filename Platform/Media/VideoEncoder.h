#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Media/MediaAsset.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tarvello {

// Pictures in, compressed frames out: H.264 (libx264 at its defaults, 4:2:0),
// Photo-JPEG (full-range 4:2:2 at one fixed quantiser) or ProRes 422 (profile
// 'apcn', 10-bit 4:2:2). Pictures of another pixel format are converted first.
class VideoEncoder {
public:
    enum class Codec { h264, jpeg, proRes422 };

    struct Settings {
        Codec codec = Codec::h264;
        int width = 0;
        int height = 0;
        std::optional<double> quality;  // 0...1, JPEG only
        // ITU-T H.273 codes; 2 leaves a value unspecified.
        int primaries = 2;
        int transfer = 2;
        int matrix = 2;
        // Ticks of the pictures' times: timeBaseNum / timeBaseDen seconds.
        int timeBaseNum = 1;
        int timeBaseDen = 25;
        int frameRateNum = 25;  // nominal rate, for rate control
        int frameRateDen = 1;
        // Width : height of one pixel, written into the stream and the container.
        int sampleAspectNum = 1;
        int sampleAspectDen = 1;
        // Interlaced pictures are coded as two fields in this order (H.264 and
        // ProRes); anything else codes whole frames.
        FieldOrder fieldOrder = FieldOrder::progressive;
    };

    // Whether the encoder takes these settings (the raster above all).
    static bool accepts(const Settings& settings);
    // Throws MediaError when the encoder refuses the settings. globalHeader: the
    // container wants the parameter sets out of band.
    static std::unique_ptr<VideoEncoder> open(const Settings& settings, bool globalHeader);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const AVCodecContext* context() const { return context_; }
    const Settings& settings() const { return settings_; }

    // Encodes one picture at `ticks`; every packet that comes out is handed to
    // `deliver` (in decoding order, times in the encoder's ticks). Throws MediaError.
    void encode(const AVFrame* picture, std::int64_t ticks, const std::function<void(AVPacket*)>& deliver);
    // Drains what the encoder still holds.
    void flush(const std::function<void(AVPacket*)>& deliver);

private:
    VideoEncoder() = default;
    void drain(const std::function<void(AVPacket*)>& deliver);

    Settings settings_;
    AVCodecContext* context_ = nullptr;
    struct Converter;
    std::unique_ptr<Converter> converter_;
};

// The fixed quantiser of a JPEG quality: 0.85 gives 2, whose tables come close to
// those of a quality-85 baseline JPEG.
int jpegQuantiser(double quality);

}  // namespace tarvello
