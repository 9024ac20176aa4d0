#include "Platform/Media/PictureDecodeCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/ShownPictures.h"

namespace tarvello {

namespace {

constexpr double headSeconds = 1.0;
constexpr double tailSeconds = 2.0;
// How far before an end the decode may start: x264's longest default group
// of pictures (250) at 24 fps is 10.4 s.
constexpr double leadSeconds = 12.0;
// Where every picture stands alone, this many at each end show that they decode.
constexpr int standAlonePictures = 2;
constexpr std::int64_t noTime = std::numeric_limits<std::int64_t>::min();

double picturesPerSecond(const AVStream* stream) {
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate})
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) >= 1) return av_q2d(rate);
    return 60;
}

// Decodes the pictures of one stream on the caller's thread, window by
// window, telling what is shown and where it is damaged.
class PictureWindows {
public:
    PictureWindows(AVFormatContext* input, AVStream* stream, AVCodecContext* decoder, std::stop_token stop)
        : input_(input), stream_(stream), decoder_(decoder), stop_(std::move(stop)), packet_(ffmpeg::makePacket()),
          frame_(ffmpeg::makeFrame()) {}

    // Decodes from where the input stands until a picture at or after `until`
    // has come out (for pictures that each stand alone, `standAlone` shown
    // ones), the stream ends or `budget` packets were read. False when the
    // budget ran out before the decoder gave any picture back or refused one:
    // nothing is known of the window then.
    bool read(std::int64_t until, int budget, int standAlone) {
        shown_.restart();
        lastCame_ = noTime;
        int packets = 0, shownAlone = 0;
        bool spent = false;
        while (true) {
            throwIfCancelled(stop_);
            av_packet_unref(packet_.get());
            const int rc = av_read_frame(input_, packet_.get());
            if (rc == AVERROR_EOF) break;
            if (rc < 0) {
                throwIfCancelled(stop_);
                if (ffmpeg::stopRequested(input_)) throw CancellationError();
                // The file ends in damage here: the picture after the last read is lost.
                unreadable_ = std::max(lastRead_, std::int64_t(0));
                break;
            }
            if (packet_->stream_index != stream_->index) continue;
            ++packets;
            lastRead_ = ShownPictures::timeOf(*packet_);
            if (!(packet_->flags & AV_PKT_FLAG_KEY)) everyPictureKey_ = false;
            const bool shown = shown_.sending(*packet_);
            if (avcodec_send_packet(decoder_, packet_.get()) < 0) shown_.refused();
            drain();
            if (everyPictureKey_ && shown && ++shownAlone >= standAlone) break;
            if (lastCame_ != noTime && lastCame_ >= until) break;
            if (packets >= budget) {
                spent = true;
                break;
            }
        }
        av_packet_unref(packet_.get());
        if (avcodec_send_packet(decoder_, nullptr) >= 0) drain();
        avcodec_flush_buffers(decoder_);
        if (spent && !shown_.anyCame() && !shown_.damagedAt()) {
            shown_.forgetAwaited();
            return false;
        }
        shown_.ended();
        return true;
    }

    std::optional<std::int64_t> damagedAt() const {
        if (unreadable_ && shown_.damagedAt()) return std::min(*unreadable_, *shown_.damagedAt());
        return unreadable_ ? unreadable_ : shown_.damagedAt();
    }
    bool everyPictureKey() const { return everyPictureKey_; }

    // The time of the first packet after a seek; none at the end.
    std::optional<std::int64_t> nextPacketTime() {
        while (true) {
            av_packet_unref(packet_.get());
            if (av_read_frame(input_, packet_.get()) < 0) return std::nullopt;
            if (packet_->stream_index == stream_->index) {
                const std::int64_t time = ShownPictures::timeOf(*packet_);
                av_packet_unref(packet_.get());
                if (time != AV_NOPTS_VALUE) return time;
            }
        }
    }

private:
    void drain() {
        // A decoder that keeps failing gives up after a few turns: each turn takes a picture.
        for (int turns = 0; turns < 64; ++turns) {
            const int rc = avcodec_receive_frame(decoder_, frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) {
                shown_.refused();
                continue;
            }
            shown_.came(*frame_);
            const std::int64_t time = ShownPictures::timeOf(*frame_);
            if (time != AV_NOPTS_VALUE) lastCame_ = std::max(lastCame_, time);
            av_frame_unref(frame_.get());
        }
    }

    AVFormatContext* input_;
    AVStream* stream_;
    AVCodecContext* decoder_;
    std::stop_token stop_;
    ffmpeg::PacketPtr packet_;
    ffmpeg::FramePtr frame_;
    ShownPictures shown_{true};
    std::int64_t lastCame_ = noTime;
    std::int64_t lastRead_ = 0;
    std::optional<std::int64_t> unreadable_;
    bool everyPictureKey_ = true;
};

struct OpenedPictures {
    ffmpeg::InputPtr input;
    AVStream* stream = nullptr;
    ffmpeg::CodecPtr decoder;
};

