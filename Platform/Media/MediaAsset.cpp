/*
 * Turns what FFmpeg reports about an opened file into plain MediaAsset and MediaTrack values, and
 * counts sound frames or pictures by reading one track to its end. A probe goes from path to
 * opened file to demuxer input; describe then fills the container's fields and has describeStream
 * fill one track per stream, with small helpers settling codes, rotation and picture rate. Channel
 * layout boxes come last, because they are attached to tracks that must already be in the asset.
 * The counting functions open an input of their own and share nothing with an earlier probe. The
 * start-of-file check needs no demuxer input: it reads the head itself and weighs only those
 * bytes.
 */
#include "Platform/Media/MediaAsset.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/avutil.h>
#include <libavutil/pixdesc.h>
}

namespace tarvello {

// The shift falls from 24 to 0, so 0x61766331 gives "avc1". The text is always four characters
// long, and unprintable bytes are kept as they are.
std::string fourCharacterCodeString(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = char((code >> (24 - 8 * i)) & 0xff);
    return text;
}

namespace {

// Accepts a tag only if all four bytes are printable ASCII, in whichever order they are stored. A
// small numeric tag such as 0x0055 fails on its zero bytes, so callers fall back on the codec id.
bool printableTag(std::uint32_t tag) {
    for (int i = 0; i < 4; ++i) {
        unsigned c = (tag >> (8 * i)) & 0xff;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// The codec library stores tags first character lowest.
std::uint32_t fromLibraryTag(std::uint32_t tag) {
    // Reverses the four bytes: the library's 0x31637661 becomes 0x61766331, which equals
    // fourCharacterCode("avc1").
    return ((tag & 0xff) << 24) | ((tag & 0xff00) << 8) | ((tag >> 8) & 0xff00) | (tag >> 24);
}

// Relies on the order of the library's enum, where the PCM ids start the audio range and the ADPCM
// ids follow them; the upper bound is excluded.
bool isPCMCodec(AVCodecID id) {
    return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

// The codec id decides before the tag, so the same sound gets the same code whatever container it
// came from. The tag serves only codecs not listed here, and 0 means that no code is known.
std::uint32_t audioCode(const AVCodecParameters* par) {
    if (isPCMCodec(par->codec_id)) return fourCharacterCode("lpcm");
    switch (par->codec_id) {
    case AV_CODEC_ID_AAC: return fourCharacterCode("aac ");
    case AV_CODEC_ID_MP3: return fourCharacterCode(".mp3");
    case AV_CODEC_ID_MP2: return fourCharacterCode(".mp2");
    case AV_CODEC_ID_ALAC: return fourCharacterCode("alac");
    case AV_CODEC_ID_FLAC: return fourCharacterCode("flac");
    case AV_CODEC_ID_OPUS: return fourCharacterCode("opus");
    case AV_CODEC_ID_VORBIS: return fourCharacterCode("vorb");
    case AV_CODEC_ID_AC3: return fourCharacterCode("ac-3");
    case AV_CODEC_ID_EAC3: return fourCharacterCode("ec-3");
    case AV_CODEC_ID_DTS: return fourCharacterCode("dtsc");
    default: break;
    }
    return par->codec_tag && printableTag(par->codec_tag) ? fromLibraryTag(par->codec_tag) : 0;
}

// Here the tag comes first, the reverse of audioCode, because it can tell apart variants that
// share one codec id. The switch below serves streams whose tag is zero or unprintable.
std::uint32_t videoCode(const AVCodecParameters* par) {
    // QuickTime sample entries name the exact variant (apch, hev1, AVdh ...).
    if (par->codec_tag && printableTag(par->codec_tag)) return fromLibraryTag(par->codec_tag);
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: return fourCharacterCode("avc1");
    case AV_CODEC_ID_HEVC: return fourCharacterCode("hvc1");
    case AV_CODEC_ID_DNXHD:
        // The DNxHR profiles are consecutive numbers, so a range test covers them; every other
        // profile, an unknown one included, counts as DNxHD.
        return par->profile >= FF_PROFILE_DNXHR_LB && par->profile <= FF_PROFILE_DNXHR_444
                   ? fourCharacterCode("AVdh") : fourCharacterCode("AVdn");
    case AV_CODEC_ID_MJPEG: return fourCharacterCode("jpeg");
    case AV_CODEC_ID_MPEG4: return fourCharacterCode("mp4v");
    case AV_CODEC_ID_PRORES:
        switch (par->profile) {
        case FF_PROFILE_PRORES_PROXY: return fourCharacterCode("apco");
        case FF_PROFILE_PRORES_LT: return fourCharacterCode("apcs");
        case FF_PROFILE_PRORES_HQ: return fourCharacterCode("apch");
        case FF_PROFILE_PRORES_4444: return fourCharacterCode("ap4h");
        case FF_PROFILE_PRORES_XQ: return fourCharacterCode("ap4x");
        // Takes in the standard profile as well as one the library could not determine.
        default: return fourCharacterCode("apcn");
        }
    default: return 0;
    }
}

}  // namespace

namespace {
std::optional<double> seconds(std::int64_t ticks, AVRational base) {
    // An unset time stays empty instead of turning into a huge negative number, and a zero
    // denominator never reaches the division. With a base of 1/90000, 45000 ticks give 0.5.
    if (ticks == AV_NOPTS_VALUE || base.den <= 0) return std::nullopt;
    return double(ticks) * av_q2d(base);
}

std::optional<std::string> tag(AVDictionary* metadata, const char* key) {
    // An entry with an empty value counts as missing, so callers can fall back on another source.
    // The text is copied, since the dictionary goes away with the input.
    if (AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0); entry && entry->value && *entry->value)
        return std::string(entry->value);
    return std::nullopt;
}

double rotationOf(const AVStream* stream) {
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return 0;
    double counterClockwise = av_display_rotation_get(matrix);
    // The library answers NaN for a matrix that has no rotation to read, and such a track counts
    // as upright.
    if (!std::isfinite(counterClockwise)) return 0;
    // The library measures counter-clockwise, the track clockwise. A reading of 90 becomes -90
    // here and 270 after the next line, so the result never stays negative.
    double clockwise = std::fmod(-counterClockwise, 360.0);
    if (clockwise < 0) clockwise += 360.0;
    // Rounding to thousandths removes the noise of the fixed-point matrix. Without it 180.00001
    // would look like a quarter turn to describeStream, which would then swap width and height.
    return std::round(clockwise * 1000.0) / 1000.0;
}

}  // namespace

ffmpeg::PictureRate ffmpeg::pictureRateOf(const AVStream* stream) {
    const AVRational average = stream->avg_frame_rate, real = stream->r_frame_rate;
    // The average rate is preferred and the library's guessed base rate fills in for it. This
    // value is returned with no change flagged wherever the steps cannot be checked.
    PictureRate stated{average.num > 0 && average.den > 0 ? average : real, false};
    if (real.num <= 0 || real.den <= 0) return stated;
    // Only an index of every sample (QuickTime's, MPEG-4's) tells every step.
    const int entries = avformat_index_get_entries_count(stream);
    // Three entries are the fewest that give two steps to compare. An index whose length differs
    // from the stated number of pictures may lack some, so nothing is concluded from it.
    if (entries < 3 || entries != stream->nb_frames) return stated;
    std::int64_t step = 0;
    for (int i = 1; i < entries; ++i) {
        const AVIndexEntry* before = avformat_index_get_entry(const_cast<AVStream*>(stream), i - 1);
        const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
        if (!before || !entry) return stated;
        const std::int64_t d = entry->timestamp - before->timestamp;
        // One step that differs from the one before, or does not advance, settles that the rate
        // changes. While step is still 0 there is nothing to compare with, so the first positive
        // one is simply taken.
        if (d <= 0 || (step && d != step)) return {stated.rate, true};
        step = d;
    }
    // With a time base of 1/30000 and a step of 1001 this gives about 29.97, which agrees with a
    // real rate of 30000/1001. Even steps that disagree by more than a thousandth, say 25 against
    // a real rate of 50, are reported as changing too.
    const double rate = 1.0 / (double(step) * av_q2d(stream->time_base));
    if (!std::isfinite(rate) || std::abs(rate - av_q2d(real)) > 0.001 * rate) return {stated.rate, true};
    return {real, false};
}

// The container may be null: then the MXF field rule and the count of coded sound frames are left
// out. Facts common to all kinds are set first, and a value the stream does not state keeps the
// track's default.
MediaTrack ffmpeg::describeStream(const AVStream* stream, const AVFormatContext* container) {
    const AVCodecParameters* par = stream->codecpar;
    MediaTrack track;
    track.index = stream->index;
    track.codecName = avcodec_get_name(par->codec_id);
    track.timeBaseNum = stream->time_base.num;
    track.timeBaseDen = stream->time_base.den;
    track.startSeconds = seconds(stream->start_time, stream->time_base);
    track.durationSeconds = seconds(stream->duration, stream->time_base);
    if (par->bit_rate > 0) track.bitRate = par->bit_rate;
    track.timecode = tag(stream->metadata, "timecode");

    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
        track.kind = TrackKind::audio;
        track.fourCC = audioCode(par);
        track.sampleRate = par->sample_rate;
        track.channels = par->ch_layout.nb_channels;
        // Only a native layout stores its speakers as a bit mask; for other orders the union holds
        // something else, so the mask stays 0.
        if (par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) track.channelMask = par->ch_layout.u.mask;
        // An unordered layout ("2 channels") names no speakers: leave it empty.
        char description[128] = {};
        if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
            av_channel_layout_describe(&par->ch_layout, description, sizeof description) >= 0)
            track.channelLayout = description;
        track.isPCM = isPCMCodec(par->codec_id);
        // Asked for the first stream only, the same condition countAudioFrames uses, so both give
        // the same number for such a file.
        if (container && stream->index == 0) track.decodedFrames = ffmpeg::codedSoundFrames(container);
        if (track.isPCM) {
            // The depth is taken from the coded form, not the decoded sample format: 24-bit PCM is
            // decoded into 32-bit samples. Where the container states none, the codec id implies
            // it.
            track.bitsPerSample = par->bits_per_coded_sample > 0 ? par->bits_per_coded_sample
                                                                 : av_get_bits_per_sample(par->codec_id);
            auto format = AVSampleFormat(par->format);
            track.isFloat = format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP ||
                            format == AV_SAMPLE_FMT_DBL || format == AV_SAMPLE_FMT_DBLP;
        } else if (par->bits_per_raw_sample > 0 &&
                   (par->codec_id == AV_CODEC_ID_FLAC || par->codec_id == AV_CODEC_ID_ALAC)) {
            track.bitsPerSample = par->bits_per_raw_sample;  // lossless: the depth is real
        }
        // PCM durations are exact from the sample count when the container gives ticks of 1/rate.
        break;
    }
    case AVMEDIA_TYPE_VIDEO: {
        track.kind = TrackKind::video;
        track.fourCC = videoCode(par);
        track.width = par->width;
        track.height = par->height;
        track.rotationDegrees = rotationOf(stream);
        // A turn of 90 or 270 leaves a remainder of 90, so a coded 1920 by 1080 is displayed as
        // 1080 by 1920; 0 and 180 leave none and keep the sides.
        bool quarter = std::fmod(track.rotationDegrees, 180.0) != 0;
        track.displayWidth = quarter ? par->height : par->width;
        track.displayHeight = quarter ? par->width : par->height;
        // The container's statement wins over the coded one, as players take it.
        AVRational aspect = stream->sample_aspect_ratio;
        if (aspect.num <= 0 || aspect.den <= 0) aspect = par->sample_aspect_ratio;
        // If neither statement is usable, the track keeps its default of 1:1. Otherwise the ratio
        // is stored in lowest terms, so 1920:1440 becomes 4:3.
        if (aspect.num > 0 && aspect.den > 0) {
            av_reduce(&track.pixelAspectNum, &track.pixelAspectDen, aspect.num, aspect.den, INT32_MAX);
        }
        const ffmpeg::PictureRate rate = ffmpeg::pictureRateOf(stream);
        if (rate.rate.num > 0 && rate.rate.den > 0) track.frameRate = av_q2d(rate.rate);
        track.rateChanges = rate.changes;
        // The MXF reader names the field stored first, then the one shown
        // first (the descriptor's field dominance): TB is bottom first there.
        const bool shownSecond = container && container->iformat && std::strcmp(container->iformat->name, "mxf") == 0;
        switch (par->field_order) {
        case AV_FIELD_PROGRESSIVE: track.fieldOrder = FieldOrder::progressive; break;
        // The codec library's tools write a top-first picture as TB (ProRes, a
        // QuickTime 'fiel' of 6) or TT (H.264), and bottom-first as BT or BB.
        case AV_FIELD_TT: track.fieldOrder = FieldOrder::topFirst; break;
        case AV_FIELD_TB: track.fieldOrder = shownSecond ? FieldOrder::bottomFirst : FieldOrder::topFirst; break;
        case AV_FIELD_BB: track.fieldOrder = FieldOrder::bottomFirst; break;
        case AV_FIELD_BT: track.fieldOrder = shownSecond ? FieldOrder::topFirst : FieldOrder::bottomFirst; break;
        default: break;
        }
        // An undetermined pixel format has no descriptor, which leaves the name empty and the
        // depth 0. The depth is that of the first component.
        if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(par->format))) {
            track.pixelFormat = desc->name;
            track.bitDepth = desc->comp[0].depth;
        }
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE: track.kind = TrackKind::subtitle; break;
    case AVMEDIA_TYPE_DATA: track.kind = TrackKind::data; break;
    default: track.kind = TrackKind::other; break;
    }
    // Serves subtitle, data and other tracks, whose cases above set no code. For sound and
    // pictures the tag has already been tried.
    if (!track.fourCC && par->codec_tag && printableTag(par->codec_tag)) track.fourCC = fromLibraryTag(par->codec_tag);
    return track;
}

