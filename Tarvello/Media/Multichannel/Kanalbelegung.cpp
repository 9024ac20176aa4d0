#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

using Plaetze = Kanalbelegung::Plaetze;

Plaetze fixedPlaetze(Kanalbelegung::Fall fall) {
    using F = Kanalbelegung::Fall;
    switch (fall) {
        case F::mono: return {0, 0};
        case F::stereo: return {0, 1};
        case F::fuenfEinsWave: return {0, 1, 2, 3, 4, 5};
        case F::fuenfEinsFilm: return {0, 2, 1, 5, 3, 4};
        case F::siebenEinsWave: return {0, 1, 2, 3, 4, 5, 6, 7};
        case F::siebenEinsFilm: return {0, 2, 1, 7, 3, 4, 5, 6};
        default: return {};
    }
}

Kanalbelegung fallbackByCount(std::uint32_t count) {
    if (count == 8) return Kanalbelegung::siebenEinsWave();
    if (count == 6) return Kanalbelegung::fuenfEinsWave();
    return Kanalbelegung::unbekannt(count);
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
        case Fall::unbekannt: return localizedFormat("downmix.layout.unknown", {std::to_string(kanaele_)});
    }
    return {};
}

std::optional<Kanalbelegung> Kanalbelegung::fromDescriptions(const std::vector<AVChannel>& kanaele) {
    const auto n = static_cast<std::int64_t>(kanaele.size());
    if (n < 3) return std::nullopt;
    bool hasSide = false;
    for (AVChannel ch : kanaele) hasSide = hasSide || ch == AV_CHAN_SIDE_LEFT || ch == AV_CHAN_SIDE_RIGHT;

    std::optional<std::int64_t> l, r;
    Plaetze p;
    for (std::int64_t i = 0; i < n; ++i) {
        switch (kanaele[static_cast<std::size_t>(i)]) {
            case AV_CHAN_FRONT_LEFT: l = i; break;
            case AV_CHAN_FRONT_RIGHT: r = i; break;
            case AV_CHAN_FRONT_CENTER: p.c = i; break;
            case AV_CHAN_LOW_FREQUENCY: p.lfe = i; break;
            case AV_CHAN_SIDE_LEFT: p.ls = i; break;
            case AV_CHAN_SIDE_RIGHT: p.rs = i; break;
            // The back pair is the surround pair of a 5.1 and the rear pair beside side channels.
            case AV_CHAN_BACK_LEFT: (hasSide ? p.lsr : p.ls) = i; break;
            case AV_CHAN_BACK_RIGHT: (hasSide ? p.rsr : p.rs) = i; break;
            case AV_CHAN_FRONT_LEFT_OF_CENTER: p.lc = i; break;
            case AV_CHAN_FRONT_RIGHT_OF_CENTER: p.rc = i; break;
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
    return beschrieben(p, n, localizedFormat("downmix.layout.fromDescriptions", {std::to_string(n)}));
}

Kanalbelegung::Erkennung Kanalbelegung::erkenne(const AVChannelLayout* layout, std::uint32_t channelCount) {
    if (channelCount == 2) return {stereo(), true};
    if (channelCount == 1) return {mono(), true};
    // A layout that describes another number of channels says nothing about these.
    if (!layout || layout->nb_channels != static_cast<int>(channelCount))
        return {fallbackByCount(channelCount), false};

    if (layout->order == AV_CHANNEL_ORDER_NATIVE) {
        // The two bitmaps the system names as its 5.1 and 7.1 in file order.
        if (layout->u.mask == AV_CH_LAYOUT_5POINT1_BACK || layout->u.mask == AV_CH_LAYOUT_5POINT1)
            return {fuenfEinsWave(), true};
        if (layout->u.mask == AV_CH_LAYOUT_7POINT1) return {siebenEinsWave(), true};
    }
    if (layout->order == AV_CHANNEL_ORDER_NATIVE || layout->order == AV_CHANNEL_ORDER_CUSTOM) {
        std::vector<AVChannel> kanaele;
        for (int i = 0; i < layout->nb_channels; ++i)
            kanaele.push_back(av_channel_layout_channel_from_index(layout, static_cast<unsigned>(i)));
        if (auto k = fromDescriptions(kanaele)) return {*k, true};
    }
    // Unspecified (discrete) and ambisonic orders carry no positions.
    return {fallbackByCount(channelCount), false};
}

}  // namespace tarvello
