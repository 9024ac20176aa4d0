#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <bit>

#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

using Plaetze = Kanalbelegung::Plaetze;
using Fall = Kanalbelegung::Fall;

Plaetze fixedPlaetze(Fall fall) {
    switch (fall) {
        case Fall::mono: return {0, 0};
        case Fall::stereo: return {0, 1};
        case Fall::fuenfEinsWave: return {0, 1, 2, 3, 4, 5};
        case Fall::fuenfEinsFilm: return {0, 2, 1, 5, 3, 4};
        case Fall::siebenEinsWave: return {0, 1, 2, 3, 4, 5, 6, 7};
        case Fall::siebenEinsFilm: return {0, 2, 1, 7, 3, 4, 5, 6};
        default: return {};
    }
}

Kanalbelegung::Erkennung fallbackByCount(std::uint32_t count) {
    if (count == 8) return {Kanalbelegung::siebenEinsWave(), false};
    if (count == 6) return {Kanalbelegung::fuenfEinsWave(), false};
    return {Kanalbelegung::unbekannt(count), false};
}

// Bits of the channel bitmap (equal to the WAVE speaker mask bits).
constexpr std::uint32_t bitmapFiveOne = 0x3F;          // L R C LFE Ls Rs
constexpr std::uint32_t bitmapFiveOneDirect = 0x60F;   // L R C LFE Lsd Rsd
constexpr std::uint32_t bitmapSevenOne = 0x63F;        // L R C LFE Ls Rs Lsd Rsd
constexpr std::uint64_t bitmapBits = (1u << 18) - 1;   // the bits that name positions

// How many channels a layout record speaks of; none when it does not say.
std::optional<std::uint32_t> statedChannels(const ChannelLayoutRecord& layout) {
    if (layout.tag == ChannelLayoutTag::useChannelDescriptions) return std::uint32_t(layout.labels.size());
    if (layout.tag == ChannelLayoutTag::useChannelBitmap) return std::uint32_t(std::popcount(layout.bitmap));
    return ChannelLayoutTag::channels(layout.tag);
}

}  // namespace

Kanalbelegung Kanalbelegung::beschrieben(Plaetze plaetze, std::int64_t kanaele, std::string name) {
    Kanalbelegung k(Fall::beschrieben);
    k.beschriebenePlaetze_ = plaetze;
    k.kanaele_ = kanaele;
    k.name_ = std::move(name);
    return k;
}

Kanalbelegung Kanalbelegung::unbekannt(std::int64_t kanaele) {
    Kanalbelegung k(Fall::unbekannt);
    k.kanaele_ = kanaele;
    return k;
}

std::int64_t Kanalbelegung::kanalzahl() const {
    switch (fall_) {
        case Fall::mono: return 1;
        case Fall::stereo: return 2;
        case Fall::fuenfEinsWave:
        case Fall::fuenfEinsFilm: return 6;
        case Fall::siebenEinsWave:
        case Fall::siebenEinsFilm: return 8;
        default: return kanaele_;
    }
}

std::optional<Kanalbelegung::Plaetze> Kanalbelegung::plaetze() const {
    if (fall_ == Fall::unbekannt) return std::nullopt;
    if (fall_ == Fall::beschrieben) return beschriebenePlaetze_;
    return fixedPlaetze(fall_);
}

std::string Kanalbelegung::displayName() const {
    switch (fall_) {
        case Fall::mono: return localized("audio.channels.mono");
        case Fall::stereo: return localized("audio.channels.stereo");
        case Fall::fuenfEinsWave: return "5.1 (L R C LFE Ls Rs)";
        case Fall::fuenfEinsFilm: return "5.1 (L C R Ls Rs LFE)";
        case Fall::siebenEinsWave: return "7.1 (L R C LFE Lss Rss Lsr Rsr)";
        case Fall::siebenEinsFilm: return "7.1 (L C R Lss Rss Lsr Rsr LFE)";
        case Fall::beschrieben: return name_;
        case Fall::unbekannt: return localizedFormat("downmix.layout.unknown", {kanaele_});
    }
    return {};
}