MediaAsset MediaAsset::probe(const std::filesystem::path& path, std::stop_token stop) {
    // Opening the file takes no stop token, so a request already made is honoured here, before the
    // disk is touched.
    throwIfCancelled(stop);
    return probe(ffmpeg::openForReading(path.string()), std::move(stop));
}

MediaAsset MediaAsset::probe(const OpenedFilePtr& file, std::stop_token stop) {
    // The token goes into the input, so a stop also reaches the reading done while the file is
    // analysed. The input is closed on return; the asset keeps copies only.
    auto input = ffmpeg::openInput(file, std::move(stop));
    return describe(*input, *file);
}

MediaAsset MediaAsset::describe(const AVFormatContext& input, const OpenedFile& file) {
    MediaAsset asset;
    asset.path = file.path();
    asset.containerName = input.iformat ? input.iformat->name : "";
    // The container's duration counts in units of AV_TIME_BASE, not in any stream's time base:
    // 1500000 is 1.5 seconds.
    if (input.duration != AV_NOPTS_VALUE && input.duration >= 0)
        asset.durationSeconds = double(input.duration) / AV_TIME_BASE;
    if (input.bit_rate > 0) asset.bitRate = input.bit_rate;
    asset.creationTime = tag(input.metadata, "creation_time");
    asset.timecode = tag(input.metadata, "timecode");
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        asset.tracks.push_back(ffmpeg::describeStream(input.streams[i], &input));
        // The container's own timecode wins. Failing that, the first track that has one supplies
        // it, and later tracks cannot replace it.
        if (!asset.timecode && asset.tracks.back().timecode) asset.timecode = asset.tracks.back().timecode;
    }
    attachChannelLayoutBoxes(asset, file);
    return asset;
}

