#include "Platform/Media/MovieWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/DescriptorIO.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/timecode.h>
}

namespace tarvello {

namespace {

constexpr int ioBufferSize = 1 << 18;

const char* muxerName(MovieWriter::FileType type) {
    switch (type) {
    case MovieWriter::FileType::quickTimeMovie: return "mov";
    case MovieWriter::FileType::mpeg4: return "mp4";
    case MovieWriter::FileType::appleM4V: return "ipod";
    }
    return "mov";
}

// The codec set-up of a format description made by hand (pictures passed through).
std::shared_ptr<const AVCodecParameters> parametersFor(const FormatDescription& description) {
    if (description.mediaType != FormatDescription::MediaType::video) return nullptr;
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par) return nullptr;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->width = description.width;
    par->height = description.height;
    switch (description.subtype) {
    case fourCharacterCode("AVdn"):
    case fourCharacterCode("AVdh"):
        par->codec_id = AV_CODEC_ID_DNXHD;
        par->format = AV_PIX_FMT_YUV422P;
        par->profile = description.subtype == fourCharacterCode("AVdh") ? FF_PROFILE_DNXHR_LB : FF_PROFILE_DNXHD;
        break;
    default: par->codec_id = AV_CODEC_ID_NONE; break;
    }
    // Tags are stored first character lowest.
    const std::uint32_t s = description.subtype;
    par->codec_tag = ((s >> 24) & 0xff) | ((s >> 8) & 0xff00) | ((s << 8) & 0xff0000) | ((s & 0xff) << 24);
    auto code = [&](ColorConstants::Kind kind, std::string_view key) {
        auto found = description.extensions.find(std::string(key));
        if (found == description.extensions.end()) return ColorConstants::unspecified;
        return ColorConstants::code(kind, found->second).value_or(ColorConstants::unspecified);
    };
    par->color_primaries = AVColorPrimaries(code(ColorConstants::Kind::primaries, ColorConstants::primariesKey));
    par->color_trc = AVColorTransferCharacteristic(code(ColorConstants::Kind::transfer, ColorConstants::transferKey));
    par->color_space = AVColorSpace(code(ColorConstants::Kind::matrix, ColorConstants::matrixKey));
    par->sample_aspect_ratio = {1, 1};
    return std::shared_ptr<const AVCodecParameters>(par, [](const AVCodecParameters* owned) {
        auto* p = const_cast<AVCodecParameters*>(owned);
        avcodec_parameters_free(&p);
    });
}

std::int64_t ticksOf(MediaTime time, AVRational base) {
    return av_rescale_q_rnd(time.value, {1, time.timescale}, base, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

}  // namespace

struct MovieWriter::Input::Writer {
    std::mutex mutex;
    Status status = Status::unknown;
    std::optional<std::string> error;
    std::filesystem::path path;
    bool fileExists = false;
    int fd = -1;
    ffmpeg::WritebackSink sink;
    AVFormatContext* output = nullptr;
    AVIOContext* io = nullptr;
    bool headerWritten = false;
    // Held until the MovieWriter goes, which breaks the cycle with the inputs' link back.
    std::vector<std::shared_ptr<Input>> inputs;

    using Ready = std::vector<std::pair<Executor, std::function<void()>>>;

    ~Writer() { close(true); }

    void failLocked(std::string text) {
        if (status != Status::writing) return;
        status = Status::failed;
        error = std::move(text);
    }

    const std::vector<std::shared_ptr<Input>>& liveInputs() const { return inputs; }

    bool readyLocked(const Input& input) const {
        if (input.finished_ || status == Status::unknown) return false;
        // A stopped writer lets every input go on, so that its next append reports the failure.
        if (status != Status::writing) return true;
        if (input.kind_ == Kind::timecode) return !headerWritten;
        double slowest = std::numeric_limits<double>::infinity();
        for (const auto& other : liveInputs())
            if (other.get() != &input && other->kind_ != Kind::timecode && !other->finished_)
                slowest = std::min(slowest, other->end_);
        return input.end_ - slowest < maximumLeadSeconds;
    }

    // The blocks of inputs that became ready; the caller runs them after unlocking.
    void collectReadyLocked(Ready& ready) {
        for (const auto& input : liveInputs()) {
            if (!input->block_ || input->scheduled_ || !readyLocked(*input)) continue;
            input->scheduled_ = true;
            ready.emplace_back(input->queue_, [input, block = input->block_] {
                (*block)();
                Ready next;
                {
                    std::lock_guard lock(input->writer_->mutex);
                    input->scheduled_ = false;
                    input->writer_->collectReadyLocked(next);
                }
                run(next);
            });
        }
    }

    static void run(Ready& ready) {
        for (auto& [queue, block] : ready) queue(std::move(block));
    }

    bool writeHeaderLocked() {
        if (headerWritten) return true;
        bool anyColour = false, allColour = true;
        for (const auto& input : liveInputs()) {
            if (input->kind_ == Kind::video && input->stream_) {
                const AVCodecParameters* par = input->stream_->codecpar;
                bool p = par->color_primaries != AVCOL_PRI_UNSPECIFIED, t = par->color_trc != AVCOL_TRC_UNSPECIFIED,
                     m = par->color_space != AVCOL_SPC_UNSPECIFIED;
                anyColour = anyColour || p || t || m;
                allColour = allColour && p && t && m;
            }
            if (input->kind_ != Kind::timecode || !input->timecodeFrame_) continue;
            // The muxer builds the timecode track from the picture's "timecode" entry.
            auto video = std::shared_ptr<Input>();
            for (const auto& candidate : liveInputs())
                if (candidate->kind_ == Kind::video && candidate->timecode_.lock() == input) video = candidate;
            AVTimecode timecode{};
            timecode.start = int(std::min<std::int64_t>(*input->timecodeFrame_, INT32_MAX));
            timecode.fps = unsigned(input->timecodeFormat_->frameQuanta);
            timecode.flags = AV_TIMECODE_FLAG_24HOURSMAX |
                             ((input->timecodeFormat_->flags & TimecodeFormat::flagDropFrame) ? AV_TIMECODE_FLAG_DROPFRAME : 0);
            timecode.rate = video && video->stream_ ? video->stream_->avg_frame_rate : AVRational{int(timecode.fps), 1};
            char text[AV_TIMECODE_STR_SIZE] = {};
            av_timecode_make_string(&timecode, text, 0);
            av_dict_set(video && video->stream_ ? &video->stream_->metadata : &output->metadata, "timecode", text, 0);
        }
        AVDictionary* options = nullptr;
        if (anyColour && !allColour) av_dict_set(&options, "movflags", "+write_colr", 0);
        int rc = avformat_write_header(output, &options);
        av_dict_free(&options);
        if (rc < 0) {
            failLocked(ffmpegErrorText(rc));
            return false;
        }
        headerWritten = true;
        return true;
    }

    // `base`: the ticks of the packet's times, rescaled to the stream's.
    bool writeLocked(Input& input, AVPacket* packet, AVRational base) {
        if (status != Status::writing || !writeHeaderLocked()) return false;
        av_packet_rescale_ts(packet, base, input.stream_->time_base);
        packet->stream_index = input.stream_->index;
        int rc = av_interleaved_write_frame(output, packet);
        if (rc < 0) {
            failLocked(ffmpegErrorText(rc));
            return false;
        }
        return true;
    }

    void close(bool remove) {
        if (output) {
            avformat_free_context(output);
            output = nullptr;
        }
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (remove && fileExists) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            fileExists = false;
        }
    }
};

// ---- Input ----

bool MovieWriter::Input::isReadyForMoreMediaData() const {
    std::lock_guard lock(writer_->mutex);
    return writer_->readyLocked(*this);
}

void MovieWriter::Input::requestMediaDataWhenReady(Executor queue, std::function<void()> block) {
    Writer::Ready ready;
    {
        std::lock_guard lock(writer_->mutex);
        queue_ = std::move(queue);
        block_ = std::make_shared<std::function<void()>>(std::move(block));
        writer_->collectReadyLocked(ready);
    }
    Writer::run(ready);
}

void MovieWriter::Input::markAsFinished() {
    Writer::Ready ready;
    {
        std::lock_guard lock(writer_->mutex);
        if (finished_) return;
        finished_ = true;
        // A finished input asks for nothing more; its block (and what it holds) goes.
        block_.reset();
        queue_ = nullptr;
        writer_->collectReadyLocked(ready);
    }
    Writer::run(ready);
}

bool MovieWriter::Input::canAddTrackAssociation(const Input& timecode) const {
    return kind_ == Kind::video && timecode.kind_ == Kind::timecode && writer_ == timecode.writer_;
}

void MovieWriter::Input::addTrackAssociation(const std::shared_ptr<Input>& timecode) {
    if (timecode && canAddTrackAssociation(*timecode)) timecode_ = timecode;
}

bool MovieWriter::Input::append(const MovieSample& sample) {
    Writer& writer = *writer_;
    if (kind_ == Kind::timecode) {
        const AVPacket* packet = sample.packet();
        std::lock_guard lock(writer.mutex);
        if (finished_ || writer.status != Status::writing || writer.headerWritten || !packet || packet->size < 4)
            return false;
        const std::uint8_t* d = packet->data;
        timecodeFrame_ = std::int64_t((std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) |
                                      (std::uint32_t(d[2]) << 8) | std::uint32_t(d[3]));
        return true;
    }

    Writer::Ready ready;
    bool ok = true;
    if (encoder_) {
        if (!sample.frame() || !sample.presentationTime.valid) return false;
        AVRational base = encoder_->context()->time_base;
        const std::int64_t ticks = ticksOf(sample.presentationTime, base);
        {
            std::lock_guard lock(writer.mutex);
            if (finished_ || writer.status != Status::writing || !writer.writeHeaderLocked()) return false;
        }
        // A picture on the tick of the one before would show for no time; moving
        // it a tick on would shift every picture after it.
        if (lastTicks_ != INT64_MIN && ticks <= lastTicks_) return true;
        lastTicks_ = ticks;
        try {
            encoder_->encode(sample.frame(), ticks, [&](AVPacket* packet) {
                std::lock_guard lock(writer.mutex);
                ok = writer.writeLocked(*this, packet, base) && ok;
            });
        } catch (const MediaError& error) {
            std::lock_guard lock(writer.mutex);
            writer.failLocked(error.detail());
            ok = false;
        }
        std::lock_guard lock(writer.mutex);
        end_ = sample.presentationTime.seconds() + (sample.duration.valid ? sample.duration.seconds() : 0);
        writer.collectReadyLocked(ready);
    } else {
        const AVPacket* source = sample.packet();
        if (!source || !sample.presentationTime.valid) return false;
        AVPacket* packet = av_packet_clone(source);
        if (!packet) return false;
        {
            std::lock_guard lock(writer.mutex);
            if (finished_ || writer.status != Status::writing) {
                av_packet_free(&packet);
                return false;
            }
            if (writer.writeHeaderLocked()) {
                const AVRational base = stream_->time_base;
                packet->pts = ticksOf(sample.presentationTime, base);
                packet->dts = sample.decodeTime.valid ? ticksOf(sample.decodeTime, base) : packet->pts;
                packet->duration = sample.duration.valid ? ticksOf(sample.duration, base) : 0;
                packet->pos = -1;
                ok = writer.writeLocked(*this, packet, base);
            } else {
                ok = false;
            }
            end_ = sample.presentationTime.seconds() + (sample.duration.valid ? sample.duration.seconds() : 0);
            writer.collectReadyLocked(ready);
        }
        av_packet_free(&packet);
    }
    Writer::run(ready);
    return ok;
}

// ---- MovieWriter ----

std::unique_ptr<MovieWriter> MovieWriter::create(const std::filesystem::path& path, FileType type) {
    ffmpeg::quietLibraryLog();
    const AVOutputFormat* format = av_guess_format(muxerName(type), nullptr, nullptr);
    if (!format) throw MediaError(MediaError::Case::unsupported, path.string(), muxerName(type));
    std::unique_ptr<MovieWriter> writer(new MovieWriter);
    writer->path_ = path;
    writer->type_ = type;
    writer->state_ = std::make_shared<Input::Writer>();
    auto& state = *writer->state_;
    state.path = path;
    if (avformat_alloc_output_context2(&state.output, format, nullptr, nullptr) < 0 || !state.output)
        throw MediaError(MediaError::Case::outOfMemory, path.string());
    // No muxer name or version goes into delivery files.
    state.output->flags |= AVFMT_FLAG_BITEXACT;
    state.fd = createExclusive(path).release();
    state.sink.fd = state.fd;
    state.fileExists = true;
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (buffer)
        state.io = avio_alloc_context(buffer, ioBufferSize, 1, &state.sink, nullptr, &ffmpeg::writeToSink,
                                      &ffmpeg::seekSink);
    if (!state.io) {
        av_free(buffer);
        throw MediaError(MediaError::Case::outOfMemory, path.string());
    }
    state.io->seekable = AVIO_SEEKABLE_NORMAL;
    state.output->pb = state.io;
    state.output->flags |= AVFMT_FLAG_CUSTOM_IO;
    return writer;
}

MovieWriter::~MovieWriter() {
    cancelWriting();
    std::lock_guard lock(state_->mutex);
    state_->inputs.clear();
}

std::shared_ptr<MovieWriter::Input> MovieWriter::makeInput(Input::Kind kind) {
    std::shared_ptr<Input> input(new Input(kind));
    input->writer_ = state_;
    return input;
}

std::shared_ptr<MovieWriter::Input> MovieWriter::makeVideoInput(const VideoEncoder::Settings& settings) {
    auto input = makeInput(Input::Kind::video);
    input->settings_ = settings;
    input->rateNum_ = settings.frameRateNum;
    input->rateDen_ = settings.frameRateDen;
    return input;
}

std::shared_ptr<MovieWriter::Input> MovieWriter::makePassthroughInput(const StreamFormat& hint, int frameRateNum,
                                                                      int frameRateDen) {
    auto input = makeInput(hint.description.mediaType == FormatDescription::MediaType::video ? Input::Kind::video
                                                                                             : Input::Kind::audio);
    input->hint_ = hint;
    if (!input->hint_->codec) input->hint_->codec = parametersFor(hint.description);
    input->rateNum_ = frameRateNum;
    input->rateDen_ = frameRateDen;
    return input;
}

std::shared_ptr<MovieWriter::Input> MovieWriter::makeTimecodeInput(const TimecodeFormat& format) {
    auto input = makeInput(Input::Kind::timecode);
    input->timecodeFormat_ = format;
    return input;
}

bool MovieWriter::canApply(const VideoEncoder::Settings& settings) const {
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec == VideoEncoder::Codec::h264 ? "libx264"
                                                        : settings.codec == VideoEncoder::Codec::jpeg ? "mjpeg"
                                                                                                       : "prores_ks");
    return codec && avformat_query_codec(state_->output->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 1 &&
           VideoEncoder::accepts(settings);
}

bool MovieWriter::canAdd(const Input& input) const {
    std::lock_guard lock(state_->mutex);
    if (input.writer_ != state_ || state_->status != Status::unknown) return false;
    for (const auto& existing : state_->liveInputs())
        if (existing.get() == &input) return false;
    const AVOutputFormat* format = state_->output->oformat;
    switch (input.kind_) {
    case Input::Kind::timecode:
        // Only QuickTime and MPEG-4 files carry a timecode track.
        return type_ != FileType::appleM4V && input.timecodeFormat_ && input.timecodeFormat_->frameQuanta > 0;
    case Input::Kind::video:
        if (input.settings_) return true;
        [[fallthrough]];
    case Input::Kind::audio:
        return input.hint_ && input.hint_->codec && input.hint_->codec->codec_id != AV_CODEC_ID_NONE &&
               avformat_query_codec(format, input.hint_->codec->codec_id, FF_COMPLIANCE_NORMAL) == 1;
    }
    return false;
}

void MovieWriter::add(const std::shared_ptr<Input>& input) {
    if (!canAdd(*input)) return;
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back(input);
}

bool MovieWriter::startWriting() {
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.status != Status::unknown) return false;
    state.status = Status::writing;
    AVFormatContext* output = state.output;
    const bool globalHeader = output->oformat->flags & AVFMT_GLOBALHEADER;
    for (const auto& input : state.liveInputs()) {
        if (input->kind_ == Input::Kind::timecode) continue;
        AVStream* stream = avformat_new_stream(output, nullptr);
        if (!stream) {
            state.failLocked("out of memory");
            return false;
        }
        input->stream_ = stream;
        if (input->settings_) {
            try {
                input->encoder_ = VideoEncoder::open(*input->settings_, globalHeader);
            } catch (const MediaError& error) {
                state.failLocked(error.detail());
                return false;
            }
            avcodec_parameters_from_context(stream->codecpar, input->encoder_->context());
            stream->time_base = input->encoder_->context()->time_base;
            stream->sample_aspect_ratio = input->encoder_->context()->sample_aspect_ratio;
        } else {
            avcodec_parameters_copy(stream->codecpar, input->hint_->codec.get());
            const std::uint32_t tag = stream->codecpar->codec_tag;
            // Keep a stored tag only where this container knows it for the same codec.
            if (tag && av_codec_get_id(output->oformat->codec_tag, tag) != stream->codecpar->codec_id)
                stream->codecpar->codec_tag = 0;
            if (input->hint_->timeBaseNum > 0 && input->hint_->timeBaseDen > 0)
                stream->time_base = {input->hint_->timeBaseNum, input->hint_->timeBaseDen};
            else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->sample_rate > 0)
                stream->time_base = {1, stream->codecpar->sample_rate};
            else
                stream->time_base = {1, 90000};
            stream->sample_aspect_ratio = stream->codecpar->sample_aspect_ratio;
        }
        if (input->transform && input->kind_ == Input::Kind::video) {
            auto* matrix = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9));
            if (matrix) std::copy(input->transform->begin(), input->transform->end(), matrix);
        }
        if (input->rateNum_ > 0 && input->rateDen_ > 0) {
            stream->avg_frame_rate = {input->rateNum_, input->rateDen_};
            stream->r_frame_rate = stream->avg_frame_rate;
        }
    }
    return true;
}

