#include "Platform/Media/FFmpegHandles.h"

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>
#include <mutex>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PictureDecodeCheck.h"
#include "Platform/Media/RiffCompaction.h"
#include "Platform/Media/WavSampleWords.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tarvello::ffmpeg {
namespace {

constexpr int ioBufferBytes = 64 * 1024;
// Compressed sound in a WAV shows itself within 16 KiB (eight DTS frames);
// twice that keeps a margin at a quarter of the library's own reading.
constexpr std::int64_t sampleProbeBytes = 32 * 1024;
// A file known to hold plain samples: its first packet only.
constexpr std::int64_t knownPlainProbeBytes = 1;

// The file behind a custom I/O context: the opened file, read at a position
// of this context's own (other readers of the same opening keep theirs), and
// the stop that ends every read.
struct FileSource {
    OpenedFilePtr file;
    std::stop_token stop;
    RiffCursor riff;  // a compacted view of a RIFF file of many empty chunks, when it has one
    std::uint64_t position = 0;
    // The frames the coded sound in a WAV's samples decodes to, counted as it was opened.
    std::optional<std::int64_t> codedFrames = std::nullopt;
};

int readSource(void* opaque, std::uint8_t* buffer, int size) {
    auto* source = static_cast<FileSource*>(opaque);
    if (source->stop.stop_requested()) return AVERROR_EXIT;
    if (source->riff.view) return source->riff.read(source->file->fd(), buffer, size);
    for (;;) {
        const ssize_t n = ::pread(source->file->fd(), buffer, static_cast<std::size_t>(size),
                                  static_cast<off_t>(source->position));
        if (n > 0) {
            source->position += static_cast<std::uint64_t>(n);
            return static_cast<int>(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
        if (source->stop.stop_requested()) return AVERROR_EXIT;
    }
}

std::int64_t seekSource(void* opaque, std::int64_t offset, int whence) {
    auto* source = static_cast<FileSource*>(opaque);
    if (source->riff.view) return source->riff.seek(offset, whence);
    const auto size = [&]() -> std::int64_t {
        struct stat info {};
        if (::fstat(source->file->fd(), &info) != 0) return AVERROR(errno);
        return static_cast<std::int64_t>(info.st_size);
    };
    if (whence & AVSEEK_SIZE) return size();
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: break;
        case SEEK_CUR: base = static_cast<std::int64_t>(source->position); break;
        case SEEK_END:
            base = size();
            if (base < 0) return base;
            break;
        default: return AVERROR(EINVAL);
    }
    if (offset < -base) return AVERROR(EINVAL);
    source->position = static_cast<std::uint64_t>(base + offset);
    return static_cast<std::int64_t>(source->position);
}

int sourceInterrupted(void* opaque) { return static_cast<FileSource*>(opaque)->stop.stop_requested() ? 1 : 0; }

// Frees a custom I/O context of openInput() with its buffer and file.
void releaseSource(AVIOContext* io) {
    if (!io) return;
    delete static_cast<FileSource*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

const FileSource* sourceOf(const AVFormatContext* input) {
    if (!input || !(input->flags & AVFMT_FLAG_CUSTOM_IO) || !input->pb) return nullptr;
    return input->interrupt_callback.callback == sourceInterrupted
               ? static_cast<const FileSource*>(input->interrupt_callback.opaque)
               : nullptr;
}

FileSource* sourceOf(AVFormatContext* input) {
    return const_cast<FileSource*>(sourceOf(static_cast<const AVFormatContext*>(input)));
}

}  // namespace

void InputCloser::operator()(AVFormatContext* context) const {
    AVIOContext* io = sourceOf(context) ? context->pb : nullptr;
    avformat_close_input(&context);
    releaseSource(io);
}

bool stopRequested(const AVFormatContext* input) {
    const FileSource* source = sourceOf(input);
    return source && source->stop.stop_requested();
}

void throwReadFailure(const AVFormatContext* input, MediaError::Case errorCase, const std::string& path, int code) {
    if (stopRequested(input)) throw CancellationError();
    throw MediaError(errorCase, path, ffmpegErrorText(code));
}

void requireSameSoundFormat(const AVFrame* frame, int channels, int sampleRate, const std::string& path) {
    const int frameChannels = frame->ch_layout.nb_channels;
    if (frameChannels != channels)
        throw MediaError(MediaError::Case::formatChanged, path,
                         std::to_string(channels) + " → " + std::to_string(frameChannels) + " channels");
    if (frame->sample_rate != sampleRate)
        throw MediaError(MediaError::Case::formatChanged, path,
                         std::to_string(sampleRate) + " → " + std::to_string(frame->sample_rate) + " Hz");
}

std::int64_t streamStartTicks(const AVStream* stream) {
    return stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
}

namespace {

thread_local int silentScopes = 0;

void logUnlessSilent(void* context, int level, const char* format, va_list arguments) {
    if (silentScopes > 0) return;
    av_log_default_callback(context, level, format, arguments);
}

}  // namespace

void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(logUnlessSilent);
    });
}

