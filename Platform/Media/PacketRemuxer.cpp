/*
 * Copies the packets of one audio track into a new file without decoding them. The constructor
 * opens the source; startWriting then builds the muxer on a descriptor of its own, copyNext moves
 * one packet per call, and finishWriting writes the trailer and closes. readNext also works
 * without an output. Input and output share State, and the paths that end an output go through
 * closeOutput.
 */
#include "Platform/Media/PacketRemuxer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/DescriptorIO.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {

// Bases are initialised first, so runtime_error copies the text before the last initialiser moves
// it into detail_.
PacketRemuxError::PacketRemuxError(Stage stage, std::string detail)
    : std::runtime_error(detail.empty() ? "the pass-through output failed" : detail),
      stage_(stage),
      detail_(std::move(detail)) {}

namespace {

constexpr int ioBufferSize = 1 << 16;

[[noreturn]] void writeFailure(int code) { throw PacketRemuxError(PacketRemuxError::Stage::write, ffmpegErrorText(code)); }

}  // namespace

struct PacketRemuxer::State {
    ffmpeg::InputPtr input;
    ffmpeg::PacketPtr packet;
    int streamIndex = -1;
    AVFormatContext* output = nullptr;
    AVIOContext* io = nullptr;
    int fd = -1;
    // Set by finishWriting and cancelWriting and never cleared, so no packet can be copied after
    // either.
    bool finished = false;
    int read = 0;  // packets of the track read so far

    // Frees the muxer and closes the file; returns close()'s errno, 0 when fine.
    int closeOutput() {
        // Frees the buffer through io, because the library may have replaced the one first
        // allocated. Nothing is flushed here: bytes still buffered are lost unless the trailer was
        // written before. The handles are reset, so a second call does nothing and returns 0.
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (output) {
            output->pb = nullptr;
            avformat_free_context(output);
            output = nullptr;
        }
        int error = 0;
        if (fd >= 0 && ::close(fd) != 0) error = errno;
        fd = -1;
        return error;
    }
};

PacketRemuxer::PacketRemuxer(const std::filesystem::path& source, int trackIndex, std::stop_token stop)
    : state_(std::make_unique<State>()), path_(source) {
    const std::string name = source.string();
    state_->input = ffmpeg::openInput(name, std::move(stop));
    state_->streamIndex = ffmpeg::selectStream(state_->input.get(), AVMEDIA_TYPE_AUDIO, trackIndex, name);
    for (unsigned i = 0; i < state_->input->nb_streams; ++i)
        if (int(i) != state_->streamIndex) state_->input->streams[i]->discard = AVDISCARD_ALL;
    track_ = ffmpeg::describeStream(state_->input->streams[state_->streamIndex]);
    state_->packet = ffmpeg::makePacket();
}

PacketRemuxer::~PacketRemuxer() { cancelWriting(); }

std::string PacketRemuxer::muxerName(FileType type, const std::string& codecName) {
    const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(codecName.c_str());
    const AVCodecID id = codec ? codec->id : AV_CODEC_ID_NONE;
    if (type == FileType::mpeg4Audio) {
        const AVOutputFormat* ipod = av_guess_format("ipod", nullptr, nullptr);
        unsigned tag = 0;
        // "ipod" is chosen only if its tag table lists the codec; otherwise, also when the library
        // lacks that muxer, the answer is "mp4".
        return ipod && ipod->codec_tag && av_codec_get_tag2(ipod->codec_tag, id, &tag) ? "ipod" : "mp4";
    }
    // The movie muxer takes these only in the MPEG-4 flavour of the format.
    return id == AV_CODEC_ID_OPUS || id == AV_CODEC_ID_FLAC ? "mp4" : "mov";
}

