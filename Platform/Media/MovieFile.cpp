/*
 * Opens a movie through FFmpeg and reports its tracks, duration, per-track format and the raw
 * samples of one track. Two readers work on the same open input: the demuxer, which supplies
 * streams, codec parameters and packets, and a small box parser, which goes to the file descriptor
 * for the first sample description of a QuickTime track. A track index means the same thing
 * throughout: the position in `tracks_`, the FFmpeg stream index and the n-th 'trak' box. Building
 * a format leaves the demuxer's state alone, while reading samples advances it and changes which
 * streams it delivers.
 */
#include "Platform/Media/MovieFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/GuardedInput.h"
#include "Platform/Media/MXFHeaderMetadata.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {

namespace {

using ColorKind = ColorConstants::Kind;

// A code for which there is no constant leaves its key out, so a missing key means that the colour
// is not known.
void addColor(FormatDescription& description, ColorKind kind, std::string_view key, int code) {
    if (auto text = ColorConstants::constant(kind, ColorConstants::folded(kind, code)))
        description.extensions[std::string(key)] = *text;
}

// `colour` comes by value because the frame's codes may replace it below.
FormatDescription describe(const AVStream* stream, const MediaTrack& track,
                           ffmpeg::GuardedInput::ContainerColour colour) {
    const AVCodecParameters* par = stream->codecpar;
    FormatDescription description;
    description.subtype = track.fourCC;
    if (track.kind == TrackKind::video) {
        description.mediaType = FormatDescription::MediaType::video;
        description.width = par->width;
        description.height = par->height;
        // The container's statement wins, as in its sample description; else what the frames say.
        const bool stated = colour.primaries != ColorConstants::unspecified ||
                            colour.transfer != ColorConstants::unspecified || colour.matrix != ColorConstants::unspecified;
        // The three codes are replaced together or not at all. A container that states just a
        // matrix keeps its two other codes unspecified, so one description never mixes both
        // sources.
        if (!stated) colour = {par->color_primaries, par->color_trc, par->color_space};
        addColor(description, ColorKind::primaries, ColorConstants::primariesKey, colour.primaries);
        addColor(description, ColorKind::transfer, ColorConstants::transferKey, colour.transfer);
        addColor(description, ColorKind::matrix, ColorConstants::matrixKey, colour.matrix);
    } else {
        description.mediaType = FormatDescription::MediaType::audio;
        description.sampleRate = track.sampleRate;
        // A negative count would turn into a huge unsigned number, so it is raised to 0 first.
        description.channelsPerFrame = std::uint32_t(std::max(track.channels, 0));
        // Compressed sound, or PCM of unknown depth, skips this block and leaves the layout fields
        // at their defaults.
        if (track.isPCM && track.bitsPerSample > 0) {
            description.bitsPerChannel = std::uint32_t(track.bitsPerSample);
            description.formatFlags = (track.isFloat ? FormatDescription::flagFloat
                                                     : FormatDescription::flagSignedInteger) |
                                      FormatDescription::flagPacked;
            description.framesPerPacket = 1;
            // One packet is one frame here: 24 bits in 2 channels give 24 / 8 * 2 = 6 bytes for
            // both fields.
            description.bytesPerFrame = description.bytesPerPacket =
                description.bitsPerChannel / 8 * description.channelsPerFrame;
        }
    }
    return description;
}

// QuickTime boxes, read with positioned reads beside the demuxer.
struct MovieBox {
    std::uint64_t start = 0;     // first byte of the header
    std::uint64_t payload = 0;   // first byte after the header
    // First byte after the box. A box from `boxAt` has payload <= end, and end never passes the
    // limit it was given.
    std::uint64_t end = 0;
    std::uint32_t type = 0;
};

// Fills all of `out` or fails: short reads are continued, and an error or the end of the file
// before `size` bytes gives false. `pread` leaves the descriptor's file position alone, so the
// demuxer's own reading is not disturbed.
bool readAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// The caller must supply `count` readable bytes, at most 8 of them. The bytes 00 00 00 28 give 40.
std::uint64_t bigEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Reads a header of 32-bit size and type. None when the header does not fit before `limit`, cannot
// be read, or states a size that does not fit.
std::optional<MovieBox> boxAt(int fd, std::uint64_t at, std::uint64_t limit) {
    std::uint8_t header[16];
    if (at + 8 > limit || !readAt(fd, at, header, 8)) return std::nullopt;
    MovieBox box;
    box.start = at;
    box.type = std::uint32_t(bigEndian(header + 4, 4));
    std::uint64_t size = bigEndian(header, 4);
    box.payload = at + 8;
    // A size of 1 says that the real size follows the type as 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) {
        if (at + 16 > limit || !readAt(fd, at + 8, header + 8, 8)) return std::nullopt;
        size = bigEndian(header + 8, 8);
        box.payload = at + 16;
    } else if (size == 0) {
        // A size of 0 means that the box runs to the end of what encloses it.
        size = limit - at;
    }
    // A box smaller than its own header is refused, which also ensures that `child` moves forward
    // with each step. One that reaches past `limit` would lead the search out of its parent.
    // `limit - at` cannot wrap, since the header was found to fit.
    if (size < box.payload - at || size > limit - at) return std::nullopt;
    box.end = at + size;
    return box;
}