SilentLibraryLog::SilentLibraryLog() {
    quietLibraryLog();
    ++silentScopes;
}

SilentLibraryLog::~SilentLibraryLog() { --silentScopes; }

namespace {

// A file as it was when it was found to hold plain samples. Changed in place,
// it changes its size or its change time on most volumes; exFAT, FAT and many
// network shares keep no change time of their own (or one to the second), and
// a tool may put the times back, so its head counts as well.
struct SampleFile {
    FileIdentity identity;
    off_t size;
    std::int64_t changedNanoseconds;
    std::uint64_t head;
    friend bool operator==(const SampleFile&, const SampleFile&) = default;
};

struct SampleFileHash {
    std::size_t operator()(const SampleFile& file) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(file.identity.inode);
        for (const auto part : {file.identity.device, static_cast<std::uint64_t>(file.size),
                                static_cast<std::uint64_t>(file.changedNanoseconds), file.head})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(part);
        return h;
    }
};

// The WAVs of this process found to hold plain PCM samples.
struct PlainSampleFiles {
    static constexpr std::size_t limit = 16384;  // forgotten all at once beyond it
    std::mutex mutex;
    std::unordered_set<SampleFile, SampleFileHash> files;
};

PlainSampleFiles& plainSampleFiles() {
    static PlainSampleFiles known;
    return known;
}

bool isWav(const AVFormatContext* input) {
    if (!input || !input->iformat) return false;
    const std::string_view format = input->iformat->name;
    return format == "wav" || format == "w64";
}

bool isSixteenBitWav(const AVFormatContext* input) {
    if (!isWav(input)) return false;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE) return true;
    return false;
}

// A WAV whose one stream the library reads as integer or float samples of a
// depth a direct reader takes (not compressed sound found in them).
bool holdsPlainSamples(const AVFormatContext* input) {
    if (!isWav(input) || input->nb_streams != 1) return false;
    switch (input->streams[0]->codecpar->codec_id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_F32LE:
        return true;
    default:
        return false;
    }
}

// The header and the first sound of a WAV: every byte the decoder looks at to
// tell samples from compressed sound carried in them (the header walk, its
// 64 KiB look for bursts, the stream probe), with room for long headers.
constexpr std::size_t sampleHeadBytes = 256 * 1024;