void PacketRemuxer::startWriting(const std::filesystem::path& output, FileType type) {
    using Stage = PacketRemuxError::Stage;
    if (state_->output) throw std::logic_error("PacketRemuxer: writing already started");
    AVStream* in = state_->input->streams[state_->streamIndex];
    const std::string muxer = muxerName(type, track_.codecName);
    const AVOutputFormat* format = av_guess_format(muxer.c_str(), nullptr, nullptr);
    if (!format || avformat_alloc_output_context2(&state_->output, format, nullptr, nullptr) < 0 || !state_->output)
        throw PacketRemuxError(Stage::create, muxer);
    // No muxer name or version goes into delivery files.
    state_->output->flags |= AVFMT_FLAG_BITEXACT;
    // FLAC in MPEG-4 is published, but the library still calls it experimental.
    if (in->codecpar->codec_id == AV_CODEC_ID_FLAC) state_->output->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;

    ::unlink(output.c_str());
    try {
        state_->fd = createExclusive(output).release();
    } catch (const std::system_error& error) {
        state_->closeOutput();
        throw PacketRemuxError(Stage::create, error.code().message());
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    // Passes the address of fd, not its value, so State must stay in place while io lives; holding
    // it by unique_ptr ensures that. The 1 makes the context writable, and there is no read
    // callback.
    if (buffer)
        state_->io = avio_alloc_context(buffer, ioBufferSize, 1, &state_->fd, nullptr,
                                        &ffmpeg::writeToDescriptor, &ffmpeg::seekDescriptor);
    if (!state_->io) {
        av_free(buffer);
        state_->closeOutput();
        throw PacketRemuxError(Stage::create, ffmpegErrorText(AVERROR(ENOMEM)));
    }
    state_->io->seekable = AVIO_SEEKABLE_NORMAL;
    state_->output->pb = state_->io;
    state_->output->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVStream* out = avformat_new_stream(state_->output, nullptr);
    int rc = out ? avcodec_parameters_copy(out->codecpar, in->codecpar) : AVERROR(ENOMEM);
    if (rc >= 0) {
        // The container picks its own sample entry for the codec.
        out->codecpar->codec_tag = 0;
        // Only a hint: the muxer may settle on another time base during initialisation, so
        // copyNext asks the output stream for its base.
        out->time_base = in->time_base;
        rc = avformat_init_output(state_->output, nullptr);
    }
    if (rc < 0) {
        state_->closeOutput();
        throw PacketRemuxError(Stage::create, ffmpegErrorText(rc));
    }
    // From here on failures count as `write`. After a throw the handles stay open until
    // cancelWriting or the destructor closes them.
    if (rc = avformat_write_header(state_->output, nullptr); rc < 0) writeFailure(rc);
}

// Shares the read position and the packet counter with copyNext, so a packet taken here is not
// written by a later copyNext.
std::optional<MediaPacket> PacketRemuxer::readNext() {
    AVPacket* packet = state_->packet.get();
    av_packet_unref(packet);
    AVStream* stream = state_->input->streams[state_->streamIndex];
    while (true) {
        int rc = av_read_frame(state_->input.get(), packet);
        if (rc == AVERROR_EOF) {
            // A torn QuickTime or MPEG-4 file ends quietly where its data ends, but
            // its index still names every sample: fewer read means a damaged source.
            const char* demuxer = state_->input->iformat ? state_->input->iformat->name : "";
            if (std::strstr(demuxer, "mp4") && state_->read < avformat_index_get_entries_count(stream))
                throw MediaError(MediaError::Case::readFailed, path_.string(), ffmpegErrorText(AVERROR_INVALIDDATA));
            return std::nullopt;
        }
        if (rc < 0) ffmpeg::throwReadFailure(state_->input.get(), MediaError::Case::readFailed, path_.string(), rc);
        if (packet->stream_index == state_->streamIndex) break;
        av_packet_unref(packet);
    }
    ++state_->read;
    return ffmpeg::borrowedPacket(*packet);
}

std::optional<double> PacketRemuxer::copyNext() {
    if (!state_->output || state_->finished) throw std::logic_error("PacketRemuxer: not writing");
    const auto read = readNext();
    if (!read) return std::nullopt;
    AVPacket* packet = state_->packet.get();
    const AVRational inBase = state_->input->streams[state_->streamIndex]->time_base;
    // Worked out in the input's time base: 96000 ticks at 1/48000 are 2.0 s. NaN says that the
    // packet has no time at all, since nullopt already means the end.
    const double seconds = read->pts != AV_NOPTS_VALUE ? double(read->pts) * av_q2d(inBase)
                                                        : std::numeric_limits<double>::quiet_NaN();
    // The output has a single stream, so a packet from source stream 2, say, must be renumbered to
    // 0.
    packet->stream_index = 0;
    packet->pos = -1;
    // Converts pts, dts and duration alike: 500 ticks at 1/1000 become 24000 at 1/48000.
    av_packet_rescale_ts(packet, inBase, state_->output->streams[0]->time_base);
    if (int rc = av_write_frame(state_->output, packet); rc < 0) writeFailure(rc);
    return seconds;
}

void PacketRemuxer::finishWriting() {
    if (!state_->output || state_->finished) throw std::logic_error("PacketRemuxer: not writing");
    state_->finished = true;
    int rc = av_write_trailer(state_->output);
    // Picks up an I/O error that the trailer call did not return; it has to be read before
    // closeOutput frees io.
    if (rc >= 0 && state_->io->error < 0) rc = state_->io->error;
    // Closes before reporting, so the descriptor is released on failure too. A write error takes
    // precedence over one from close().
    const int closeError = state_->closeOutput();
    if (rc < 0) writeFailure(rc);
    if (closeError != 0) writeFailure(AVERROR(closeError));
}

void PacketRemuxer::cancelWriting() {
    state_->finished = true;
    state_->closeOutput();
}

}  // namespace tarvello