std::optional<Kanalbelegung> Kanalbelegung::fromDescriptions(const ChannelLayoutRecord& layout) {
    const auto n = static_cast<std::int64_t>(layout.labels.size());
    if (n < 3) return std::nullopt;
    std::optional<std::int64_t> l, r;
    Plaetze p;
    for (std::int64_t i = 0; i < n; ++i) {
        switch (layout.labels[static_cast<std::size_t>(i)]) {
            case ChannelLabel::left: l = i; break;
            case ChannelLabel::right: r = i; break;
            case ChannelLabel::center: p.c = i; break;
            case ChannelLabel::lfeScreen: p.lfe = i; break;
            case ChannelLabel::leftSurround:
            case ChannelLabel::leftSurroundDirect: p.ls = i; break;
            case ChannelLabel::rightSurround:
            case ChannelLabel::rightSurroundDirect: p.rs = i; break;
            case ChannelLabel::leftCenter: p.lc = i; break;
            case ChannelLabel::rightCenter: p.rc = i; break;
            case ChannelLabel::rearSurroundLeft: p.lsr = i; break;
            case ChannelLabel::rearSurroundRight: p.rsr = i; break;
            default: return std::nullopt;
        }
    }
    if (!l || !r) return std::nullopt;
    p.l = *l;
    p.r = *r;
    for (Fall fall : {Fall::fuenfEinsWave, Fall::fuenfEinsFilm, Fall::siebenEinsWave, Fall::siebenEinsFilm}) {
        const bool fuenf = fall == Fall::fuenfEinsWave || fall == Fall::fuenfEinsFilm;
        if ((fuenf && n != 6) || (!fuenf && n != 8)) continue;
        if (fixedPlaetze(fall) == p) return Kanalbelegung(fall);
    }
    return beschrieben(p, n, localizedFormat("downmix.layout.fromDescriptions", {n}));
}

std::optional<ChannelLayoutRecord> Kanalbelegung::expandLayoutTag(std::uint32_t tag) {
    auto labels = expandChannelLayoutTag(tag);
    if (!labels || labels->empty()) return std::nullopt;
    return ChannelLayoutRecord{ChannelLayoutTag::useChannelDescriptions, 0, std::move(*labels)};
}

Kanalbelegung::Erkennung Kanalbelegung::erkenne(const std::optional<ChannelLayoutRecord>& layout,
                                                std::uint32_t channelCount) {
    if (channelCount == 2) return {stereo(), true};
    if (channelCount == 1) return {mono(), true};
    // A layout that speaks of another number of channels says nothing about these.
    if (!layout || statedChannels(*layout) != channelCount) return fallbackByCount(channelCount);

    const std::uint32_t tag = layout->tag;
    const auto described = [&](const ChannelLayoutRecord& record) -> Erkennung {
        if (auto k = fromDescriptions(record)) return {*k, true};
        return fallbackByCount(channelCount);
    };
    if (tag == ChannelLayoutTag::useChannelDescriptions) return described(*layout);
    if (tag == ChannelLayoutTag::useChannelBitmap) {
        // Lsd/Rsd is the surround pair of the codec library's "5.1(side)", read
        // as ls/rs just as the description rule reads those labels.
        if (layout->bitmap == bitmapFiveOne || layout->bitmap == bitmapFiveOneDirect) return {fuenfEinsWave(), true};
        if (layout->bitmap == bitmapSevenOne) return {siebenEinsWave(), true};
        return fallbackByCount(channelCount);
    }
    using ChannelLayoutTag::make;
    if (tag == make(121, 6)) return {fuenfEinsWave(), true};
    if (tag == make(122, 6)) return {beschrieben({0, 1, 4, 5, 2, 3}, 6, "5.1 (L R Ls Rs C LFE)"), true};
    if (tag == make(123, 6)) return {fuenfEinsFilm(), true};
    if (tag == make(124, 6)) return {beschrieben({1, 2, 0, 5, 3, 4}, 6, "5.1 (C L R Ls Rs LFE)"), true};
    if (tag == make(126, 8))
        return {beschrieben({0, 1, 2, 3, 4, 5, std::nullopt, std::nullopt, 6, 7}, 8, "7.1 (L R C LFE Ls Rs Lc Rc)"),
                true};
    if (tag == make(127, 8))
        return {beschrieben({3, 4, 0, 7, 5, 6, std::nullopt, std::nullopt, 1, 2}, 8, "7.1 (C Lc Rc L R Ls Rs LFE)"),
                true};
    if (tag == make(128, 8)) return {siebenEinsWave(), true};
    if (tag == make(177, 8))
        return {beschrieben({3, 4, 1, 7, 5, 6, std::nullopt, std::nullopt, 0, 2}, 8, "7.1 (Lc C Rc L R Ls Rs LFE)"),
                true};
    const std::uint32_t number = ChannelLayoutTag::number(tag);
    if (number == ChannelLayoutTag::unknownNumber || number == ChannelLayoutTag::discreteInOrderNumber)
        return fallbackByCount(channelCount);
    if (auto expanded = expandLayoutTag(tag)) return described(*expanded);
    return fallbackByCount(channelCount);
}

