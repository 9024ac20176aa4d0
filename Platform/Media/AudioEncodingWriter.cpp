#include "Platform/Media/AudioEncodingWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "Platform/Media/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tarvello {

AudioEncodingWriterError::AudioEncodingWriterError(Stage stage, std::string text)
    : LocalizedError(OwnText{}, text), stage_(stage), text_(std::move(text)) {}

namespace {

using Stage = AudioEncodingWriterError::Stage;

[[noreturn]] void fail(Stage stage, int code) { throw AudioEncodingWriterError(stage, ffmpegErrorText(code)); }
[[noreturn]] void fail(Stage stage, const char* text) { throw AudioEncodingWriterError(stage, text); }

int interrupted(void* opaque) { return static_cast<const std::stop_token*>(opaque)->stop_requested() ? 1 : 0; }

const char* audioMuxerName(AudioEncodingSettings::Container container) {
    switch (container) {
        case AudioEncodingSettings::Container::m4a: return "ipod";
        case AudioEncodingSettings::Container::wave: return "wav";
        case AudioEncodingSettings::Container::aiff: return "aiff";
    }
    return "wav";
}

AVCodecID pcmCodec(const AudioEncodingSettings& s) {
    const bool big = s.container == AudioEncodingSettings::Container::aiff;
    if (s.isFloat) return big ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
    switch (s.bitsPerSample) {
        case 8: return big ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
        case 16: return big ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
        case 24: return big ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
        case 32: return big ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
        default: return AV_CODEC_ID_NONE;
    }
}

// Rounds to the nearest code of `scale` (halves away from zero), clamped.
std::int64_t integerCode(float x, double scale) {
    if (!std::isfinite(x)) return 0;
    const double r = std::round(double(x) * scale);
    return std::int64_t(std::clamp(r, -scale, scale - 1));
}

// The size of a PNG (IHDR) or JPEG (first frame header) picture; 0 × 0 when unreadable.
std::pair<int, int> pictureSize(const std::vector<std::uint8_t>& b, bool png) {
    auto be16 = [&](std::size_t at) { return int(b[at]) << 8 | int(b[at + 1]); };
    if (png) return b.size() >= 24 ? std::pair{be16(18), be16(22)} : std::pair{0, 0};
    std::size_t at = 2;
    while (at + 9 < b.size() && b[at] == 0xFF) {
        const std::uint8_t marker = b[at + 1];
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) return {be16(at + 7), be16(at + 5)};
        at += 2 + std::size_t(be16(at + 2));
    }
    return {0, 0};
}

}  // namespace

struct AudioEncodingWriter::State {
    AudioEncodingSettings settings;
    AVFormatContext* output = nullptr;
    AVStream* stream = nullptr;
    ffmpeg::CodecPtr codec;
    ffmpeg::FramePtr frame;
    ffmpeg::PacketPtr packet;
    std::stop_token stop;
    int frameSize = 0;   // 0: any block size
    int filled = 0;
    std::int64_t nextPts = 0;
    std::int64_t appended = 0;
    bool finished = false;
    bool headerWritten = false;

