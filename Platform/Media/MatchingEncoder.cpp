/*
 * Codes pictures so that they can join an existing video track, and reads from a file's track the
 * last samples, times and pictures that such a join starts from. `open` chooses an encoder by the
 * source's codec and gives it the source's raster, colour, field order and framing. `encode` then
 * converts one picture, sends it `count` times, drains the packets and rewrites them into the
 * layout the track stores. It ends by flushing the codec, so an encoder codes one run of frames.
 * The track readers open the file themselves, seek to a key frame and read on to the end, keeping
 * the latest they meet.
 */
#include "Platform/Media/MatchingEncoder.h"

#include "Platform/Media/RangedScaler.h"

#include "Platform/Media/ColorConstants.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/BitReader.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaAsset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tarvello {

namespace {

// The pointer may hold null when allocation fails, so callers test it; the deleter then runs on
// null, which av_frame_free accepts.
std::shared_ptr<AVFrame> ownedFrame() {
    return std::shared_ptr<AVFrame>(av_frame_alloc(), [](AVFrame* frame) { av_frame_free(&frame); });
}

// Takes over a packet made by av_packet_alloc, which the caller must not free afterwards. The
// const is cast away in the deleter because av_packet_free needs a mutable pointer.
std::shared_ptr<const AVPacket> ownedPacket(AVPacket* packet) {
    return std::shared_ptr<const AVPacket>(packet, [](const AVPacket* p) {
        auto* owned = const_cast<AVPacket*>(p);
        av_packet_free(&owned);
    });
}

// A time in a stream's ticks as a media time; invalid when unknown or out of range.
MediaTime timeOf(std::int64_t ticks, AVRational base) {
    std::int64_t value = 0;
    // The base's numerator is folded into the value so that its denominator alone can serve as the
    // timescale: tick 3 in base 1001/30000 becomes 3003 over 30000. A product beyond 64 bits gives
    // an invalid time instead of a wrapped one.
    if (ticks == AV_NOPTS_VALUE || base.den <= 0 || __builtin_mul_overflow(ticks, std::int64_t(base.num), &value))
        return MediaTime::invalid();
    return MediaTime::make(value, base.den);
}

bool supports(const AVCodec* codec, AVPixelFormat format) {
    // An encoder that lists no formats counts as supporting none, so `open` falls back to a fixed
    // format or gives up.
    if (!codec->pix_fmts) return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == format) return true;
    return false;
}

// The NAL length size of an avcC or hvcC record; 0 for a stream stored with start codes.
int nalLengthSize(const AVCodecParameters* par) {
    // A configuration record starts with version byte 1, while start-code extradata starts with a
    // zero byte, so the first byte tells the two apart.
    if (!par || !par->extradata || par->extradata[0] != 1) return 0;
    // The low two bits hold the length size less one: a byte of 0xFF gives 3 + 1 = 4. The hvcC
    // record keeps the same field in byte 21.
    if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size >= 7) return (par->extradata[4] & 3) + 1;
    if (par->codec_id == AV_CODEC_ID_HEVC && par->extradata_size >= 23) return (par->extradata[21] & 3) + 1;
    return 0;
}

// Start-code NAL units rewritten with length prefixes, as a stored stream holds
// them, but for the units `dropped` names by their first byte.
std::optional<std::vector<std::uint8_t>> lengthPrefixed(const std::uint8_t* data, int size, int lengthSize,
                                                        bool (*dropped)(std::uint8_t)) {
    // The ranges are half-open and leave out the start codes.
    std::vector<std::pair<int, int>> units;  // start, end
    auto startCode = [&](int at) -> int {
        if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) return 3;
        // For 00 00 00 01 the three-byte test fails at the first zero, as the third byte is 0, and
        // this one matches. The extra zero is thus taken with the code and not left on the unit
        // before it.
        if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1) return 4;
        return 0;
    };
    int at = 0;
    // Stays -1 until the first start code; bytes ahead of that code belong to no unit and are
    // passed over.
    int begin = -1;
    while (at < size) {
        if (int code = startCode(at)) {
            if (begin >= 0) units.emplace_back(begin, at);
            at += code;
            begin = at;
        } else {
            ++at;
        }
    }
    // Data without a start code is a failure. An empty vector is a different result: units were
    // found, but all were empty or dropped.
    if (begin < 0) return std::nullopt;
    units.emplace_back(begin, size);
    std::vector<std::uint8_t> out;
    for (auto [from, to] : units) {
        while (to > from && data[to - 1] == 0) --to;  // trailing zeros belong to the next start code
        const auto length = std::uint64_t(to - from);
        // Must come before the `dropped` test, which reads the unit's first byte.
        if (length == 0) continue;
        if (dropped && dropped(data[from])) continue;
        // A short prefix limits the unit: with two bytes, a unit of 65536 bytes or more cannot be
        // stated and the whole packet is refused. Four bytes hold any length that an int size
        // allows.
        if (lengthSize < 4 && length >= (std::uint64_t(1) << (8 * lengthSize))) return std::nullopt;
        // The prefix is big-endian: a length of 0x1234 in four bytes is written 00 00 12 34.
        for (int b = lengthSize - 1; b >= 0; --b) out.push_back(std::uint8_t(length >> (8 * b)));
        out.insert(out.end(), data + from, data + to);
    }
    return out;
}

