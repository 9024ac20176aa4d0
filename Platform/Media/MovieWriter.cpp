/*
 * Writes decoded pictures, float sound and ready-made packets into a movie or sound file through
 * libavformat. startWriting makes the streams and encoders, but the header waits for the first
 * media append or the finish, so that a timecode can still arrive. finishWriting drains the
 * encoders, writes the trailer and then patches the movie's boxes in place. The writer and its
 * inputs share one state object, whose mutex guards the status, the muxer and the inputs'
 * readiness. Blocks that ask for more data are run after that mutex is released, because they lock
 * it again.
 */
#include "Platform/Media/MovieWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/DescriptorIO.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieEdits.h"
#include "Platform/Media/SegmentedAACEncoder.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/timecode.h>
}

namespace tarvello {

namespace {

using FileType = MovieWriter::FileType;
using SoundSettings = MovieWriter::SoundSettings;

constexpr int writerBufferSize = 1 << 18;

// These are libavformat's short names. The line after the switch serves only a value outside the
// enumeration.
const char* muxerName(FileType type) {
    switch (type) {
    case FileType::quickTimeMovie: return "mov";
    case FileType::mpeg4: return "mp4";
    case FileType::appleM4V:
    case FileType::appleM4A: return "ipod";
    case FileType::wave: return "wav";
    case FileType::aiff: return "aiff";
    }
    return "mov";
}

// Movie types get metadata, a cover, a movie time scale and the box rewrites of finishWriting;
// WAVE and AIFF skip all of these.
bool isMovieFileType(FileType type) { return type != FileType::wave && type != FileType::aiff; }

// The muxer that writes a codec as the file type: the type's own, or the MPEG-4
// flavour of the format for what only that carries (Opus and FLAC in a movie,
// anything an .m4a has no sample entry for).
const AVOutputFormat* movieMuxerFor(FileType type, AVCodecID codec) {
    // Either lookup gives null when the linked library lacks that muxer, and both callers test for
    // it.
    const AVOutputFormat* own = av_guess_format(muxerName(type), nullptr, nullptr);
    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    if (type == FileType::quickTimeMovie && (codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_FLAC)) return mp4;
    if (type == FileType::appleM4A && codec != AV_CODEC_ID_NONE) {
        // The muxer's own tag table decides: a codec without an entry there goes to the MPEG-4
        // muxer. With no codec known the type's own muxer is kept.
        unsigned tag = 0;
        if (!own || !own->codec_tag || !av_codec_get_tag2(own->codec_tag, codec, &tag)) return mp4;
    }
    return own;
}

bool containerCarries(FileType type, AVCodecID codec) {
    // The library's QuickTime muxer knows their entries but writes AV1 and VP9 into MPEG-4 files alone.
    if (type == FileType::quickTimeMovie && (codec == AV_CODEC_ID_AV1 || codec == AV_CODEC_ID_VP9)) return false;
    // QuickTime carries CineForm as 'CFHD', which the muxer knows by its Windows name alone.
    if (type == FileType::quickTimeMovie && codec == AV_CODEC_ID_CFHD) return true;
    const AVOutputFormat* format = movieMuxerFor(type, codec);
    // avformat_query_codec answers 1 for yes, 0 for no and a negative number when it cannot tell;
    // comparing with 1 counts the last as a refusal.
    return format && codec != AV_CODEC_ID_NONE && avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

// AIFF takes big-endian codes, the other types little-endian ones, and 8-bit sound is unsigned in
// WAVE alone. The float flag wins over the depth, so float sound marked as 24 bits still becomes
// 32-bit float. A depth not listed gives no codec, hence no encoder, and canAdd refuses the input.
AVCodecID moviePCMCodec(const SoundSettings& s, FileType type) {
    const bool big = type == FileType::aiff;
    if (s.isFloat) return big ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
    switch (s.bitsPerSample) {
    case 8: return type == FileType::wave ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S8;
    case 16: return big ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
    case 24: return big ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
    case 32: return big ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
    default: return AV_CODEC_ID_NONE;
    }
}

// canAdd, startWriting and openEncoder all ask here, so they agree on the encoder. Null means
// channels outside 1 to 8, a rate below 1, or no such encoder. AAC is looked up by name to get the
// library's native encoder whatever other AAC encoders it was built with.
const AVCodec* movieSoundEncoder(const SoundSettings& s, FileType type) {
    if (s.channels < 1 || s.channels > 8 || s.sampleRate < 1) return nullptr;
    return s.codec == SoundSettings::Codec::aac ? avcodec_find_encoder_by_name("aac")
                                                : avcodec_find_encoder(moviePCMCodec(s, type));
}

// The codec set-up of a format description made by hand (pictures passed through).
std::shared_ptr<const AVCodecParameters> parametersFor(const FormatDescription& description) {
    // Sound described by hand gets no codec set-up, and canAdd then refuses its input.
    if (description.mediaType != FormatDescription::MediaType::video) return nullptr;
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par) return nullptr;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->width = description.width;
    par->height = description.height;
    // A subtype other than these two ends with no codec id, which containerCarries turns away for
    // every file type.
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
    // The subtype holds its first character in the highest byte, so the four bytes are reversed:
    // 'AVdn' is 0x4156646E and becomes 0x6E645641.
    par->codec_tag = ((s >> 24) & 0xff) | ((s >> 8) & 0xff00) | ((s << 8) & 0xff0000) | ((s & 0xff) << 24);
    // A missing or unknown colour name becomes "unspecified" and does not stop the write.
    auto code = [&](ColorConstants::Kind kind, std::string_view key) {
        auto found = description.extensions.find(std::string(key));
        if (found == description.extensions.end()) return ColorConstants::unspecified;
        return ColorConstants::code(kind, found->second).value_or(ColorConstants::unspecified);
    };
    par->color_primaries = AVColorPrimaries(code(ColorConstants::Kind::primaries, ColorConstants::primariesKey));
    par->color_trc = AVColorTransferCharacteristic(code(ColorConstants::Kind::transfer, ColorConstants::transferKey));
    par->color_space = AVColorSpace(code(ColorConstants::Kind::matrix, ColorConstants::matrixKey));
    // A missing entry reads as empty text, which matches none of the comparisons below and leaves
    // the field order as allocated.
    auto extension = [&](std::string_view key) {
        auto found = description.extensions.find(std::string(key));
        return found == description.extensions.end() ? std::string() : found->second;
    };
    // Woven fields as the codec library's QuickTime tools name them (TB, BT).
    if (extension(ColorConstants::fieldCountKey) == "2") {
        // With any other detail the field order stays unknown, and finishWriting then adds no
        // field box for the track.
        const std::string detail = extension(ColorConstants::fieldDetailKey);
        if (detail == ColorConstants::fieldDetailTopFirst) par->field_order = AV_FIELD_TB;
        if (detail == ColorConstants::fieldDetailBottomFirst) par->field_order = AV_FIELD_BT;
    } else if (extension(ColorConstants::fieldCountKey) == "1") {
        par->field_order = AV_FIELD_PROGRESSIVE;
    }
    // The pixels' shape as "width:height"; square when unstated or unreadable.
    par->sample_aspect_ratio = {1, 1};
    if (const std::string aspect = extension(ColorConstants::pixelAspectRatioKey); !aspect.empty()) {
        int num = 0, den = 0;
        // Both numbers must be read and be positive. av_reduce stores the ratio in lowest terms,
        // so "1440:1080" becomes 4:3.
        if (std::sscanf(aspect.c_str(), "%d:%d", &num, &den) == 2 && num > 0 && den > 0)
            av_reduce(&par->sample_aspect_ratio.num, &par->sample_aspect_ratio.den, num, den, INT32_MAX);
    }
    return std::shared_ptr<const AVCodecParameters>(par, [](const AVCodecParameters* owned) {
        auto* p = const_cast<AVCodecParameters*>(owned);
        avcodec_parameters_free(&p);
    });
}

// Rounds to the nearest tick: 1001/30000 s in a base of 1/48000 is 1601.6 and gives 1602. The pass
// flag lets INT64_MIN and INT64_MAX through unscaled, so a marker for "no time" does not turn into
// a time.
std::int64_t ticksOf(MediaTime time, AVRational base) {
    return av_rescale_q_rnd(time.value, {1, time.timescale}, base, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Rounds to the nearest code of `scale` (halves away from zero), clamped.
std::int64_t pcmSampleCode(float x, double scale) {
    // std::clamp would let NaN through, and converting that to an integer is undefined. Infinities
    // become silence too, not full scale.
    if (!std::isfinite(x)) return 0;
    const double r = std::round(double(x) * scale);
    // The top code is one less than the scale, as signed integers have no positive counterpart of
    // their lowest value: with scale 32768, 1.0 gives 32767, 0.5 gives 16384 and -1.0 gives
    // -32768.
    return std::int64_t(std::clamp(r, -scale, scale - 1));
}

// The size of a PNG (IHDR) or JPEG (first frame header) picture; 0 × 0 when unreadable.
std::pair<int, int> coverPictureSize(const std::vector<std::uint8_t>& b, bool png) {
    // Checks no bounds itself; both roads below make sure of the length first. For a PNG it reads
    // the lower two bytes of the 32-bit width and height.
    auto be16 = [&](std::size_t at) { return int(b[at]) << 8 | int(b[at + 1]); };
    if (png) return b.size() >= 24 ? std::pair{be16(18), be16(22)} : std::pair{0, 0};
    // Starts behind the two-byte start-of-image marker and hops from segment to segment until a
    // frame header turns up.
    std::size_t at = 2;
    while (at + 9 < b.size() && b[at] == 0xFF) {
        const std::uint8_t marker = b[at + 1];
        // The three markers left out lie in the same range but do not begin a frame.
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // A JPEG frame header states the height before the width, hence the swapped order. The
        // furthest byte read is at + 8, which the loop's condition covers.
        if (frameHeader) return {be16(at + 7), be16(at + 5)};
        // A segment's length counts its own two bytes but not the marker's, so 2 is added: a
        // stated length of 16 moves on by 18.
        at += 2 + std::size_t(be16(at + 2));
    }
    return {0, 0};
}

void addSideData(AVStream* stream, const std::vector<StreamFormat::SideData>& sideData) {
    for (const auto& entry : sideData) {
        // The library allocates and owns the block and the bytes are copied in. An entry it cannot
        // allocate is left out without failing the file.
        std::uint8_t* data = av_stream_new_side_data(stream, AVPacketSideDataType(entry.type), entry.bytes.size());
        if (data) std::copy(entry.bytes.begin(), entry.bytes.end(), data);
    }
}

// QuickTime's muxer names some codecs' pictures anew by their raster and rate
// unless told to keep what they state: 10-bit H.264 at 720p or 1080 becomes
// AVC-Intra ('ai1q', 'ai12', …), which it writes without the 'avcC' that
// long-GOP pictures need, and MPEG-2, DV and DNx take the XDCAM, DV and Avid
// entries it guesses. A copied picture keeps its own entry; pictures coded here
// keep the plain one of their codec ('avc1'). Sound keeps the muxer's own
// choice for its PCM, as a stated 'lpcm' needs a description of its own form.
void keepStatedSampleEntries(AVFormatContext* output) {
    if (std::string_view(output->oformat->name) != "mov") return;
    // Lower values are laxer in libavcodec, so the minimum loosens a stricter setting and keeps
    // one that is laxer still.
    output->strict_std_compliance = std::min(output->strict_std_compliance, FF_COMPLIANCE_UNOFFICIAL);
    for (unsigned i = 0; i < output->nb_streams; ++i) {
        AVCodecParameters* par = output->streams[i]->codecpar;
        // A tag of 0 leaves the choice of the sample entry to the muxer.
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && av_get_bits_per_sample(par->codec_id) > 0) par->codec_tag = 0;
    }
}

// The configuration box ('hvcC', 'av1C') the muxer writes for HEVC and AV1
// pictures of this codec set-up and tag: read from the description of a movie
// of one sample that it writes into a nameless file. None for another codec
// or when the muxer refuses.
std::optional<std::vector<std::uint8_t>> configurationBox(const AVCodecParameters& codec, FileType type) {
    const bool av1 = codec.codec_id == AV_CODEC_ID_AV1;
    // Without extradata there is nothing to build the box from, so the codec is treated like one
    // that has no such box.
    if ((codec.codec_id != AV_CODEC_ID_HEVC && !av1) || !codec.extradata || codec.extradata_size <= 0)
        return std::nullopt;
    UniqueFd file(::memfd_create("tarvello-configuration", MFD_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    // The I/O callbacks get a pointer to this variable, so it must outlive the I/O context; being
    // declared before `owned`, it does. `file` keeps the ownership of the descriptor.
    int fd = file.get();
    AVFormatContext* output = nullptr;
    const AVOutputFormat* format = av_guess_format(muxerName(type), nullptr, nullptr);
    if (avformat_alloc_output_context2(&output, format, nullptr, nullptr) < 0) return std::nullopt;
    // Frees everything at each return below. The muxer is detached from the I/O context first. The
    // buffer is freed through the context's own pointer, since the library may have replaced it,
    // and before the context, which does not free it.
    struct Owned {
        AVFormatContext* output;
        AVIOContext* io = nullptr;
        ~Owned() {
            output->pb = nullptr;
            avformat_free_context(output);
            if (io) av_freep(&io->buffer);
            avio_context_free(&io);
        }
    } owned{output};
    constexpr int bufferSize = 1 << 16;
    auto* buffer = ffmpeg::allocateIOBuffer(bufferSize);
    if (buffer)
        owned.io = avio_alloc_context(buffer, bufferSize, 1, &fd, nullptr, &ffmpeg::writeToDescriptor,
                                      &ffmpeg::seekDescriptor);
    if (!owned.io) {
        // Without an I/O context nothing else owns the buffer; av_free accepts null.
        av_free(buffer);
        return std::nullopt;
    }
    owned.io->seekable = AVIO_SEEKABLE_NORMAL;
    output->pb = owned.io;
    output->flags |= AVFMT_FLAG_BITEXACT | AVFMT_FLAG_CUSTOM_IO;
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, &codec) < 0) return std::nullopt;
    stream->time_base = {1, 90000};
    if (avformat_write_header(output, nullptr) < 0) return std::nullopt;
    // One access unit delimiter, in the form the extradata's units take; for
    // AV1 its sequence header itself.
    const bool startCodes = codec.extradata[0] != 1;
    // An extradata that begins with 1 is in the configuration box's form, where units carry a
    // length instead of a start code: here 3, for the three bytes that follow it.
    const std::uint8_t delimiter[] = {0, 0, 0, startCodes ? std::uint8_t(1) : std::uint8_t(3), 0x46, 0x01, 0x50};
    const std::uint8_t* sample = av1 ? codec.extradata : delimiter;
    const int sampleSize = av1 ? codec.extradata_size : int(sizeof delimiter);
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    if (ffmpeg::allocatePacket(packet.get(), sampleSize) < 0) return std::nullopt;
    std::memcpy(packet->data, sample, std::size_t(sampleSize));
    // One key picture at time 0 is enough to make the muxer write a description; 3600 ticks of
    // 1/90000 s are 0.04 s.
    packet->pts = packet->dts = 0;
    packet->duration = 3600;
    packet->flags |= AV_PKT_FLAG_KEY;
    if (av_write_frame(output, packet.get()) < 0 || av_write_trailer(output) < 0) return std::nullopt;
    // The box is read through the descriptor, so the buffered bytes must have reached the file,
    // and a failed write shows in the error field only once they are flushed.
    avio_flush(owned.io);
    if (owned.io->error < 0) return std::nullopt;
    // Track 1 is the only stream this file has.
    return pictureDescriptionBox(fd, 1, fourCharacterCode(av1 ? "av1C" : "hvcC"));
}

}  // namespace

// Interleaved float frames into AAC or PCM packets, block by block.
struct MovieWriter::Input::SoundCoder {
    SoundSettings settings;
    ffmpeg::CodecPtr context;
    ffmpeg::FramePtr frame;
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    // The capacity of `frame` in sample frames. `filled` counts those waiting in it and is below
    // this between calls; `nextPts` is the position of the first of them, in 1/sampleRate.
    int frameSize = 0;
    int filled = 0;
    std::int64_t nextPts = 0;
    // AAC alone in its file, on several threads.
    std::unique_ptr<SegmentedAACEncoder> segmented;