// A digest of the file's first bytes, read at their offset so that a reader
// sharing the descriptor keeps its position; nothing when they cannot be read.
std::optional<std::uint64_t> headDigest(int fd, off_t size) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(size, static_cast<off_t>(sampleHeadBytes)));
    std::vector<std::uint8_t> bytes(wanted);
    std::size_t held = 0;
    while (held < wanted) {
        const ssize_t got = ::pread(fd, bytes.data() + held, wanted - held, static_cast<off_t>(held));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        held += static_cast<std::size_t>(got);
    }
    // Four lanes of word-wise multiply-xor: quick enough to run on every opening.
    std::uint64_t lanes[4] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x165667b19e3779f9ull,
                              0x27d4eb2f165667c5ull};
    std::size_t i = 0;
    for (; i + 32 <= held; i += 32)
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i + 8 * static_cast<std::size_t>(lane), 8);
            lanes[lane] = (lanes[lane] ^ word) * 0xff51afd7ed558ccdull;
            lanes[lane] ^= lanes[lane] >> 29;
        }
    std::uint64_t h = lanes[0] ^ (lanes[1] * 3) ^ (lanes[2] * 5) ^ (lanes[3] * 7) ^ held;
    for (; i < held; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

std::optional<SampleFile> sampleFileOf(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const std::optional<std::uint64_t> head = headDigest(fd, info.st_size);
    if (!head) return std::nullopt;
    return SampleFile{FileIdentity::fromStatus(info), info.st_size,
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec, *head};
}

bool isKnownPlain(const SampleFile& file) {
    PlainSampleFiles& known = plainSampleFiles();
    const std::lock_guard lock(known.mutex);
    return known.files.contains(file);
}

// The length of the WAVs of this process that hold compressed sound in their
// samples, in frames at the rate they decode to.
struct CodedSoundLengths {
    static constexpr std::size_t limit = 4096;  // forgotten all at once beyond it
    std::mutex mutex;
    std::unordered_map<SampleFile, std::int64_t, SampleFileHash> frames;
};

CodedSoundLengths& codedSoundLengths() {
    static CodedSoundLengths known;
    return known;
}

// Set while a coded WAV's frames are counted, so that the count's own opening
// of the file does not count them again.
thread_local bool countingCodedFrames = false;

// Who hears the sound the openings on this thread decode to count it.
thread_local DecodedSoundListener* codedSoundListener = nullptr;

// The frames the coded sound of the opened WAV decodes to, read through a
// second input over the same opening: what the decoder delivers, damaged
// frames skipped as every reader skips them. None when the file cannot be
// read or decoded to its end, or its rate changes on the way.
std::optional<std::int64_t> decodedCodedFrames(const AVFormatContext& input, const OpenedFilePtr& file, int rate,
                                               std::stop_token stop) {
    countingCodedFrames = true;
    DecodedSoundListener* const installed = std::exchange(codedSoundListener, nullptr);
    struct Reset {
        DecodedSoundListener* installed;
        DecodedSoundListener* listener;
        bool whole = false;
        ~Reset() {
            countingCodedFrames = false;
            codedSoundListener = installed;
            if (listener) listener->end(whole);
        }
    } reset{installed, installed};
    // A listener that fails hears no more; the count goes on.
    const auto tell = [&](AVFrame& frame) {
        if (!reset.listener) return;
        try {
            reset.listener->hear(frame);
        } catch (...) {
            reset.listener->end(false);
            reset.listener = nullptr;
        }
    };
    if (installed) installed->begin(input);
    try {
        const std::string path = file->path().string();
        InputPtr again = openInput(file, std::move(stop));
        if (!readsCodedSound(again.get())) return std::nullopt;
        for (unsigned i = 1; i < again->nb_streams; ++i) again->streams[i]->discard = AVDISCARD_ALL;
        CodecPtr decoder = openDecoder(path, again->streams[0]);
        FramePtr frame = makeFrame();
        FrameDecoder decoded(again.get(), 0, decoder.get(), path);
        std::int64_t frames = 0;
        while (decoded.next(frame.get())) {
            if (frame->sample_rate != rate) return std::nullopt;
            frames += frame->nb_samples;
            tell(*frame);
            av_frame_unref(frame.get());
        }
        reset.whole = true;
        return frames;
    } catch (...) {
        return std::nullopt;
    }
}

// A WAV's header tells the length of its bytes read as samples; compressed
// sound in them lasts as long as it decodes, which every reader is told: the
// stream and the file take the decoded length, counted once per file.
void stateCodedSoundLength(AVFormatContext* input, int fd, const std::optional<SampleFile>& identity) {
    if (countingCodedFrames || !identity || !readsCodedSound(input)) return;
    AVStream* stream = input->streams[0];
    const int rate = stream->codecpar->sample_rate;
    if (rate <= 0) return;
    std::optional<std::int64_t> frames;
    CodedSoundLengths& known = codedSoundLengths();
    {
        const std::lock_guard lock(known.mutex);
        if (const auto found = known.frames.find(*identity); found != known.frames.end()) frames = found->second;
    }
    FileSource* source = sourceOf(input);
    if (!frames) {
        // Counted through the input's own opening, or one over its reader's descriptor.
        const OpenedFilePtr file = source ? source->file : OpenedFile::duplicate(fd, input->url ? input->url : "");
        if (!file) return;
        frames = decodedCodedFrames(*input, file, rate, source ? source->stop : std::stop_token{});
        if (!frames) return;
        const std::lock_guard lock(known.mutex);
        if (known.frames.size() >= CodedSoundLengths::limit) known.frames.clear();
        known.frames.emplace(*identity, *frames);
    }
    if (source) source->codedFrames = frames;
    stream->duration = av_rescale_q(*frames, AVRational{1, rate}, stream->time_base);
    input->duration = av_rescale_q(*frames, AVRational{1, rate}, AV_TIME_BASE_Q);
}

bool holdsNoRange(AVCodecID codec) { return codec == AV_CODEC_ID_PRORES || codec == AV_CODEC_ID_DNXHD; }

}  // namespace