    ~State() {
        if (output) {
            if (output->pb) avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    void drain(Stage stage) {
        for (;;) {
            int rc = avcodec_receive_packet(codec.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail(stage, rc);
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // One stream in order: written directly, so that the cover stream,
            // which sends nothing more, does not hold every packet in the
            // interleaving queue until the end.
            rc = av_write_frame(output, packet.get());
            av_packet_unref(packet.get());
            if (rc < 0) fail(stage, rc);
        }
    }

    void send(Stage stage) {
        if (filled == 0) return;
        frame->nb_samples = filled;
        frame->pts = nextPts;
        nextPts += filled;
        int rc = avcodec_send_frame(codec.get(), frame.get());
        frame->nb_samples = frameSize;
        filled = 0;
        if (rc < 0) fail(stage, rc);
        drain(stage);
    }

    // Converts `count` frames into the codec frame from position `filled` on.
    void convert(const float* in, int count) {
        const int ch = settings.channels;
        AVFrame* f = frame.get();
        switch (codec->sample_fmt) {
            case AV_SAMPLE_FMT_FLTP:
                for (int c = 0; c < ch; ++c) {
                    float* out = reinterpret_cast<float*>(f->data[c]) + filled;
                    for (int i = 0; i < count; ++i) out[i] = in[std::size_t(i) * ch + c];
                }
                break;
            case AV_SAMPLE_FMT_FLT:
                std::memcpy(reinterpret_cast<float*>(f->data[0]) + std::size_t(filled) * ch, in,
                            std::size_t(count) * ch * sizeof(float));
                break;
            case AV_SAMPLE_FMT_U8: {
                auto* out = f->data[0] + std::size_t(filled) * ch;
                for (std::size_t i = 0; i < std::size_t(count) * ch; ++i) out[i] = std::uint8_t(integerCode(in[i], 128) + 128);
                break;
            }
            case AV_SAMPLE_FMT_S16: {
                auto* out = reinterpret_cast<std::int16_t*>(f->data[0]) + std::size_t(filled) * ch;
                for (std::size_t i = 0; i < std::size_t(count) * ch; ++i) out[i] = std::int16_t(integerCode(in[i], 32768));
                break;
            }
            default: {  // S32: 24-bit codes sit in the upper bits
                auto* out = reinterpret_cast<std::int32_t*>(f->data[0]) + std::size_t(filled) * ch;
                const bool is24 = settings.bitsPerSample == 24;
                for (std::size_t i = 0; i < std::size_t(count) * ch; ++i)
                    out[i] = is24 ? std::int32_t(std::uint32_t(integerCode(in[i], 8388608)) << 8)
                                  : std::int32_t(integerCode(in[i], 2147483648.0));
                break;
            }
        }
    }
};

AudioEncodingWriter::AudioEncodingWriter(const std::filesystem::path& path, const AudioEncodingSettings& settings)
    : state_(std::make_unique<State>()) {
    ffmpeg::quietLibraryLog();
    State& s = *state_;
    s.settings = settings;
    s.stop = settings.stop;
    const bool aac = settings.codec == AudioEncodingSettings::Codec::aac;
    if (settings.channels < 1 || settings.channels > 8 || settings.sampleRate < 1)
        fail(Stage::create, "unsupported channel count or sample rate");
    if (aac != (settings.container == AudioEncodingSettings::Container::m4a))
        fail(Stage::create, "AAC goes into M4A only, PCM into WAVE or AIFF");

    const AVCodec* encoder = aac ? avcodec_find_encoder_by_name("aac") : avcodec_find_encoder(pcmCodec(settings));
    if (!encoder) fail(Stage::create, "no encoder for this format");
    if (int rc = avformat_alloc_output_context2(&s.output, nullptr, audioMuxerName(settings.container), nullptr);
        rc < 0 || !s.output)
        fail(Stage::create, rc < 0 ? rc : AVERROR(ENOMEM));
    // No muxer or encoder name goes into delivery files.
    s.output->flags |= AVFMT_FLAG_BITEXACT;
    s.output->interrupt_callback = AVIOInterruptCB{&interrupted, &s.stop};
    // The edit list counts in the movie's time scale: at the default 1/1000 s
    // it would cut the last milliseconds' samples.
    if (settings.container == AudioEncodingSettings::Container::m4a)
        av_opt_set_int(s.output->priv_data, "movie_timescale", settings.sampleRate, 0);

    s.codec.reset(avcodec_alloc_context3(encoder));
    if (!s.codec) fail(Stage::create, AVERROR(ENOMEM));
    AVCodecContext* c = s.codec.get();
    c->sample_rate = settings.sampleRate;
    c->time_base = AVRational{1, settings.sampleRate};
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    av_channel_layout_default(&c->ch_layout, settings.channels);
    if (aac) {
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->bit_rate = settings.bitrate;
        c->profile = FF_PROFILE_AAC_LOW;
    } else {
        c->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        if (settings.bitsPerSample == 24 && !settings.isFloat) c->bits_per_raw_sample = 24;
    }
    if (s.output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = avcodec_open2(c, encoder, nullptr); rc < 0) fail(Stage::create, rc);

    s.stream = avformat_new_stream(s.output, nullptr);
    if (!s.stream) fail(Stage::create, AVERROR(ENOMEM));
    if (int rc = avcodec_parameters_from_context(s.stream->codecpar, c); rc < 0) fail(Stage::create, rc);
    s.stream->time_base = c->time_base;

    AVStream* coverStream = nullptr;
    if (settings.container == AudioEncodingSettings::Container::m4a) {
        for (const auto& [key, value] : settings.metadata) av_dict_set(&s.output->metadata, key.c_str(), value.c_str(), 0);
        if (!settings.cover.empty()) {
            coverStream = avformat_new_stream(s.output, nullptr);
            if (!coverStream) fail(Stage::create, AVERROR(ENOMEM));
            coverStream->disposition = AV_DISPOSITION_ATTACHED_PIC;
            coverStream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            coverStream->codecpar->codec_id = settings.coverIsPNG ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
            const auto [width, height] = pictureSize(settings.cover, settings.coverIsPNG);
            if (width <= 0 || height <= 0) fail(Stage::create, "the cover picture cannot be read");
            coverStream->codecpar->width = width;
            coverStream->codecpar->height = height;
            coverStream->time_base = AVRational{1, 90000};
        }
    }

    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (int rc = avio_open2(&s.output->pb, path.c_str(), AVIO_FLAG_WRITE, &s.output->interrupt_callback, nullptr);
        rc < 0)
        fail(Stage::create, rc);
    if (int rc = avformat_write_header(s.output, nullptr); rc < 0) fail(Stage::create, rc);
    s.headerWritten = true;
    if (coverStream) {
        ffmpeg::PacketPtr picture = ffmpeg::makePacket();
        if (int rc = av_new_packet(picture.get(), int(settings.cover.size())); rc < 0) fail(Stage::create, rc);
        std::memcpy(picture->data, settings.cover.data(), settings.cover.size());
        picture->stream_index = coverStream->index;
        picture->flags |= AV_PKT_FLAG_KEY;
        if (int rc = av_write_frame(s.output, picture.get()); rc < 0) fail(Stage::create, rc);
    }

    s.frameSize = aac ? c->frame_size : 4096;
    s.frame = ffmpeg::makeFrame();
    s.packet = ffmpeg::makePacket();
    s.frame->format = c->sample_fmt;
    s.frame->sample_rate = c->sample_rate;
    s.frame->nb_samples = s.frameSize;
    av_channel_layout_copy(&s.frame->ch_layout, &c->ch_layout);
    if (int rc = av_frame_get_buffer(s.frame.get(), 0); rc < 0) fail(Stage::create, rc);
}

AudioEncodingWriter::~AudioEncodingWriter() = default;

void AudioEncodingWriter::append(const float* interleaved, std::int64_t frames) {
    State& s = *state_;
    if (s.finished) fail(Stage::append, "the file is already finished");
    std::int64_t done = 0;
    while (done < frames) {
        if (s.filled == 0)
            if (int rc = av_frame_make_writable(s.frame.get()); rc < 0) fail(Stage::append, rc);
        const int n = int(std::min<std::int64_t>(frames - done, s.frameSize - s.filled));
        s.convert(interleaved + done * s.settings.channels, n);
        s.filled += n;
        done += n;
        if (s.filled == s.frameSize) s.send(Stage::append);
    }
    s.appended += frames;
}

void AudioEncodingWriter::finish() {
    State& s = *state_;
    if (s.finished) return;
    if (s.filled > 0) s.send(Stage::finish);
    if (int rc = avcodec_send_frame(s.codec.get(), nullptr); rc < 0 && rc != AVERROR_EOF) fail(Stage::finish, rc);
    s.drain(Stage::finish);
    if (int rc = av_write_trailer(s.output); rc < 0) fail(Stage::finish, rc);
    if (int rc = avio_closep(&s.output->pb); rc < 0) fail(Stage::finish, rc);
    s.finished = true;
}

std::int64_t AudioEncodingWriter::framesAppended() const { return state_->appended; }

}  // namespace tarvello