// The pointer leads into this asset's vector: it must not outlive the asset, nor be used after
// tracks is changed. Null means that no track is of this kind.
const MediaTrack* MediaAsset::firstTrack(TrackKind kind) const {
    for (const auto& track : tracks)
        if (track.kind == kind) return &track;
    return nullptr;
}

// Keeps the order of the file. The pointers are bound to this asset just as in firstTrack.
std::vector<const MediaTrack*> MediaAsset::tracksOf(TrackKind kind) const {
    std::vector<const MediaTrack*> result;
    for (const auto& track : tracks)
        if (track.kind == kind) result.push_back(&track);
    return result;
}

namespace {
// Calls `visit` with the size of every packet of one stream, to the end.
template <class Visit>
void forEachPacket(AVFormatContext* input, int index, const std::string& path, Visit visit) {
    auto packet = ffmpeg::makePacket();
    while (true) {
        int rc = av_read_frame(input, packet.get());
        if (rc == AVERROR_EOF) return;
        // Only a proper end of file finishes the loop normally. Any other error goes to
        // throwReadFailure, so that a broken file does not pass for a shorter one.
        if (rc < 0) ffmpeg::throwReadFailure(input, MediaError::Case::readFailed, path, rc);
        if (packet->stream_index == index) visit(packet->size);
        // Packets of other streams are released too, since each read fills the same packet anew.
        av_packet_unref(packet.get());
    }
}
}  // namespace