void keepStatedRange(const AVStream* stream, AVFrame* frame) {
    if (stream->codecpar->color_range == AVCOL_RANGE_JPEG && holdsNoRange(stream->codecpar->codec_id))
        frame->color_range = AVCOL_RANGE_JPEG;
}

int findStreamInfo(AVFormatContext* input, int fd) {
    if (!readWavSamplesAsTheirFormat(input, fd)) return unvouchedSampleWords;
    readAiffSamplesAsTheirFormat(input, fd);
    // The count's own opening needs no identity: it states no length and finds no plain samples.
    const std::optional<SampleFile> identity = isWav(input) && !countingCodedFrames ? sampleFileOf(fd) : std::nullopt;
    const bool plain = identity && isKnownPlain(*identity);
    if (isSixteenBitWav(input))
        input->probesize = std::min(input->probesize, plain ? knownPlainProbeBytes : sampleProbeBytes);
    // ProRes and DNx pictures hold no range of their own: the limited range their
    // decoders assume while the streams are analysed would replace the full
    // range the movie's colour box states.
    std::vector<AVColorRange> stated;
    for (unsigned i = 0; i < input->nb_streams; ++i) stated.push_back(input->streams[i]->codecpar->color_range);
    const int rc = avformat_find_stream_info(input, nullptr);
    for (unsigned i = 0; i < input->nb_streams && i < stated.size(); ++i) {
        AVCodecParameters* par = input->streams[i]->codecpar;
        if (stated[i] == AVCOL_RANGE_JPEG && holdsNoRange(par->codec_id)) par->color_range = AVCOL_RANGE_JPEG;
    }
    if (rc >= 0 && identity && !plain && holdsPlainSamples(input)) {
        PlainSampleFiles& known = plainSampleFiles();
        const std::lock_guard lock(known.mutex);
        if (known.files.size() >= PlainSampleFiles::limit) known.files.clear();
        known.files.insert(*identity);
    }
    if (rc >= 0 && !plain) stateCodedSoundLength(input, fd, identity);
    return rc;
}

ListenToCodedSound::ListenToCodedSound(DecodedSoundListener& listener)
    : previous_(std::exchange(codedSoundListener, &listener)) {}

ListenToCodedSound::~ListenToCodedSound() { codedSoundListener = previous_; }

OpenedFilePtr openingOf(const AVFormatContext* input) {
    const FileSource* source = sourceOf(input);
    return source ? source->file : nullptr;
}

std::optional<std::int64_t> codedSoundFrames(const AVFormatContext* input) {
    const FileSource* source = sourceOf(input);
    return source ? source->codedFrames : std::nullopt;
}

std::string streamInfoErrorText(int code) {
    return code == unvouchedSampleWords ? "24-bit samples in 4-byte words" : ffmpegErrorText(code);
}

bool isKnownPlainSampleFile(const std::string& path) {
    if (path.empty()) return false;
    try {
        return isKnownPlainSampleFile(*OpenedFile::open(path));
    } catch (const std::system_error&) {
        return false;
    }
}

bool isKnownPlainSampleFile(const OpenedFile& file) {
    const std::optional<SampleFile> known = sampleFileOf(file.fd());
    return known && isKnownPlain(*known);
}

OpenedFilePtr openForReading(const std::string& path) {
    if (path.empty()) throw MediaError(MediaError::Case::invalidArgument, path);
    try {
        return OpenedFile::open(path);
    } catch (const std::system_error& error) {
        if (isNotRegularFileError(error)) throw MediaError(MediaError::Case::notRegularFile, path);
        throw MediaError(MediaError::Case::cannotOpen, path, error.code().message());
    }
}

InputPtr openInput(const std::string& path, std::stop_token stop) {
    if (path.empty()) throw MediaError(MediaError::Case::invalidArgument, path);
    throwIfCancelled(stop);
    // The descriptor that was checked is the one read: nothing can be swapped in
    // between the check and the library's reads.
    return openInput(openForReading(path), std::move(stop));
}

