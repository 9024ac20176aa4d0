#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/Media/SegmentedEncoder.h"

namespace tarvello {

class MP3Encoder;

// What a layer III frame's header and side information say about how it
// hangs on the frames before it.
struct MP3FrameFacts {
    int length = 0;         // bytes, header included
    int dataStart = 0;      // where its data begins, after the side information
    int mainDataBegin = 0;  // bytes of its data that lie in earlier frames
    // The block type and mixed flag of each channel's last granule, three
    // bits a channel: the next frame's first granule overlaps it.
    std::uint32_t lastBlocks = 0;
    int modeExtension = 0;
};
// None when `data` holds no whole layer III header and side information.
std::optional<MP3FrameFacts> readMP3Frame(const std::uint8_t* data, std::size_t size);

// The sound facts a LAME tag frame states of the whole stream.
struct MP3StreamFacts {
    std::int64_t frames = 0;      // music frames, the tag frame not counted
    std::int64_t musicBytes = 0;  // their bytes
    std::uint16_t musicCRC = 0;   // CRC-16 of those bytes
    int padding = 0;              // samples after the sound in the last frames
    int lastModeExtension = 0;    // of the last frame
};
// `frame`, a LAME tag frame of the same settings, stating `facts` instead
// (frame count, stream size, seek table, padding and both checksums).
std::vector<std::uint8_t> restatedLameTag(std::vector<std::uint8_t> frame, const MP3StreamFacts& facts);
// The CRC-16 the LAME tag uses (polynomial 0x8005, reflected, from 0).
std::uint16_t lameCRC(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// Constant bit rate MP3 through LAME on several threads (see
// SegmentedEncoder). A layer III frame takes part of its data from a
// reservoir in the frames before it and overlaps the granule before, so the
// segments are joined at a frame where both encoders chose the same blocks
// for the granule before and whose borrowed bytes fit where the earlier
// encoder had put its own frame's (they are copied there). The stream
// comes out as MP3Encoder's does: a tag frame first (lametagFrame() at the
// end), then the music.
class SegmentedMP3Encoder {
public:
    struct Layout {
        int segmentFrames = 0;  // codec frames a segment holds; 0: about 40 s
        int workers = 2;
    };
    // None when LAME does not take these parameters.
    static std::unique_ptr<SegmentedMP3Encoder> make(std::int32_t sampleRate, std::int32_t channels,
                                                     std::int32_t bitrateKbps, Layout layout,
                                                     std::stop_token stop = {});
    ~SegmentedMP3Encoder();

    std::int32_t effectiveBitrateKbps() const { return effectiveBitrateKbps_; }
    // Interleaved frames; the bytes stay valid until the next call. Throws
    // MP3EncoderError and MediaError (a stop).
    std::span<const std::uint8_t> encode(const float* samples, std::int32_t frames);
    std::span<const std::uint8_t> finish();
    // The tag frame to write over the first frame, stating the joined stream
    // (once, after finish).
    std::vector<std::uint8_t> lametagFrame();

    int joins() const { return engine_->joins(); }
    int continuations() const { return engine_->continuations(); }

    struct Unit {
        std::int64_t time = 0;
        std::vector<std::uint8_t> bytes;
        MP3FrameFacts facts;
    };

private:
    SegmentedMP3Encoder() = default;
    void take(Unit& unit);

    std::int32_t channels_ = 0, effectiveBitrateKbps_ = 0;
    int frameSize_ = 1152;
    int tagFrameSize_ = 0;
    std::unique_ptr<SegmentedEncoder<Unit>> engine_;
    // A LAME of the same settings, given no music: its own tag frame holds
    // the settings' fields, and it writes what LAME writes of no sound.
    std::unique_ptr<MP3Encoder> settings_;
    bool settingsFinished_ = false;
    std::vector<std::uint8_t> out_;
    std::int64_t samples_ = 0;
    MP3StreamFacts facts_;
};

}  // namespace tarvello
