#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {
namespace {

struct SwrCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct LayoutCloser {
    void operator()(AVChannelLayout* l) const {
        av_channel_layout_uninit(l);
        delete l;
    }
};

using FormatPtr = ffmpeg::InputPtr;

// Packet size asked of demuxers that cut raw PCM into packets themselves.
constexpr std::int64_t pcmPacketBytes = 65536;

int firstAudioStream(const AVFormatContext* fmt) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
    return -1;
}

AudioTrackFacts factsOf(const AVFormatContext* fmt, int index) {
    const AVStream* stream = fmt->streams[index];
    AudioTrackFacts facts;
    facts.streamIndex = index;
    if (fmt->duration > 0) {
        // The file's end as seen from the track's start (a transport stream may start at 1.4 s).
        facts.duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
        if (fmt->start_time != AV_NOPTS_VALUE && stream->start_time != AV_NOPTS_VALUE)
            facts.duration = std::max(0.0, facts.duration + static_cast<double>(fmt->start_time) / AV_TIME_BASE -
                                               static_cast<double>(stream->start_time) * av_q2d(stream->time_base));
    } else if (stream->duration > 0) {
        facts.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
    facts.sampleRate = stream->codecpar->sample_rate > 0 ? stream->codecpar->sample_rate : 0;
    facts.channels = stream->codecpar->ch_layout.nb_channels;
    if (stream->codecpar->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && facts.channels > 0) {
        std::unique_ptr<AVChannelLayout, LayoutCloser> copy(new AVChannelLayout{});
        if (av_channel_layout_copy(copy.get(), &stream->codecpar->ch_layout) == 0) facts.layout = std::move(copy);
    }
    return facts;
}

// The decoder's samples as interleaved float at their own rate; the same
// layout on both sides, so nothing is remixed.
std::unique_ptr<SwrContext, SwrCloser> makeConverter(std::int64_t channels, AVSampleFormat inFormat, int rate) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, static_cast<int>(channels));
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, inFormat, rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    std::unique_ptr<SwrContext, SwrCloser> swr(raw);
    if (made < 0 || !swr) return nullptr;
    if (swr_init(swr.get()) < 0) return nullptr;
    return swr;
}

// Converted samples waiting to be handed out: appended at the back, taken from
// the front, in one run of memory so that both are plain copies. Room is not
// zeroed before the converter writes it.
class PendingSamples {
public:
    std::size_t size() const { return end_ - start_; }
    const float* data() const { return buffer_.get() + start_; }

    // Room for `count` more samples at the back; commit() keeps the first of them.
    float* reserveBack(std::size_t count) {
        if (start_ > 0 && start_ >= size()) {
            // More has been taken than is left: what is left moves to the front.
            std::memmove(buffer_.get(), data(), size() * sizeof(float));
            end_ -= start_;
            start_ = 0;
        }
        if (end_ + count > capacity_) {
            const std::size_t capacity = std::max(end_ + count, 2 * capacity_);
            auto grown = std::make_unique_for_overwrite<float[]>(capacity);
            if (size() > 0) std::memcpy(grown.get(), data(), size() * sizeof(float));
            end_ -= start_;
            start_ = 0;
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        reserved_ = count;
        return buffer_.get() + end_;
    }
    void commit(std::size_t count) {
        end_ += std::min(count, reserved_);
        reserved_ = 0;
    }

    void append(const float* samples, std::size_t count) {
        std::memcpy(reserveBack(count), samples, count * sizeof(float));
        commit(count);
    }
    void dropFront(std::size_t count) {
        start_ += std::min(count, size());
        if (start_ == end_) start_ = end_ = 0;
    }

private:
    std::unique_ptr<float[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t reserved_ = 0;
};

}  // namespace

struct LoudnessTrackReader::Impl {
    std::string path;
    FormatPtr fmt;
    ffmpeg::CodecPtr decoder;
    std::unique_ptr<SwrContext, SwrCloser> toFloat;    // decoder format to float, same rate
    int toFloatFormat = AV_SAMPLE_FMT_NONE;            // the sample format toFloat takes
    // Source rate to output rate: the writers' own converter, so that a
    // measurement at the rate a file is written reads the samples written.
    std::unique_ptr<AudioResampler> resampler;
    std::vector<float> resampled;
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    AudioTrackFacts facts;
    Options options;
    std::int64_t channels = 0;
    int sourceRate = 0;
    int outRate = 0;
    AVRational timeBase{0, 1};
    std::int64_t startTicks = 0;  // the track's own start, in timeBase
    int blockAlign = 0;           // PCM only: bytes of one frame

