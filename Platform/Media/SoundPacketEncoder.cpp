/*
 * Cuts interleaved float sound into blocks for the AAC encoder and hands back compressed samples
 * timed in ticks of one sample frame. openAAC opens the encoder and copies its parameters into the
 * track's format. encode and flush both go through send, which shares the leftover floats in
 * pending_ and the running nextPTS_, so calls must follow the order of the sound. flush comes
 * last, because it puts the encoder into draining.
 */
#include "Platform/Media/SoundPacketEncoder.h"

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace tarvello {

std::unique_ptr<SoundPacketEncoder> SoundPacketEncoder::openAAC(int sampleRate, int channels,
                                                                std::int64_t bitsPerSecond) {
    ffmpeg::quietLibraryLog();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw MediaError(MediaError::Case::unsupported, "aac", "aac");
    std::unique_ptr<SoundPacketEncoder> encoder(new SoundPacketEncoder);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) throw MediaError(MediaError::Case::outOfMemory, "aac");
    // The object owns the context from here on, so a throw further down frees it through the
    // destructor.
    encoder->context_ = context;
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, channels);
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->bit_rate = bitsPerSecond;
    // One tick is one sample frame, so timestamps are plain frame counts: at 48000 Hz, tick 48000
    // is one second.
    context->time_base = {1, sampleRate};
    // The movie holds the set-up out of band.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
    if (int rc = avcodec_open2(context, codec, nullptr); rc < 0)
        throw MediaError(MediaError::Case::unsupported, "aac", ffmpegErrorText(rc));
    // Copied only after the encoder is open, because opening is what fills in the set-up bytes
    // that the global header flag asks for.
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par || avcodec_parameters_from_context(par, context) < 0) {
        avcodec_parameters_free(&par);
        throw MediaError(MediaError::Case::outOfMemory, "aac");
    }
    encoder->format_.description.mediaType = FormatDescription::MediaType::audio;
    encoder->format_.description.subtype = 0x61616320;  // 'aac '
    encoder->format_.description.sampleRate = sampleRate;
    encoder->format_.description.channelsPerFrame = std::uint32_t(channels);
    encoder->format_.codec = std::shared_ptr<const AVCodecParameters>(par, [](const AVCodecParameters* owned) {
        auto* p = const_cast<AVCodecParameters*>(owned);
        avcodec_parameters_free(&p);
    });
    encoder->format_.timeBaseNum = 1;
    encoder->format_.timeBaseDen = sampleRate;
    return encoder;
}

SoundPacketEncoder::~SoundPacketEncoder() { avcodec_free_context(&context_); }

// Encodes the whole blocks in pending_; with final set, also the shorter rest, and then drains the
// encoder. New samples are appended to out.
void SoundPacketEncoder::send(bool final, std::vector<MovieSample>& out) {
    const int channels = context_->ch_layout.nb_channels;
    const int block = context_->frame_size > 0 ? context_->frame_size : 1024;
    auto frame = ffmpeg::makeFrame();
    auto packet = ffmpeg::makePacket();
    auto receive = [&] {
        while (true) {
            // EAGAIN means the encoder wants more input first, EOF that it is drained; both end
            // the round normally.
            int rc = avcodec_receive_packet(context_, packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw MediaError(MediaError::Case::readFailed, "aac", ffmpegErrorText(rc));
            // Each sample gets a packet of its own that takes over the data, which leaves the
            // shared one blank for the next round.
            AVPacket* owned = av_packet_alloc();
            if (!owned) throw MediaError(MediaError::Case::outOfMemory, "aac");
            av_packet_move_ref(owned, packet.get());
            const int rate = context_->sample_rate;
            MediaTime pts = MediaTime::make(owned->pts, rate);
            // A decoding time is passed on only where it differs from the presentation time.
            MediaTime dts = owned->dts != owned->pts ? MediaTime::make(owned->dts, rate) : MediaTime::invalid();
            MediaTime duration = MediaTime::make(owned->duration, rate);
            out.push_back(MovieSample::compressed(std::shared_ptr<const AVPacket>(owned, [](const AVPacket* p) {
                                                       auto* q = const_cast<AVPacket*>(p);
                                                       av_packet_free(&q);
                                                   }),
                                                  pts, dts, duration));
        }
    };
    std::size_t at = 0;
    // With stereo and blocks of 1024 frames, a block takes 2048 floats. 5000 pending floats make
    // two blocks and leave 904, which a final call sends as one frame of 452.
    while (pending_.size() - at >= std::size_t(block * channels) || (final && pending_.size() > at)) {
        const std::size_t available = (pending_.size() - at) / std::size_t(channels);
        const int frames = int(std::min<std::size_t>(available, std::size_t(block)));
        // The encoder may still hold a reference to the last block's buffer, so each block gets a
        // new one. Unref also resets the fields, hence they are all set again.
        av_frame_unref(frame.get());
        frame->nb_samples = frames;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = context_->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &context_->ch_layout);
        if (av_frame_get_buffer(frame.get(), 0) < 0) throw MediaError(MediaError::Case::outOfMemory, "aac");
        for (int c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(frame->data[c]);
            // Planar format wants one plane per channel: in stereo, frame 3 of channel 1 is read
            // from at + 7.
            for (int i = 0; i < frames; ++i) plane[i] = pending_[at + std::size_t(i) * std::size_t(channels) + std::size_t(c)];
        }
        frame->pts = nextPTS_;
        nextPTS_ += frames;
        at += std::size_t(frames) * std::size_t(channels);
        if (int rc = avcodec_send_frame(context_, frame.get()); rc < 0)
            throw MediaError(MediaError::Case::readFailed, "aac", ffmpegErrorText(rc));
        receive();
    }
    // Erased once after the loop, so the remainder is moved to the front only once.
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(at));
    if (final) {
        // A null frame starts draining; receive then collects what the encoder still held back.
        avcodec_send_frame(context_, nullptr);
        receive();
    }
}

std::vector<MovieSample> SoundPacketEncoder::encode(const float* interleaved, std::int64_t frames) {
    std::vector<MovieSample> out;
    // frames counts samples per channel, so pending_ always grows by whole frames and the division
    // in send leaves no remainder.
    pending_.insert(pending_.end(), interleaved, interleaved + frames * context_->ch_layout.nb_channels);
    send(false, out);
    return out;
}

std::vector<MovieSample> SoundPacketEncoder::flush() {
    std::vector<MovieSample> out;
    send(true, out);
    return out;
}

}  // namespace tarvello