    // Throws MediaError when the encoder refuses the settings.
    static ffmpeg::CodecPtr openEncoder(const SoundSettings& s, FileType type, bool globalHeader) {
        // Static, because the segmented encoder opens its encoders through it as well: they then
        // share every setting with the one whose parameters describe the stream.
        const AVCodec* encoder = movieSoundEncoder(s, type);
        if (!encoder) throw MediaError(MediaError::Case::unsupported, {}, "sound format");
        ffmpeg::CodecPtr context(avcodec_alloc_context3(encoder));
        if (!context) throw MediaError(MediaError::Case::outOfMemory, {});
        AVCodecContext* c = context.get();
        c->sample_rate = s.sampleRate;
        c->time_base = AVRational{1, s.sampleRate};
        c->flags |= AV_CODEC_FLAG_BITEXACT;
        av_channel_layout_default(&c->ch_layout, s.channels);
        if (s.codec == SoundSettings::Codec::aac) {
            // The native AAC encoder takes planar float and nothing else.
            c->sample_fmt = AV_SAMPLE_FMT_FLTP;
            c->bit_rate = s.bitrate;
            c->profile = FF_PROFILE_AAC_LOW;
            // Noise substitution swaps noisy bands for generated noise of like
            // energy: the decoded transients then peak by chance, up to several
            // dB over the source and differently at every level, so no ceiling
            // could be held by lowering. Every band is coded as it is.
            av_opt_set_int(c->priv_data, "aac_pns", 0, 0);
        } else {
            // Each PCM encoder names the sample format it takes, and convert() follows it. 24-bit
            // sound is handed over in 32-bit integers, so its true depth is stated beside the
            // format.
            c->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
            if (s.bitsPerSample == 24 && !s.isFloat) c->bits_per_raw_sample = 24;
        }
        // A container that keeps the codec set-up in its header needs it as extradata once the
        // encoder is open: startWriting copies it to the stream before any sound is encoded.
        if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int rc = avcodec_open2(c, encoder, nullptr); rc < 0)
            throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        return context;
    }