std::int64_t countAudioFrames(const std::filesystem::path& path, int trackIndex, std::stop_token stop) {
    throwIfCancelled(stop);
    return countAudioFrames(ffmpeg::openForReading(path.string()), trackIndex, std::move(stop));
}

// Takes one of three routes: the count made at opening, the data size for PCM, or a full decode.
// Only the last needs a decoder.
std::int64_t countAudioFrames(const OpenedFilePtr& file, int trackIndex, std::stop_token stop) {
    const std::filesystem::path& path = file->path();
    auto input = ffmpeg::openInput(file, std::move(stop));
    int index = ffmpeg::selectStream(input.get(), AVMEDIA_TYPE_AUDIO, trackIndex, path.string());
    AVStream* stream = input->streams[index];
    // Coded sound in a WAV was decoded once to its end as the file was opened.
    if (const auto coded = ffmpeg::codedSoundFrames(input.get()); coded && index == 0) return *coded;
    std::int64_t frames = 0;

    const AVCodecParameters* par = stream->codecpar;
    // Without a stated block size the frame is worked out from the codec: 24-bit stereo gives 24 /
    // 8 * 2 = 6 bytes.
    int bytesPerFrame = par->block_align > 0 ? par->block_align
                                             : av_get_bits_per_sample(par->codec_id) / 8 * par->ch_layout.nb_channels;
    // A frame size of 0 would divide by zero, so such a stream is decoded instead.
    if (isPCMCodec(par->codec_id) && bytesPerFrame > 0) {
        // The data size alone gives the count; a torn last frame does not count.
        std::int64_t bytes = 0;
        forEachPacket(input.get(), index, path.string(), [&](int size) { bytes += size; });
        // The division comes after the sum, so a frame split between two packets still counts.
        // With 6-byte frames, 1000 bytes make 166 frames.
        return bytes / bytesPerFrame;
    }

    auto decoder = ffmpeg::openDecoder(path.string(), stream);
    auto frame = ffmpeg::makeFrame();
    ffmpeg::FrameDecoder decoded(input.get(), index, decoder.get(), path.string());
    while (decoded.next(frame.get())) {
        frames += frame->nb_samples;
        av_frame_unref(frame.get());
    }
    // The stated length can only lower the count: 10240 decoded frames with 10000 stated give
    // 10000, as the rest is padding. A statement larger than what was decoded is ignored.
    if (auto stated = ffmpeg::statedAudioFrames(input.get(), stream); stated && *stated < frames) return *stated;
    return frames;
}

