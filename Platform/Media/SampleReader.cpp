/*
 * Decodes one sound track into interleaved chunks, as floats or, where the source needs no change,
 * as 32-bit integers. The constructor opens the track and settles rate, channels and mixing
 * matrix; nextChunk() and nextIntegerChunk() then pull frames through decodeMore(), which also
 * drops frames before a seek target and cuts at the stated length. Floats pass through silencing,
 * mixing and resampling in that order, and deliver() stamps each chunk with its time. Both chunk
 * calls share the decoder, the end flag and the delivered count, so each goes on where the other
 * stopped.
 */
#include "Platform/Media/SampleReader.h"

#include <algorithm>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/WavSampleWords.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {

struct SampleReader::State {
    ffmpeg::InputPtr input;
    ffmpeg::CodecPtr decoder;
    ffmpeg::FramePtr frame;
    // Built on raw pointers to `input` and `decoder`, so it is declared after them and destroyed
    // before them.
    std::unique_ptr<ffmpeg::FrameDecoder> frames;
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    std::int64_t startTicks = 0;  // the track's own start, in timeBase
    std::stop_token stop;
    std::optional<std::int64_t> frameLimit;
    // The position in source frames; a seek sets it, so from then on it is no plain count of the
    // work done.
    std::int64_t framesDecoded = 0;
    int blockAlign = 0;  // PCM only
    std::optional<std::int64_t> seekTarget;  // source frame the next output starts at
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
        // Planar frames have one pointer per channel, packed ones hold all channels behind the
        // first. extended_data also reaches channels beyond the eight that fit AVFrame's data
        // array.
        const T* src = planar ? reinterpret_cast<const T*>(frame->extended_data[c])
                              : reinterpret_cast<const T*>(frame->extended_data[0]) + c;
        std::size_t step = planar ? 1 : std::size_t(channels);
        // The output is interleaved either way: frame 3 of channel 1 in stereo goes to index 7.
        // The offset comes off before scaling, so unsigned 8-bit 0 becomes -1 and 255 becomes
        // 127/128.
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
    // The name is null for a format the library does not know, hence the fallback text.
    default: throw MediaError(MediaError::Case::unsupported, path, av_get_sample_fmt_name(format) ?: "sample format");
    }
}

// Integer samples as the upper bits of 32 (full scale ±2^31), interleaved.
template <typename T>
void convertToUpperBits(const AVFrame* frame, int channels, bool planar, int shift, int offset,
                        std::vector<std::int32_t>& out) {
    std::size_t start = out.size();
    std::size_t frames = std::size_t(frame->nb_samples);
    out.resize(start + frames * channels);
    std::int32_t* dst = out.data() + start;
    if (!planar) {
        // Interleaved in and out: one pass in memory order, which vectorises.
        const T* src = reinterpret_cast<const T*>(frame->extended_data[0]);
        // Offset first, then shift: 8-bit 200 becomes 72, and 72 << 24 is 1207959552. The shift is
        // made on an unsigned word, so negative samples keep their bit pattern.
        const std::size_t count = frames * std::size_t(channels);
        for (std::size_t i = 0; i < count; ++i)
            dst[i] = std::int32_t(std::uint32_t(std::int32_t(src[i]) - offset) << shift);
        return;
    }
    for (int c = 0; c < channels; ++c) {
        const T* src = reinterpret_cast<const T*>(frame->extended_data[c]);
        for (std::size_t f = 0; f < frames; ++f)
            dst[f * channels + c] = std::int32_t(std::uint32_t(std::int32_t(src[f]) - offset) << shift);
    }
}

void appendUpperBits(const AVFrame* frame, int channels, const std::string& path, std::vector<std::int32_t>& out) {
    auto format = AVSampleFormat(frame->format);
    bool planar = av_sample_fmt_is_planar(format);
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: convertToUpperBits<std::uint8_t>(frame, channels, planar, 24, 128, out); break;
    case AV_SAMPLE_FMT_S16: convertToUpperBits<std::int16_t>(frame, channels, planar, 16, 0, out); break;
    case AV_SAMPLE_FMT_S32: convertToUpperBits<std::int32_t>(frame, channels, planar, 0, 0, out); break;
    default: throw MediaError(MediaError::Case::unsupported, path, av_get_sample_fmt_name(format) ?: "sample format");
    }
}

// 64-bit integers do not count, as they do not fit the 32-bit output; such sources are read as
// floats.
bool isIntegerFormat(AVSampleFormat format) {
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);
    return packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32;
}

