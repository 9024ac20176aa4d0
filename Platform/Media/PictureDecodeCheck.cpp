#include "Platform/Media/PictureDecodeCheck.h"

#include <cmath>
#include <limits>

#include "Platform/Media/FFmpegHandles.h"

namespace tarvello {

namespace {

double secondsOf(std::int64_t ticks, const AVStream* stream) {
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    return std::max(0.0, double(ticks - start) * av_q2d(stream->time_base));
}

// Decodes the packets of the stream from where the reader stands until one
// shows at or after `until` (seconds of the stream); the time of the first
// picture that did not decode, none when all did.
std::optional<double> windowFailure(AVFormatContext* input, const AVStream* stream, AVCodecContext* decoder,
                                    double until) {
    auto packet = ffmpeg::makePacket();
    auto frame = ffmpeg::makeFrame();
    std::int64_t first = AV_NOPTS_VALUE, sentAt = AV_NOPTS_VALUE;
    std::int64_t sent = 0, shown = 0;
    auto counts = [&](std::int64_t pts) { return first == AV_NOPTS_VALUE || pts == AV_NOPTS_VALUE || pts >= first; };
    auto at = [&](std::int64_t pts) { return secondsOf(pts != AV_NOPTS_VALUE ? pts : std::max<std::int64_t>(first, 0), stream); };
    // The first picture missing or damaged among those the decoder gave back.
    std::optional<double> failed;
    auto drain = [&]() -> bool {
        while (true) {
            const int rc = avcodec_receive_frame(decoder, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                failed = at(sentAt);
                return false;
            }
            const bool damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
            const std::int64_t pts = frame->best_effort_timestamp;
            av_frame_unref(frame.get());
            if (damaged) {
                failed = at(pts);
                return false;
            }
            if (counts(pts)) ++shown;
        }
    };
    const AVRational base = stream->time_base;
    bool ended = false;
    while (!ended) {
        av_packet_unref(packet.get());
        const int rc = av_read_frame(input, packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return at(sentAt);
        if (packet->stream_index != stream->index) continue;
        const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (first == AV_NOPTS_VALUE) first = pts;
        if (pts != AV_NOPTS_VALUE && double(pts) * av_q2d(base) >= until) ended = true;
        if (counts(pts)) ++sent;
        sentAt = pts;
        if (avcodec_send_packet(decoder, packet.get()) < 0) return at(pts);
        if (!drain()) return failed;
    }
    if (avcodec_send_packet(decoder, nullptr) < 0 || !drain()) return failed ? failed : at(sentAt);
    if (sent == 0 || shown < sent) return at(first);
    return std::nullopt;
}

}  // namespace

std::optional<double> undecodablePictureAt(const std::filesystem::path& path) {
    try {
        const ffmpeg::SilentLibraryLog silent;
        auto input = ffmpeg::openInput(path.string());
        AVStream* stream = nullptr;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            AVStream* candidate = input->streams[i];
            const bool picture = candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                                 !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC);
            if (picture && !stream) stream = candidate;
            else candidate->discard = AVDISCARD_ALL;
        }
        if (!stream || stream->time_base.num <= 0 || stream->time_base.den <= 0) return 0.0;
        const double tick = av_q2d(stream->time_base);
        const double start = stream->start_time != AV_NOPTS_VALUE ? double(stream->start_time) * tick : 0.0;
        double end = start;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) end = start + double(stream->duration) * tick;
        else if (input->duration != AV_NOPTS_VALUE && input->duration > 0) end = double(input->duration) / AV_TIME_BASE;
        // Damage a player would show is refused, not hidden.
        auto decoder = ffmpeg::openDecoder(path.string(), stream, AV_EF_EXPLODE);
        // A short track whole; else its first second, then its last two.
        const double head = start + 1.0, tail = std::max(start, end - 2.0);
        if (tail <= head) return windowFailure(input.get(), stream, decoder.get(), std::numeric_limits<double>::infinity());
        if (auto failed = windowFailure(input.get(), stream, decoder.get(), head)) return failed;
        avcodec_flush_buffers(decoder.get());
        const auto target = std::int64_t(std::floor(tail / tick));
        if (av_seek_frame(input.get(), stream->index, target, AVSEEK_FLAG_BACKWARD) < 0) return tail - start;
        return windowFailure(input.get(), stream, decoder.get(), std::numeric_limits<double>::infinity());
    } catch (const std::exception&) {
        return 0.0;
    }
}

}  // namespace tarvello