std::int64_t countVideoFrames(const std::filesystem::path& path, int trackIndex, std::stop_token stop) {
    auto input = ffmpeg::openInput(path.string(), std::move(stop));
    int index = ffmpeg::selectStream(input.get(), AVMEDIA_TYPE_VIDEO, trackIndex, path.string());
    std::int64_t count = 0;
    // Each packet counts as one picture and nothing is decoded, so damage inside a picture does
    // not change the result.
    forEachPacket(input.get(), index, path.string(), [&](int) { ++count; });
    return count;
}

std::string mediaLibraryVersion() {
    // This asks the library loaded at run time, not the headers built against. The number packs
    // three parts: 0x3B2564 reads as 59.37.100.
    unsigned v = avcodec_version();
    return std::string("FFmpeg ") + av_version_info() + " / libavcodec " + std::to_string(AV_VERSION_MAJOR(v)) + "." +
           std::to_string(AV_VERSION_MINOR(v)) + "." + std::to_string(AV_VERSION_MICRO(v));
}

bool MediaAsset::startsLikeKnownContainer(const std::filesystem::path& path) noexcept {
    // QuickTime and MPEG-4 name their first atom, MXF its partition key after
    // at most 64 KiB of run-in: this much settles them.
    constexpr std::size_t headBytes = 64 * 1024 + 64;
    // The function is noexcept, yet opening the file and allocating the buffers can throw; any
    // such failure becomes a plain no.
    try {
        const UniqueFd fd = openRegularFileForReading(path);
        // FFmpeg's probing may read past the stated size and requires zeroed padding there, hence
        // the extra bytes, which are never filled from the file.
        std::vector<unsigned char> head(headBytes + AVPROBE_PADDING_SIZE, 0);
        std::size_t filled = 0;
        while (filled < headBytes) {
            const ssize_t n = ::read(fd.get(), head.data() + filled, headBytes - filled);
            // One read may return less than was asked for, so the loop goes on to the end of the
            // file or a full head. An interrupted read is repeated; any other error leaves what
            // has been read so far to be judged.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) return false;
        // A container that names itself at the start settles in its first bytes;
        // only the rest is weighed over the whole head.
        constexpr std::size_t firstBytes = 4096;
        int score = 0;
        const auto probed = [&](std::size_t bytes) {
            std::vector<unsigned char> part;
            AVProbeData probe{};
            probe.filename = "";
            // A shorter probe needs its own copy, because in head the bytes after the cut are file
            // data, not the zeros the padding must hold.
            if (bytes < filled) {
                part.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(bytes));
                part.resize(bytes + AVPROBE_PADDING_SIZE, 0);
                probe.buf = part.data();
            } else {
                probe.buf = head.data();
            }
            probe.buf_size = static_cast<int>(std::min(bytes, filled));
            return av_probe_input_format3(&probe, 1, &score) != nullptr;
        };
        // Each call to probed overwrites score, so it must be read after the call, as the order of
        // the conditions ensures. A file of 4096 bytes or fewer skips this step, since the probe
        // below would weigh the same bytes.
        if (filled > firstBytes && probed(firstBytes) && score == AVPROBE_SCORE_MAX) return true;
        // A score up to the retry mark means the library would want more data before deciding, so
        // it does not count as recognised.
        return probed(filled) && score > AVPROBE_SCORE_RETRY;
    } catch (...) {
        return false;
    }
}