InputPtr openInput(const OpenedFilePtr& file, std::stop_token stop) {
    quietLibraryLog();
    const std::string path = file->path().string();
    throwIfCancelled(stop);
    RiffCursor riff{RiffCompaction::forFile(file->fd(), path, stop)};
    auto* buffer = allocateIOBuffer(ioBufferBytes);
    if (!buffer) throw MediaError(MediaError::Case::outOfMemory, path);
    auto* source = new FileSource{file, stop, std::move(riff)};
    AVIOContext* io = avio_alloc_context(buffer, ioBufferBytes, 0, source, readSource, nullptr, seekSource);
    if (!io) {
        av_free(buffer);
        delete source;
        throw MediaError(MediaError::Case::outOfMemory, path);
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        releaseSource(io);
        throw MediaError(MediaError::Case::outOfMemory, path);
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->interrupt_callback = AVIOInterruptCB{sourceInterrupted, source};
    // The name still guides the format probe (its extension) and error texts.
    if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
        // The library freed its context but leaves a caller's I/O context alone.
        releaseSource(io);
        throwIfCancelled(stop);
        throw MediaError(MediaError::Case::cannotOpen, path, ffmpegErrorText(rc));
    }
    InputPtr input(raw);
    if (int rc = findStreamInfo(input.get(), file->fd()); rc < 0) {
        throwIfCancelled(stop);
        throw MediaError(rc == unvouchedSampleWords ? MediaError::Case::unsupported : MediaError::Case::cannotOpen, path,
                         streamInfoErrorText(rc));
    }
    throwIfCancelled(stop);
    return input;
}

CodecPtr openDecoder(const std::string& path, const AVStream* stream, int errorRecognition) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        throw MediaError(MediaError::Case::unsupported, path, avcodec_get_name(stream->codecpar->codec_id));
    CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) throw MediaError(MediaError::Case::outOfMemory, path);
    if (int rc = avcodec_parameters_to_context(context.get(), stream->codecpar); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, path, ffmpegErrorText(rc));
    context->pkt_timebase = stream->time_base;
    context->err_recognition |= errorRecognition;
    if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, path, ffmpegErrorText(rc));
    return context;
}

int selectStream(AVFormatContext* input, AVMediaType type, int requested, const std::string& path) {
    if (requested == firstStreamOfType) {
        for (unsigned i = 0; i < input->nb_streams; ++i)
            if (input->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
        throw MediaError(MediaError::Case::noTrack, path);
    }
    if (requested >= 0) {
        if (requested < int(input->nb_streams) && input->streams[requested]->codecpar->codec_type == type)
            return requested;
        throw MediaError(MediaError::Case::noTrack, path);
    }
    int index = av_find_best_stream(input, type, -1, -1, nullptr, 0);
    if (index < 0) throw MediaError(MediaError::Case::noTrack, path);
    return index;
}

std::optional<std::int64_t> statedAudioFrames(const AVFormatContext* input, const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    if (!input->iformat || !std::strstr(input->iformat->name, "mp4")) return std::nullopt;
    if (par->codec_id >= AV_CODEC_ID_FIRST_AUDIO && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT) return std::nullopt;
    if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0 || par->sample_rate <= 0) return std::nullopt;
    return av_rescale_q(stream->duration, stream->time_base, AVRational{1, par->sample_rate});
}

bool trimToWholeFrames(AVPacket* packet, int blockAlign) {
    if (blockAlign > 0) packet->size -= packet->size % blockAlign;
    return packet->size > 0;
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw MediaError(MediaError::Case::outOfMemory, {});
    return packet;
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw MediaError(MediaError::Case::outOfMemory, {});
    return frame;
}

}  // namespace tarvello::ffmpeg

namespace tarvello::ffmpeg {

FrameDecoder::FrameDecoder(AVFormatContext* input, int streamIndex, AVCodecContext* decoder, std::string path,
                           int blockAlign)
    : input_(input), streamIndex_(streamIndex), decoder_(decoder), path_(std::move(path)), blockAlign_(blockAlign),
      packet_(makePacket()) {}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::judgeAsShown() {
    // Slice threads work inside the call: only frame threads answer late.
    shown_ = std::make_unique<ShownPictures>(!(decoder_->active_thread_type & FF_THREAD_FRAME));
}

bool FrameDecoder::concealsOnlyOnOneThread(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_H263I:
    case AV_CODEC_ID_FLV1:
    case AV_CODEC_ID_MSMPEG4V1:
    case AV_CODEC_ID_MSMPEG4V2:
    case AV_CODEC_ID_MSMPEG4V3:
    case AV_CODEC_ID_WMV1:
    case AV_CODEC_ID_WMV2:
    case AV_CODEC_ID_WMV3:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_RV10:
    case AV_CODEC_ID_RV20: return true;
    default: return false;
    }
}