// H.264 SEI units: the encoder writes its name and settings there.
bool isH264SEI(std::uint8_t header) { return (header & 0x1F) == 6; }
// HEVC video, sequence and picture parameter sets.
bool isHEVCParameterSet(std::uint8_t header) {
    // The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32, 0x42 gives 33 and 0x44
    // gives 34.
    const int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;
}

// The codec set-up of AV1 pictures that `packet` (a key frame) begins: the
// encoder's, with its sequence header OBU as the extradata that the file
// describes them by. None without one.
std::shared_ptr<const AVCodecParameters> av1SetUpOf(const AVCodecContext* context, const AVPacket& packet,
                                                     std::uint32_t tag) {
    const std::uint8_t* data = packet.data;
    const int size = packet.size;
    // Steps from one OBU to the next by their stated sizes until a sequence header turns up. A
    // size that runs past the packet ends the search with no set-up.
    for (int at = 0; at < size;) {
        const std::uint8_t header = data[at];
        const int type = (header >> 3) & 0xF;
        // Bit 2 of the header says that one extension byte follows before the size.
        int next = at + 1 + ((header & 4) ? 1 : 0);
        if (!(header & 2)) break;  // an OBU without its size ends the packet
        std::uint64_t length = 0;
        // The size is stored in groups of seven bits, lowest first, and the top bit of a byte says
        // that more follow: 0x96 0x01 is 22 + (1 << 7) = 150.
        for (int i = 0; i < 8 && next < size; ++i) {
            const std::uint8_t byte = data[next++];
            length |= std::uint64_t(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) break;
        }
        // Compared in 64 bits before the cast below, so that `end` can neither overflow nor pass
        // the packet's end.
        if (length > std::uint64_t(size - next)) break;
        const int end = next + int(length);
        if (type == 1) {
            AVCodecParameters* own = avcodec_parameters_alloc();
            if (!own || avcodec_parameters_from_context(own, context) < 0) {
                avcodec_parameters_free(&own);
                return nullptr;
            }
            // The parameters copied from the context may carry extradata of their own, which has
            // to be released before the pointer is replaced.
            av_freep(&own->extradata);
            own->extradata_size = 0;
            // FFmpeg's parsers may read beyond the end of extradata, so it needs zeroed padding,
            // which is not counted in extradata_size.
            own->extradata = static_cast<std::uint8_t*>(av_mallocz(std::size_t(end - at) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!own->extradata) {
                avcodec_parameters_free(&own);
                return nullptr;
            }
            // The OBU is copied whole, from its header byte and size field to the end of its
            // payload.
            std::memcpy(own->extradata, data + at, std::size_t(end - at));
            own->extradata_size = end - at;
            own->codec_tag = tag;
            return std::shared_ptr<const AVCodecParameters>(own, [](const AVCodecParameters* owned) {
                auto* p = const_cast<AVCodecParameters*>(owned);
                avcodec_parameters_free(&p);
            });
        }
        at = end;
    }
    return nullptr;
}

// Sets the MPEG-4 Visual video object layer header in `data` to allow
// reordered pictures (low_delay 0), as in the stream the pictures join: a
// decoder told mid-stream that no picture waits for a later one drops the
// picture it still holds back, the last one of the stream before.
void allowReorderedPictures(std::uint8_t* data, int size) {
    for (int at = 0; at + 4 < size; ++at) {
        // Start codes 0x20 to 0x2F introduce a video object layer header. The search ends at the
        // first one found, whether or not it is changed.
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1 || (data[at + 3] & 0xF0) != 0x20) continue;
        BitReader bits{data + at + 4, size - at - 4};
        // Each read is preceded by a check that the bits are there; a header that is cut short is
        // left as it was.
        if (!bits.fits(1 + 8 + 1)) return;
        bits.read(1 + 8);  // random access, object type
        if (bits.read(1)) {
            if (!bits.fits(7)) return;
            bits.read(4 + 3);  // layer version and priority
        }
        if (!bits.fits(4)) return;
        if (bits.read(4) == 15) {  // an aspect ratio of its own
            if (!bits.fits(16)) return;
            bits.read(16);
        }
        if (!bits.fits(1 + 2 + 1) || !bits.read(1)) return;  // no control parameters: nothing to say
        bits.read(2);                                         // chroma format
        // The reader now stands on the low_delay bit. With no layer version and no own aspect
        // ratio that is bit 1+8+1+4+1+2 = 17, so byte 2 is masked with 0x80 >> 1 = 0x40. Clearing
        // one bit in place leaves the header's length and its other fields alone.
        const int bit = bits.at;
        data[at + 4 + (bit >> 3)] &= std::uint8_t(~(0x80u >> (bit & 7)));
        return;
    }
}

// Positions the input at the last key frame before `fromSeconds` of the track.
void seekTo(AVFormatContext* input, int trackIndex, double fromSeconds) {
    // Zero or less means reading from where the freshly opened input stands.
    if (fromSeconds <= 0) return;
    const AVStream* stream = input->streams[trackIndex];
    // The time goes through microseconds into the stream's ticks: 2.5 s is 2500000, or 1500 ticks
    // in base 1/600. The stream's start is added because `fromSeconds` counts from the track's
    // beginning, not from tick 0.
    std::int64_t ticks = av_rescale_q(std::int64_t(std::llround(fromSeconds * 1e6)), AV_TIME_BASE_Q, stream->time_base);
    if (stream->start_time != AV_NOPTS_VALUE) ticks += stream->start_time;
    // The backward flag makes the seek land at or before the target, so a decoder gets the key
    // frame it needs. Callers read to the end and keep the latest, so landing early costs only
    // reading time.
    av_seek_frame(input, trackIndex, ticks, AVSEEK_FLAG_BACKWARD);
}

}  // namespace