// This pair of overloads lets decodeMore() pick the conversion by the type of the vector it fills.
void appendSamples(const AVFrame* frame, int channels, const std::string& path, std::vector<float>& out) {
    appendFloat(frame, channels, path, out);
}
void appendSamples(const AVFrame* frame, int channels, const std::string& path, std::vector<std::int32_t>& out) {
    appendUpperBits(frame, channels, path, out);
}

}  // namespace

bool SampleReader::isKnownPlainSampleFile(const std::filesystem::path& path) {
    return ffmpeg::isKnownPlainSampleFile(path.string());
}

bool SampleReader::isKnownPlainSampleFile(const OpenedFile& file) { return ffmpeg::isKnownPlainSampleFile(file); }

bool SampleReader::readsAsPlainSamples(const std::filesystem::path& path, std::stop_token stop) {
    try {
        return readsAsPlainSamples(OpenedFile::open(path), std::move(stop));
    } catch (...) {
        // Whatever is thrown on the way, from opening the file onwards, comes out as a plain no.
        return false;
    }
}

bool SampleReader::readsAsPlainSamples(const OpenedFilePtr& file, std::stop_token stop) {
    // Asked first, because a yes spares opening the demuxer.
    if (isKnownPlainSampleFile(*file)) return true;
    try {
        return !ffmpeg::readsCodedSound(ffmpeg::openInput(file, std::move(stop)).get());
    } catch (...) {
        return false;
    }
}

SampleReader::SampleReader(const std::filesystem::path& path, SampleReaderOptions options)
    : SampleReader((throwIfCancelled(options.stop), ffmpeg::openForReading(path.string())), std::move(options)) {}

SampleReader::SampleReader(const OpenedFilePtr& file, SampleReaderOptions options)
    : state_(std::make_unique<State>()), path_(file->path()) {
    std::string name = path_.string();
    state_->stop = options.stop;
    state_->input = ffmpeg::openInput(file, options.stop);
    state_->streamIndex = ffmpeg::selectStream(state_->input.get(), AVMEDIA_TYPE_AUDIO, options.trackIndex, name);
    AVStream* stream = state_->input->streams[state_->streamIndex];
    state_->timeBase = stream->time_base;
    state_->startTicks = ffmpeg::streamStartTicks(stream);
    // Other streams are never decoded; dropping them early saves demuxing work.
    for (unsigned i = 0; i < state_->input->nb_streams; ++i)
        if (int(i) != state_->streamIndex) state_->input->streams[i]->discard = AVDISCARD_ALL;

    track_ = ffmpeg::describeStream(stream);
    // Checked before anything divides by these values or sizes a buffer with them.
    if (track_.sampleRate <= 0 || track_.channels <= 0)
        throw MediaError(MediaError::Case::unsupported, name, "no sample rate or channel count");
    // A rate of 0 or less in the options means the track's own; the same holds for the channel
    // count below.
    outputRate_ = options.sampleRate > 0 ? options.sampleRate : track_.sampleRate;
    for (int rate : {track_.sampleRate, outputRate_})
        if (!isSupportedSampleRate(rate))
            throw MediaError(MediaError::Case::unsupportedSampleRate, name, sampleRateText(rate));

    // Stays 0 for coded sound, where bytes do not map to whole frames.
    if (track_.isPCM) state_->blockAlign = stream->codecpar->block_align;
    state_->frameLimit = ffmpeg::statedAudioFrames(state_->input.get(), stream);
    state_->decoder = ffmpeg::openDecoder(name, stream);
    state_->frame = ffmpeg::makeFrame();
    // A file cut inside a PCM frame: the whole frames are decoded, the torn rest dropped.
    state_->frames = std::make_unique<ffmpeg::FrameDecoder>(state_->input.get(), state_->streamIndex,
                                                            state_->decoder.get(), name, state_->blockAlign);

    outputChannels_ = options.channels > 0 ? options.channels : track_.channels;
    if (options.matrix) {
        matrix_ = *options.matrix;
        // A given matrix must match the track and the output and hold one gain per pair: stereo to
        // mono needs 2 gains, stereo to six channels 12.
        if (matrix_.inputs != track_.channels || matrix_.outputs != outputChannels_ ||
            matrix_.gains.size() != std::size_t(matrix_.inputs) * matrix_.outputs)
            throw MediaError(MediaError::Case::invalidArgument, name, "mixing matrix does not fit the channels");
    } else if (!ChannelMatrix::makeDefault(track_.channels, outputChannels_, matrix_)) {
        throw MediaError(MediaError::Case::invalidArgument, name, "no mixing matrix for these channel counts");
    }
    // An identity matrix is skipped altogether, which also keeps integer delivery possible.
    mixes_ = !matrix_.isIdentity();
    soundless_ = options.soundless;
    // Made for the output channels, because resampling comes after mixing. No resampler exists
    // when the rates are equal, and other methods test for that.
    if (outputRate_ != track_.sampleRate)
        resampler_ = std::make_unique<AudioResampler>(track_.sampleRate, outputRate_, outputChannels_);
}

