#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/SegmentedEncoder.h"

namespace tarvello {

// AAC encoded on several threads at once (see SegmentedEncoder). An AAC frame
// depends on the frame before it only through that frame's window, so the
// segments are joined at the first frame where both encoders chose the same
// window for the frame before: the joined stream decodes as one encoding
// would, and no frame of it differs in kind from what one encoder writes.
//
// One or two channels: a raw frame of more channel elements cannot be read
// for its windows without decoding it.
class AACSegmentRecall;

class SegmentedAACEncoder {
public:
    // A freshly opened encoder, the same settings each time (frame size 1024).
    using Open = std::function<ffmpeg::CodecPtr()>;
    // Gets every packet in order, times in samples from the first; the packet
    // is released after the call.
    using Deliver = std::function<void(AVPacket*)>;
    using Layout = SegmentLayout;

    // `channels` 1 or 2. A stop ends every wait for the segments: what waits
    // throws MediaError, and the segments still encoding end.
    SegmentedAACEncoder(Open open, int channels, Layout layout, std::stop_token stop = {},
                        std::shared_ptr<AACSegmentRecall> recall = nullptr);

    // The segments sound at `sampleRate` is cut into: about 16 s each, or
    // `segmentFrames` codec frames where that is given; shorter where three
    // would not fit in the layout's held bytes (at high rates).
    static Layout layoutFor(int sampleRate, int workers, int segmentFrames = 0);

    // Interleaved float frames, following those given before. Throws MediaError.
    void encode(const float* interleaved, std::int64_t frames, const Deliver& deliver);
    // The end of the sound: every packet still held is delivered.
    void flush(const Deliver& deliver);

    // The window sequence and shape a raw frame's first channel element uses
    // for all its channels; none where its channels use windows of their own
    // or it holds no single or channel-pair element first.
    static std::optional<std::uint32_t> windowOf(const std::uint8_t* data, int size);
    // Joins made so far, and segments an earlier encoder went through instead.
    int joins() const { return engine_.joins(); }
    int continuations() const { return engine_.continuations(); }

    struct Unit {
        std::int64_t time = 0;
        ffmpeg::PacketPtr packet;
    };

    // What AAC-LC frames of `channels` (1 or 2) at `sampleRate` decode to,
    // interleaved, handed to `take` frame by frame in time order from the
    // second frame's time on, as the first only primes the decoder: a long
    // stretch is never held whole. False where they do not decode.
    using Take = std::function<void(std::int64_t time, const float* interleaved, int frames)>;
    static bool decode(std::span<const Unit* const> frames, int sampleRate, int channels, const Take& take);

private:
    SegmentedEncoder<Unit> engine_;
};

// The segments earlier encodings of one sound gave (see SegmentRecall), for
// encoders opened with the same settings: in memory, or in the nameless
// scratch file `openScratch` gives, where it gives one.
class AACSegmentRecall : public SegmentRecall<SegmentedAACEncoder::Unit> {
public:
    explicit AACSegmentRecall(std::size_t budgetBytes = std::size_t(256) << 20,
                              std::function<int()> openScratch = {});
};

}  // namespace tarvello
