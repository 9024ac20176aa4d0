/*
 * Reads a sound file as one plane of samples per channel, from a position that moves with each
 * read. read seeks if the position lies outside the kept stretch or its reach, lets decodeUntil
 * append decoded frames to the planes in State, copies the wanted part out and drops old frames.
 * The planes, keptStart and decodedEnd describe one stretch of the source and must change
 * together. The constructor also settles the sample form and the length, for which it may decode
 * the whole file once.
 */
#include "Platform/Media/PlanarSoundFile.h"

#include <algorithm>
#include <span>

#include <sys/stat.h>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarvello {

namespace {
// Frames kept behind the read position, so that a resampler's halo re-reads
// without a seek.
constexpr std::int64_t planarKeptFrames = 16384;

// Appends the decoded frame from sample `skip` on to each channel's plane, as scaled floats or as
// plain integers. Interleaved input starts at channel c and steps by the channel count: in stereo,
// the right channel is read from 1, 3, 5. Planar input has a pointer per channel and steps by 1.
template <typename T>
void appendPlanes(const AVFrame* frame, bool planar, int channels, std::int64_t skip, double scale, bool toFloat,
                  std::vector<std::vector<float>>& floats, std::vector<std::vector<std::int32_t>>& ints) {
    const std::int64_t n = frame->nb_samples;
    for (int c = 0; c < channels; ++c) {
        const T* src = planar ? reinterpret_cast<const T*>(frame->extended_data[c])
                              : reinterpret_cast<const T*>(frame->extended_data[0]) + c;
        const std::int64_t step = planar ? 1 : channels;
        // Grown once per frame, not per sample: a page of a long programme is read many times.
        if (toFloat) {
            auto& plane = floats[std::size_t(c)];
            const std::size_t at = plane.size();
            // A skip of the whole frame adds nothing.
            plane.resize(at + std::size_t(std::max<std::int64_t>(n - skip, 0)));
            float* dst = plane.data() + at;
            for (std::int64_t f = skip; f < n; ++f) *dst++ = float(double(src[f * step]) * scale);
        } else {
            auto& plane = ints[std::size_t(c)];
            const std::size_t at = plane.size();
            plane.resize(at + std::size_t(std::max<std::int64_t>(n - skip, 0)));
            std::int32_t* dst = plane.data() + at;
            for (std::int64_t f = skip; f < n; ++f) *dst++ = std::int32_t(src[f * step]);
        }
    }
}
}  // namespace

struct PlanarSoundFile::State {
    std::string name;
    ffmpeg::InputPtr input;
    ffmpeg::CodecPtr decoder;
    ffmpeg::FramePtr frame;
    // Built from raw pointers to the input and the decoder. Declared after them, it is destroyed
    // before them.
    std::unique_ptr<ffmpeg::FrameDecoder> frames;
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    std::int64_t startTicks = 0;
    int blockAlign = 0;
    // Decoded frames [keptStart, keptStart + kept size), per channel.
    std::int64_t keptStart = 0;
    // One of the two sets is filled, according to form_; the other keeps its empty planes.
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<std::int32_t>> ints;
    std::int64_t decodedEnd = 0;  // source frame the decoder delivers next
    bool ended = false;
    // Set by a seek until the first frame that reaches the target has been decoded.
    std::optional<std::int64_t> seekTarget;
    // When set, read stops at length_ even if the decoder has more to give.
    bool endsAtLength = false;
};

