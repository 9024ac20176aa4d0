/*
 * Finds the speaker positions of a PCM track and applies them to sound on its way to a writer. The
 * lookup yields a mask, an optional channel order and a sample size; the other methods only read
 * these. A default result has mask 0 and no order, so formats and samples then pass through as
 * they came. A relabelled format and reordered samples belong together: one without the other
 * would put channels in the wrong places.
 */
#include "Tarvello/Media/Video/CopiedSoundPositions.h"

#include <new>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/channel_layout.h>
}

#include "Tarvello/Media/Export/PCMCopyToWAV.h"
#include "Tarvello/Media/SoundFileFacts.h"

namespace tarvello {

CopiedSoundPositions CopiedSoundPositions::of(const std::filesystem::path& file, int trackIndex, std::stop_token stop) {
    const auto facts = SoundFileFacts::find(file, std::move(stop));
    if (!facts) return {};
    for (const MediaTrack& track : facts->asset.tracks) {
        if (track.kind != TrackKind::audio || track.index != trackIndex) continue;
        if (!track.isPCM || !AudioTrackExtractor::storedInterleaved(track) || track.channels < 3) return {};
        const auto wave = AudioTrackExtractor::waveChannelMaskAndOrder(track);
        if (wave.mask == 0) return {};
        // Whole bytes of one channel's sample, so 24 bits give 3.
        return {wave.mask, wave.order, track.bitsPerSample / 8};
    }
    return {};
}

std::optional<StreamFormat> CopiedSoundPositions::named(std::optional<StreamFormat> format) const {
    if (!format || !format->codec || mask == 0) return format;
    const AVCodecParameters* source = format->codec.get();
    if (source->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && source->ch_layout.u.mask == mask) return format;
    // The source parameters are const and may be shared, so the new layout goes into a deep copy.
    AVCodecParameters* own = avcodec_parameters_alloc();
    if (!own || avcodec_parameters_copy(own, source) < 0) {
        avcodec_parameters_free(&own);
        throw std::bad_alloc();
    }
    // Setting a layout from a mask overwrites the struct without freeing it, so a custom channel
    // map copied along would leak.
    av_channel_layout_uninit(&own->ch_layout);
    if (av_channel_layout_from_mask(&own->ch_layout, mask) < 0) {
        avcodec_parameters_free(&own);
        throw std::bad_alloc();
    }
    format->codec = std::shared_ptr<const AVCodecParameters>(own, [](const AVCodecParameters* held) {
        auto* owned = const_cast<AVCodecParameters*>(held);
        avcodec_parameters_free(&owned);
    });
    return format;
}

std::optional<MovieSample> CopiedSoundPositions::ordered(MovieSample sample) const {
    if (!order || !sample.packet() || bytesPerSample <= 0) return sample;
    const AVPacket& packet = *sample.packet();
    // A negative size would wrap to a huge std::size_t, hence the clamp to 0.
    const auto bytes = AudioTrackExtractor::reorderChannels({packet.data, std::size_t(std::max(packet.size, 0))},
                                                            *order, bytesPerSample);
    return MovieSample::copyingBytes(bytes.data(), bytes.size(), sample.presentationTime, sample.duration);
}

std::optional<ChannelMatrix> CopiedSoundPositions::orderMatrix() const {
    if (!order) return std::nullopt;
    const int n = int(order->size());
    ChannelMatrix matrix{n, n, std::vector<double>(std::size_t(n) * std::size_t(n), 0.0)};
    // Row o has its single 1 in column order[o]: the order {1, 2, 0} sets gains 1, 5 and 6.
    for (int o = 0; o < n; ++o) matrix.gains[std::size_t(o) * std::size_t(n) + std::size_t((*order)[std::size_t(o)])] = 1.0;
    return matrix;
}

}  // namespace tarvello