    // `alone`: the only stream of its file, which takes its packets as they come.
    SoundCoder(const SoundSettings& s, FileType type, bool globalHeader, bool alone)
        : settings(s), context(openEncoder(s, type, globalHeader)) {
        AVCodecContext* c = context.get();
        // AAC wants exactly its frame size in every frame but the last. PCM takes any number and
        // gets blocks of 4096.
        frameSize = s.codec == SoundSettings::Codec::aac ? c->frame_size : 4096;
        frame = ffmpeg::makeFrame();
        frame->format = c->sample_fmt;
        frame->sample_rate = c->sample_rate;
        frame->nb_samples = frameSize;
        av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
        if (int rc = ffmpeg::allocateFrameBuffers(frame.get()); rc < 0)
            throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
        // Segments come out a segment late: beside other streams the file
        // would interleave badly, so those are encoded on one thread.
        if (s.codec != SoundSettings::Codec::aac || !alone || s.channels > 2 || c->frame_size != 1024) return;
        // Zero or a negative number leaves the number of threads to segmentWorkers().
        const int threads = s.encoderThreads > 0 ? s.encoderThreads : segmentWorkers();
        // Encodings that share a recall take the segments of those before them,
        // which repays the overlaps on one processor too.
        if (threads > 1 || (s.recall && s.encoderThreads == 0)) {
            // A recall chooses segments even with one thread, but only where the number was left
            // open; an explicit 1 stays with the plain encoder.
            const auto layout = SegmentedAACEncoder::layoutFor(s.sampleRate, threads, s.segmentFrames);
            // The factory copies the settings, so it does not refer to the constructor's argument.
            // `context` stays open beside the segments, as startWriting takes the stream's
            // parameters from it.
            segmented = std::make_unique<SegmentedAACEncoder>(
                [s, type, globalHeader] { return openEncoder(s, type, globalHeader); }, s.channels, layout, s.stop,
                s.recall);
        }
    }

    // Converts `count` frames into the codec frame from position `filled` on.
    void convert(const float* in, int count) {
        // The caller makes sure that `filled` + `count` does not exceed the frame size. Planar
        // sound has a plane for each channel; the other formats interleave in the first plane, so
        // their offset counts channels too: with 100 frames filled in stereo, writing starts at
        // value 200.
        const int ch = settings.channels;
        AVFrame* f = frame.get();
        const std::size_t n = std::size_t(count) * std::size_t(ch);
        switch (context->sample_fmt) {
        case AV_SAMPLE_FMT_FLTP:
            for (int c = 0; c < ch; ++c) {
                float* out = reinterpret_cast<float*>(f->data[c]) + filled;
                for (int i = 0; i < count; ++i) out[i] = in[std::size_t(i) * std::size_t(ch) + std::size_t(c)];
            }
            break;
        case AV_SAMPLE_FMT_FLT:
            std::memcpy(reinterpret_cast<float*>(f->data[0]) + std::size_t(filled) * std::size_t(ch), in,
                        n * sizeof(float));
            break;
        case AV_SAMPLE_FMT_U8: {
            auto* out = f->data[0] + std::size_t(filled) * std::size_t(ch);
            // Unsigned 8-bit sound has its silence at 128: the codes -128 to 127 become 0 to 255.
            for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(pcmSampleCode(in[i], 128) + 128);
            break;
        }
        case AV_SAMPLE_FMT_S16: {
            auto* out = reinterpret_cast<std::int16_t*>(f->data[0]) + std::size_t(filled) * std::size_t(ch);
            for (std::size_t i = 0; i < n; ++i) out[i] = std::int16_t(pcmSampleCode(in[i], 32768));
            break;
        }
        default: {  // S32: 24-bit codes sit in the upper bits
            auto* out = reinterpret_cast<std::int32_t*>(f->data[0]) + std::size_t(filled) * std::size_t(ch);
            // A 24-bit code is moved up by 8 bits: 1 becomes 256, and -1 becomes 0xFFFFFF00. At 32
            // bits the clamping in double matters, as float cannot hold the top code 2147483647
            // and would round it out of range.
            const bool is24 = settings.bitsPerSample == 24;
            for (std::size_t i = 0; i < n; ++i)
                out[i] = is24 ? std::int32_t(std::uint32_t(pcmSampleCode(in[i], 8388608)) << 8)
                              : std::int32_t(pcmSampleCode(in[i], 2147483648.0));
            break;
        }
        }
    }

    // Hands every packet the encoder has ready to `deliver` (times in 1/rate).
    template <class Deliver>
    void drain(const Deliver& deliver) {
        for (;;) {
            // EAGAIN means the encoder wants more sound, EOF that it is drained; neither is an
            // error. The same packet serves every round, so `deliver` must have taken what it
            // needs when it returns.
            int rc = avcodec_receive_packet(context.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
            deliver(packet.get());
            av_packet_unref(packet.get());
        }
    }

    template <class Deliver>
    void send(const Deliver& deliver) {
        if (filled == 0) return;
        // A whole block when encode() calls, perhaps a shorter last one when flush() does.
        frame->nb_samples = filled;
        frame->pts = nextPts;
        nextPts += filled;
        const int rc = avcodec_send_frame(context.get(), frame.get());
        // Reset before the result is looked at, so the coder is ready for a new block even when
        // this throws. The full count matters to av_frame_make_writable, which sizes a fresh
        // buffer by it.
        frame->nb_samples = frameSize;
        filled = 0;
        if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        drain(deliver);
    }

    template <class Deliver>
    void encode(const float* interleaved, std::int64_t frames, const Deliver& deliver) {
        // Otherwise the input is cut into codec frames whatever its length: with a frame size of
        // 1024 and 1000 frames waiting, a call with 100 fills 24, sends the frame and leaves 76
        // waiting.
        if (segmented) return segmented->encode(interleaved, frames, deliver);
        std::int64_t done = 0;
        while (done < frames) {
            // The encoder may still refer to the buffers of the frame sent last, and writing into
            // them would change sound already handed over. Once a block is begun its buffers are
            // ours until it is sent.
            if (filled == 0)
                if (int rc = av_frame_make_writable(frame.get()); rc < 0)
                    throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
            const int n = int(std::min<std::int64_t>(frames - done, frameSize - filled));
            convert(interleaved + done * settings.channels, n);
            filled += n;
            done += n;
            if (filled == frameSize) send(deliver);
        }
    }

    template <class Deliver>
    void flush(const Deliver& deliver) {
        if (segmented) return segmented->flush(deliver);
        send(deliver);
        // A null frame starts the draining, after which the encoder gives up the packets it has
        // delayed and takes no more sound. EOF here says it was draining already.
        if (int rc = avcodec_send_frame(context.get(), nullptr); rc < 0 && rc != AVERROR_EOF)
            throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        drain(deliver);
    }
};

// Shared by the writer and its inputs. Methods whose names end in Locked expect the caller to hold
// `mutex`, which is not recursive; writeEncoded and run must be called without it.
struct MovieWriter::Input::Writer {
    std::mutex mutex;
    Status status = Status::unknown;
    std::optional<std::string> error;
    std::filesystem::path path;
    FileType type = FileType::quickTimeMovie;
    // Set once this writer has created the file and cleared when the finished file is handed over.
    // close(true) deletes only while it is set, so a file that was already there when creation
    // failed stays.
    bool fileExists = false;
    int fd = -1;
    ffmpeg::WritebackSink sink;
    AVFormatContext* output = nullptr;
    AVIOContext* io = nullptr;
    bool headerWritten = false;
    // A single stream goes into the file as it comes; several are interleaved.
    bool interleaved = true;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<std::uint8_t> cover;
    bool coverIsPNG = false;
    AVStream* coverStream = nullptr;
    // Held until the MovieWriter goes, which breaks the cycle with the inputs' link back.
    std::vector<std::shared_ptr<Input>> inputs;
    // The packets of a lone sound stream, held in a scratch file until the end,
    // written and read back a buffer at a time.
    std::function<int()> holdOpen;
    // While this is valid, writeLocked sends packets here and not to the muxer.
    UniqueFd held;
    // The bytes already in the scratch file, which is also where the next write goes; what waits
    // in `holdBuffer` is not counted.
    std::int64_t heldBytes = 0;
    int heldWriteError = 0;  // errno of the scratch file's failed write
    std::vector<std::uint8_t> holdBuffer;
    static constexpr std::size_t holdBufferBytes = std::size_t(256) << 10;

    using Ready = std::vector<std::pair<Executor, std::function<void()>>>;

    // Does nothing to a completed file, for which `fileExists` is already false.
    ~Writer() { close(true); }

    void failLocked(std::string text) {
        // The first failure stands: after it the status is no longer `writing`, so a later call
        // changes neither status nor text, and callers need not check beforehand.
        if (status != Status::writing) return;
        status = Status::failed;
        error = std::move(text);
    }

    const std::vector<std::shared_ptr<Input>>& liveInputs() const { return inputs; }

    bool readyLocked(const Input& input) const {
        if (input.finished_ || status == Status::unknown) return false;
        // A stopped writer lets every input go on, so that its next append reports the failure.
        if (status != Status::writing) return true;
        // The timecode goes into the header, so it is wanted only until that is written.
        if (input.kind_ == Kind::timecode) return !headerWritten;
        // Looks for the unfinished input that has come least far. Timecodes do not count, as they
        // would hold the others back. With no other input the value stays infinite, the lead is
        // minus infinity, and a lone input is ready at any time.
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
            // Keeps a block from being queued twice. The flag falls only after the block has
            // returned; readiness is then judged anew, so a block that stopped while its input can
            // still take data is queued again.
            input->scheduled_ = true;
            // The queued call shares ownership of the input and the block, so both last through
            // the run even if markAsFinished or cancelWriting lets go of the block meanwhile.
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
        // Must run without the mutex: an executor may call the block at once on this thread, and
        // append locks it. The blocks are moved out, so a list can be run only once.
        for (auto& [queue, block] : ready) queue(std::move(block));
    }