PlanarSoundFile::PlanarSoundFile(const std::filesystem::path& path, std::stop_token stop)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.name = path.string();
    s.input = ffmpeg::openInput(s.name, stop);
    s.streamIndex = ffmpeg::selectStream(s.input.get(), AVMEDIA_TYPE_AUDIO, -1, s.name);
    AVStream* stream = s.input->streams[s.streamIndex];
    for (unsigned i = 0; i < s.input->nb_streams; ++i)
        if (int(i) != s.streamIndex) s.input->streams[i]->discard = AVDISCARD_ALL;
    s.timeBase = stream->time_base;
    s.startTicks = ffmpeg::streamStartTicks(stream);
    track_ = ffmpeg::describeStream(stream);
    // Both values are divisors, steps or sizes further on, so a stream without them is refused
    // before a decoder is opened.
    if (track_.sampleRate <= 0 || track_.channels <= 0)
        throw MediaError(MediaError::Case::unsupported, s.name, "no sample rate or channel count");
    // Stays 0 for sound that is not PCM, which also turns off the comparisons with the file size.
    if (track_.isPCM) s.blockAlign = stream->codecpar->block_align;
    s.decoder = ffmpeg::openDecoder(s.name, stream);
    s.frame = ffmpeg::makeFrame();
    s.frames = std::make_unique<ffmpeg::FrameDecoder>(s.input.get(), s.streamIndex, s.decoder.get(), s.name,
                                                      s.blockAlign);
    const AVSampleFormat format = AVSampleFormat(stream->codecpar->format);
    // Integers are handed out when all 32 bits are in use or nothing is said about them. A stream
    // that states 24 significant bits in 32-bit samples is delivered as float.
    const bool int32Stream = av_get_packed_sample_fmt(format) == AV_SAMPLE_FMT_S32 &&
                             (stream->codecpar->bits_per_raw_sample == 0 || stream->codecpar->bits_per_raw_sample == 32);
    form_ = int32Stream ? SampleForm::int32 : SampleForm::float32;
    s.floats.resize(std::size_t(track_.channels));
    s.ints.resize(std::size_t(track_.channels));

    // Lossy streams state their length with the encoder's delay and padding
    // (MP3), or as an estimate from the bit rate (raw AAC): only MPEG-4's
    // statement is exact, otherwise what the decoder delivers is the length.
    const AVCodecDescriptor* codec = avcodec_descriptor_get(stream->codecpar->codec_id);
    const bool lossy = !track_.isPCM && codec && (codec->props & AV_CODEC_PROP_LOSSY);
    if (auto stated = ffmpeg::statedAudioFrames(s.input.get(), stream)) {
        length_ = *stated;
        // What the decoder gives past it is the encoder's padding.
        s.endsAtLength = true;
    } else if (lossy || !(stream->duration != AV_NOPTS_VALUE && stream->duration > 0)) {
        // Decodes the file to its end and rewinds, so the decoder, the frame and the planes must
        // be set up before this point.
        length_ = countByDecoding();
        lengthDecoded_ = true;
    } else {
        // Converts ticks to sample frames: 2500 ticks of 1/1000 s at 48000 Hz are 120000 frames.
        length_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, track_.sampleRate});
    }
    // A block is the bytes of one frame over all channels, so the file size bounds the frames it
    // can hold: 4,000,000 bytes at 4 bytes a frame hold at most 1,000,000. A greater stated length
    // is flagged, not corrected.
    if (s.blockAlign > 0) {
        struct stat st {};
        if (::stat(s.name.c_str(), &st) == 0 && length_ > std::int64_t(st.st_size) / s.blockAlign) lengthExceedsFile_ = true;
    }
}

PlanarSoundFile::~PlanarSoundFile() = default;

// Can shorten the sound but not lengthen it; a negative or greater length is ignored. The flag is
// worked out anew because the shorter length may fit the file.
void PlanarSoundFile::endAt(std::int64_t frames) {
    State& s = *state_;
    if (frames < 0 || frames >= length_) return;
    length_ = frames;
    s.endsAtLength = true;
    lengthExceedsFile_ = false;
    if (s.blockAlign > 0) {
        struct stat st {};
        if (::stat(s.name.c_str(), &st) == 0 && length_ > std::int64_t(st.st_size) / s.blockAlign) lengthExceedsFile_ = true;
    }
}

std::optional<int> PlanarSoundFile::bitDepth() const {
    return track_.bitsPerSample > 0 ? std::optional<int>(track_.bitsPerSample) : std::nullopt;
}

// Counts what the decoder delivers without keeping any samples, then goes back to the start, as
// the decoder is at its end.
std::int64_t PlanarSoundFile::countByDecoding() {
    State& s = *state_;
    std::int64_t total = 0;
    while (s.frames->next(s.frame.get())) {
        total += s.frame->nb_samples;
        av_frame_unref(s.frame.get());
    }
    seekTo(0);
    return total;
}