bool FrameDecoder::next(AVFrame* frame) {
    // A decoder that fails on every call still comes to its end.
    int refusals = 0;
    while (!decoderEnded_) {
        int rc = avcodec_receive_frame(decoder_, frame);
        if (rc >= 0) {
            if (shown_) {
                shown_->came(*frame);
                throwIfDamaged("marked damaged by its decoder");
            }
            keepStatedRange(input_->streams[streamIndex_], frame);
            return true;
        }
        if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && inputEnded_)) {
            decoderEnded_ = true;
            if (shown_) {
                shown_->ended();
                throwIfDamaged("never decoded");
            }
            break;
        }
        if (rc != AVERROR(EAGAIN)) {
            if (!shown_ || ++refusals > 64) throw failure(rc);
            judgeRefusal(rc);
            continue;
        }
        rc = av_read_frame(input_, packet_.get());
        if (rc == AVERROR_EOF) {
            inputEnded_ = true;
            avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        if (rc < 0) throwReadFailure(input_, MediaError::Case::readFailed, path_, rc);
        if (packet_->stream_index == streamIndex_ && trimToWholeFrames(packet_.get(), blockAlign_)) {
            sentTime_ = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            if (shown_) {
                shown_->sending(*packet_);
                // What frame threads may still hold: one picture a thread, and those reordered.
                const std::size_t held = std::size_t(std::max(decoder_->thread_count, 1) + decoder_->has_b_frames + 8);
                if (sentTime_ != AV_NOPTS_VALUE) inFlight_.push_back(sentTime_);
                if (inFlight_.size() > held) inFlight_.erase(inFlight_.begin(), inFlight_.end() - std::ptrdiff_t(held));
            }
            rc = avcodec_send_packet(decoder_, packet_.get());
        }
        av_packet_unref(packet_.get());
        // A damaged frame of sound is skipped, as players and the measurement skip it.
        if (rc == AVERROR_INVALIDDATA && decoder_->codec_type == AVMEDIA_TYPE_AUDIO) continue;
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            if (!shown_ || ++refusals > 64) throw failure(rc);
            judgeRefusal(rc);
        }
    }
    return false;
}

void FrameDecoder::judgeRefusal(int code) {
    shown_->refused();
    throwIfDamaged(ffmpegErrorText(code).c_str());
    if (!shown_->refusedSomewhere() || inFlight_.empty()) return;
    shown_->clearRefusedSomewhere();
    // Frame threads name no picture: those in flight are decoded again on one
    // thread, which tells the first one damaged, if any is.
    const auto [from, to] = std::minmax_element(inFlight_.begin(), inFlight_.end());
    if (const auto at = firstDamagedPictureBetween(path_, streamIndex_, *from, *to))
        throw damagedAt(*at, ffmpegErrorText(code));
}

void FrameDecoder::throwIfDamaged(const char* detail) const {
    if (const auto at = shown_->damagedAt()) throw damagedAt(*at, detail);
}

MediaError FrameDecoder::damagedAt(std::int64_t ticks, const std::string& detail) const {
    const AVStream* stream = input_->streams[streamIndex_];
    if (stream->start_time != AV_NOPTS_VALUE) ticks -= stream->start_time;
    return MediaError::pictureDamaged(path_, detail, std::max(0.0, double(ticks) * av_q2d(stream->time_base)));
}

MediaError FrameDecoder::failure(int code) const {
    const AVStream* stream = input_->streams[streamIndex_];
    if (decoder_->codec_type != AVMEDIA_TYPE_VIDEO || sentTime_ == AV_NOPTS_VALUE || stream->time_base.den <= 0)
        return MediaError(MediaError::Case::decodeFailed, path_, ffmpegErrorText(code));
    return damagedAt(sentTime_, ffmpegErrorText(code));
}

void FrameDecoder::restart() {
    avcodec_flush_buffers(decoder_);
    inputEnded_ = false;
    decoderEnded_ = false;
    if (shown_) shown_->restart();
    inFlight_.clear();
}

}  // namespace tarvello::ffmpeg