    // Runs one step of an input's encoder and writes each packet it gives,
    // `shift` ticks later; an encoder that fails fails the file.
    template <class Step>
    bool writeEncoded(Input& input, AVRational base, std::int64_t shift, const Step& step) {
        // The mutex is taken for each packet, not around the step, so other inputs can write while
        // this one encodes.
        bool ok = true;
        try {
            step([&](AVPacket* packet) {
                std::lock_guard lock(mutex);
                if (input.encoder_) stampCodedPicture(input, packet);
                packet->pts += shift;
                packet->dts += shift;
                // The write stands first in the condition so that it is tried for every packet;
                // one failure keeps the result false.
                ok = writeLocked(input, packet, base) && ok;
            });
        } catch (const MediaError& error) {
            // Only a MediaError becomes a failed status here; another exception goes on to the
            // caller.
            std::lock_guard lock(mutex);
            failLocked(error.detail());
            ok = false;
        }
        return ok;
    }

    // A coded picture lasts as long as the picture it codes; the pictures' span is kept.
    static void stampCodedPicture(Input& input, AVPacket* packet) {
        // append filed the duration under the picture's tick, so it is found by presentation time
        // even when packets come in decoding order. The entry is erased, and the map holds only
        // pictures still waiting for their packet.
        if (auto shown = input.pictureDurations_.find(packet->pts); shown != input.pictureDurations_.end()) {
            packet->duration = shown->second;
            input.pictureDurations_.erase(shown);
        }
        if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE) return;
        // Collects what closeCodedPictures needs: the earliest presentation, the first decode time
        // and the latest end. The first decode time is taken once, as packets come in decoding
        // order.
        input.codedFirstPresentation_ = std::min(input.codedFirstPresentation_, packet->pts);
        if (input.codedFirstDecode_ == INT64_MIN) input.codedFirstDecode_ = packet->dts;
        input.codedEnd_ = std::max(input.codedEnd_, packet->pts + std::max<std::int64_t>(packet->duration, 0));
    }

    // The last coded picture in decoding order lasts until its track's samples
    // span what the pictures show: pictures reordered at a rate that changes
    // would otherwise leave the track short of its last pictures' time.
    static void closeCodedPictures(Input& input, AVPacket* last) {
        // Stamped before the sums, so that this picture's own end counts. writeEncoded stamps it
        // again, but its entry in the map is gone by then and the duration set here stays.
        stampCodedPicture(input, last);
        if (last->dts == AV_NOPTS_VALUE || input.codedEnd_ == INT64_MIN) return;
        // With pictures shown from tick 0 to 10, a first decode at -2 and the last at 6, the span
        // is 10 and 8 are used up, so the last packet lasts at least 2.
        const std::int64_t span = input.codedEnd_ - input.codedFirstPresentation_;
        const std::int64_t decoded = last->dts - input.codedFirstDecode_;
        last->duration = std::max(last->duration, span - decoded);
    }

    int writePacket(AVPacket* packet) {
        // The interleaving call takes over the packet's data and leaves the packet blank, while
        // the plain one leaves the data with the caller. Callers must not read the packet
        // afterwards.
        return interleaved ? av_interleaved_write_frame(output, packet) : av_write_frame(output, packet);
    }

    bool writeHeaderLocked() {
        // Runs before each write and does its work once. After it the streams are fixed and a
        // timecode is no longer taken.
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
            // If several pictures are linked to this timecode, the last one wins.
            for (const auto& candidate : liveInputs())
                if (candidate->kind_ == Kind::video && candidate->timecode_.lock() == input) video = candidate;
            AVTimecode timecode{};
            // The count comes from an unsigned 32-bit number while this field is an int, so larger
            // counts stop at INT32_MAX.
            timecode.start = int(std::min<std::int64_t>(*input->timecodeFrame_, INT32_MAX));
            timecode.fps = unsigned(input->timecodeFormat_->frameQuanta);
            timecode.flags = AV_TIMECODE_FLAG_24HOURSMAX |
                             ((input->timecodeFormat_->flags & TimecodeFormat::flagDropFrame) ? AV_TIMECODE_FLAG_DROPFRAME : 0);
            // The picture's rate is preferred, as it can be a fraction such as 30000/1001; without
            // a linked picture the counter's whole number is used and the text goes to the file's
            // metadata.
            timecode.rate = video && video->stream_ ? video->stream_->avg_frame_rate : AVRational{int(timecode.fps), 1};
            char text[AV_TIMECODE_STR_SIZE] = {};
            // Turns the count into clock text: frame 90000 at 25 frames per second reads
            // 01:00:00:00.
            av_timecode_make_string(&timecode, text, 0);
            av_dict_set(video && video->stream_ ? &video->stream_->metadata : &output->metadata, "timecode", text, 0);
        }
        AVDictionary* options = nullptr;
        // Needed when the pictures state some of their colour values but not all. With none or all
        // of them stated, the muxer's default stands.
        if (anyColour && !allColour) av_dict_set(&options, "movflags", "+write_colr", 0);
        int rc = avformat_write_header(output, &options);
        // The library leaves the options it did not use in the dictionary, so it is freed whether
        // or not the header was written.
        av_dict_free(&options);
        if (rc >= 0 && coverStream) {
            ffmpeg::PacketPtr picture = ffmpeg::makePacket();
            rc = ffmpeg::allocatePacket(picture.get(), int(cover.size()));
            if (rc >= 0) {
                std::memcpy(picture->data, cover.data(), cover.size());
                picture->stream_index = coverStream->index;
                picture->flags |= AV_PKT_FLAG_KEY;
                rc = writePacket(picture.get());
            }
        }
        if (rc < 0) {
            failLocked(ffmpegErrorText(rc));
            return false;
        }
        headerWritten = true;
        return true;
    }

    // `base`: the ticks of the packet's times, rescaled to the stream's.
    bool writeLocked(Input& input, AVPacket* packet, AVRational base) {
        // The status comes first, so a stopped file gets no header.
        if (status != Status::writing || !writeHeaderLocked()) return false;
        // The stream's time base is read only now because avformat_write_header may change it.
        av_packet_rescale_ts(packet, base, input.stream_->time_base);
        packet->stream_index = input.stream_->index;
        if (input.kind_ == Kind::audio && packet->pts != AV_NOPTS_VALUE) {
            // Notes, in stream ticks, what editOf needs about sound: the first decode time, the
            // earliest presentation and the latest end. INT64_MIN stands for "none yet". A packet
            // without a presentation time leaves them alone.
            const std::int64_t decode = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            if (input.firstDecode_ == INT64_MIN) input.firstDecode_ = decode;
            if (input.firstPresentation_ == INT64_MIN || packet->pts < input.firstPresentation_)
                input.firstPresentation_ = packet->pts;
            input.lastEnd_ = std::max(input.lastEnd_, packet->pts + std::max<std::int64_t>(packet->duration, 0));
        }
        // The packet already has its final times and stream, so it can later go from the scratch
        // file straight to the muxer.
        if (held.valid()) return holdLocked(packet);
        int rc = writePacket(packet);
        if (rc < 0) {
            failLocked(ffmpegErrorText(rc));
            return false;
        }
        return true;
    }

    // A held packet: its stream, times, size, flags and side data, then its bytes.
    struct HeldPacket {
        // Stored as it lies in memory; the same process reads it back, so neither padding nor byte
        // order matters.
        std::int64_t pts, dts, duration;
        std::int32_t stream, size, flags, sideData;
    };
    struct HeldSide {
        std::int32_t type, size;
    };

    bool flushHeldLocked() {
        if (holdBuffer.empty()) return true;
        // Goes to the end of what is already there. The buffer is cleared and the count moved on
        // only after the whole write has succeeded.
        if (!writeFullyAt(held.get(), holdBuffer.data(), holdBuffer.size(), off_t(heldBytes))) {
            // Taken at once, before another library call can change errno.
            heldWriteError = errno;
            failLocked(std::string("the sound cannot be held for the container: ") + std::strerror(heldWriteError));
            return false;
        }
        heldBytes += std::int64_t(holdBuffer.size());
        holdBuffer.clear();
        return true;
    }

    bool holdAppend(const void* bytes, std::size_t size) {
        const auto* from = static_cast<const std::uint8_t*>(bytes);
        holdBuffer.insert(holdBuffer.end(), from, from + size);
        // The bytes go into the buffer before its size is looked at, so a piece larger than the
        // buffer needs no splitting; the buffer just grows past 256 KiB for a moment.
        return holdBuffer.size() < holdBufferBytes || flushHeldLocked();
    }

    bool holdLocked(const AVPacket* packet) {
        // The record is this head, then each side data with a head of its own, then the packet's
        // bytes. writeHeldLocked reads in the same order, so the two must change together.
        const HeldPacket head{packet->pts,           packet->dts,  packet->duration, packet->stream_index,
                              packet->size,          packet->flags, packet->side_data_elems};
        if (!holdAppend(&head, sizeof head)) return false;
        for (int i = 0; i < packet->side_data_elems; ++i) {
            const AVPacketSideData& side = packet->side_data[i];
            const HeldSide sideHead{std::int32_t(side.type), std::int32_t(side.size)};
            if (!holdAppend(&sideHead, sizeof sideHead) || !holdAppend(side.data, side.size)) return false;
        }
        return holdAppend(packet->data, std::size_t(packet->size));
    }