// Moves the decoder to or before the frame and empties the planes. The exact start is left to
// decodeUntil, because a container can often be entered just at certain packets.
void PlanarSoundFile::seekTo(std::int64_t frame) {
    State& s = *state_;
    const std::int64_t ts = av_rescale_q(frame, AVRational{1, track_.sampleRate}, s.timeBase) + s.startTicks;
    // If the wanted time cannot be reached, the start of the stream is tried; decodeUntil then
    // skips all that lies before the target. If that fails too, the seek throws and the kept
    // samples are untouched.
    if (av_seek_frame(s.input.get(), s.streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0)
        if (int rc = av_seek_frame(s.input.get(), s.streamIndex, s.startTicks, AVSEEK_FLAG_BACKWARD); rc < 0)
            ffmpeg::throwReadFailure(s.input.get(), MediaError::Case::readFailed, s.name, rc);
    // The packet reader and the decoder may both hold data from the old place, which would
    // otherwise come out as the first samples of the new one.
    s.frames->restart();
    avcodec_flush_buffers(s.decoder.get());
    for (auto& plane : s.floats) plane.clear();
    for (auto& plane : s.ints) plane.clear();
    // Both ends are set to the target, although the decoder may start earlier, because frames
    // before the target are not appended.
    s.keptStart = frame;
    s.decodedEnd = frame;
    s.seekTarget = frame;
    s.ended = false;
}

// Appends decoded frames until the kept stretch reaches `end` or the source ends. It works in
// whole decoded frames, so it usually goes past `end`; the surplus serves the next read.
void PlanarSoundFile::decodeUntil(std::int64_t end) {
    State& s = *state_;
    const int channels = track_.channels;
    while (!s.ended && s.decodedEnd < end) {
        if (!s.frames->next(s.frame.get())) {
            s.ended = true;
            break;
        }
        // The planes and the frame arithmetic rest on one channel count and rate for the whole
        // file, so a change in mid-stream ends the read. The frame is released before the error
        // goes on.
        try {
            ffmpeg::requireSameSoundFormat(s.frame.get(), channels, track_.sampleRate, s.name);
        } catch (...) {
            av_frame_unref(s.frame.get());
            throw;
        }
        std::int64_t skip = 0;
        if (s.seekTarget) {
            // After a seek the decoder starts at or before the target.
            const std::int64_t ts = s.frame->best_effort_timestamp;
            // While a target is pending decodedEnd equals it, so a frame without a timestamp is
            // taken to start at the target.
            const std::int64_t start = ts == AV_NOPTS_VALUE ? s.decodedEnd
                                                            : av_rescale_q(ts - s.startTicks, s.timeBase,
                                                                           AVRational{1, track_.sampleRate});
            // For target 10000, a frame of 1024 samples starting at 9216 skips 784 and adds 240,
            // and the seek is done. One that starts at 8192 is skipped whole, adds nothing and
            // leaves the target pending.
            skip = std::clamp<std::int64_t>(*s.seekTarget - start, 0, s.frame->nb_samples);
            if (skip < s.frame->nb_samples) s.seekTarget.reset();
        }
        const AVFrame* f = s.frame.get();
        const AVSampleFormat format = AVSampleFormat(f->format);
        const bool planar = av_sample_fmt_is_planar(format);
        const bool toFloat = form_ == SampleForm::float32;
        switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            // Dividing by 128 gives 0 to just under 2, and the loop takes 1 from the samples just
            // appended: 0 becomes -1, 128 becomes 0. Earlier samples in the plane were shifted
            // already and must not be touched again.
            appendPlanes<std::uint8_t>(f, planar, channels, skip, 1.0 / 128, true, s.floats, s.ints);
            for (auto& plane : s.floats)  // unsigned 8-bit is offset by half the range
                for (std::size_t i = plane.size() - std::size_t(f->nb_samples - skip); i < plane.size(); ++i)
                    plane[i] -= 1.0f;
            break;
        case AV_SAMPLE_FMT_S16:
            appendPlanes<std::int16_t>(f, planar, channels, skip, 1.0 / 32768, true, s.floats, s.ints);
            break;
        case AV_SAMPLE_FMT_S32:
            // The one format that may go to either set of planes, as form_ decides.
            appendPlanes<std::int32_t>(f, planar, channels, skip, 1.0 / 2147483648.0, toFloat, s.floats, s.ints);
            break;
        case AV_SAMPLE_FMT_FLT:
            appendPlanes<float>(f, planar, channels, skip, 1.0, true, s.floats, s.ints);
            // Must run after the append and before decodedEnd moves, since it finds the new
            // samples at the end of the planes and their place from the old decodedEnd.
            silenceSoundless(f->nb_samples - skip);
            break;
        case AV_SAMPLE_FMT_DBL:
            appendPlanes<double>(f, planar, channels, skip, 1.0, true, s.floats, s.ints);
            silenceSoundless(f->nb_samples - skip);
            break;
        case AV_SAMPLE_FMT_S64:
            appendPlanes<std::int64_t>(f, planar, channels, skip, 1.0 / 9223372036854775808.0, true, s.floats, s.ints);
            break;
        default:
            av_frame_unref(s.frame.get());
            throw MediaError(MediaError::Case::unsupported, s.name, "sample format");
        }
        // Counts what was appended, not what was decoded, so that it stays the source position at
        // the end of the planes.
        s.decodedEnd += f->nb_samples - skip;
        av_frame_unref(s.frame.get());
    }
}