// A file that cannot be opened, an index outside its streams and a stream without a matrix all
// give the same empty result.
std::optional<std::array<std::int32_t, 9>> readDisplayMatrix(const std::filesystem::path& path, int trackIndex,
                                                              std::stop_token stop) {
    ffmpeg::InputPtr input;
    try {
        input = ffmpeg::openInput(path.string(), std::move(stop));
    } catch (const MediaError&) {
        return std::nullopt;
    }
    if (trackIndex < 0 || trackIndex >= int(input->nb_streams)) return std::nullopt;
    std::size_t size = 0;
    const std::uint8_t* data =
        av_stream_get_side_data(input->streams[trackIndex], AV_PKT_DATA_DISPLAYMATRIX, &size);
    // Nine 32-bit values take 36 bytes; shorter side data would make the copy below read past its
    // end.
    if (!data || size < sizeof(std::int32_t) * 9) return std::nullopt;
    // The side data belongs to the input, which closes on return, so the matrix is copied out.
    std::array<std::int32_t, 9> matrix{};
    std::memcpy(matrix.data(), data, sizeof(matrix));
    return matrix;
}

// Sizes below 1 and failed allocations give null. The picture is opaque: its alpha bytes are 0xFF.
std::shared_ptr<const AVFrame> blackPicture(int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    auto frame = ownedFrame();
    if (!frame) return nullptr;
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = width;
    frame->height = height;
    if (ffmpeg::allocateFrameBuffers(frame.get()) < 0) return nullptr;
    static constexpr std::uint8_t pattern[4] = {0x00, 0x00, 0x00, 0xFF};
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
        // Fills the line up to its full stride, so the padding beyond `width` holds black pixels
        // as well.
        for (int x = 0; x < frame->linesize[0] / 4; ++x) std::copy(pattern, pattern + 4, row + 4 * x);
    }
    return frame;
}

// The numbers are the values that the prores_ks `profile` option takes, and `open` passes them on
// unchanged. It also relies on their order: 4 and above are the 4444 kinds, below that 4:2:2.
std::optional<int> proResProfile(std::uint32_t fourCC) {
    switch (fourCC) {
    case fourCharacterCode("apco"): return 0;
    case fourCharacterCode("apcs"): return 1;
    case fourCharacterCode("apcn"): return 2;
    case fourCharacterCode("apch"): return 3;
    case fourCharacterCode("ap4h"): return 4;
    case fourCharacterCode("ap4x"): return 5;
    default: return std::nullopt;
    }
}

namespace {

// The order of a picture stream's woven fields: 0 whole frames, 1 top field
// first, 2 bottom field first; as its codec set-up says, else its format.
int sourceFieldOrder(const StreamFormat& source) {
    // The codec parameters win where they state an order, including progressive; an unknown order
    // falls through to the format's extensions.
    if (const AVCodecParameters* par = source.codec.get()) {
        switch (par->field_order) {
        case AV_FIELD_TT:
        case AV_FIELD_TB: return 1;
        case AV_FIELD_BB:
        case AV_FIELD_BT: return 2;
        case AV_FIELD_PROGRESSIVE: return 0;
        default: break;
        }
    }
    const auto& extensions = source.description.extensions;
    const auto count = extensions.find(std::string(ColorConstants::fieldCountKey));
    // Without a field count of exactly "2" the frames count as whole. With it, a missing or
    // unfamiliar detail is taken as top field first.
    if (count == extensions.end() || count->second != "2") return 0;
    const auto detail = extensions.find(std::string(ColorConstants::fieldDetailKey));
    return detail != extensions.end() && detail->second == ColorConstants::fieldDetailBottomFirst ? 2 : 1;
}

}  // namespace

namespace {

// The encoder that codes pictures of a codec so that they join its streams.
const char* matchingEncoderName(AVCodecID codec) {
    // Encoders are named, not looked up by codec id, because `open` sets options private to these
    // very ones, such as crf or x264-params. Null makes `open` fail.
    switch (codec) {
    case AV_CODEC_ID_H264: return "libx264";
    case AV_CODEC_ID_HEVC: return "libx265";
    case AV_CODEC_ID_PRORES: return "prores_ks";
    case AV_CODEC_ID_MJPEG: return "mjpeg";
    case AV_CODEC_ID_DVVIDEO: return "dvvideo";
    case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2video";
    case AV_CODEC_ID_MPEG4: return "mpeg4";
    case AV_CODEC_ID_VP9: return "libvpx-vp9";
    case AV_CODEC_ID_AV1: return "libaom-av1";
    default: return nullptr;
    }
}

}  // namespace