    // Every held packet into the container, in the order it came.
    bool writeHeldLocked() {
        // Also empties the buffer, which from here on serves for reading.
        if (!flushHeldLocked()) return false;
        std::int64_t at = 0;  // in the file, of the buffer's end
        std::size_t taken = 0;
        const auto read = [&](void* into, std::size_t size) {
            auto* to = static_cast<std::uint8_t*>(into);
            while (size > 0) {
                // Refills with at most 256 KiB: 600 KiB come back as 256, 256 and 88. A record may
                // cross a refill, so the copy goes piece by piece.
                if (taken == holdBuffer.size()) {
                    holdBuffer.resize(std::size_t(std::min<std::int64_t>(holdBufferBytes, heldBytes - at)));
                    taken = 0;
                    // An empty buffer means that a record asks for more than the file holds, which
                    // counts as a failed read.
                    if (holdBuffer.empty() || !readFullyAt(held.get(), holdBuffer.data(), holdBuffer.size(), off_t(at))) {
                        failLocked("the sound held for the container cannot be read back");
                        return false;
                    }
                    at += std::int64_t(holdBuffer.size());
                }
                const std::size_t n = std::min(size, holdBuffer.size() - taken);
                std::memcpy(to, holdBuffer.data() + taken, n);
                to += n, taken += n, size -= n;
            }
            return true;
        };
        ffmpeg::PacketPtr packet = ffmpeg::makePacket();
        // Records remain while the file has unread bytes or the buffer has some that were not
        // taken.
        while (at < heldBytes || taken < holdBuffer.size()) {
            HeldPacket head{};
            if (!read(&head, sizeof head)) return false;
            // Releases the packet of the round before, whose data the plain write call leaves
            // here.
            av_packet_unref(packet.get());
            if (head.size < 0 || head.sideData < 0 || ffmpeg::allocatePacket(packet.get(), head.size) < 0) {
                failLocked("out of memory");
                return false;
            }
            for (std::int32_t i = 0; i < head.sideData; ++i) {
                HeldSide side{};
                if (!read(&side, sizeof side)) return false;
                std::uint8_t* data =
                    side.size >= 0 ? av_packet_new_side_data(packet.get(), AVPacketSideDataType(side.type), std::size_t(side.size))
                                   : nullptr;
                if (!data) {
                    failLocked("out of memory");
                    return false;
                }
                if (!read(data, std::size_t(side.size))) return false;
            }
            if (!read(packet->data, std::size_t(head.size))) return false;
            // Set after the allocation, which gives a fresh packet; the times need no rescaling,
            // as writeLocked did that before the packet was held.
            packet->pts = head.pts;
            packet->dts = head.dts;
            packet->duration = head.duration;
            packet->flags = head.flags;
            packet->stream_index = head.stream;
            if (const int rc = writePacket(packet.get()); rc < 0) {
                failLocked(ffmpegErrorText(rc));
                return false;
            }
        }
        return true;
    }

    // The edit of a sound track whose presentation the muxer's own edit list
    // would get wrong: priming before a later start, or a sample past the end.
    std::optional<TrackEdit> editOf(const Input& input) const {
        // An input that wrote no packet with a time has nothing to base an edit on.
        if (input.kind_ != Kind::audio || !input.stream_ || input.firstDecode_ == INT64_MIN) return std::nullopt;
        const AVRational base = input.stream_->time_base;
        const std::int64_t start = input.offsetTicks(base);
        // The limit counts from the input's offset, so the offset is added: an offset of 1 s and a
        // limit of 2 s end at 3 s.
        const std::int64_t end = input.timeLimit.valid ? start + ticksOf(input.timeLimit, base) : INT64_MAX;
        // Encoded sound can begin before its offset, as an encoder puts its priming ahead of the
        // first real frame.
        const bool hiddenLead = start > 0 && input.firstPresentation_ < start;
        if (!hiddenLead && input.lastEnd_ <= end) return std::nullopt;
        TrackEdit edit;
        edit.trackID = std::uint32_t(input.stream_->index + 1);  // the muxer numbers tracks so
        // Only a base of the form 1/n has a whole number of ticks in a second; for another base 0
        // is passed on.
        edit.mediaTimescale = base.num == 1 ? base.den : 0;
        // With an offset of 48000 ticks and 1024 ticks of priming, the first packet is at 46976.
        // The track then stays empty for 48000 ticks and its media starts 1024 ticks in, which
        // hides the priming.
        const std::int64_t shown = std::max(start, input.firstPresentation_);
        edit.emptyTicks = shown;
        edit.mediaStart = shown - input.firstDecode_;
        // Cut at the limit, and 0 if the sound ends before the part that is shown.
        edit.mediaDuration = std::max<std::int64_t>(std::min(input.lastEnd_, end) - shown, 0);
        return edit;
    }

    void close(bool remove) {
        // The muxer goes first, detached from the I/O context it borrows, then the context and its
        // buffer, and the descriptor last. Every member is reset, so a second call finds nothing
        // to do: finishWriting, cancelWriting and the destructor can follow one another. Bytes
        // still buffered are dropped, so a complete file must be flushed before.
        if (output) {
            output->pb = nullptr;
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
        held.reset();
        // Swapping with an empty vector gives the memory back, where clear() would keep it.
        std::vector<std::uint8_t>().swap(holdBuffer);
        if (remove && fileExists) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            fileExists = false;
        }
    }
};

// ---- Input ----

MovieWriter::Input::Input(Kind kind) : kind_(kind) {}
// Stands here because deleting the sound coder needs its full type, which only this source file
// has.
MovieWriter::Input::~Input() = default;

std::int64_t MovieWriter::Input::offsetTicks(AVRational base) const {
    // An offset that is invalid, zero or negative counts as 0. Half a second in 1/48000 gives
    // 24000.
    return timeOffset.valid && timeOffset.value > 0 ? ticksOf(timeOffset, base) : 0;
}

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
        // No input is ready while the status is unknown, so a block handed over before
        // startWriting is kept but not queued by this call.
        writer_->collectReadyLocked(ready);
    }
    Writer::run(ready);
}

