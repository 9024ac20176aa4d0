#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/PixelBuffer.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

struct AVFrame;

namespace tarvello {

// Pixel buffers in, DNxHD 36 or DNxHR LB frames out (8-bit 4:2:2, the bridge's
// automatic profile choice).
class DNxVideoEncoder {
public:
    // How a pixel buffer is read: bi-planar 4:2:0/4:2:2 at 8 or 10 bits, packed
    // '2vuy', or no buffer at all (encode the planes as they are).
    enum class SourceLayout { biPlanar, packed2vuy, currentPlanes };

    // None for odd or non-positive sizes or when the bridge refuses.
    // An interlaced order codes fields where DNxHD has an interlaced flavour
    // (1080i at 25 or 29.97 frames); elsewhere whole frames (`fieldOrder` says which).
    static std::unique_ptr<DNxVideoEncoder> create(int width, int height, int fpsNum, int fpsDen,
                                                   const std::map<std::string, std::string>& extensions,
                                                   FieldOrder fieldOrder = FieldOrder::progressive);
    // The same, encoding several pictures at once on their own threads: fed with
    // send() and finish(), read with receive(); the encode calls refuse it.
    static std::unique_ptr<DNxVideoEncoder> createPipelined(int width, int height, int fpsNum, int fpsDen,
                                                            const std::map<std::string, std::string>& extensions,
                                                            FieldOrder fieldOrder = FieldOrder::progressive);
    // An encoder whose frames carry the given compression ID, in its bits and
    // sampling (RGB for a 4:4:4 ID where `rgb` is set), coding fields in
    // `fieldOrder` where that ID codes fields; `frameBytes` is the size of a
    // source frame, 0 when unknown. None when the bridge has no such flavour at
    // this raster.
    static std::unique_ptr<DNxVideoEncoder> createForCompressionID(int width, int height, int fpsNum, int fpsDen,
                                                                   std::uint32_t compressionID, FieldOrder fieldOrder,
                                                                   int frameBytes = 0, bool rgb = false);
    // Whether pictures of this raster and rate can be coded as fields.
    static bool codesFields(int width, int height, int fpsNum, int fpsDen);
    ~DNxVideoEncoder();
    DNxVideoEncoder(const DNxVideoEncoder&) = delete;
    DNxVideoEncoder& operator=(const DNxVideoEncoder&) = delete;

    // One encoded frame as a ready sample buffer. Throws MuxError.
    SampleBuffer encodeSampleBuffer(const PixelBuffer* pixelBuffer, SourceLayout layout, MediaTime pts,
                                    MediaTime duration, std::optional<std::int64_t> codecPTS = std::nullopt);
    // The raw frame, borrowed until the next call on this encoder. Throws MuxError.
    std::pair<const std::uint8_t*, std::int32_t> encodePacket(const PixelBuffer* pixelBuffer, SourceLayout layout,
                                                              std::int64_t codecPTS);
    void fillBlack();

    // A frame of a pipelined encoder, borrowed until the next call on it.
    struct Packet {
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        std::int64_t codecPTS = 0;
    };
    // Hands one picture to a pipelined encoder. Throws MuxError.
    void send(const PixelBuffer* pixelBuffer, SourceLayout layout, std::int64_t codecPTS);
    // The same for a decoded planar 4:2:2 picture of 8 or 10 bits (10 bits keep
    // their top 8), read straight from the decoder's planes.
    void send(const AVFrame& picture, std::int64_t codecPTS);
    static bool takesPlanarPicture(int pixelFormat);
    // No more pictures: receive() then gives the rest. Throws MuxError.
    void finish();
    // The next frame in picture order once it is ready; none while the pipeline
    // still fills, and at the end after finish(). Throws MuxError.
    std::optional<Packet> receive();

    int width = 0;
    int height = 0;
    int chromaWidth = 0;
    bool isDNxHR = false;
    FieldOrder fieldOrder = FieldOrder::progressive;  // as coded
    std::shared_ptr<const FormatDescription> formatDescription;

    // The planes of the picture sent last (or of the one loaded for encoding).
    const std::vector<std::uint8_t>& planeY() const { return catchUpPlanes(), planeY_; }
    const std::vector<std::uint8_t>& planeCb() const { return catchUpPlanes(), planeCb_; }
    const std::vector<std::uint8_t>& planeCr() const { return catchUpPlanes(), planeCr_; }

private:
    DNxVideoEncoder() = default;
    static std::unique_ptr<DNxVideoEncoder> make(int width, int height, int fpsNum, int fpsDen,
                                                 const std::map<std::string, std::string>& extensions,
                                                 bool pipelined, FieldOrder fieldOrder);
    static std::unique_ptr<DNxVideoEncoder> wrap(dnx_encoder* encoder, int width, int height,
                                                 const std::map<std::string, std::string>& extensions, bool pipelined,
                                                 FieldOrder fieldOrder);
    void load(const PixelBuffer* pixelBuffer, SourceLayout layout);
    void load(const AVFrame& picture);
    // Copies a planar picture's rows into planes of the raster's strides.
    void copyPicture(const AVFrame& picture, std::uint8_t* const targets[3], const int targetStrides[3]);
    // Brings the planes up to the picture sent last when it went straight to the encoder.
    void catchUpPlanes() const;
    template <class Work>
    void inRowBands(int rows, const Work& work);
    void sendPlanes(std::int64_t codecPTS);
    std::pair<const std::uint8_t*, std::int32_t> encode(std::int64_t codecPTS);

    dnx_encoder* encoder_ = nullptr;
    // Reads decoded pictures in bands of rows, for pipelined encoders.
    std::unique_ptr<WorkerCrew> crew_;
    mutable bool planesBehind_ = false;
    // A picture sent straight to the encoder's buffer reaches these only when asked.
    mutable std::vector<std::uint8_t> planeY_;
    mutable std::vector<std::uint8_t> planeCb_;
    mutable std::vector<std::uint8_t> planeCr_;
};

}  // namespace tarvello