// The file with one picture stream read (the first, or `streamIndex`) and a
// decoder on one thread, whose damaged pictures are its own to report.
OpenedPictures openPictures(const std::filesystem::path& path, int streamIndex, std::stop_token stop) {
    OpenedPictures opened;
    opened.input = ffmpeg::openInput(path.string(), std::move(stop));
    AVFormatContext* input = opened.input.get();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* candidate = input->streams[i];
        const bool picture = candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                             !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC);
        const bool wanted = streamIndex >= 0 ? int(i) == streamIndex : picture && !opened.stream;
        if (wanted && picture) opened.stream = candidate;
        else candidate->discard = AVDISCARD_ALL;
    }
    if (!opened.stream || opened.stream->time_base.num <= 0 || opened.stream->time_base.den <= 0)
        throw MediaError(MediaError::Case::noTrack, path.string());
    opened.decoder = ffmpeg::openDecoder(path.string(), opened.stream);
    return opened;
}

// The ticks of `seconds` in the stream's time base.
std::int64_t ticksOf(double seconds, const AVStream* stream) {
    return std::int64_t(std::llround(seconds / av_q2d(stream->time_base)));
}

int budgetFor(double seconds, const AVStream* stream) {
    const double packets = std::ceil((std::max(seconds, 0.0) + leadSeconds) * picturesPerSecond(stream)) + 16;
    return int(std::min(packets, double(std::numeric_limits<int>::max())));
}

}  // namespace

std::optional<double> undecodablePictureAt(const std::filesystem::path& path, std::stop_token stop) {
    try {
        const ffmpeg::SilentLibraryLog silent;
        OpenedPictures opened = openPictures(path, -1, stop);
        AVStream* stream = opened.stream;
        const double tick = av_q2d(stream->time_base);
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        std::int64_t end = start;
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) end = start + stream->duration;
        else if (opened.input->duration != AV_NOPTS_VALUE && opened.input->duration > 0)
            end = av_rescale_q(opened.input->duration, AV_TIME_BASE_Q, stream->time_base);
        const auto secondsOf = [&](std::int64_t ticks) { return std::max(0.0, double(ticks - start) * tick); };

        PictureWindows windows(opened.input.get(), stream, opened.decoder.get(), stop);
        const std::int64_t headEnd = start + ticksOf(headSeconds, stream);
        std::int64_t tailStart = end - ticksOf(tailSeconds, stream);
        const bool whole = tailStart <= headEnd;
        const double wholeSeconds = double(end - start) * tick;
        windows.read(whole ? std::numeric_limits<std::int64_t>::max() : headEnd,
                     budgetFor(whole ? wholeSeconds : headSeconds, stream), standAlonePictures);
        if (const auto damaged = windows.damagedAt()) return secondsOf(*damaged);
        const bool alone = windows.everyPictureKey();
        // A short track was read whole, unless its pictures stand alone and only the first were read.
        if (whole && !alone) return std::nullopt;
        if (alone) tailStart = end - ticksOf(standAlonePictures / picturesPerSecond(stream), stream) - 1;
        tailStart = std::max(tailStart, start);

        // The tail from the key picture before it, unless that lies too far
        // back: then from the first key picture within reach, if there is one.
        if (av_seek_frame(opened.input.get(), stream->index, tailStart, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
        const auto landed = windows.nextPacketTime();
        if (!landed) return std::nullopt;
        const std::int64_t reach = ticksOf(leadSeconds, stream);
        const int seekFlags = tailStart - *landed > reach ? 0 : AVSEEK_FLAG_BACKWARD;
        const std::int64_t target = seekFlags ? tailStart : tailStart - reach;
        if (av_seek_frame(opened.input.get(), stream->index, target, seekFlags) < 0) return std::nullopt;
        windows.read(std::numeric_limits<std::int64_t>::max(), budgetFor(tailSeconds, stream),
                     std::numeric_limits<int>::max());
        if (const auto damaged = windows.damagedAt()) return secondsOf(*damaged);
        return std::nullopt;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        if (stop.stop_requested()) throw CancellationError();
        return 0.0;
    }
}

std::optional<std::int64_t> firstDamagedPictureBetween(const std::filesystem::path& path, int streamIndex,
                                                       std::int64_t from, std::int64_t to) {
    try {
        const ffmpeg::SilentLibraryLog silent;
        OpenedPictures opened = openPictures(path, streamIndex, {});
        AVStream* stream = opened.stream;
        if (av_seek_frame(opened.input.get(), stream->index, from, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(opened.input.get(), stream->index, 0, AVSEEK_FLAG_BACKWARD);
        PictureWindows windows(opened.input.get(), stream, opened.decoder.get(), {});
        windows.read(to, budgetFor(double(std::max<std::int64_t>(to - from, 0)) * av_q2d(stream->time_base), stream),
                     std::numeric_limits<int>::max());
        return windows.damagedAt();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarvello
