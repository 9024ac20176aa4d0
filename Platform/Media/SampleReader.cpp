#include "Platform/Media/SampleReader.h"

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {

struct SampleReader::State {
    ffmpeg::InputPtr input;
    ffmpeg::CodecPtr decoder;
    ffmpeg::PacketPtr packet;
    ffmpeg::FramePtr frame;
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    std::optional<std::int64_t> frameLimit;
    std::int64_t framesDecoded = 0;
    int blockAlign = 0;  // PCM only
    bool inputEnded = false;
    bool decoderEnded = false;
};

namespace {

template <typename T>
void convertSamples(const AVFrame* frame, int channels, bool planar, float scale, float offset,
                    std::vector<float>& out) {
    std::size_t start = out.size();
    std::size_t frames = std::size_t(frame->nb_samples);
    out.resize(start + frames * channels);
    float* dst = out.data() + start;
    for (int c = 0; c < channels; ++c) {
        const T* src = planar ? reinterpret_cast<const T*>(frame->extended_data[c])
                              : reinterpret_cast<const T*>(frame->extended_data[0]) + c;
        std::size_t step = planar ? 1 : std::size_t(channels);
        for (std::size_t f = 0; f < frames; ++f) dst[f * channels + c] = (float(src[f * step]) - offset) * scale;
    }
}

void appendFloat(const AVFrame* frame, int channels, const std::string& path, std::vector<float>& out) {
    auto format = AVSampleFormat(frame->format);
    bool planar = av_sample_fmt_is_planar(format);
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: convertSamples<std::uint8_t>(frame, channels, planar, 1.0f / 128, 128, out); break;
    case AV_SAMPLE_FMT_S16: convertSamples<std::int16_t>(frame, channels, planar, 1.0f / 32768, 0, out); break;
    case AV_SAMPLE_FMT_S32: convertSamples<std::int32_t>(frame, channels, planar, 1.0f / 2147483648.0f, 0, out); break;
    case AV_SAMPLE_FMT_FLT: convertSamples<float>(frame, channels, planar, 1.0f, 0, out); break;
    case AV_SAMPLE_FMT_DBL: convertSamples<double>(frame, channels, planar, 1.0f, 0, out); break;
    case AV_SAMPLE_FMT_S64:
        convertSamples<std::int64_t>(frame, channels, planar, 1.0f / 9223372036854775808.0f, 0, out);
        break;
    default: throw MediaError(MediaError::Case::unsupported, path, av_get_sample_fmt_name(format) ?: "sample format");
    }
}

}  // namespace

SampleReader::SampleReader(const std::filesystem::path& path, SampleReaderOptions options)
    : state_(std::make_unique<State>()), path_(path) {
    std::string name = path.string();
    state_->input = ffmpeg::openInput(name);
    state_->streamIndex = ffmpeg::selectStream(state_->input.get(), AVMEDIA_TYPE_AUDIO, options.trackIndex, name);
    AVStream* stream = state_->input->streams[state_->streamIndex];
    state_->timeBase = stream->time_base;
    // Other streams are never decoded; dropping them early saves demuxing work.
    for (unsigned i = 0; i < state_->input->nb_streams; ++i)
        if (int(i) != state_->streamIndex) state_->input->streams[i]->discard = AVDISCARD_ALL;

    track_ = ffmpeg::describeStream(stream);
    if (track_.sampleRate <= 0 || track_.channels <= 0)
        throw MediaError(MediaError::Case::unsupported, name, "no sample rate or channel count");

    if (track_.isPCM) state_->blockAlign = stream->codecpar->block_align;
    state_->frameLimit = ffmpeg::statedAudioFrames(state_->input.get(), stream);
    state_->decoder = ffmpeg::openDecoder(name, stream);
    state_->packet = ffmpeg::makePacket();
    state_->frame = ffmpeg::makeFrame();

    outputRate_ = options.sampleRate > 0 ? options.sampleRate : track_.sampleRate;
    outputChannels_ = options.channels > 0 ? options.channels : track_.channels;
    if (options.matrix) {
        matrix_ = *options.matrix;
        if (matrix_.inputs != track_.channels || matrix_.outputs != outputChannels_ ||
            matrix_.gains.size() != std::size_t(matrix_.inputs) * matrix_.outputs)
            throw MediaError(MediaError::Case::invalidArgument, name, "mixing matrix does not fit the channels");
    } else if (!ChannelMatrix::makeDefault(track_.channels, outputChannels_, matrix_)) {
        throw MediaError(MediaError::Case::invalidArgument, name, "no mixing matrix for these channel counts");
    }
    mixes_ = !matrix_.isIdentity();
    if (outputRate_ != track_.sampleRate)
        resampler_ = std::make_unique<AudioResampler>(track_.sampleRate, outputRate_, outputChannels_);
}

SampleReader::~SampleReader() = default;

// Decodes at least one frame of source audio (interleaved float, source
// channels); false when the source has nothing more.
bool SampleReader::decodeMore(std::vector<float>& sourceFrames, std::optional<double>& firstTime) {
    State& s = *state_;
    std::string name = path_.string();
    while (!s.decoderEnded) {
        int rc = avcodec_receive_frame(s.decoder.get(), s.frame.get());
        if (rc >= 0) {
            if (!firstTime) {
                std::int64_t ts = s.frame->best_effort_timestamp;
                firstTime = ts == AV_NOPTS_VALUE ? 0.0 : double(ts) * av_q2d(s.timeBase);
            }
            int channels = s.frame->ch_layout.nb_channels;
            if (channels != track_.channels) {
                av_frame_unref(s.frame.get());
                throw MediaError(MediaError::Case::unsupported, name, "channel count changes inside the track");
            }
            std::size_t before = sourceFrames.size();
            appendFloat(s.frame.get(), channels, name, sourceFrames);
            std::int64_t got = s.frame->nb_samples;
            if (s.frameLimit && s.framesDecoded + got > *s.frameLimit) {
                got = std::max<std::int64_t>(*s.frameLimit - s.framesDecoded, 0);
                sourceFrames.resize(before + std::size_t(got) * std::size_t(channels));
            }
            s.framesDecoded += got;
            av_frame_unref(s.frame.get());
            if (got > 0) return true;
            continue;
        }
        if (rc == AVERROR_EOF) {
            s.decoderEnded = true;
            break;
        }
        if (rc != AVERROR(EAGAIN)) throw MediaError(MediaError::Case::decodeFailed, name, ffmpegErrorText(rc));
        if (s.inputEnded) {
            s.decoderEnded = true;
            break;
        }
        rc = av_read_frame(s.input.get(), s.packet.get());
        if (rc == AVERROR_EOF) {
            s.inputEnded = true;
            avcodec_send_packet(s.decoder.get(), nullptr);
            continue;
        }
        if (rc < 0) throw MediaError(MediaError::Case::readFailed, name, ffmpegErrorText(rc));
        if (s.packet->stream_index == s.streamIndex) {
            // A file cut inside a PCM frame: decode the whole frames, drop the torn rest.
            if (s.blockAlign > 0 && s.packet->size % s.blockAlign) s.packet->size -= s.packet->size % s.blockAlign;
            rc = avcodec_send_packet(s.decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN))
                throw MediaError(MediaError::Case::decodeFailed, name, ffmpegErrorText(rc));
        } else {
            av_packet_unref(s.packet.get());
        }
    }
    return false;
}

std::optional<PCMChunk> SampleReader::nextChunk() {
    while (!ended_) {
        std::vector<float> source;
        std::optional<double> firstTime;
        bool more = decodeMore(source, firstTime);
        if (firstTime && !origin_) origin_ = *firstTime;

        std::vector<float> mixed;
        const std::vector<float>* stage = &source;
        std::size_t frames = source.size() / std::size_t(track_.channels);
        if (mixes_ && frames) {
            matrix_.apply(source.data(), frames, mixed);
            stage = &mixed;
        }
        PCMChunk chunk;
        if (resampler_) {
            if (frames) resampler_->process(stage->data(), frames, chunk.samples);
            if (!more) resampler_->finish(chunk.samples);
        } else {
            chunk.samples = stage == &mixed ? std::move(mixed) : std::move(source);
        }
        if (!more) ended_ = true;
        chunk.frames = std::int64_t(chunk.samples.size() / std::size_t(outputChannels_));
        if (chunk.frames == 0) continue;
        chunk.startSeconds = origin_.value_or(0.0) + double(delivered_) / outputRate_;
        delivered_ += chunk.frames;
        return chunk;
    }
    return std::nullopt;
}

std::vector<float> SampleReader::readAll() {
    std::vector<float> all;
    while (auto chunk = nextChunk()) all.insert(all.end(), chunk->samples.begin(), chunk->samples.end());
    return all;
}

}  // namespace tarvello