// The n-th child of the given type (n from 0) inside [from, to).
std::optional<MovieBox> child(int fd, std::uint64_t from, std::uint64_t to, std::uint32_t type, int n = 0) {
    // The guard bounds the work on a file made of very many tiny boxes. A box that cannot be
    // parsed ends the search, because the place of the next one is then unknown.
    for (int guard = 0; from < to && guard < 100000; ++guard) {
        auto box = boxAt(fd, from, to);
        if (!box) return std::nullopt;
        // `n` goes down only on boxes of the right type, as the comparison comes first. With n = 1
        // the first match lowers it to 0 and the second is returned.
        if (box->type == type && n-- == 0) return box;
        from = box->end;
    }
    return std::nullopt;
}

// The clean aperture box among the children of a picture description's
// payload (after its 70 bytes of fields); empty when it has none.
std::vector<std::uint8_t> cleanApertureIn(const std::vector<std::uint8_t>& payload) {
    // A picture description has 78 bytes of fields before its child boxes.
    // `sampleDescriptionPayload` has already taken off the first 8, the reserved bytes and the
    // data reference index, so 70 remain.
    constexpr std::size_t visualFields = 70;
    for (std::size_t at = visualFields; at + 8 <= payload.size();) {
        const std::uint64_t size = bigEndian(&payload[at], 4);
        // A size under 8 would stall or misplace the walk, and one beyond the rest would read
        // outside the payload. The special sizes 0 and 1 that `boxAt` understands end the walk
        // here.
        if (size < 8 || size > payload.size() - at) break;
        // 40 bytes are the header of 8 and four fractions of two 32-bit numbers. A 'clap' of
        // another size is passed over.
        if (bigEndian(&payload[at + 4], 4) == MKBETAG('c', 'l', 'a', 'p') && size == 40)
            return {payload.begin() + std::ptrdiff_t(at), payload.begin() + std::ptrdiff_t(at + size)};
        at += std::size_t(size);
    }
    return {};
}

// A clean aperture box ('clap') showing `shown` of its frame: its width and
// height, and its centre's offsets from the frame's centre, in halves of a
// pixel where they need them.
std::vector<std::uint8_t> cleanApertureShowing(const mxf::ShownPart& shown) {
    const auto [width, height, x, y] = shown.rectangle;
    // Twice the distance between the centres, (x + width / 2) - frameWidth / 2, so that halves
    // stay whole numbers. Showing 1440 of 1920 from x = 240 gives 480 + 1440 - 1920 = 0; showing
    // 1439 from there gives -1, half a pixel to the left.
    const std::int64_t twiceX = 2 * std::int64_t(x) + width - shown.frameWidth;
    const std::int64_t twiceY = 2 * std::int64_t(y) + height - shown.frameHeight;
    std::vector<std::uint8_t> box;
    auto put = [&box](std::uint32_t value) {
        for (int i = 3; i >= 0; --i) box.push_back(std::uint8_t(value >> (8 * i)));
    };
    // Takes the doubled offset back to a fraction: 2 becomes 1/1 and -1 becomes -1/2. Negative
    // numerators are written in two's complement.
    auto putFraction = [&put](std::int64_t twice) {
        const bool whole = twice % 2 == 0;
        put(std::uint32_t(std::int32_t(whole ? twice / 2 : twice)));
        put(whole ? 1 : 2);
    };
    // The order is fixed by the box: size, type, width, height, horizontal offset, vertical
    // offset, each value a numerator followed by its denominator.
    put(40);
    put(MKBETAG('c', 'l', 'a', 'p'));
    for (const int size : {width, height}) put(std::uint32_t(size)), put(1);
    putFraction(twiceX);
    putFraction(twiceY);
    return box;
}

}  // namespace