SampleReader::~SampleReader() = default;

std::int64_t SampleReader::sourceFramesDecoded() const { return state_->framesDecoded; }

OpenedFilePtr SampleReader::opening() const { return ffmpeg::openingOf(state_->input.get()); }

std::stop_token SampleReader::stop() const { return state_->stop; }

bool SampleReader::deliversIntegers() const {
    return !mixes_ && !resampler_ && isIntegerFormat(state_->decoder->sample_fmt);
}

// Decodes at least one frame of source audio (interleaved, source channels);
// false when the source has nothing more.
template <typename Sample>
bool SampleReader::decodeMore(std::vector<Sample>& sourceFrames, std::optional<double>& firstTime) {
    State& s = *state_;
    std::string name = path_.string();
    // Goes round again when a frame leaves nothing, either because it lies before the seek target
    // or beyond the stated length.
    while (s.frames->next(s.frame.get())) {
        // Taken from the first frame this call meets, before anything is dropped from it; a
        // missing timestamp counts as the track's start.
        if (!firstTime) {
            std::int64_t ts = s.frame->best_effort_timestamp;
            firstTime = ts == AV_NOPTS_VALUE ? 0.0 : double(ts - s.startTicks) * av_q2d(s.timeBase);
        }
        // Converting a frame of another layout with this one's would read past its planes.
        try {
            ffmpeg::requireSameSoundFormat(s.frame.get(), track_.channels, track_.sampleRate, name);
        } catch (...) {
            // The frame is reused by later calls, so its buffers are let go before the error
            // travels on.
            av_frame_unref(s.frame.get());
            throw;
        }
        const int channels = track_.channels;
        // Where this frame's samples begin, so that dropping and cutting below touch no earlier
        // ones.
        std::size_t before = sourceFrames.size();
        appendSamples(s.frame.get(), channels, name, sourceFrames);
        std::int64_t got = s.frame->nb_samples;
        if (s.seekTarget) {
            // Frames before the target after a seek are dropped.
            std::int64_t ts = s.frame->best_effort_timestamp;
            // The frame's first sample as a source frame number: 500 ticks of 1/1000 s after the
            // start are frame 24000 at 48 kHz. Without a timestamp the frame is taken to follow
            // the position counted so far.
            std::int64_t start = ts == AV_NOPTS_VALUE
                                     ? s.framesDecoded
                                     : av_rescale_q(ts - s.startTicks, s.timeBase, AVRational{1, track_.sampleRate});
            // A target of 24100 and a frame of 1024 starting at 24000 drop 100 and leave 924. The
            // clamp gives 0 for a frame that starts after the target and the whole frame for one
            // that ends before it.
            std::int64_t drop = std::clamp<std::int64_t>(*s.seekTarget - start, 0, got);
            sourceFrames.erase(sourceFrames.begin() + std::ptrdiff_t(before),
                               sourceFrames.begin() + std::ptrdiff_t(before + std::size_t(drop) * channels));
            s.framesDecoded = start + drop;
            got -= drop;
            // The target stays set until something is left over, so several whole frames in a row
            // can be dropped.
            if (got > 0) s.seekTarget.reset();
        }
        if (s.frameLimit && s.framesDecoded + got > *s.frameLimit) {
            // At position 47500 with a limit of 48000, a frame of 1024 is cut to 500. Frames
            // wholly past the limit are cut to nothing.
            got = std::max<std::int64_t>(*s.frameLimit - s.framesDecoded, 0);
            sourceFrames.resize(before + std::size_t(got) * std::size_t(channels));
        }
        s.framesDecoded += got;
        av_frame_unref(s.frame.get());
        if (got > 0) return true;
    }
    return false;
}