// Cleans the samples just appended and adds the number silenced to the tally, counting each
// stretch of the source once even when a seek back decodes it again. With 1000 frames counted,
// decodedEnd at 600 and 1024 appended, the end is 1624: the first 400 are silenced without
// counting, the last 624 are counted.
void PlanarSoundFile::silenceSoundless(std::int64_t appended) {
    State& s = *state_;
    if (appended <= 0) return;
    // The frames after those counted before a seek back are counted.
    const std::int64_t fresh = std::clamp<std::int64_t>(s.decodedEnd + appended - soundlessCountedTo_, 0, appended);
    std::int64_t silenced = 0;
    for (auto& plane : s.floats) {
        const std::span<float> added(plane.data() + plane.size() - std::size_t(appended), std::size_t(appended));
        silenceSoundlessSamples(added.first(std::size_t(appended - fresh)));
        silenced += silenceSoundlessSamples(added.last(std::size_t(fresh)));
    }
    // Takes the maximum so that reading an early part again does not set the mark back.
    soundlessCountedTo_ = std::max(soundlessCountedTo_, s.decodedEnd + appended);
    if (soundless_) soundless_->add(silenced);
}

// Fills the block with up to `frames` frames from position_ and moves the position past them.
// Fewer come back at the end of the sound, and 0 with empty planes when nothing is left.
std::int64_t PlanarSoundFile::read(std::int64_t frames, Block& block) {
    State& s = *state_;
    const int channels = track_.channels;
    block.form = form_;
    // The planes of the unused form are removed, and those in use are cleared but keep their
    // memory for the next read.
    block.floats.resize(form_ == SampleForm::float32 ? std::size_t(channels) : 0);
    block.ints.resize(form_ == SampleForm::int32 ? std::size_t(channels) : 0);
    for (auto& plane : block.floats) plane.clear();
    for (auto& plane : block.ints) plane.clear();
    block.frames = 0;
    // A position at or past the length makes the count 0 or negative, which the next line turns
    // into an empty read.
    if (s.endsAtLength) frames = std::min(frames, length_ - position_);
    if (frames <= 0) return 0;
    // A short way ahead is decoded through, not sought. With frames 20000 to 50000 kept, position
    // 18000 seeks, 66384 decodes on, and 66385 seeks.
    if (position_ < s.keptStart || position_ > s.decodedEnd + planarKeptFrames) seekTo(position_);
    decodeUntil(position_ + frames);
    const std::int64_t from = std::max(position_, s.keptStart);
    const std::int64_t to = std::min(position_ + frames, s.decodedEnd);
    const std::int64_t got = std::max<std::int64_t>(0, to - from);
    for (int c = 0; c < channels; ++c) {
        // Plane indexes count from keptStart, not from the start of the source.
        const std::size_t a = std::size_t(from - s.keptStart), b = a + std::size_t(got);
        if (form_ == SampleForm::float32)
            block.floats[std::size_t(c)].assign(s.floats[std::size_t(c)].begin() + std::ptrdiff_t(a),
                                                s.floats[std::size_t(c)].begin() + std::ptrdiff_t(b));
        else
            block.ints[std::size_t(c)].assign(s.ints[std::size_t(c)].begin() + std::ptrdiff_t(a),
                                              s.ints[std::size_t(c)].begin() + std::ptrdiff_t(b));
    }
    block.frames = got;
    position_ = from + got;
    // Keep only a short stretch behind the new position.
    const std::int64_t drop = std::max<std::int64_t>(0, position_ - planarKeptFrames - s.keptStart);
    // At position 50000 with keptStart 20000, 13616 frames go and keptStart becomes 33616, which
    // leaves 16384 behind the position. Frames decoded ahead of the position stay.
    if (drop > 0) {
        for (auto& plane : s.floats)
            if (!plane.empty()) plane.erase(plane.begin(), plane.begin() + std::ptrdiff_t(std::min<std::int64_t>(drop, std::int64_t(plane.size()))));
        for (auto& plane : s.ints)
            if (!plane.empty()) plane.erase(plane.begin(), plane.begin() + std::ptrdiff_t(std::min<std::int64_t>(drop, std::int64_t(plane.size()))));
        // Must move by the number of frames erased, or the plane indexes of the next read would
        // point at the wrong samples.
        s.keptStart += drop;
    }
    return got;
}

}  // namespace tarvello