void MovieWriter::Input::markAsFinished() {
    Writer::Ready ready;
    {
        std::lock_guard lock(writer_->mutex);
        if (finished_) return;
        // From now on this input no longer counts as the slowest, so others it held back may
        // become ready below.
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
    // A link that does not fit is dropped without an error. writeHeaderLocked later compares this
    // link with each timecode input to find its picture.
    if (timecode && canAddTrackAssociation(*timecode)) timecode_ = timecode;
}

bool MovieWriter::Input::describes(const MovieSample& sample) {
    // The list holds runs: the index of a first sample and the set-up from there on, where null is
    // the stream's own. If samples 100 to 149 have a set-up A, the entries are (100, A) and (150,
    // null). Set-ups are compared by pointer, so an equal one in another object starts a new run.
    const auto& current = ownDescriptions_.empty() ? nullptr : ownDescriptions_.back().second;
    if (sample.ownCodec == current) return true;
    // Only HEVC and AV1 are described apart here: pictures of its own codec
    // coded with parameter sets (a sequence header) of their own.
    const AVCodecParameters* par = stream_->codecpar;
    const bool describable = par->codec_id == AV_CODEC_ID_HEVC || par->codec_id == AV_CODEC_ID_AV1;
    if (sample.ownCodec && (kind_ != Kind::video || !describable ||
                            sample.ownCodec->codec_id != par->codec_id || !isMovieFileType(writer_->type))) {
        writer_->failLocked("pictures coded apart cannot join this track");
        return false;
    }
    // The counter rises only after a sample is written, so here it is the index this sample will
    // get.
    ownDescriptions_.emplace_back(samplesWritten_, sample.ownCodec);
    return true;
}

bool MovieWriter::Input::append(const MovieSample& sample) {
    // Takes one of three roads: a timecode is only noted, a picture for an encoder is encoded, and
    // anything else is written as the packet it is. Inputs that encode sound refuse samples and
    // take their frames through appendFrames.
    Writer& writer = *writer_;
    if (kind_ == Kind::timecode) {
        const AVPacket* packet = sample.packet();
        std::lock_guard lock(writer.mutex);
        // The counter needs four bytes and must arrive before the header. A second one before that
        // replaces the first.
        if (finished_ || writer.status != Status::writing || writer.headerWritten || !packet || packet->size < 4)
            return false;
        const std::uint8_t* d = packet->data;
        // Big-endian: the bytes 00 01 5F 90 are frame 90000.
        timecodeFrame_ = std::int64_t((std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) |
                                      (std::uint32_t(d[2]) << 8) | std::uint32_t(d[3]));
        return true;
    }
    if (sound_) return false;

    Writer::Ready ready;
    bool ok = true;
    if (encoder_) {
        if (!sample.frame() || !sample.presentationTime.valid) return false;
        AVRational base = encoder_->context()->time_base;
        const std::int64_t ticks = ticksOf(sample.presentationTime, base);
        {
            std::lock_guard lock(writer.mutex);
            // The header is written before the first picture is encoded. The lock ends with this
            // block, since writeEncoded takes it again for each packet.
            if (finished_ || writer.status != Status::writing || !writer.writeHeaderLocked()) return false;
            // A picture on the tick of the one before would show for no time; moving
            // it a tick on would shift every picture after it.
            if (lastTicks_ != INT64_MIN && ticks <= lastTicks_) return true;
            // Kept for stampCodedPicture under the tick the encoder gets. It is at least 1, as a
            // short duration could round to 0 ticks.
            if (sample.duration.valid && sample.duration.value > 0)
                pictureDurations_[ticks] = std::max<std::int64_t>(ticksOf(sample.duration, base), 1);
        }
        lastTicks_ = ticks;
        ok = writer.writeEncoded(*this, base, 0,
                                 [&](const auto& deliver) { encoder_->encode(sample.frame(), ticks, deliver); });
        std::lock_guard lock(writer.mutex);
        // Follows the picture taken in, not the packets given out, because the encoder may hold
        // pictures back and the input would seem to lag.
        end_ = sample.presentationTime.seconds() + (sample.duration.valid ? sample.duration.seconds() : 0);
        writer.collectReadyLocked(ready);
    } else {
        const AVPacket* source = sample.packet();
        if (!source || !sample.presentationTime.valid) return false;
        const MediaTime& limit = timeLimit;
        // Past the end: nothing more is presented.
        if (limit.valid && av_compare_ts(sample.presentationTime.value, {1, sample.presentationTime.timescale},
                                         limit.value, {1, limit.timescale}) >= 0)
            return true;
        // The clone has times, position and stream index of its own, so those of the caller's
        // sample stay as they are.
        AVPacket* packet = av_packet_clone(source);
        if (!packet) return false;
        {
            std::lock_guard lock(writer.mutex);
            if (finished_ || writer.status != Status::writing) {
                av_packet_free(&packet);
                return false;
            }
            // The header comes first, as it may change the time base read next. describes comes
            // before the write, as it may have to start a new run with this very sample.
            if (writer.writeHeaderLocked() && describes(sample)) {
                const AVRational base = stream_->time_base;
                const std::int64_t shift = offsetTicks(base);
                packet->pts = ticksOf(sample.presentationTime, base) + shift;
                // The offset is added to both times, or a shifted track would have samples decoded
                // at the wrong distance from their presentation.
                packet->dts = sample.decodeTime.valid ? ticksOf(sample.decodeTime, base) + shift : packet->pts;
                packet->duration = sample.duration.valid ? ticksOf(sample.duration, base) : 0;
                packet->pos = -1;
                // PCM is cut to the frame at the end; anything else by the edit list.
                const int blockAlign = stream_->codecpar->block_align;
                const int rate = stream_->codecpar->sample_rate;
                if (limit.valid && kind_ == Kind::audio && blockAlign > 0 && rate > 0 &&
                    av_get_exact_bits_per_sample(stream_->codecpar->codec_id) > 0) {
                    // At 48000 Hz with a limit of 1 s, a packet of 1024 frames that starts at
                    // frame 47104 keeps 896 of them, or 3584 bytes at 4 bytes a frame.
                    const std::int64_t start = av_rescale_q(sample.presentationTime.value,
                                                            {1, sample.presentationTime.timescale}, {1, rate});
                    const std::int64_t frames = av_rescale_q(limit.value, {1, limit.timescale}, {1, rate}) - start;
                    if (frames >= 0 && frames * blockAlign < packet->size) {
                        av_shrink_packet(packet, int(frames * blockAlign));
                        packet->duration = av_rescale_q(frames, {1, rate}, base);
                    }
                }
                // The muxer takes the packet's bytes: whether it had any is asked first.
                const bool holdsBytes = packet->size > 0;
                // An empty packet succeeds without being written or counted; it only moves the
                // input's end on. The times are already in the stream's base, so the rescaling
                // inside changes nothing.
                ok = holdsBytes ? writer.writeLocked(*this, packet, base) : true;
                if (ok && holdsBytes) ++samplesWritten_;
            } else {
                ok = false;
            }
            end_ = sample.presentationTime.seconds() + (sample.duration.valid ? sample.duration.seconds() : 0) +
                   timeOffset.seconds();
            writer.collectReadyLocked(ready);
        }
        av_packet_free(&packet);
    }
    Writer::run(ready);
    return ok;
}

bool MovieWriter::Input::appendFrames(const float* interleaved, std::int64_t frames) {
    Writer& writer = *writer_;
    // Zero frames are fine, even with a null pointer.
    if (!sound_ || frames < 0 || (frames > 0 && !interleaved)) return false;
    {
        std::lock_guard lock(writer.mutex);
        if (finished_ || writer.status != Status::writing || !writer.writeHeaderLocked() || !coder_) return false;
    }
    // Only this input's own thread touches its encoder until it is finished.
    const int rate = sound_->sampleRate;
    if (timeLimit.valid) {
        // The limit holds over all calls together: with 48000 frames allowed and 47500 taken, a
        // block of 1024 is cut to 500. Later blocks are cut to 0 and still succeed.
        const std::int64_t limit = av_rescale_q(timeLimit.value, {1, timeLimit.timescale}, {1, rate});
        frames = std::clamp<std::int64_t>(limit - framesAppended_, 0, frames);
    }
    const AVRational base{1, rate};
    const bool ok = writer.writeEncoded(*this, base, offsetTicks(base),
                                        [&](const auto& deliver) { coder_->encode(interleaved, frames, deliver); });
    framesAppended_ += frames;
    Writer::Ready ready;
    {
        std::lock_guard lock(writer.mutex);
        // Counted from the frames taken in, as the encoder may not have given out their packets
        // yet.
        end_ = double(framesAppended_) / rate + timeOffset.seconds();
        writer.collectReadyLocked(ready);
    }
    Writer::run(ready);
    return ok;
}

// ---- MovieWriter ----

std::unique_ptr<MovieWriter> MovieWriter::create(const std::filesystem::path& path, FileType type, Options options) {
    ffmpeg::quietLibraryLog();
    // Checked before the disk is touched, so a type that cannot be written does not cost the
    // caller the existing file.
    if (!av_guess_format(muxerName(type), nullptr, nullptr))
        throw MediaError(MediaError::Case::unsupported, path.string(), muxerName(type));
    std::unique_ptr<MovieWriter> writer(new MovieWriter);
    writer->path_ = path;
    writer->type_ = type;
    writer->state_ = std::make_shared<Input::Writer>();
    // If something below throws, the writer's destructor closes the descriptor and removes the
    // file, provided this call had created it.
    auto& state = *writer->state_;
    state.path = path;
    state.type = type;
    // A file that is not there is no error. The old file is unlinked rather than truncated, and
    // O_EXCL below then insists on a new one; without replaceExisting an existing path makes the
    // open fail.
    if (options.replaceExisting && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::system_category(), path.string());
    // Read and write: the edit lists are rewritten in place once the file is complete.
    state.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (state.fd < 0) throw std::system_error(errno, std::system_category(), "create " + path.string());
    state.sink.fd = state.fd;
    state.fileExists = true;
    auto* buffer = ffmpeg::allocateIOBuffer(writerBufferSize);
    if (buffer)
        state.io = avio_alloc_context(buffer, writerBufferSize, 1, &state.sink, nullptr, &ffmpeg::writeToSink,
                                      &ffmpeg::seekSink);
    if (!state.io) {
        av_free(buffer);
        throw MediaError(MediaError::Case::outOfMemory, path.string());
    }
    // The muxer goes back to fill in sizes it learns only later.
    state.io->seekable = AVIO_SEEKABLE_NORMAL;
    // Only stored here; startWriting calls it, and only for a lone stream of encoded sound.
    state.holdOpen = std::move(options.holdPacketsIn);
    return writer;
}

std::unique_ptr<MovieWriter> MovieWriter::create(const std::filesystem::path& path, FileType type) {
    return create(path, type, Options{});
}

MovieWriter::~MovieWriter() {
    // Leaves a completed file alone and removes an unfinished one. An input that someone still
    // holds keeps the shared state alive, but its appends are refused from now on.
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
    // Every media type other than video is taken as sound.
    auto input = makeInput(hint.description.mediaType == FormatDescription::MediaType::video ? Input::Kind::video
                                                                                             : Input::Kind::audio);
    input->hint_ = hint;
    // Works on the input's own copy of the format; the caller's hint is not changed.
    if (!input->hint_->codec) input->hint_->codec = parametersFor(hint.description);
    input->rateNum_ = frameRateNum;
    input->rateDen_ = frameRateDen;
    return input;
}

std::shared_ptr<MovieWriter::Input> MovieWriter::makeSoundInput(const SoundSettings& settings) {
    auto input = makeInput(Input::Kind::audio);
    input->sound_ = settings;
    return input;
}

std::shared_ptr<MovieWriter::Input> MovieWriter::makeTimecodeInput(const TimecodeFormat& format) {
    auto input = makeInput(Input::Kind::timecode);
    input->timecodeFormat_ = format;
    return input;
}

bool MovieWriter::canApply(const VideoEncoder::Settings& settings) const {
    if (!isMovieFileType(type_)) return false;
    // The linked library may have been built without one of these encoders, so the lookup itself
    // is part of the answer.
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec == VideoEncoder::Codec::h264 ? "libx264"
                                                        : settings.codec == VideoEncoder::Codec::jpeg ? "mjpeg"
                                                                                                       : "prores_ks");
    return codec && containerCarries(type_, codec->id) && VideoEncoder::accepts(settings);
}