std::optional<ChannelLayoutRecord> Kanalbelegung::layoutOf(const MediaTrack& track) {
    if (track.channelLayoutBox && track.isPCM) return track.channelLayoutBox;
    if (track.channelMask == 0) return std::nullopt;
    // Positions beyond the bitmap's bits have no place in it: such a mask names no bitmap layout.
    const std::uint32_t bitmap = (track.channelMask & ~bitmapBits) ? 0 : std::uint32_t(track.channelMask);
    return ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, bitmap, {}};
}

Kanalbelegung::Erkennung Kanalbelegung::erkenne(const MediaTrack& track) {
    return erkenne(layoutOf(track), track.channels > 0 ? std::uint32_t(track.channels) : 0);
}

Kanalbelegung::Erkennung Kanalbelegung::erkenne(const AVChannelLayout* layout, std::uint32_t channelCount) {
    std::optional<ChannelLayoutRecord> record;
    if (layout && layout->order == AV_CHANNEL_ORDER_NATIVE) {
        const std::uint64_t mask = layout->u.mask;
        record = ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap,
                                     (mask & ~bitmapBits) ? 0 : std::uint32_t(mask), {}};
    } else if (layout && layout->order == AV_CHANNEL_ORDER_CUSTOM) {
        bool hasSide = false;
        for (int i = 0; i < layout->nb_channels; ++i) {
            AVChannel ch = av_channel_layout_channel_from_index(layout, unsigned(i));
            hasSide = hasSide || ch == AV_CHAN_SIDE_LEFT || ch == AV_CHAN_SIDE_RIGHT;
        }
        record.emplace();
        for (int i = 0; i < layout->nb_channels; ++i) {
            std::uint32_t label = ChannelLabel::unused;
            switch (av_channel_layout_channel_from_index(layout, unsigned(i))) {
                case AV_CHAN_FRONT_LEFT: label = ChannelLabel::left; break;
                case AV_CHAN_FRONT_RIGHT: label = ChannelLabel::right; break;
                case AV_CHAN_FRONT_CENTER: label = ChannelLabel::center; break;
                case AV_CHAN_LOW_FREQUENCY: label = ChannelLabel::lfeScreen; break;
                // The back pair is the surround pair of a 5.1 and the rear pair beside side channels.
                case AV_CHAN_BACK_LEFT: label = hasSide ? ChannelLabel::rearSurroundLeft : ChannelLabel::leftSurround; break;
                case AV_CHAN_BACK_RIGHT:
                    label = hasSide ? ChannelLabel::rearSurroundRight : ChannelLabel::rightSurround;
                    break;
                case AV_CHAN_SIDE_LEFT: label = ChannelLabel::leftSurroundDirect; break;
                case AV_CHAN_SIDE_RIGHT: label = ChannelLabel::rightSurroundDirect; break;
                case AV_CHAN_FRONT_LEFT_OF_CENTER: label = ChannelLabel::leftCenter; break;
                case AV_CHAN_FRONT_RIGHT_OF_CENTER: label = ChannelLabel::rightCenter; break;
                case AV_CHAN_BACK_CENTER: label = ChannelLabel::centerSurround; break;
                default: break;
            }
            record->labels.push_back(label);
        }
    }
    return erkenne(record, channelCount);
}

}  // namespace tarvello