    std::optional<std::int64_t> firstFrame;  // range in source frames from the track's start
    std::optional<std::int64_t> endFrame;
    std::int64_t nextPosition = 0;  // source frame of the next decoded frame without a time
    bool rangeOutside = false;      // the range starts at or past the track's end
    bool decodedAny = false;        // the decoder gave at least one frame

    std::optional<double> origin;
    std::int64_t sourceFrames = 0;
    std::int64_t emittedFrames = 0;
    bool decoderDrained = false;
    bool sentFlush = false;
    bool sourceEnded = false;
    PendingSamples pending;
    std::vector<float> sourceFloats;  // converted at the source rate, before the rate converter
    std::vector<const std::uint8_t*> planes;  // of the frame being converted
    Status status = Status::reading;
    std::string error;

    void fail(std::string text) {
        // A read ended by the stop is a cancellation, not a damaged file.
        if (ffmpeg::stopRequested(fmt.get())) {
            status = Status::cancelled;
            return;
        }
        status = Status::failed;
        error = std::move(text);
    }

    void fail(const MediaError& e) { fail(e.localizedDescription()); }

    // Appends converted floats of retained source samples to `pending`.
    bool convert(const std::uint8_t** data, int frames) {
        const auto count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
        // Without a rate change the floats go straight to the samples handed out.
        float* target = nullptr;
        if (resampler) {
            if (sourceFloats.size() < count) sourceFloats.resize(count);
            target = sourceFloats.data();
        } else {
            target = pending.reserveBack(count);
        }
        std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(target)};
        const int n = swr_convert(toFloat.get(), out, frames, data, frames);
        if (!resampler) pending.commit(n < 0 ? 0 : static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
        if (n < 0) {
            fail(ffmpegErrorText(n));
            return false;
        }
        if (!resampler) {
            sourceFrames += n;
            return true;
        }
        return feedSourceFloats(target, n);
    }

    bool feedSourceFloats(const float* samples, int frames) {
        if (frames <= 0) return true;
        sourceFrames += frames;
        if (!resampler) {
            pending.append(samples, static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
            return true;
        }
        return resample(samples, frames);
    }

    bool resample(const float* input, int frames) {
        resampled.clear();
        try {
            if (input) resampler->process(input, static_cast<std::size_t>(frames), resampled);
            else resampler->finish(resampled);
        } catch (const MediaError& e) {
            fail(e);
            return false;
        }
        if (!resampled.empty()) pending.append(resampled.data(), resampled.size());
        return true;
    }

    // Handles one decoded frame: trims it to the range and converts it.
    bool takeFrame() {
        decodedAny = true;
        // The converters are set up for one layout and rate; a frame of another
        // (2.0 after 5.1 in a broadcast capture) would be read past its planes.
        try {
            ffmpeg::requireSameSoundFormat(frame.get(), static_cast<int>(channels), sourceRate, path);
        } catch (const MediaError& e) {
            fail(e);
            return false;
        }
        if (frame->format != toFloatFormat) {
            toFloat = makeConverter(channels, static_cast<AVSampleFormat>(frame->format), sourceRate);
            toFloatFormat = frame->format;
            if (!toFloat) {
                fail(av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)) ?: "sample format");
                return false;
            }
        }
        std::int64_t position = nextPosition;
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE && timeBase.den > 0)
            position = av_rescale_q(frame->best_effort_timestamp - startTicks, timeBase, AVRational{1, sourceRate});
        nextPosition = position + frame->nb_samples;
        std::int64_t skip = 0;
        std::int64_t take = frame->nb_samples;
        if (firstFrame && position < *firstFrame) skip = std::min<std::int64_t>(*firstFrame - position, take);
        if (endFrame) take = std::min<std::int64_t>(take, *endFrame - position);
        if (endFrame && position + frame->nb_samples >= *endFrame) sourceEnded = true;
        if (take <= skip) return true;
        if (!origin) origin = static_cast<double>(position + skip) / sourceRate;