bool MovieWriter::carriesPictures(FileType type, const StreamFormat& format) {
    if (!isMovieFileType(type)) return false;
    if (format.codec) return containerCarries(type, format.codec->codec_id);
    // Derives the set-up the way makePassthroughInput does, so this answer agrees with what canAdd
    // says later about such an input.
    const auto built = parametersFor(format.description);
    return built && containerCarries(type, built->codec_id);
}

bool MovieWriter::canAdd(const Input& input) const {
    std::lock_guard lock(state_->mutex);
    // An input belongs to the writer that made it. Once startWriting has run, nothing can join, as
    // the muxer's streams are made there.
    if (input.writer_ != state_ || state_->status != Status::unknown) return false;
    for (const auto& existing : state_->liveInputs())
        if (existing.get() == &input) return false;
    switch (input.kind_) {
    case Input::Kind::timecode:
        // Only QuickTime and MPEG-4 files carry a timecode track.
        return (type_ == FileType::quickTimeMovie || type_ == FileType::mpeg4) && input.timecodeFormat_ &&
               input.timecodeFormat_->frameQuanta > 0;
    case Input::Kind::video:
        if (!isMovieFileType(type_)) return false;
        // The encoder's settings are not tested here: canApply does that, and startWriting fails
        // if the encoder will not open. A picture without settings falls through and is judged by
        // its codec, as copied sound is.
        if (input.settings_) return true;
        [[fallthrough]];
    case Input::Kind::audio:
        if (input.sound_) {
            const AVCodec* encoder = movieSoundEncoder(*input.sound_, type_);
            return encoder && containerCarries(type_, encoder->id);
        }
        return input.hint_ && input.hint_->codec && containerCarries(type_, input.hint_->codec->codec_id);
    }
    return false;
}

void MovieWriter::add(const std::shared_ptr<Input>& input) {
    // canAdd takes the mutex itself, so it has to be done before the lock below. An input that
    // does not fit is left out without an error.
    if (!canAdd(*input)) return;
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back(input);
}

void MovieWriter::setMetadata(std::vector<std::pair<std::string, std::string>> entries) {
    // Counts only before startWriting, which copies the entries into the container, and only for
    // movie file types.
    std::lock_guard lock(state_->mutex);
    state_->metadata = std::move(entries);
}

void MovieWriter::setCoverPicture(std::vector<std::uint8_t> bytes, bool isPNG) {
    std::lock_guard lock(state_->mutex);
    // Must be set before startWriting, which reads the size and makes the stream. The bytes are
    // needed once more after that, when the header is written.
    state_->cover = std::move(bytes);
    state_->coverIsPNG = isPNG;
}

bool MovieWriter::startWriting() {
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.status != Status::unknown) return false;
    // Set before any work, because failLocked records a failure only in this state. A failed start
    // cannot be repeated; its file is removed by cancelWriting or the destructor.
    state.status = Status::writing;

    // The container flavour follows the codecs it must carry.
    const AVOutputFormat* format = av_guess_format(muxerName(type_), nullptr, nullptr);
    int streams = 0;
    for (const auto& input : state.liveInputs()) {
        // A timecode gets no stream from here, as the muxer builds its track from metadata, and it
        // does not count towards interleaving.
        if (input->kind_ == Input::Kind::timecode) continue;
        ++streams;
        AVCodecID codec = AV_CODEC_ID_NONE;
        if (input->hint_ && input->hint_->codec) codec = input->hint_->codec->codec_id;
        else if (input->sound_)
            if (const AVCodec* encoder = movieSoundEncoder(*input->sound_, type_)) codec = encoder->id;
        if (const AVOutputFormat* flavour = movieMuxerFor(type_, codec); flavour && flavour != format) format = flavour;
    }
    if (!format || avformat_alloc_output_context2(&state.output, format, nullptr, nullptr) < 0 || !state.output) {
        state.failLocked("the container cannot be written");
        return false;
    }
    AVFormatContext* output = state.output;
    // No muxer name or version goes into delivery files.
    output->flags |= AVFMT_FLAG_BITEXACT | AVFMT_FLAG_CUSTOM_IO;
    output->pb = state.io;
    state.interleaved = streams > 1;
    // Holding the packets back keeps the encoder's buffers and the muxer's growing index from
    // being in memory together. finishWriting does the other half: it frees the coder and then
    // feeds the packets in.
    if (state.holdOpen && streams == 1) {
        const bool encodedSound = std::any_of(state.liveInputs().begin(), state.liveInputs().end(),
                                              [](const auto& input) { return input->kind_ == Input::Kind::audio && input->sound_; });
        if (encodedSound) {
            try {
                if (const int fd = state.holdOpen(); fd >= 0) state.held.reset(fd);
            } catch (const std::exception&) {
                // Without a scratch file the packets go in as they come.
            }
        }
    }
    const bool globalHeader = output->oformat->flags & AVFMT_GLOBALHEADER;

    int movieTimescale = 0;
    bool copiedSoundAlone = true;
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
            // A wish only, as the muxer may choose another base with the header; writeLocked
            // therefore rescales each packet.
            stream->time_base = input->encoder_->context()->time_base;
            stream->sample_aspect_ratio = input->encoder_->context()->sample_aspect_ratio;
            for (const auto& [key, value] : input->trackTags) av_dict_set(&stream->metadata, key.c_str(), value.c_str(), 0);
        } else if (input->sound_) {
            try {
                input->coder_ = std::make_unique<Input::SoundCoder>(*input->sound_, type_, globalHeader, streams == 1);
            } catch (const MediaError& error) {
                state.failLocked(error.detail());
                return false;
            }
            avcodec_parameters_from_context(stream->codecpar, input->coder_->context.get());
            stream->time_base = input->coder_->context->time_base;
        } else {
            avcodec_parameters_copy(stream->codecpar, input->hint_->codec.get());
            const std::uint32_t tag = stream->codecpar->codec_tag;
            // Keep a stored tag only where this container knows it for the same codec.
            if (tag && av_codec_get_id(output->oformat->codec_tag, tag) != stream->codecpar->codec_id)
                stream->codecpar->codec_tag = 0;
            // The source's own time base lets copied times stay exact. Without it sound counts in
            // sample frames and pictures in 1/90000 s.
            if (input->hint_->timeBaseNum > 0 && input->hint_->timeBaseDen > 0)
                stream->time_base = {input->hint_->timeBaseNum, input->hint_->timeBaseDen};
            else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->sample_rate > 0)
                stream->time_base = {1, stream->codecpar->sample_rate};
            else
                stream->time_base = {1, 90000};
            stream->sample_aspect_ratio = stream->codecpar->sample_aspect_ratio;
            // Side data set on the input takes the place of the source's; for pictures it is added
            // further down.
            if (input->sideData.empty()) addSideData(stream, input->hint_->sideData);
            for (const auto& [key, value] : input->hint_->trackTags)
                av_dict_set(&stream->metadata, key.c_str(), value.c_str(), 0);
            // FLAC in MPEG-4 is published, but the library still calls it experimental.
            if (stream->codecpar->codec_id == AV_CODEC_ID_FLAC)
                output->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        }
        // The first sound track sets the scale, and further ones do not change it.
        if (input->kind_ == Input::Kind::audio && !movieTimescale) movieTimescale = stream->codecpar->sample_rate;
        // Stays true only if each input that has a stream is copied sound.
        if (input->kind_ != Input::Kind::audio || input->sound_) copiedSoundAlone = false;
        if (input->kind_ == Input::Kind::video) addSideData(stream, input->sideData);
        // The muxer learns the display matrix from side data of nine 32-bit numbers.
        if (input->transform && input->kind_ == Input::Kind::video) {
            auto* matrix = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9));
            if (matrix) std::copy(input->transform->begin(), input->transform->end(), matrix);
        }
        // The average rate also serves writeHeaderLocked, which words a linked timecode by it.
        if (input->rateNum_ > 0 && input->rateDen_ > 0) {
            stream->avg_frame_rate = {input->rateNum_, input->rateDen_};
            stream->r_frame_rate = stream->avg_frame_rate;
        }
    }
    keepStatedSampleEntries(output);
    if (isMovieFileType(type_)) {
        // Edit lists count in the movie's time scale: at the usual 1/1000 s they
        // would cut the last milliseconds of sound, so sound sets the scale.
        // A sound track copied on its own keeps the edit the library derives
        // from its samples, as the source states it.
        if (movieTimescale > 0 && !copiedSoundAlone)
            av_opt_set_int(output->priv_data, "movie_timescale", movieTimescale, 0);
        for (const auto& [key, value] : state.metadata) av_dict_set(&output->metadata, key.c_str(), value.c_str(), 0);
        if (!state.cover.empty()) {
            // A cover whose size cannot be read fails the start, before a byte of the container is
            // written.
            const auto [width, height] = coverPictureSize(state.cover, state.coverIsPNG);
            AVStream* stream = width > 0 && height > 0 ? avformat_new_stream(output, nullptr) : nullptr;
            if (!stream) {
                state.failLocked("the cover picture cannot be read");
                return false;
            }
            stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
            stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            stream->codecpar->codec_id = state.coverIsPNG ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
            stream->codecpar->width = width;
            stream->codecpar->height = height;
            stream->time_base = AVRational{1, 90000};
            // The picture follows the header at once.
            state.coverStream = stream;
        }
    }
    return true;
}

