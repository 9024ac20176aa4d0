/*
 * Supplies the pictures that lengthen a compressed video track in the track's own format: black
 * frames and a held last picture. The template makers encode one black ProRes or DNx frame whose
 * times are placeholders, while the two run encoders produce as many frames as the codec needs.
 * Header facts, the last sample and the last decoded picture are read from the source file and
 * decide what the encoders are asked for. Where no matching frame can be made, the result is an
 * empty optional or vector, which callers must check before extending a track.
 */
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
}

#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/MatchingEncoder.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/DNxVideoEncoder.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"

namespace tarvello::PassthroughMuxer {

namespace {

// Templates carry one frame of 1/25 s at zero; the pump gives them their time.
const MediaTime templateDuration = MediaTime::make(1, 25);

bool isProRes(std::uint32_t fourCC) { return proResProfile(fourCC).has_value(); }

// One frame lasts the inverse of the rate, so numerator and denominator swap places: a rate of
// 25/1 gives 1/25 s. Rates below 1 count as 1, and the numerator is clamped because it becomes a
// 32-bit time scale.
MediaTime frameDurationFor(double rate) {
    auto [num, den] = VideoConverter::rationalFrameRate(std::max(rate, 1.0));
    return MediaTime::make(den, std::int32_t(std::clamp<std::int64_t>(num, 1, INT32_MAX)));
}

// The order of the woven fields a format states; whole frames when it states none.
FieldOrder fieldOrderOf(const FormatDescription& description) {
    auto value = [&](std::string_view key) {
        const auto found = description.extensions.find(std::string(key));
        return found == description.extensions.end() ? std::string() : found->second;
    };
    // A missing field count reads as something other than "2" and so means whole frames. Once two
    // fields are stated, a missing or unknown field detail falls through to top first.
    if (value(ColorConstants::fieldCountKey) != "2") return FieldOrder::progressive;
    return value(ColorConstants::fieldDetailKey) == ColorConstants::fieldDetailBottomFirst ? FieldOrder::bottomFirst
                                                                                            : FieldOrder::topFirst;
}

}  // namespace

// Passing no picture asks the encoder for black, as encodeBlackFrames does too. Formats other than
// ProRes get no template here; DNx has its own makers below.
std::optional<MovieSample> makeCompressedBlackTemplate(const StreamFormat& sourceFormat) {
    if (!isProRes(sourceFormat.description.subtype)) return std::nullopt;
    auto encoder = MatchingEncoder::open(sourceFormat, templateDuration);
    if (!encoder) return std::nullopt;
    auto samples = encoder->encode(nullptr, 1);
    // One frame must come back as exactly one packet, or it could not be repeated as a unit. The
    // packet belongs to samples, which ends with this function, so the template is built through
    // copyingBytes.
    if (samples.size() != 1 || !samples.front().packet()) return std::nullopt;
    const AVPacket* packet = samples.front().packet();
    return MovieSample::copyingBytes(packet->data, std::size_t(packet->size), MediaTime::make(0, 25), templateDuration);
}

// Used when the compression ID is known but no frame header was read: the field order then comes
// from the format's description, and the frame size is passed as 0. Without an ID there is no
// template.
std::optional<MovieSample> makeDNxBlackTemplate(const StreamFormat& sourceFormat,
                                                std::optional<std::uint32_t> compressionID, double frameRate) {
    if (!compressionID) return std::nullopt;
    return makeDNxBlackTemplate(sourceFormat, DNxFrameFacts{*compressionID, 0, fieldOrderOf(sourceFormat.description)},
                                frameRate);
}

std::optional<MovieSample> makeDNxBlackTemplate(const StreamFormat& sourceFormat, const DNxFrameFacts& source,
                                                double frameRate) {
    const int width = sourceFormat.description.width;
    const int height = sourceFormat.description.height;
    // Both sides must be positive and even; a picture of 1920 by 1081 gets no template.
    if (width <= 0 || height <= 0 || width % 2 || height % 2) return std::nullopt;
    auto [num, den] = VideoConverter::rationalFrameRate(frameRate);
    // The source's own flavour and fields: frames of another would not play on in it.
    auto encoder = DNxVideoEncoder::createForCompressionID(width, height, int(num), int(den), source.compressionID,
                                                           source.fieldOrder, source.frameBytes,
                                                           source.samplingBits == 0x40);
    if (!encoder) return std::nullopt;
    encoder->fillBlack();
    // The black frame has to sit under the track's existing sample description, so a track whose
    // code differs from the encoder's family is refused before anything is encoded.
    const std::uint32_t code = encoder->isDNxHR ? fourCharacterCode("AVdh") : fourCharacterCode("AVdn");
    if (sourceFormat.description.subtype != code) return std::nullopt;
    try {
        auto [data, size] = encoder->encodePacket(nullptr, DNxVideoEncoder::SourceLayout::currentPlanes, 0);
        if (!data || size < 44) return std::nullopt;
        // The ID is stored big-endian in bytes 40 to 43: the bytes 00 00 04 D3 give 1235. It is
        // read back from the encoded frame, so the check covers what was really written and not
        // just what was requested.
        const std::uint32_t id = (std::uint32_t(data[40]) << 24) | (std::uint32_t(data[41]) << 16) |
                                 (std::uint32_t(data[42]) << 8) | std::uint32_t(data[43]);
        if (id != source.compressionID) return std::nullopt;
        // One ID serves 10 and 12 bits, YUV and RGB: a frame of other bits or colours would not play on.
        if (source.bitDepthCode >= 0 && (data[0x21] >> 5) != source.bitDepthCode) return std::nullopt;
        // A negative fact, here as in the check above, leaves that property uncompared. The mask
        // keeps bits 6 and 0, the same two that readDNxFrameFacts stores.
        if (source.samplingBits >= 0 && (data[0x2C] & 0x41) != source.samplingBits) return std::nullopt;
        return MovieSample::copyingBytes(data, std::size_t(size), MediaTime::make(0, 25), templateDuration);
    } catch (const MuxError&) {
        // A MuxError from the encoder only means that there is no template; exceptions of other
        // types pass on to the caller.
        return std::nullopt;
    }
}

// The callback fills facts from a frame's header, so a track without a frame long enough to hold
// the compression ID gives an empty result.
std::optional<DNxFrameFacts> readDNxFrameFacts(MovieFile& asset, int trackIndex) {
    std::optional<DNxFrameFacts> facts;
    try {
        asset.readSamples(trackIndex, [&](const std::uint8_t* data, std::size_t size) {
            if (!data || size <= 43) return false;
            DNxFrameFacts read;
            read.compressionID = (std::uint32_t(data[40]) << 24) | (std::uint32_t(data[41]) << 16) |
                                 (std::uint32_t(data[42]) << 8) | std::uint32_t(data[43]);
            read.frameBytes = int(std::min<std::size_t>(size, INT32_MAX));
            // The code is the top three bits of the byte: 0x58 gives 2. makeDNxBlackTemplate
            // shifts its own frame the same way, so the two can be compared directly.
            read.bitDepthCode = data[0x21] >> 5;
            read.samplingBits = data[0x2C] & 0x41;
            // The header of a frame's first field: bit 1 says fields, bit 0 that the bottom one comes first.
            if (data[5] & 2) read.fieldOrder = (data[5] & 1) ? FieldOrder::bottomFirst : FieldOrder::topFirst;
            facts = read;
            return true;
        });
    } catch (const MediaError&) {
        // A read error discards facts that were captured before it.
        return std::nullopt;
    }
    return facts;
}

std::optional<std::uint32_t> readDNxCompressionID(MovieFile& asset, int trackIndex) {
    if (auto facts = readDNxFrameFacts(asset, trackIndex)) return facts->compressionID;
    return std::nullopt;
}

// A rate that is zero, negative, infinite or not a number falls back to 25, so callers can divide
// by the result.
double frameRate(const MediaTrack& track) {
    return std::isfinite(track.frameRate) && track.frameRate > 0 ? track.frameRate : 25.0;
}

std::vector<MovieSample> encodeBlackFrames(const StreamFormat& sourceFormat, int count, double frameRate) {
    auto encoder = MatchingEncoder::open(sourceFormat, frameDurationFor(frameRate));
    if (!encoder) return {};
    // When each frame is coded alone, one black frame is enough whatever the count. Otherwise
    // frames may refer to each other, so the whole run is encoded together; a count of zero or
    // less still gives one.
    return encoder->encode(nullptr, encoder->isIntraOnly() ? 1 : std::max(count, 1));
}

// The window is the track's last second, cut at its start: a track from 2 s lasting 10 s gives 11,
// one lasting 0.5 s gives 2. Missing values count as zero.
double freezeWindowStart(std::optional<double> trackStart, std::optional<double> trackDuration) {
    const double start = trackStart.value_or(0);
    const double end = start + trackDuration.value_or(0);
    return std::max(start, end - 1.0);
}

std::optional<MovieSample> lastCompressedSample(const MovieFile& asset, int trackIndex, double windowStart,
                                                std::stop_token stop) {
    return lastTrackSample(asset.path(), trackIndex, windowStart, std::move(stop));
}

// Tells by code whether a held frame may be written again as a plain copy, which needs a format
// whose frames do not refer to others.
bool heldFramesAreCopies(std::uint32_t fourCC) {
    // DV in every flavour QuickTime names codes each frame alone too.
    static constexpr std::array<std::uint32_t, 13> dv = {
        fourCharacterCode("dvc "), fourCharacterCode("dvcp"), fourCharacterCode("dvpp"), fourCharacterCode("dv5n"),
        fourCharacterCode("dv5p"), fourCharacterCode("dvh1"), fourCharacterCode("dvh2"), fourCharacterCode("dvh3"),
        fourCharacterCode("dvh4"), fourCharacterCode("dvh5"), fourCharacterCode("dvh6"), fourCharacterCode("dvhp"),
        fourCharacterCode("dvhq")};
    return isProRes(fourCC) || fourCC == fourCharacterCode("jpeg") || fourCC == fourCharacterCode("dmb1") ||
           fourCC == fourCharacterCode("AVdh") || fourCC == fourCharacterCode("AVdn") ||
           std::find(dv.begin(), dv.end(), fourCC) != dv.end();
}

bool heldFramesAreCopies(const StreamFormat& format) {
    // The code is tried first, so the listed formats are recognised even when no codec parameters
    // are present.
    if (heldFramesAreCopies(format.description.subtype)) return true;
    if (!format.codec) return false;
    // PNG's descriptor leaves the mark out (it shares its decoder with
    // animated PNG), but a movie's PNG samples are whole images each.
    if (format.codec->codec_id == AV_CODEC_ID_PNG) return true;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(format.codec->codec_id);
    // libavcodec returns no descriptor for an ID it does not know; such a codec counts as one
    // whose frames depend on each other.
    return descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
}

std::shared_ptr<const AVFrame> readFreezePicture(const MovieFile& asset, const MediaTrack& track,
                                                 std::stop_token stop) {
    return lastDecodedPicture(asset.path(), track.index, freezeWindowStart(track.startSeconds, track.durationSeconds),
                              std::move(stop));
}

std::vector<MovieSample> encodeFreezeTail(const StreamFormat& sourceFormat, const AVFrame* picture, int frameCount,
                                          double frameRate) {
    if (!picture) return {};
    auto encoder = MatchingEncoder::open(sourceFormat, frameDurationFor(frameRate));
    if (!encoder) return {};
    // The video pump repeats a tail of one sample for as long as needed, so ProRes needs a single
    // frame. Other formats get the full count, as the pump uses up a longer tail one frame at a
    // time.
    const int count = isProRes(sourceFormat.description.subtype) ? 1 : std::max(frameCount, 1);
    return encoder->encode(picture, count);
}

}  // namespace tarvello::PassthroughMuxer