std::unique_ptr<MovieFile> MovieFile::open(const std::filesystem::path& path, std::stop_token stop) {
    std::unique_ptr<MovieFile> file(new MovieFile);
    file->path_ = path;
    file->input_ = ffmpeg::GuardedInput::open(path, std::move(stop));
    AVFormatContext* context = file->input_->context();
    // One entry is added for every stream, in stream order. `format` relies on this when it uses
    // one index for both lists.
    for (unsigned i = 0; i < context->nb_streams; ++i) file->tracks_.push_back(ffmpeg::describeStream(context->streams[i], context));
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0)
        file->duration_ = MediaTime::make(context->duration, AV_TIME_BASE);
    return file;
}

// Defined here, where `GuardedInput` is a complete type; the header only declares it, and
// destroying the `unique_ptr` needs the whole type.
MovieFile::~MovieFile() = default;

// The pointers lead into `tracks_`, which does not change after `open`; they must not outlive this
// object.
std::vector<const MediaTrack*> MovieFile::tracksOf(TrackKind kind) const {
    std::vector<const MediaTrack*> result;
    for (const auto& track : tracks_)
        if (track.kind == kind) result.push_back(&track);
    return result;
}

// None for an index out of range. Tags that are empty are left out, as is the language "und",
// which stands for undetermined.
std::optional<StreamFormat> MovieFile::format(int trackIndex) const {
    AVFormatContext* context = input_->context();
    if (trackIndex < 0 || trackIndex >= int(context->nb_streams)) return std::nullopt;
    const AVStream* stream = context->streams[trackIndex];
    StreamFormat format;
    format.description = describe(stream, tracks_[std::size_t(trackIndex)], input_->containerColour(trackIndex));
    format.codec = copyCodecParameters(stream->codecpar);
    // A copied picture keeps the colour its container states, code for code,
    // not what its frames say (which the probe put over it).
    if (const auto colour = input_->containerColour(trackIndex);
        format.codec && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (colour.primaries != ColorConstants::unspecified || colour.transfer != ColorConstants::unspecified ||
         colour.matrix != ColorConstants::unspecified)) {
        // All three codes are written, unspecified ones included, to agree with what `describe`
        // put into the description.
        auto* own = const_cast<AVCodecParameters*>(format.codec.get());  // the copy just made
        own->color_primaries = AVColorPrimaries(colour.primaries);
        own->color_trc = AVColorTransferCharacteristic(colour.transfer);
        own->color_space = AVColorSpace(colour.matrix);
    }
    // The container's pixel shape wins, as for the probe: a ProRes or DNx
    // frame states none of its own.
    for (const char* key : {"language", "handler_name", "title"})
        if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, key, nullptr, 0); tag && tag->value && *tag->value)
            if (std::string_view(key) != "language" || std::string_view(tag->value) != "und")
                format.trackTags.emplace_back(key, tag->value);
    // FFmpeg uses a numerator of 0 for an unknown shape; the copied parameters then keep their
    // own.
    if (const AVRational aspect = stream->sample_aspect_ratio;
        format.codec && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && aspect.num > 0 && aspect.den > 0)
        const_cast<AVCodecParameters*>(format.codec.get())->sample_aspect_ratio = aspect;
    // The bytes are copied, because the side data belongs to the stream and goes away with the
    // input.
    for (const AVPacketSideDataType type : {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_PKT_DATA_CONTENT_LIGHT_LEVEL}) {
        std::size_t size = 0;
        if (const std::uint8_t* data = av_stream_get_side_data(stream, type, &size); data && size > 0)
            format.sideData.push_back({int(type), std::vector<std::uint8_t>(data, data + size)});
    }
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // A file without the chain of QuickTime boxes gives no payload. The steps run in this
        // order so that the part an MXF descriptor states, if its frame size matches the stream's,
        // has the last word.
        if (const auto payload = sampleDescriptionPayload(trackIndex)) format.cleanAperture = cleanApertureIn(*payload);
        // A box that shows no part of the picture is none.
        if (!shownArea(format.cleanAperture, stream->codecpar->width, stream->codecpar->height))
            format.cleanAperture.clear();
        // The MXF demuxer hands on the pixel shape, the mastering display and
        // the light levels, not the part of the picture its descriptor says is
        // shown: stated as QuickTime states it.
        if (context->iformat && std::string_view(context->iformat->name) == "mxf")
            if (const auto shown = mxf::shownPart(input_->fileDescriptor());
                shown && shown->frameWidth == stream->codecpar->width && shown->frameHeight == stream->codecpar->height)
                format.cleanAperture = cleanApertureShowing(*shown);
    }
    format.timeBaseNum = stream->time_base.num;
    format.timeBaseDen = stream->time_base.den;
    return format;
}