// Does nothing: samples are placed by their own times and each input's time offset.
void MovieWriter::startSession(MediaTime) {}

void MovieWriter::finishWriting() {
    auto& state = *state_;
    // The list is copied under the lock and the encoders are flushed without it, since
    // writeEncoded locks for each packet. The inputs' own threads must have stopped appending by
    // now, as their encoders are used from this one.
    std::vector<std::shared_ptr<Input>> inputs;
    {
        std::lock_guard lock(state.mutex);
        if (state.status != Status::writing) return;
        inputs = state.liveInputs();
    }
    for (const auto& input : inputs) {
        if (input->encoder_) {
            const AVRational base = input->encoder_->context()->time_base;
            // What the encoder still holds, the last picture in decoding order apart.
            std::vector<ffmpeg::PacketPtr> held;
            state.writeEncoded(*input, base, 0, [&](const auto& deliver) {
                input->encoder_->flush([&](AVPacket* packet) {
                    // Each new packet releases the one before it, so what is left at the end is
                    // the last in decoding order, whose duration may still have to grow.
                    if (!held.empty()) deliver(held.back().get());
                    held.clear();
                    held.emplace_back(av_packet_clone(packet));
                    if (!held.back()) throw MediaError(MediaError::Case::outOfMemory, {}, "out of memory");
                });
            });
            if (!held.empty()) {
                {
                    std::lock_guard lock(state.mutex);
                    Input::Writer::closeCodedPictures(*input, held.back().get());
                }
                state.writeEncoded(*input, base, 0, [&](const auto& deliver) { deliver(held.back().get()); });
            }
        } else if (input->coder_) {
            const AVRational base{1, input->sound_->sampleRate};
            // The same offset as in appendFrames, so the flushed packets follow on from those
            // before.
            state.writeEncoded(*input, base, input->offsetTicks(base),
                               [&](const auto& deliver) { input->coder_->flush(deliver); });
        }
    }
    Input::Writer::Ready ready;
    {
        std::lock_guard lock(state.mutex);
        if (state.held.valid() && state.status == Status::writing && state.writeHeaderLocked()) {
            // The encoder's buffers go before the muxer's index grows.
            for (const auto& input : inputs) input->coder_.reset();
            state.writeHeldLocked();
            // With the descriptor gone, writeLocked would again send packets to the muxer.
            state.held.reset();
            std::vector<std::uint8_t>().swap(state.holdBuffer);
        }
        // A file whose inputs never delivered anything gets its header here, as the library allows
        // a trailer only after one.
        if (state.status == Status::writing && state.writeHeaderLocked()) {
            int rc = av_write_trailer(state.output);
            if (rc >= 0) {
                // The end of the file may still sit in the buffer, and a failed write shows only
                // after it is flushed. The rewrites below use the descriptor directly, so they
                // need the whole file in place.
                avio_flush(state.io);
                rc = state.io->error;
            }
            if (rc >= 0 && isMovieFileType(type_)) {
                std::vector<TrackEdit> edits;
                for (const auto& input : inputs)
                    if (auto edit = state.editOf(*input)) edits.push_back(*edit);
                // A volume that fills as the movie box grows is told as one that filled before.
                int refused = 0;
                // Takes the outcome of one rewrite; none means it went well. The first errno a
                // rewrite met is kept where writeError() looks, unless the muxer's own writes had
                // left one there before.
                const auto rewritten = [&](const std::optional<std::string>& failure) {
                    if (!failure) return;
                    if (refused != 0 && state.sink.writeError == 0) state.sink.writeError = refused;
                    state.failLocked(*failure);
                };
                rewritten(rewriteTrackEdits(state.fd, edits, &refused));
                // The muxer writes no field box for DNx pictures; readers would take
                // them for whole frames.
                for (const auto& input : inputs) {
                    const AVCodecParameters* par = input->stream_ ? input->stream_->codecpar : nullptr;
                    if (!par || par->codec_id != AV_CODEC_ID_DNXHD ||
                        (par->field_order != AV_FIELD_TB && par->field_order != AV_FIELD_BT) ||
                        state.status != Status::writing)
                        continue;
                    const std::uint8_t detail = par->field_order == AV_FIELD_TB ? 9 : 14;
                    rewritten(addFieldInfo(state.fd, std::uint32_t(input->stream_->index + 1), 2, detail, &refused));
                }
                // The muxer neither copies nor writes the clean aperture of a compressed picture.
                for (const auto& input : inputs) {
                    // A box set on the input wins over the one its source stated. An input without
                    // a source format has only its own.
                    const auto& box = !input->cleanAperture.empty() || !input->hint_ ? input->cleanAperture
                                                                                      : input->hint_->cleanAperture;
                    if (box.empty() || !input->stream_ || input->kind_ != Input::Kind::video ||
                        state.status != Status::writing)
                        continue;
                    rewritten(addPictureDescriptionBox(state.fd, std::uint32_t(input->stream_->index + 1), box, &refused));
                }
                // QuickTime's colour box, as the muxer writes it, cannot say a
                // picture is full range: one that is gets the kind that can.
                for (const auto& input : inputs) {
                    const AVCodecParameters* par = input->stream_ ? input->stream_->codecpar : nullptr;
                    if (type_ != FileType::quickTimeMovie || !par || par->codec_type != AVMEDIA_TYPE_VIDEO ||
                        par->color_range != AVCOL_RANGE_JPEG || state.status != Status::writing)
                        continue;
                    // The box holds 16-bit codes; a value outside 1 to 255 becomes 2, which stands
                    // for "unspecified".
                    auto code = [](int value) { return std::uint16_t(value > 0 && value < 256 ? value : 2); };
                    rewritten(addFullRangeColourInfo(state.fd, std::uint32_t(input->stream_->index + 1),
                                                     code(par->color_primaries), code(par->color_trc),
                                                     code(par->color_space), &refused));
                }
                // Pictures coded with parameter sets of their own, which their
                // samples do not carry, are described apart; last, so that their
                // description is the first one as it now stands but for those sets.
                for (const auto& input : inputs) {
                    if (input->ownDescriptions_.empty() || !input->stream_ || state.status != Status::writing) continue;
                    std::vector<SampleDescriptionRun> runs;
                    for (const auto& [first, codec] : input->ownDescriptions_) {
                        // An empty configuration marks a run that uses the stream's own set-up.
                        SampleDescriptionRun run{std::uint64_t(first), {}};
                        if (codec) {
                            auto box = configurationBox(*codec, type_);
                            if (!box) {
                                state.failLocked("the added pictures' codec configuration cannot be written");
                                // Leaves only the loop over the runs; the check of the status
                                // below then keeps the incomplete list from being written.
                                break;
                            }
                            run.configuration = std::move(*box);
                        }
                        runs.push_back(std::move(run));
                    }
                    const auto trackID = std::uint32_t(input->stream_->index + 1);
                    if (state.status == Status::writing)
                        rewritten(describeSampleRuns(state.fd, trackID, runs, &refused));
                }
            }
            // Done before the file is called complete, because a write error may be reported only
            // when the data reaches the disk.
            if (rc >= 0 && state.status == Status::writing && ::fsync(state.fd) != 0) {
                rc = AVERROR(errno);
                if (state.sink.writeError == 0) state.sink.writeError = errno;
            }
            // Changes nothing if a rewrite has already failed the file, whose first text stays.
            if (rc < 0) state.failLocked(ffmpegErrorText(rc));
        }
        if (state.status == Status::writing) {
            state.status = Status::completed;
            // Must come before close, and before the writer goes, as either would otherwise be
            // free to delete the file.
            state.fileExists = false;  // the file is the caller's now
        }
        state.close(state.status != Status::completed);
        // The status is final now, so every unfinished input with a block counts as ready: its
        // block is due once more, and its next append is refused.
        state.collectReadyLocked(ready);
    }
    Input::Writer::run(ready);
}

void MovieWriter::cancelWriting() {
    auto& state = *state_;
    Input::Writer::Ready ready;
    {
        std::lock_guard lock(state.mutex);
        // A completed file is left alone. A failed writer keeps its status and error text, but its
        // file is still closed and removed.
        if (state.status == Status::completed) return;
        if (state.status == Status::unknown || state.status == Status::writing) state.status = Status::cancelled;
        state.close(true);
        // Has to come before the blocks are let go below, since it shares them with the calls it
        // prepares.
        state.collectReadyLocked(ready);
        // Blocks already due run once more and meet the failure; after that the
        // writer asks nothing of its inputs. A block holds what feeds its input,
        // which often holds the input: left in place, that cycle would never end
        // when the finishing mark meets a lane that has stopped.
        for (const auto& input : state.liveInputs()) {
            input->block_.reset();
            input->queue_ = nullptr;
        }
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

std::optional<int> MovieWriter::writeError() const {
    std::lock_guard lock(state_->mutex);
    // The errno of a refused write to the movie file, given apart from the text so that a caller
    // can tell causes apart, such as a full volume.
    if (state_->sink.writeError == 0) return std::nullopt;
    return state_->sink.writeError;
}

std::optional<int> MovieWriter::heldWriteError() const {
    std::lock_guard lock(state_->mutex);
    // Kept apart from writeError(), because the scratch file may lie on another volume than the
    // movie.
    if (state_->heldWriteError == 0) return std::nullopt;
    return state_->heldWriteError;
}

}  // namespace tarvello
