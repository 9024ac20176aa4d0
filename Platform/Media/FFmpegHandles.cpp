#include "Platform/Media/FFmpegHandles.h"

#include <cstring>
#include <mutex>

#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tarvello::ffmpeg {

void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

InputPtr openInput(const std::string& path) {
    quietLibraryLog();
    if (path.empty()) throw MediaError(MediaError::Case::invalidArgument, path);
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
        throw MediaError(MediaError::Case::cannotOpen, path, ffmpegErrorText(rc));
    InputPtr input(raw);
    if (int rc = avformat_find_stream_info(input.get(), nullptr); rc < 0)
        throw MediaError(MediaError::Case::cannotOpen, path, ffmpegErrorText(rc));
    return input;
}

CodecPtr openDecoder(const std::string& path, const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        throw MediaError(MediaError::Case::unsupported, path, avcodec_get_name(stream->codecpar->codec_id));
    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) throw MediaError(MediaError::Case::outOfMemory, path);
    if (int rc = avcodec_parameters_to_context(context.get(), stream->codecpar); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, path, ffmpegErrorText(rc));
    context->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, path, ffmpegErrorText(rc));
    return context;
}

int selectStream(AVFormatContext* input, AVMediaType type, int requested, const std::string& path) {
    if (requested >= 0) {
        if (requested < int(input->nb_streams) && input->streams[requested]->codecpar->codec_type == type)
            return requested;
        throw MediaError(MediaError::Case::noTrack, path);
    }
    int index = av_find_best_stream(input, type, -1, -1, nullptr, 0);
    if (index < 0) throw MediaError(MediaError::Case::noTrack, path);
    return index;
}

std::optional<std::int64_t> statedAudioFrames(const AVFormatContext* input, const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    if (!input->iformat || !std::strstr(input->iformat->name, "mp4")) return std::nullopt;
    if (par->codec_id >= AV_CODEC_ID_FIRST_AUDIO && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT) return std::nullopt;
    if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0 || par->sample_rate <= 0) return std::nullopt;
    return av_rescale_q(stream->duration, stream->time_base, AVRational{1, par->sample_rate});
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw MediaError(MediaError::Case::outOfMemory, {});
    return packet;
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw MediaError(MediaError::Case::outOfMemory, {});
    return frame;
}

}  // namespace tarvello::ffmpeg

namespace tarvello::ffmpeg {

FrameDecoder::FrameDecoder(AVFormatContext* input, int streamIndex, AVCodecContext* decoder, std::string path,
                           int blockAlign)
    : input_(input), streamIndex_(streamIndex), decoder_(decoder), path_(std::move(path)), blockAlign_(blockAlign),
      packet_(makePacket()) {}

bool FrameDecoder::next(AVFrame* frame) {
    while (!decoderEnded_) {
        int rc = avcodec_receive_frame(decoder_, frame);
        if (rc >= 0) return true;
        if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && inputEnded_)) {
            decoderEnded_ = true;
            break;
        }
        if (rc != AVERROR(EAGAIN)) throw MediaError(MediaError::Case::decodeFailed, path_, ffmpegErrorText(rc));
        rc = av_read_frame(input_, packet_.get());
        if (rc == AVERROR_EOF) {
            inputEnded_ = true;
            avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        if (rc < 0) throw MediaError(MediaError::Case::readFailed, path_, ffmpegErrorText(rc));
        if (packet_->stream_index == streamIndex_) {
            if (blockAlign_ > 0 && packet_->size % blockAlign_) packet_->size -= packet_->size % blockAlign_;
            rc = avcodec_send_packet(decoder_, packet_.get());
        }
        av_packet_unref(packet_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) throw MediaError(MediaError::Case::decodeFailed, path_, ffmpegErrorText(rc));
    }
    return false;
}

void FrameDecoder::restart() {
    avcodec_flush_buffers(decoder_);
    inputEnded_ = false;
    decoderEnded_ = false;
}

}  // namespace tarvello::ffmpeg
