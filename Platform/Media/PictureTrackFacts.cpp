/*
 * Reads facts about a movie's first picture track in a single pass over the file. The stream's
 * header gives the transform, pixel aspect, code, colour tags and time scale, then the read loop
 * notes each packet's time and duration. The same loop feeds a decoder until one picture comes
 * out, which shows the size the pictures really have. Opening or reading failures and an unusable
 * time base throw, while a track that yields no picture keeps the default decoded size.
 */
#include "Platform/Media/PictureTrackFacts.h"

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace tarvello {

namespace {

// Several library values may share one name, and the unspecified and reserved ones give none, so
// that the caller can tell "not stated" from a stated but unmapped value. An unmapped value takes
// the library's own name, or "other" where the library has none, since a std::string must not be
// built from a null pointer.
std::optional<std::string> primariesName(AVColorPrimaries primaries) {
    switch (primaries) {
    case AVCOL_PRI_BT709: return "ITU_R_709_2";
    case AVCOL_PRI_BT2020: return "ITU_R_2020";
    case AVCOL_PRI_SMPTE432: return "P3_D65";
    case AVCOL_PRI_SMPTE431: return "DCI_P3";
    case AVCOL_PRI_BT470BG: return "EBU_3213";
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M: return "SMPTE_C";
    case AVCOL_PRI_UNSPECIFIED:
    case AVCOL_PRI_RESERVED0:
    case AVCOL_PRI_RESERVED: return std::nullopt;
    default: return std::string(av_color_primaries_name(primaries) ? av_color_primaries_name(primaries) : "other");
    }
}

// BT.709, SMPTE 170M and both BT.2020 depths share one name because they define the same curve.
// Unstated and unmapped values are treated as in primariesName.
std::optional<std::string> transferName(AVColorTransferCharacteristic transfer) {
    switch (transfer) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12: return "ITU_R_709_2";
    case AVCOL_TRC_SMPTE2084: return "SMPTE_ST_2084_PQ";
    case AVCOL_TRC_ARIB_STD_B67: return "ITU_R_2100_HLG";
    case AVCOL_TRC_IEC61966_2_1: return "IEC_sRGB";
    case AVCOL_TRC_LINEAR: return "Linear";
    case AVCOL_TRC_UNSPECIFIED:
    case AVCOL_TRC_RESERVED0:
    case AVCOL_TRC_RESERVED: return std::nullopt;
    default: return std::string(av_color_transfer_name(transfer) ? av_color_transfer_name(transfer) : "other");
    }
}

}  // namespace

PictureTrackFacts readPictureTrackFacts(const std::filesystem::path& movie) {
    const std::string name = movie.filename().string();
    ffmpeg::InputPtr input = ffmpeg::openInput(movie.string());
    const int index = ffmpeg::selectStream(input.get(), AVMEDIA_TYPE_VIDEO, -1, name);
    AVStream* stream = input->streams[index];
    const AVCodecParameters* codec = stream->codecpar;
    // The defaults stand for whatever the stream does not state. In the matrix, index 2 is the u
    // column and is stepped over, which is why c and d are read from 3 and 4; an entry of 65536
    // becomes 1.0 and -65536 becomes -1.0.
    PictureTrackFacts facts;
    // QuickTime's matrix order (a, b, u, c, d, v, …) in 16.16 fixed point.
    if (const auto* matrix =
            reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)))
        facts.transform = {matrix[0] / 65536.0, matrix[1] / 65536.0, matrix[3] / 65536.0, matrix[4] / 65536.0};
    // The container's aspect wins over the codec's. A numerator of 0 means unknown, and when both
    // are unknown the pixels stay 1:1.
    const AVRational aspect = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio : codec->sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0) {
        facts.pixelAspectNum = aspect.num;
        facts.pixelAspectDen = aspect.den;
    }
    // The tag holds its first character in the lowest byte: 0x31637661 gives 61 76 63 31, "avc1".
    if (codec->codec_tag) {
        const std::uint32_t tag = codec->codec_tag;
        facts.fourCC = {char(tag & 0xff), char((tag >> 8) & 0xff), char((tag >> 16) & 0xff), char(tag >> 24)};
    } else {
        facts.fourCC = "unknown";
    }
    facts.colorPrimaries = primariesName(codec->color_primaries);
    facts.transferFunction = transferName(codec->color_trc);
    // A range that is neither full nor limited leaves fullRange empty, which differs from false.
    if (codec->color_range == AVCOL_RANGE_JPEG) facts.fullRange = true;
    else if (codec->color_range == AVCOL_RANGE_MPEG) facts.fullRange = false;
    // Times are kept as whole ticks with one integer scale, so a tick must be exactly 1/n second:
    // 1/24000 passes with timeScale 24000, 1001/30000 is refused.
    if (stream->time_base.num != 1 || stream->time_base.den <= 0)
        throw MediaError(MediaError::Case::unsupported, name, "time base");
    facts.timeScale = stream->time_base.den;

    // The demuxer can then drop the other tracks' packets instead of handing them over.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (int(i) != index) input->streams[i]->discard = AVDISCARD_ALL;
    ffmpeg::CodecPtr decoder = ffmpeg::openDecoder(name, stream);
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    bool decoded = false;
    while (true) {
        const int rc = av_read_frame(input.get(), packet.get());
        // The end of the file is the one normal way out; another negative code is a read failure
        // and throws, so a list of times cut short by an error is not returned.
        if (rc == AVERROR_EOF) break;
        if (rc < 0) ffmpeg::throwReadFailure(input.get(), MediaError::Case::readFailed, name, rc);
        // Packets arrive in decoding order, so with reordered pictures the times need not rise: 0,
        // 3, 1, 2 is possible. Both vectors grow together and stay index for index the same
        // packet.
        if (packet->stream_index == index && packet->size > 0) {
            const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            facts.presentationTimes.push_back(time);
            facts.durations.push_back(packet->duration);
            // A decoder may hold back its first pictures, so packets go in until one comes out.
            // After that the remaining packets are just listed, which keeps a long movie cheap.
            if (!decoded && avcodec_send_packet(decoder.get(), packet.get()) >= 0 &&
                avcodec_receive_frame(decoder.get(), frame.get()) >= 0)
                decoded = true;
        }
        av_packet_unref(packet.get());
    }
    // A null packet tells the decoder that the input has ended and makes it give up pictures it
    // still holds, as may happen with a track of very few pictures.
    if (!decoded && avcodec_send_packet(decoder.get(), nullptr) >= 0 &&
        avcodec_receive_frame(decoder.get(), frame.get()) >= 0)
        decoded = true;
    if (decoded) {
        facts.decodedWidth = frame->width;
        facts.decodedHeight = frame->height;
        facts.decodedSizeMatches = frame->width == codec->width && frame->height == codec->height;
    }
    return facts;
}

}  // namespace tarvello