// Null means that no matching pictures can be made. Early returns leak nothing: the context is
// handed to `encoder` as soon as it exists, and the destructor frees it.
std::unique_ptr<MatchingEncoder> MatchingEncoder::open(const StreamFormat& source, MediaTime frameDuration) {
    const AVCodecParameters* par = source.codec.get();
    const int width = par ? par->width : source.description.width;
    const int height = par ? par->height : source.description.height;
    // The duration's value becomes the int numerator of the time base below, hence its upper
    // bound.
    if (width <= 0 || height <= 0 || !frameDuration.valid || frameDuration.value <= 0 ||
        frameDuration.value > INT32_MAX)
        return nullptr;
    const AVCodecID id = par ? par->codec_id : AV_CODEC_ID_NONE;
    const char* name = matchingEncoderName(id);
    const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!codec) return nullptr;
    ffmpeg::quietLibraryLog();

    std::unique_ptr<MatchingEncoder> encoder(new MatchingEncoder);
    encoder->frameDuration_ = frameDuration;
    encoder->sourceTag_ = par ? par->codec_tag : 0;
    // A size of 0 leaves packets as the encoder writes them; otherwise `encode` swaps start codes
    // for prefixes of this many bytes.
    encoder->nalLengthSize_ = nalLengthSize(par);
    if (id == AV_CODEC_ID_HEVC && par->codec_tag == MKTAG('h', 'v', 'c', '1')) {
        encoder->parameterSetsApart_ = true;
        encoder->nalLengthSize_ = 4;  // as the configuration record made from the extradata says
    }
    // An AV1 sample description's sequence header is the one its pictures
    // keep: pictures of another encoder's are described by their own.
    if (id == AV_CODEC_ID_AV1) encoder->parameterSetsApart_ = true;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    encoder->context_ = context;
    context->width = width;
    context->height = height;
    // One tick is one frame, so `encode` can use the frame's index as its time: with 1001/30000,
    // frame 2 is shown at 2002/30000.
    context->time_base = {int(frameDuration.value), frameDuration.timescale};
    context->framerate = {frameDuration.timescale, int(frameDuration.value)};
    context->sample_aspect_ratio = par && par->sample_aspect_ratio.num > 0 ? par->sample_aspect_ratio : AVRational{1, 1};
    context->color_primaries = par ? par->color_primaries : AVCOL_PRI_UNSPECIFIED;
    context->color_trc = par ? par->color_trc : AVCOL_TRC_UNSPECIFIED;
    context->colorspace = par ? par->color_space : AVCOL_SPC_UNSPECIFIED;
    context->color_range = par ? par->color_range : AVCOL_RANGE_UNSPECIFIED;
    context->flags |= AV_CODEC_FLAG_BITEXACT;
    // This flag makes the encoder put its parameter sets into the context's extradata, from which
    // the samples' own description is made further down.
    if (encoder->parameterSetsApart_) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const AVPixelFormat sourceFormat = par ? AVPixelFormat(par->format) : AV_PIX_FMT_NONE;
    // Frames that continue woven fields are coded as fields in the same order:
    // a stream is interlaced only while each of its frames says so.
    if (const int order = sourceFieldOrder(source);
        order != 0 && (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_PRORES || id == AV_CODEC_ID_MPEG2VIDEO)) {
        // Also read by `encode`, which marks the frames it sends as interlaced; the flags here
        // only make the encoder ready for fields.
        encoder->fieldOrder_ = order;
        context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        context->field_order = order == 1 ? AV_FIELD_TB : AV_FIELD_BT;
    }
    AVDictionary* options = nullptr;
    switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
        context->pix_fmt = supports(codec, sourceFormat) ? sourceFormat : AV_PIX_FMT_YUV420P;
        // Without B-frames, packets come out in the order they are shown, and no frame waits for a
        // later one.
        context->max_b_frames = 0;
        context->gop_size = 600;
        av_dict_set(&options, "preset", "fast", 0);
        // A low rate factor keeps the coded picture close to the one it was made from. The
        // parameter strings below have the headers repeated in the stream at key frames unless
        // they are to be kept apart.
        av_dict_set(&options, "crf", "8", 0);
        // Fields say their order in each picture's timing, as the stream's own frames do.
        if (id == AV_CODEC_ID_H264)
            av_dict_set(&options, "x264-params",
                        encoder->fieldOrder_ == 0   ? "repeat-headers=1"
                        : encoder->fieldOrder_ == 1 ? "repeat-headers=1:pic-struct=1:tff=1"
                                                    : "repeat-headers=1:pic-struct=1:bff=1",
                        0);
        // info=0: no message naming the encoder and its settings goes into the stream.
        else if (!encoder->parameterSetsApart_)
            av_dict_set(&options, "x265-params", "bframes=0:repeat-headers=1:info=0:log-level=error", 0);
        // Pictures that join an 'hvc1' stream carry no parameter sets: those
        // go in the extradata, which the file describes them by.
        else
            av_dict_set(&options, "x265-params", "bframes=0:repeat-headers=0:info=0:log-level=error", 0);
        break;
    case AV_CODEC_ID_PRORES: {
        // The sample description's code comes first, then the codec's own profile number if it
        // lies within 0 to 5. With neither there is no telling which kind to write, and `open`
        // fails.
        auto profile = proResProfile(source.description.subtype);
        if (!profile && par) profile = par->profile >= 0 && par->profile <= 5 ? std::optional<int>(par->profile) : std::nullopt;
        if (!profile) return nullptr;
        av_dict_set_int(&options, "profile", *profile, 0);
        av_dict_set(&options, "vendor", "apl0", 0);
        // A matte stays with its pictures: 4444 frames without one would show through.
        const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(sourceFormat);
        const bool matte = *profile >= 4 && described && (described->flags & AV_PIX_FMT_FLAG_ALPHA);
        const AVPixelFormat wanted = matte ? AV_PIX_FMT_YUVA444P10LE
                                     : *profile >= 4 ? AV_PIX_FMT_YUV444P10LE
                                                     : AV_PIX_FMT_YUV422P10LE;
        // The source's own format is kept where its sampling fits the profile: for 0 to 3 that is
        // YUV422P10LE alone, for 4 and 5 any other format the encoder takes. A profile 4 stream
        // given as YUV422P10LE gets `wanted` instead.
        context->pix_fmt = supports(codec, sourceFormat) && (*profile >= 4) == (sourceFormat != AV_PIX_FMT_YUV422P10LE)
                               ? sourceFormat
                               : wanted;
        encoder->intraOnly_ = true;
        break;
    }
    case AV_CODEC_ID_MJPEG:
        context->pix_fmt = sourceFormat == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUVJ422P;
        // The J formats are full range; `convert` reads this value to scale into the same range.
        context->color_range = AVCOL_RANGE_JPEG;
        // Codes at a fixed quantiser instead of a bit rate. global_quality is in lambda units, so
        // quantiser 2 is multiplied by FF_QP2LAMBDA.
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * 2;
        encoder->intraOnly_ = true;
        break;
    case AV_CODEC_ID_DVVIDEO:
        // The flavour follows from raster, rate and sampling: the source's own.
        context->pix_fmt = sourceFormat;
        encoder->intraOnly_ = true;
        break;
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
        // Sampling, profile and raster the source's; a closed group of pictures
        // that starts with its own sequence header, so that it decodes after
        // whatever came before it.
        if (!supports(codec, sourceFormat)) return nullptr;
        context->pix_fmt = sourceFormat;
        context->max_b_frames = 0;
        context->gop_size = 600;
        // A closed group refers to no picture outside itself, which matters where the run follows
        // another encoder's frames.
        context->flags |= AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * 2;
        // A closed group takes no scene cuts of the encoder's own.
        av_dict_set(&options, "sc_threshold", "1000000000", 0);
        // Unknown profiles and levels are negative in FFmpeg and are not copied, so the encoder
        // picks its own.
        if (par && par->profile >= 0) context->profile = par->profile;
        if (par && par->level >= 0) context->level = par->level;
        // A positive delay says that the source stream holds reordered pictures; `encode` then
        // patches the layer header of key frames to agree with it.
        encoder->joinsReorderedPictures_ = id == AV_CODEC_ID_MPEG4 && par && par->video_delay > 0;
        break;
    case AV_CODEC_ID_VP9:
        // Profile, depth and sampling follow the pixel format, which the
        // stream's description states: frames of another would not join it.
        if (!supports(codec, sourceFormat)) return nullptr;
        context->pix_fmt = sourceFormat;
        context->gop_size = 600;
        // Realtime coding with no lag and no alternate reference frames keeps the encoder from
        // holding frames back or adding hidden ones between them.
        av_dict_set(&options, "deadline", "realtime", 0);
        av_dict_set(&options, "cpu-used", "8", 0);
        av_dict_set(&options, "lag-in-frames", "0", 0);
        av_dict_set(&options, "auto-alt-ref", "0", 0);
        av_dict_set(&options, "crf", "10", 0);
        // libvpx takes crf as constant quality only with the bit rate at 0; otherwise the rate
        // would cap the quality.
        context->bit_rate = 0;
        break;
    case AV_CODEC_ID_AV1:
        if (!supports(codec, sourceFormat)) return nullptr;
        context->pix_fmt = sourceFormat;
        context->gop_size = 600;
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_dict_set(&options, "usage", "realtime", 0);
        av_dict_set(&options, "cpu-used", "8", 0);
        av_dict_set(&options, "lag-in-frames", "0", 0);
        av_dict_set(&options, "auto-alt-ref", "0", 0);
        av_dict_set(&options, "crf", "10", 0);
        break;
    default: return nullptr;
    }
    // Options that the encoder recognises are removed from the dictionary and the rest are freed
    // after the call. A raster or format that the encoder cannot take, as may happen with DV,
    // fails here.
    const int rc = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (rc < 0) return nullptr;
    // libaom states its sequence header only in its key frames: the set-up is made from the first.
    if (encoder->parameterSetsApart_ && id != AV_CODEC_ID_AV1) {
        // The extradata is written by avcodec_open2, so this step cannot move ahead of it.
        if (!context->extradata || context->extradata_size <= 0) return nullptr;
        AVCodecParameters* own = avcodec_parameters_alloc();
        if (!own || avcodec_parameters_from_context(own, context) < 0) {
            avcodec_parameters_free(&own);
            return nullptr;
        }
        // The context was given no tag, so the source's is set here by hand.
        own->codec_tag = par->codec_tag;
        // One description is shared by all samples of the run and lives as long as the last of
        // them.
        encoder->ownCodec_ = std::shared_ptr<const AVCodecParameters>(own, [](const AVCodecParameters* owned) {
            auto* p = const_cast<AVCodecParameters*>(owned);
            avcodec_parameters_free(&p);
        });
    }
    return encoder;
}