        const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
        planes.resize(static_cast<std::size_t>(planar ? channels : 1));
        for (std::size_t p = 0; p < planes.size(); ++p)
            planes[p] = frame->extended_data[p] + skip * bytes * (planar ? 1 : channels);
        return convert(planes.data(), static_cast<int>(take - skip));
    }

    // Closes the stream: drains the resampler and fixes the length the source implies at the output rate.
    void finishSource() {
        if (status != Status::reading) return;
        // Undecodable sound (every packet rejected, sound data past the end) is
        // no silence; only a range beyond the end may hold nothing.
        if (!decodedAny && !rangeOutside) {
            fail(MediaError(MediaError::Case::noSamples, path));
            return;
        }
        // The converter ends the stream at the exact length the source implies.
        if (resampler && !resample(nullptr, 0)) return;
        decoderDrained = true;
    }

    // Decodes until `pending` holds `frames` frames or the source ends.
    void fill(std::int64_t frames, std::stop_token stop) {
        while (status == Status::reading && !decoderDrained &&
               static_cast<std::int64_t>(pending.size()) < frames * channels) {
            if (stop.stop_requested()) {
                status = Status::cancelled;
                return;
            }
            if (sourceEnded) {
                finishSource();
                return;
            }
            int got = avcodec_receive_frame(decoder.get(), frame.get());
            if (got == 0) {
                const bool ok = takeFrame();
                av_frame_unref(frame.get());
                if (!ok) return;
                continue;
            }
            if (got == AVERROR_EOF) {
                finishSource();
                return;
            }
            if (got != AVERROR(EAGAIN)) {
                fail(ffmpegErrorText(got));
                return;
            }
            if (sentFlush) {
                finishSource();
                return;
            }
            const int read = av_read_frame(fmt.get(), packet.get());
            if (read == AVERROR_EOF) {
                avcodec_send_packet(decoder.get(), nullptr);
                sentFlush = true;
                continue;
            }
            if (read < 0) {
                fail(ffmpegErrorText(read));
                return;
            }
            // A PCM packet torn inside a frame is cut to whole frames; a torn rest alone is dropped.
            if (packet->stream_index == facts.streamIndex && ffmpeg::trimToWholeFrames(packet.get(), blockAlign)) {
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                // A damaged packet is skipped, as players do; other failures end the read.
                if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
                    av_packet_unref(packet.get());
                    fail(ffmpegErrorText(sent));
                    return;
                }
            }
            av_packet_unref(packet.get());
        }
    }
};