std::optional<std::vector<std::uint8_t>> MovieFile::sampleDescriptionPayload(int trackIndex) const {
    AVFormatContext* context = input_->context();
    if (trackIndex < 0 || trackIndex >= int(context->nb_streams)) return std::nullopt;
    const AVCodecParameters* par = context->streams[trackIndex]->codecpar;
    // The demuxer keeps the timecode description itself; other kinds are read from the boxes.
    if (par->codec_tag == MKTAG('t', 'm', 'c', 'd') && par->extradata && par->extradata_size > 0)
        return std::vector<std::uint8_t>(par->extradata, par->extradata + par->extradata_size);

    const int fd = input_->fileDescriptor();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    const std::uint64_t size = std::uint64_t(info.st_size);
    auto moov = child(fd, 0, size, MKBETAG('m', 'o', 'o', 'v'));
    if (!moov) return std::nullopt;
    // The demuxer makes one stream per track box, in file order.
    auto box = child(fd, moov->payload, moov->end, MKBETAG('t', 'r', 'a', 'k'), trackIndex);
    // Goes down one level for each type. The check at the top of the loop covers the box found in
    // the round before, so the last one, 'stsd', is checked after the loop.
    for (std::uint32_t type : {MKBETAG('m', 'd', 'i', 'a'), MKBETAG('m', 'i', 'n', 'f'), MKBETAG('s', 't', 'b', 'l'),
                               MKBETAG('s', 't', 's', 'd')}) {
        if (!box) return std::nullopt;
        box = child(fd, box->payload, box->end, type);
    }
    if (!box) return std::nullopt;
    // stsd: version and flags, entry count, then entries of size, format, 6 reserved bytes, data reference index.
    auto entry = boxAt(fd, box->payload + 8, box->end);
    // The entry must hold the 8 bytes skipped below, or the subtraction would wrap. The cap of 1
    // MiB keeps a damaged size from causing a huge allocation.
    if (!entry || entry->end - entry->payload < 8 || entry->end - entry->payload > (1u << 20)) return std::nullopt;
    std::vector<std::uint8_t> payload(std::size_t(entry->end - entry->payload - 8));
    if (!payload.empty() && !readAt(fd, entry->payload + 8, payload.data(), payload.size())) return std::nullopt;
    return payload;
}

// Starts where the demuxer stands and does not rewind, so a later call on the same object reads on
// from where this one stopped.
void MovieFile::readSamples(int trackIndex, const std::function<bool(const std::uint8_t*, std::size_t)>& visit) {
    AVFormatContext* context = input_->context();
    if (trackIndex < 0 || trackIndex >= int(context->nb_streams))
        throw MediaError(MediaError::Case::noTrack, path_.string());
    // Every stream is set anew, so the choice made by an earlier call does not linger.
    for (unsigned i = 0; i < context->nb_streams; ++i)
        context->streams[i]->discard = int(i) == trackIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    auto packet = ffmpeg::makePacket();
    while (true) {
        int rc = av_read_frame(context, packet.get());
        if (rc == AVERROR_EOF) return;
        if (rc < 0) throw MediaError(MediaError::Case::readFailed, path_.string(), ffmpegErrorText(rc));
        // The index is still compared, since discarding is only a request to the demuxer. `visit`
        // must copy what it wants to keep: the packet is released right after it returns.
        bool done = packet->stream_index == trackIndex && visit(packet->data, std::size_t(std::max(packet->size, 0)));
        av_packet_unref(packet.get());
        if (done) return;
    }
}

}  // namespace tarvello