MatchingEncoder::~MatchingEncoder() { avcodec_free_context(&context_); }

// Returns a new frame in the encoder's size, pixel format and range; a null `picture` asks for
// black. Null comes back when allocation or scaling fails.
std::shared_ptr<AVFrame> MatchingEncoder::convert(const AVFrame* picture) {
    auto made = ffmpeg::LibraryPicture::make(context_->pix_fmt, context_->width, context_->height);
    if (!made) return nullptr;
    (*made)->color_range = context_->color_range;
    // Has to be taken before `release` on the next line gives the frame away.
    const auto planes = made->planes();
    std::shared_ptr<AVFrame> frame(made->release(), [](AVFrame* owned) { av_frame_free(&owned); });
    if (!picture) {
        ptrdiff_t linesizes[4] = {};
        for (int i = 0; i < 4; ++i) linesizes[i] = frame->linesize[i];
        // Black depends on the range: 8-bit luma is 0 in full range and 16 in limited range, so a
        // wrong choice would show as grey or crushed.
        const AVColorRange range = context_->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (av_image_fill_black(frame->data, linesizes, context_->pix_fmt, range, frame->width, frame->height) < 0)
            return nullptr;
        // Black is opaque: its matte is whole.
        if (context_->pix_fmt == AV_PIX_FMT_YUVA444P10LE)
            for (int row = 0; row < frame->height; ++row) {
                auto* alpha = reinterpret_cast<std::uint16_t*>(frame->data[3] + std::ptrdiff_t(row) * frame->linesize[3]);
                // 1023 is the highest value of a 10-bit sample, which is fully opaque.
                std::fill(alpha, alpha + frame->width, std::uint16_t(1023));
            }
        return frame;
    }
    const bool sourceFull = picture->color_range == AVCOL_RANGE_JPEG;
    const bool destinationFull = context_->color_range == AVCOL_RANGE_JPEG;
    ffmpeg::RangedScaler ranged;
    SwsContext* scaler = ranged.get(picture->width, picture->height, AVPixelFormat(picture->format), sourceFull,
                                    frame->width, frame->height, context_->pix_fmt, destinationFull,
                                    SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT);
    if (!scaler) return nullptr;
    int* sourceTable = nullptr;
    int* targetTable = nullptr;
    int setSourceFull = 0, setTargetFull = 0, brightness = 0, contrast = 0, saturation = 0;
    // Read back for the two range settings, so that the call that sets the matrix below passes
    // them on unchanged.
    sws_getColorspaceDetails(scaler, &sourceTable, &setSourceFull, &targetTable, &setTargetFull, &brightness, &contrast,
                             &saturation);
    // The same coefficients serve both ends, so the conversion changes size, format and range but
    // not the colour matrix. Sources not marked BT.709 use the library's default table.
    const int* coefficients = sws_getCoefficients(picture->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    // 0, 1 << 16 and 1 << 16 are neutral brightness, contrast and saturation, the last two in
    // 16.16 fixed point.
    sws_setColorspaceDetails(scaler, coefficients, setSourceFull, coefficients, setTargetFull, 0, 1 << 16, 1 << 16);
    const int lines = ffmpeg::scaleInto(scaler, *picture, planes);
    return lines > 0 ? frame : nullptr;
}

// Codes `picture`, or black when it is null, as `count` equal frames. The result is all or
// nothing: any failure returns an empty list, even after some packets have come out.
std::vector<MovieSample> MatchingEncoder::encode(const AVFrame* picture, int count) {
    std::vector<MovieSample> samples;
    auto frame = convert(picture);
    if (!frame || count < 1) return {};
    // Some encoders (ProRes) write the colour into every frame header from the frame itself.
    frame->color_primaries = context_->color_primaries;
    frame->color_trc = context_->color_trc;
    frame->colorspace = context_->colorspace;
    frame->color_range = context_->color_range;
    auto packet = ffmpeg::makePacket();
    // Takes out whatever packets are ready. True means that the encoder wants more input or is
    // finished; false means failure and ends the run.
    auto drain = [&]() -> bool {
        while (true) {
            int rc = avcodec_receive_packet(context_, packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return false;
            AVPacket* owned = av_packet_alloc();
            if (!owned) return false;
            // Moves the data into a packet that the sample will own and leaves `packet` blank for
            // the next round.
            av_packet_move_ref(owned, packet.get());
            if (nalLengthSize_ > 0) {
                // H.264 loses its SEI units. HEVC loses its parameter sets where they are kept
                // apart, since the extradata states them. Other streams keep all their units.
                auto rewritten = lengthPrefixed(owned->data, owned->size, nalLengthSize_,
                                                context_->codec_id == AV_CODEC_ID_H264 ? &isH264SEI
                                                : parameterSetsApart_                  ? &isHEVCParameterSet
                                                                                       : nullptr);
                // Prefixes can be longer than the start codes they replace: a 100-byte unit behind
                // a three-byte code takes 103 bytes, and 104 with a four-byte prefix. So the
                // packet is grown before the copy and cut to size after it; the new bytes live in
                // a separate vector, so the buffer may move meanwhile.
                if (!rewritten || av_packet_make_writable(owned) < 0 ||
                    av_grow_packet(owned, std::max(0, int(rewritten->size()) - owned->size)) < 0) {
                    av_packet_free(&owned);
                    return false;
                }
                std::copy(rewritten->begin(), rewritten->end(), owned->data);
                av_shrink_packet(owned, int(rewritten->size()));
            }
            // The layer header to patch goes with key frames, so other packets are left alone. The
            // patch writes in place, hence the check that the buffer is not shared.
            if (joinsReorderedPictures_ && (owned->flags & AV_PKT_FLAG_KEY)) {
                if (av_packet_make_writable(owned) < 0) {
                    av_packet_free(&owned);
                    return false;
                }
                allowReorderedPictures(owned->data, owned->size);
            }
            // The first packet of an AV1 run supplies the set-up, and later packets reuse it.
            if (parameterSetsApart_ && !ownCodec_ && context_->codec_id == AV_CODEC_ID_AV1)
                ownCodec_ = av1SetUpOf(context_, *owned, sourceTag_);
            const AVRational base = context_->time_base;
            MediaTime pts = timeOf(owned->pts, base);
            // A decode time is given only where it differs from the presentation time.
            MediaTime dts = owned->dts != owned->pts ? timeOf(owned->dts, base) : MediaTime::invalid();
            // The sample owns the packet from here on, so the return below must not free it.
            samples.push_back(MovieSample::compressed(ownedPacket(owned), pts, dts, frameDuration_));
            samples.back().ownCodec = ownCodec_;
            // A sample that needs a description of its own cannot be used without one, so an AV1
            // run whose first packet holds no sequence header fails.
            if (parameterSetsApart_ && !ownCodec_) return false;
        }
    };
    frame->interlaced_frame = fieldOrder_ != 0;
    frame->top_field_first = fieldOrder_ == 1;
    for (int i = 0; i < count; ++i) {
        frame->pts = i;
        // The first frame is forced to be a key frame, so that the run can be decoded without the
        // pictures before it; the type of the others is left to the encoder.
        frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->key_frame = i == 0;
        // The encoder may still hold a reference to the buffers sent last time; in that case this
        // gives the frame its own copy.
        if (av_frame_make_writable(frame.get()) < 0) return {};
        if (avcodec_send_frame(context_, frame.get()) < 0 || !drain()) return {};
    }
    // A null frame starts the flush, which brings out packets still held back. The codec accepts
    // no more frames after it.
    if (avcodec_send_frame(context_, nullptr) < 0 || !drain()) return {};
    // Packets arrive in decoding order, while callers get them in the order they are shown.
    std::stable_sort(samples.begin(), samples.end(), [](const MovieSample& a, const MovieSample& b) {
        return a.presentationTime.seconds() < b.presentationTime.seconds();
    });
    return samples;
}

namespace {

// The file opened for one track's samples, at the key frame before `fromSeconds`;
// none when it cannot be opened or has no such track.
ffmpeg::InputPtr trackFrom(const std::filesystem::path& path, int trackIndex, double fromSeconds,
                           std::stop_token stop) {
    ffmpeg::InputPtr input;
    try {
        input = ffmpeg::openInput(path.string(), std::move(stop));
    } catch (const MediaError&) {
        return nullptr;
    }
    if (trackIndex < 0 || trackIndex >= int(input->nb_streams)) return nullptr;
    // Lets the demuxer skip the other streams' packets; the readers still check the stream index.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (int(i) != trackIndex) input->streams[i]->discard = AVDISCARD_ALL;
    seekTo(input.get(), trackIndex, fromSeconds);
    return input;
}

}  // namespace

// The last sample is the one shown last, not the one stored last. Failure to open gives an empty
// result, while a requested stop throws.
std::optional<MovieSample> lastTrackSample(const std::filesystem::path& path, int trackIndex, double fromSeconds,
                                           std::stop_token stop) {
    ffmpeg::InputPtr input = trackFrom(path, trackIndex, fromSeconds, std::move(stop));
    if (!input) return std::nullopt;
    const AVRational base = input->streams[trackIndex]->time_base;
    auto packet = ffmpeg::makePacket();
    ffmpeg::PacketPtr best;
    std::int64_t bestTime = AV_NOPTS_VALUE;
    while (true) {
        int rc = av_read_frame(input.get(), packet.get());
        if (rc < 0) {
            // A stop and the end of the file both arrive as a negative code, and only the stop
            // throws. Any other read error counts as the end, and what was found so far is
            // returned.
            if (ffmpeg::stopRequested(input.get())) throw CancellationError();
            break;
        }
        if (packet->stream_index == trackIndex && packet->size > 0) {
            const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            // The first packet with data is taken even without a time; after that a strictly later
            // time is needed. In stored order 0, 3, 1, 2 the packet at 3 is kept, though two more
            // follow it.
            if (!best || (time != AV_NOPTS_VALUE && (bestTime == AV_NOPTS_VALUE || time > bestTime))) {
                best = ffmpeg::makePacket();
                av_packet_move_ref(best.get(), packet.get());
                bestTime = time;
            }
        }
        av_packet_unref(packet.get());
    }
    if (!best) return std::nullopt;
    // Times as the track's samples are read everywhere else: the file's own ticks.
    const auto shifted = [](std::int64_t ticks) { return ticks; };
    auto copy = MovieSample::copyingBytes(best->data, std::size_t(best->size), timeOf(shifted(bestTime), base),
                                          timeOf(std::max<std::int64_t>(best->duration, 0), base),
                                          best->flags & AV_PKT_FLAG_KEY);
    // The decode time is filled in only when the file states one that differs from the sample's
    // time.
    if (copy && best->dts != AV_NOPTS_VALUE && best->dts != bestTime) copy->decodeTime = timeOf(shifted(best->dts), base);
    return copy;
}

std::optional<MediaTime> lastPictureLength(const std::filesystem::path& path, int trackIndex, double fromSeconds,
                                           std::stop_token stop) {
    ffmpeg::InputPtr input = trackFrom(path, trackIndex, fromSeconds, std::move(stop));
    if (!input) return std::nullopt;
    const AVRational base = input->streams[trackIndex]->time_base;
    auto packet = ffmpeg::makePacket();
    // Collects the times in stored order; the length is worked out once the whole stretch has been
    // read. Packets without a presentation time are left out.
    LastPictureTimes times;
    while (true) {
        int rc = av_read_frame(input.get(), packet.get());
        if (rc < 0) {
            if (ffmpeg::stopRequested(input.get())) throw CancellationError();
            break;
        }
        if (packet->stream_index == trackIndex && packet->size > 0 && packet->pts != AV_NOPTS_VALUE)
            times.add(timeOf(packet->pts, base), timeOf(packet->duration, base));
        av_packet_unref(packet.get());
    }
    return times.extensionStep();
}

void LastPictureTimes::add(MediaTime presentation, MediaTime statedLength) {
    // Keeps the latest nine times in ascending order, whatever order they arrive in. An invalid
    // time has no place in that order and is ignored.
    if (!presentation.valid) return;
    constexpr std::size_t kept = 9;
    const auto later = std::upper_bound(times_.begin(), times_.end(), presentation,
                                        [](MediaTime a, MediaTime b) { return a.seconds() < b.seconds(); });
    // A time that falls before one already held shows that the stream is reordered: after 0 and 3,
    // a 1 is placed ahead of the 3. Otherwise this picture is the latest so far, and its stated
    // length replaces the one before.
    if (later != times_.end()) reordered_ = true;
    else lastStated_ = statedLength;
    // With the list full, a time earlier than all of it would be the first to be dropped again.
    if (times_.size() == kept && later == times_.begin()) return;
    times_.insert(later, presentation);
    if (times_.size() > kept) times_.erase(times_.begin());
}

std::optional<MediaTime> LastPictureTimes::extensionStep() const {
    // Steps of half a millisecond or less, or of a second or more, are taken for duplicates or
    // gaps and not for a picture's length.
    auto plausible = [](MediaTime t) { return t.valid && t.seconds() > 0.0005 && t.seconds() < 1; };
    std::vector<MediaTime> steps;
    // Times in different timescales are not subtracted, which keeps the step an exact whole number
    // of ticks.
    for (std::size_t i = 1; i < times_.size(); ++i)
        if (times_[i].timescale == times_[i - 1].timescale) {
            const MediaTime step = MediaTime::make(times_[i].value - times_[i - 1].value, times_[i].timescale);
            if (plausible(step)) steps.push_back(step);
        }
    if (!steps.empty()) {
        // Sorted by length, the steps yield their lower median, so a single gap does not set the
        // result: of 1001, 1001, 1001 and 5005 the index (4 - 1) / 2 = 1 gives 1001.
        std::sort(steps.begin(), steps.end(), [](MediaTime a, MediaTime b) { return a.seconds() < b.seconds(); });
        // The step of the last two pictures where the few before agree with it.
        return steps[(steps.size() - 1) / 2];
    }
    // With no usable step, as after a single picture, the length stated by the latest picture
    // serves, unless pictures came out of order.
    if (!reordered_ && plausible(lastStated_)) return lastStated_;
    return std::nullopt;
}

// Decodes from the key frame to the end and returns the picture with the latest time, or null when
// nothing could be opened or decoded. A requested stop throws while reading.
std::shared_ptr<const AVFrame> lastDecodedPicture(const std::filesystem::path& path, int trackIndex,
                                                  double fromSeconds, std::stop_token stop) {
    ffmpeg::InputPtr input;
    ffmpeg::CodecPtr decoder;
    try {
        input = ffmpeg::openInput(path.string(), stop);
        if (trackIndex < 0 || trackIndex >= int(input->nb_streams)) return nullptr;
        decoder = ffmpeg::openDecoder(path.string(), input->streams[trackIndex]);
    } catch (const MediaError&) {
        return nullptr;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (int(i) != trackIndex) input->streams[i]->discard = AVDISCARD_ALL;
    seekTo(input.get(), trackIndex, fromSeconds);
    auto packet = ffmpeg::makePacket();
    auto frame = ffmpeg::makeFrame();
    std::shared_ptr<AVFrame> best;
    std::int64_t bestTime = AV_NOPTS_VALUE;
    auto receive = [&] {
        // Any negative code ends the loop: the decoder wants more input, is drained, or failed on
        // this packet.
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            const std::int64_t time = frame->best_effort_timestamp;
            // The first picture is kept even if its time is unknown; later ones replace it only
            // with a later time.
            if (!best || (time != AV_NOPTS_VALUE && (bestTime == AV_NOPTS_VALUE || time > bestTime))) {
                best = ownedFrame();
                if (!best) return;
                // Moving the reference leaves `frame` empty and ready for the next picture without
                // copying its planes.
                av_frame_move_ref(best.get(), frame.get());
                bestTime = time;
            } else {
                av_frame_unref(frame.get());
            }
        }
    };
    bool more = true;
    while (more) {
        int rc = av_read_frame(input.get(), packet.get());
        if (rc < 0) {
            if (ffmpeg::stopRequested(input.get())) throw CancellationError();
            more = false;
            // The null packet makes the decoder give out pictures it held back for reordering.
            // `receive` runs once more after it, and without that pass the last pictures could be
            // missed.
            avcodec_send_packet(decoder.get(), nullptr);
        } else if (packet->stream_index == trackIndex) {
            // The result is not looked at: a packet the decoder refuses is passed over, and
            // pictures from later ones still count.
            avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
        } else {
            av_packet_unref(packet.get());
            continue;
        }
        receive();
    }
    return best;
}

}  // namespace tarvello