std::optional<AudioTrackFacts> LoudnessTrackReader::probe(const std::filesystem::path& file, std::stop_token stop) {
    FormatPtr fmt;
    try {
        fmt = ffmpeg::openInput(file.string(), std::move(stop));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int index = firstAudioStream(fmt.get());
    if (index < 0) return std::nullopt;
    return factsOf(fmt.get(), index);
}

LoudnessTrackReader::LoudnessTrackReader(const std::filesystem::path& file, const Options& options)
    : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.options = options;
    d.path = file.string();
    try {
        d.fmt = ffmpeg::openInput(d.path, options.stop);
    } catch (const MediaError& e) {
        if (e.errorCase() == MediaError::Case::notRegularFile) throw;
        throw TrackReadError("cannot open the file");
    }
    const int index = firstAudioStream(d.fmt.get());
    if (index < 0) throw TrackReadError("no audio track");
    d.facts = factsOf(d.fmt.get(), index);
    AVStream* stream = d.fmt->streams[index];
    for (unsigned i = 0; i < d.fmt->nb_streams; ++i)
        d.fmt->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw TrackReadError("no decoder");
    d.decoder.reset(avcodec_alloc_context3(codec));
    if (!d.decoder || avcodec_parameters_to_context(d.decoder.get(), stream->codecpar) < 0)
        throw TrackReadError("decoder parameters");
    d.decoder->thread_count = 1;
    d.decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(d.decoder.get(), codec, nullptr) < 0) throw TrackReadError("cannot open the decoder");
    d.channels = d.decoder->ch_layout.nb_channels;
    d.sourceRate = d.decoder->sample_rate;
    if (d.channels < 1 || d.sourceRate < 1) throw TrackReadError("no channels or rate");
    // An implausible header (a 1 Hz WAV) is refused before anything is converted.
    if (!isSupportedSampleRate(d.sourceRate))
        throw MediaError(MediaError::Case::unsupportedSampleRate, d.path, sampleRateText(d.sourceRate));
    // PCM in packets of a few thousand bytes costs more in handling than in
    // decoding; larger ones give the same samples.
    if (const std::string_view demuxer = d.fmt->iformat ? d.fmt->iformat->name : "";
        (demuxer == "wav" || demuxer == "w64") && d.fmt->priv_data)
        av_opt_set_int(d.fmt->priv_data, "max_size", pcmPacketBytes, 0);
    d.timeBase = stream->time_base;
    d.startTicks = ffmpeg::streamStartTicks(stream);
    if (ffmpeg::describeStream(stream).isPCM) d.blockAlign = stream->codecpar->block_align;
    d.outRate = d.sourceRate;
    if (options.outputRate) {
        const double r = *options.outputRate;
        if (!std::isfinite(r) || !isSupportedSampleRate(r)) throw TrackReadError("bad output rate");
        d.outRate = static_cast<int>(std::lround(r));
    }
    d.toFloat = makeConverter(d.channels, d.decoder->sample_fmt, d.sourceRate);
    if (!d.toFloat) throw TrackReadError("cannot convert the samples");
    d.toFloatFormat = d.decoder->sample_fmt;
    if (d.outRate != d.sourceRate) {
        try {
            d.resampler = std::make_unique<AudioResampler>(d.sourceRate, d.outRate, static_cast<int>(d.channels));
        } catch (const MediaError&) {
            throw TrackReadError("cannot convert the rate");
        }
    }
    if (options.rangeStart) {
        const double start = std::max(0.0, *options.rangeStart);
        d.firstFrame = static_cast<std::int64_t>(std::llround(start * d.sourceRate));
        if (options.rangeLength)
            d.endFrame = *d.firstFrame + static_cast<std::int64_t>(std::llround(std::max(0.0, *options.rangeLength) * d.sourceRate));
        if (start > 0) {
            const std::int64_t ts =
                d.startTicks + av_rescale_q(*d.firstFrame, AVRational{1, d.sourceRate}, stream->time_base);
            // Without a working seek the reader decodes from the start and trims.
            if (av_seek_frame(d.fmt.get(), index, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
                avcodec_flush_buffers(d.decoder.get());
                d.rangeOutside = d.facts.duration > 0 && start >= d.facts.duration;
            }
        }
    }
}

LoudnessTrackReader::~LoudnessTrackReader() = default;

const AudioTrackFacts& LoudnessTrackReader::facts() const { return impl_->facts; }
std::int64_t LoudnessTrackReader::channels() const { return impl_->channels; }
double LoudnessTrackReader::outputRate() const { return impl_->outRate; }
LoudnessTrackReader::Status LoudnessTrackReader::status() const { return impl_->status; }
const std::string& LoudnessTrackReader::errorText() const { return impl_->error; }

void LoudnessTrackReader::cancel() {
    if (impl_->status == Status::reading) impl_->status = Status::cancelled;
}

std::optional<LoudnessTrackReader::Chunk> LoudnessTrackReader::next(std::stop_token stop) {
    Chunk chunk;
    if (!next(chunk, std::move(stop))) return std::nullopt;
    return chunk;
}

bool LoudnessTrackReader::next(Chunk& chunk, std::stop_token stop) {
    auto& d = *impl_;
    chunk.samples.clear();
    const std::int64_t frames = std::max<std::int64_t>(d.options.maximumChunkFrames, 1);
    d.fill(frames, stop);
    if (d.status != Status::reading) return false;
    const std::int64_t available = std::min<std::int64_t>(static_cast<std::int64_t>(d.pending.size()) / d.channels, frames);
    if (available == 0) {
        d.status = Status::completed;
        return false;
    }
    chunk.time = d.origin.value_or(0) + static_cast<double>(d.emittedFrames) / d.outRate;
    const auto n = static_cast<std::ptrdiff_t>(available * d.channels);
    chunk.samples.assign(d.pending.data(), d.pending.data() + n);
    d.pending.dropFront(static_cast<std::size_t>(n));
    d.emittedFrames += available;
    return true;
}

}  // namespace tarvello