void MovieWriter::startSession(MediaTime) {}

void MovieWriter::finishWriting() {
    auto& state = *state_;
    std::vector<std::shared_ptr<Input>> inputs;
    {
        std::lock_guard lock(state.mutex);
        if (state.status != Status::writing) return;
        inputs = state.liveInputs();
    }
    for (const auto& input : inputs) {
        if (!input->encoder_) continue;
        AVRational base = input->encoder_->context()->time_base;
        try {
            input->encoder_->flush([&](AVPacket* packet) {
                std::lock_guard lock(state.mutex);
                state.writeLocked(*input, packet, base);
            });
        } catch (const MediaError& error) {
            std::lock_guard lock(state.mutex);
            state.failLocked(error.detail());
        }
    }
    Input::Writer::Ready ready;
    {
        std::lock_guard lock(state.mutex);
        if (state.status == Status::writing && state.writeHeaderLocked()) {
            int rc = av_write_trailer(state.output);
            if (rc >= 0) {
                avio_flush(state.io);
                rc = state.io->error;
            }
            if (rc >= 0 && ::fsync(state.fd) != 0) rc = AVERROR(errno);
            if (rc < 0) state.failLocked(ffmpegErrorText(rc));
        }
        if (state.status == Status::writing) {
            state.status = Status::completed;
            state.fileExists = false;  // the file is the caller's now
        }
        state.close(state.status != Status::completed);
        state.collectReadyLocked(ready);
    }
    Input::Writer::run(ready);
}

void MovieWriter::cancelWriting() {
    auto& state = *state_;
    Input::Writer::Ready ready;
    {
        std::lock_guard lock(state.mutex);
        if (state.status == Status::completed) return;
        if (state.status == Status::unknown || state.status == Status::writing) state.status = Status::cancelled;
        state.close(true);
        state.collectReadyLocked(ready);
    }
    Input::Writer::run(ready);
}

MovieWriter::Status MovieWriter::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

std::optional<std::string> MovieWriter::errorText() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

}  // namespace tarvello