template <typename Chunk>
bool SampleReader::deliver(Chunk& chunk) {
    chunk.frames = std::int64_t(chunk.samples.size() / std::size_t(outputChannels_));
    // No frames is not the end: the resampler may be holding its input back, so the callers go
    // round again.
    if (chunk.frames == 0) return false;
    // Worked out from the total delivered rather than added up chunk by chunk, so rounding does
    // not pile up: origin 0.5 and 48000 frames delivered at 48 kHz give 1.5 s.
    chunk.startSeconds = origin_.value_or(0.0) + double(delivered_) / outputRate_;
    delivered_ += chunk.frames;
    return true;
}

std::optional<PCMChunk> SampleReader::nextChunk() {
    while (!ended_) {
        throwIfCancelled(state_->stop);
        std::vector<float> source;
        std::optional<double> firstTime;
        bool more = decodeMore(source, firstTime);
        // Only the first timestamp sets the origin; later chunks are placed by counting frames.
        if (firstTime && !origin_) origin_ = *firstTime;
        // One such word through the converter's filter would silence a
        // stretch of its neighbours, or overflow them.
        if ((soundless_ || mixes_ || resampler_) && !isIntegerFormat(state_->decoder->sample_fmt)) {
            const std::int64_t silenced = silenceSoundlessSamples(source);
            if (soundless_) soundless_->add(silenced);
        }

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
            // At the end of the source the resampler still holds a tail, so the last pass runs
            // even without new frames. ended_ is set right after it, so the tail is drawn once.
            if (!more) resampler_->finish(chunk.samples);
        } else {
            // Without a resampler the buffer that holds the result is moved into the chunk, not
            // copied.
            chunk.samples = stage == &mixed ? std::move(mixed) : std::move(source);
        }
        if (!more) ended_ = true;
        if (deliver(chunk)) return chunk;
    }
    return std::nullopt;
}

std::optional<PCMIntegerChunk> SampleReader::nextIntegerChunk() {
    // Mixing and resampling work on floats only, so either one rules this call out, as does a
    // source that is not 8, 16 or 32-bit integer.
    if (!deliversIntegers())
        throw MediaError(MediaError::Case::invalidArgument, path_.string(), "integer samples need the source as it is");
    while (!ended_) {
        throwIfCancelled(state_->stop);
        PCMIntegerChunk chunk;
        std::optional<double> firstTime;
        bool more = decodeMore(chunk.samples, firstTime);
        if (firstTime && !origin_) origin_ = *firstTime;
        if (!more) ended_ = true;
        if (deliver(chunk)) return chunk;
    }
    return std::nullopt;
}

void SampleReader::seekToFrame(std::int64_t frame) {
    State& s = *state_;
    // Without a resampler source and output frames count alike, which is what lets delivered_ be
    // set to a source frame below.
    if (resampler_ || frame < 0) throw MediaError(MediaError::Case::invalidArgument, path_.string(), "seek");
    // Frame 48000 at 48 kHz is 1000 ticks of 1/1000 s, to which the track's own start is added.
    std::int64_t ts = av_rescale_q(frame, AVRational{1, track_.sampleRate}, s.timeBase) + s.startTicks;
    // Some demuxers refuse targets they cannot index (past the end of a FLAC
    // file): start from the top then and decode up to the target.
    if (av_seek_frame(s.input.get(), s.streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0)
        if (int rc = av_seek_frame(s.input.get(), s.streamIndex, s.startTicks, AVSEEK_FLAG_BACKWARD); rc < 0)
            ffmpeg::throwReadFailure(s.input.get(), MediaError::Case::readFailed, path_.string(), rc);
    // After the demuxer has moved, so that decoding begins anew from the new place.
    s.frames->restart();
    s.seekTarget = frame;
    // Provisional: decodeMore() replaces it with the position found from the frames it really
    // meets.
    s.framesDecoded = frame;
    // A reader that had reached its end can be read again from here.
    ended_ = false;
    delivered_ = frame;
    // Otherwise the first frame met after the seek would set the origin to its own time, and
    // deliver() would add the distance again: a seek to 2 s would be stamped near 4 s.
    if (!origin_) origin_ = 0.0;
}

// Reads from the current position, so after a seek it gives the rest, and once the end is reached
// an empty vector.
std::vector<float> SampleReader::readAll() {
    std::vector<float> all;
    while (auto chunk = nextChunk()) all.insert(all.end(), chunk->samples.begin(), chunk->samples.end());
    return all;
}

}  // namespace tarvello