std::string codecDisplayName(const MediaTrack& track) {
    static const std::pair<const char*, const char*> known[] = {
        {"h264", "H.264"},         {"hevc", "HEVC"},        {"av1", "AV1"},         {"vp9", "VP9"},
        {"vp8", "VP8"},            {"mpeg2video", "MPEG-2"}, {"mpeg1video", "MPEG-1"}, {"mpeg4", "MPEG-4 Visual"},
        {"dnxhd", "DNx"},          {"dvvideo", "DV"},       {"mjpeg", "Motion JPEG"}, {"jpeg2000", "JPEG 2000"},
        {"prores", "ProRes"},
    };
    // The code is looked at before the name, because all ProRes variants share the codec name
    // "prores" and only the code tells them apart.
    switch (track.fourCC) {
    case fourCharacterCode("ap4x"): return "ProRes 4444 XQ";
    case fourCharacterCode("ap4h"): return "ProRes 4444";
    case fourCharacterCode("apch"): return "ProRes 422 HQ";
    case fourCharacterCode("apcn"): return "ProRes 422";
    case fourCharacterCode("apcs"): return "ProRes 422 LT";
    case fourCharacterCode("apco"): return "ProRes 422 Proxy";
    default: break;
    }
    for (const auto& [name, shown] : known)
        if (track.codecName == name) return shown;
    // Codecs missing from the table get the library's long description, and a name the library
    // does not know is returned unchanged.
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(track.codecName.c_str());
        descriptor && descriptor->long_name)
        return descriptor->long_name;
    return track.codecName;
}

}  // namespace tarvello
