#pragma once

// Owning wrappers of the codec library's objects, shared by the media layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Media/MediaAsset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace tarvello::ffmpeg {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;

// Opens a file and reads its stream information; throws MediaError.
InputPtr openInput(const std::string& path);

// A decoder for one stream, opened with the stream's parameters; throws MediaError.
CodecPtr openDecoder(const std::string& path, const AVStream* stream);

// The stream to use: `requested` when it is of the wanted type, or the library's
// best stream of that type for -1; throws MediaError (noTrack) otherwise.
int selectStream(AVFormatContext* input, AVMediaType type, int requested, const std::string& path);

// The facts of one stream as the media layer reports them.
MediaTrack describeStream(const AVStream* stream);

// QuickTime and MP4 state the true length of compressed sound in their edit
// list, but the demuxer here only trims the priming, not the padding at the end:
// the stated frame count, to cut decoded sound to; none for other sources.
std::optional<std::int64_t> statedAudioFrames(const AVFormatContext* input, const AVStream* stream);

PacketPtr makePacket();
FramePtr makeFrame();

// Reads packets of one stream and decodes them, one frame at a time.
class FrameDecoder {
public:
    // blockAlign > 0 (PCM): a packet torn inside a frame is cut to whole frames.
    FrameDecoder(AVFormatContext* input, int streamIndex, AVCodecContext* decoder, std::string path, int blockAlign = 0);
    // The next frame into `frame`; false at the end. Throws MediaError.
    bool next(AVFrame* frame);
    // After a seek of the input: forget buffered frames and any end seen.
    void restart();

private:
    AVFormatContext* input_;
    int streamIndex_;
    AVCodecContext* decoder_;
    std::string path_;
    int blockAlign_;
    PacketPtr packet_;
    bool inputEnded_ = false;
    bool decoderEnded_ = false;
};

// Keeps the library's own console output to errors, once per process.
void quietLibraryLog();

}  // namespace tarvello::ffmpeg
