#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"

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

Kanalbelegung Kanalbelegung::unplatziert(std::vector<std::uint32_t> labels) {
    Kanalbelegung k(Fall::unbekannt);
    k.kanaele_ = static_cast<std::int64_t>(labels.size());
    // Labels of no speaker position at all say no more than none.
    if (std::any_of(labels.begin(), labels.end(), namesSpeaker)) k.labels_ = std::move(labels);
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
        case Fall::unbekannt: {
            if (labels_.empty()) return localizedFormat("downmix.layout.unknown", {kanaele_});
            std::string list;
            for (std::uint32_t label : labels_) list += (list.empty() ? "" : " ") + labelName(label);
            return localizedFormat("downmix.layout.unplaced", {kanaele_, list});
        }
    }
    return {};
}

namespace {

using BeiZiel = Kanalbelegung::Beimischung::Ziel;
using MehrkanalDownmix::faltFaktor;

constexpr double umgebungsGewicht = 1.41;

// A label's short name in a layout's name; none for a label of no speaker position.
const char* speakerName(std::uint32_t label) {
    namespace L = ChannelLabel;
    switch (label) {
        case L::left: return "L";
        case L::right: return "R";
        case L::center: return "C";
        case L::mono: return "M";
        case L::lfeScreen: return "LFE";
        case L::lfe2: return "LFE2";
        case L::leftSurround: return "Ls";
        case L::rightSurround: return "Rs";
        case L::leftCenter: return "Lc";
        case L::rightCenter: return "Rc";
        case L::centerSurround: return "Cs";
        case L::centerSurroundDirect: return "Csd";
        case L::leftSurroundDirect: return "Lss";
        case L::rightSurroundDirect: return "Rss";
        case L::rearSurroundLeft: return "Lrs";
        case L::rearSurroundRight: return "Rrs";
        case L::leftWide: return "Lw";
        case L::rightWide: return "Rw";
        case L::leftTotal: return "Lt";
        case L::rightTotal: return "Rt";
        case L::topCenterSurround: return "Tc";
        case L::verticalHeightLeft: return "Ltf";
        case L::verticalHeightCenter: return "Ctf";
        case L::verticalHeightRight: return "Rtf";
        case L::topBackLeft: return "Ltb";
        case L::topBackCenter: return "Ctb";
        case L::topBackRight: return "Rtb";
        case L::leftTopMiddle: return "Ltm";
        case L::rightTopMiddle: return "Rtm";
        case L::leftTopRear: return "Ltr";
        case L::rightTopRear: return "Rtr";
        default: return nullptr;
    }
}

bool isHeight(std::uint32_t label) {
    namespace L = ChannelLabel;
    return (label >= L::topCenterSurround && label <= L::topBackRight) || label == L::leftTopMiddle ||
           label == L::rightTopMiddle || label == L::leftTopRear || label == L::rightTopRear;
}

// "7.1.4 (L R C LFE ...)": the floor channels, the LFEs and the heights, then every label in order.
std::string positionsName(const std::vector<std::uint32_t>& labels) {
    int floor = 0, lfe = 0, heights = 0;
    std::string list;
    for (std::uint32_t label : labels) {
        if (label == ChannelLabel::lfeScreen || label == ChannelLabel::lfe2) ++lfe;
        else if (isHeight(label)) ++heights;
        else ++floor;
        if (!list.empty()) list += ' ';
        list += Kanalbelegung::labelName(label);
    }
    std::string name = std::to_string(floor) + "." + std::to_string(lfe);
    if (heights > 0) name += "." + std::to_string(heights);
    return name + " (" + list + ")";
}

// The places of channels labelled so: every label a speaker position; the
// surrounds in the order sides, surrounds, rears (the first pair is the
// surround pair, the second the rear pair); what has no place of its own
// joins the nearest below it at -3 dB (a centre surround both surrounds, a
// top centre both fronts at -6 dB). A layout without a left or right front
// leaves that place empty. Nothing for a label that names no speaker
// position, or for a main place named twice.
std::optional<Kanalbelegung::Plaetze> plaetzeAus(const std::vector<std::uint32_t>& labels) {
    namespace L = ChannelLabel;
    Kanalbelegung::Plaetze p;
    std::optional<std::int64_t> l, r, lt, rt;
    std::vector<std::int64_t> lfes, mitteHinten;
    std::array<std::vector<std::int64_t>, 3> linksUm, rechtsUm;  // sides, surrounds, rears
    const auto einmal = [](std::optional<std::int64_t>& platz, std::int64_t i) {
        if (platz) return false;
        platz = i;
        return true;
    };
    const auto bei = [&p](std::int64_t i, BeiZiel ziel, float faktor, double gewicht = 1.0) {
        p.beimischungen.push_back({i, ziel, faktor, gewicht});
    };
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const auto i = static_cast<std::int64_t>(index);
        bool ok = true;
        switch (labels[index]) {
            case L::left: ok = einmal(l, i); break;
            case L::right: ok = einmal(r, i); break;
            case L::leftTotal: ok = einmal(lt, i); break;
            case L::rightTotal: ok = einmal(rt, i); break;
            case L::center:
            case L::mono: ok = einmal(p.c, i); break;
            case L::lfeScreen:
            case L::lfe2: lfes.push_back(i); break;
            case L::leftCenter: ok = einmal(p.lc, i); break;
            case L::rightCenter: ok = einmal(p.rc, i); break;
            case L::leftSurroundDirect: linksUm[0].push_back(i); break;
            case L::rightSurroundDirect: rechtsUm[0].push_back(i); break;
            case L::leftSurround: linksUm[1].push_back(i); break;
            case L::rightSurround: rechtsUm[1].push_back(i); break;
            case L::rearSurroundLeft: linksUm[2].push_back(i); break;
            case L::rearSurroundRight: rechtsUm[2].push_back(i); break;
            case L::centerSurround:
            case L::centerSurroundDirect: mitteHinten.push_back(i); break;
            case L::leftWide:
            case L::verticalHeightLeft: bei(i, BeiZiel::l, faltFaktor); break;
            case L::rightWide:
            case L::verticalHeightRight: bei(i, BeiZiel::r, faltFaktor); break;
            case L::verticalHeightCenter: bei(i, BeiZiel::c, faltFaktor); break;
            case L::topCenterSurround:
                bei(i, BeiZiel::l, 0.5f);
                bei(i, BeiZiel::r, 0.5f);
                break;
            case L::topBackLeft:
            case L::leftTopMiddle:
            case L::leftTopRear: bei(i, BeiZiel::ls, faltFaktor); break;
            case L::topBackRight:
            case L::rightTopMiddle:
            case L::rightTopRear: bei(i, BeiZiel::rs, faltFaktor); break;
            case L::topBackCenter:
                bei(i, BeiZiel::ls, 0.5f);
                bei(i, BeiZiel::rs, 0.5f);
                break;
            default: return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    // A matrix-encoded pair stands for the fronts where none is named, and joins them beside them.
    if (!l) l = std::exchange(lt, std::nullopt);
    if (!r) r = std::exchange(rt, std::nullopt);
    if (lt) bei(*lt, BeiZiel::l, faltFaktor);
    if (rt) bei(*rt, BeiZiel::r, faltFaktor);
    p.l = l;
    p.r = r;
    if (!lfes.empty()) p.lfe = lfes.front();
    for (std::size_t k = 1; k < lfes.size(); ++k) bei(lfes[k], BeiZiel::lfe, faltFaktor, 0.0);
    const auto seite = [&](const std::array<std::vector<std::int64_t>, 3>& rang, std::optional<std::int64_t>& um,
                           std::optional<std::int64_t>& rueck, BeiZiel ziel) {
        std::vector<std::int64_t> folge;
        for (const auto& gruppe : rang) folge.insert(folge.end(), gruppe.begin(), gruppe.end());
        if (!folge.empty()) um = folge[0];
        if (folge.size() > 1) rueck = folge[1];
        for (std::size_t k = 2; k < folge.size(); ++k) bei(folge[k], ziel, faltFaktor, umgebungsGewicht);
    };
    seite(linksUm, p.ls, p.lsr, BeiZiel::ls);
    seite(rechtsUm, p.rs, p.rsr, BeiZiel::rs);
    // A rear without its partner joins its own side's surround.
    if (p.lsr.has_value() != p.rsr.has_value()) {
        if (p.lsr) bei(*p.lsr, BeiZiel::ls, faltFaktor, umgebungsGewicht);
        if (p.rsr) bei(*p.rsr, BeiZiel::rs, faltFaktor, umgebungsGewicht);
        p.lsr.reset();
        p.rsr.reset();
    }
    for (std::int64_t i : mitteHinten) {
        bei(i, BeiZiel::ls, faltFaktor, umgebungsGewicht);
        bei(i, BeiZiel::rs, faltFaktor, umgebungsGewicht);
    }
    return p;
}

// The label of a channel as the codec library names it; `withSides` when the
// layout holds a side pair, beside which the back pair is the rear.
std::uint32_t labelOfChannel(int channel, bool withSides) {
    namespace L = ChannelLabel;
    switch (channel) {
        case AV_CHAN_FRONT_LEFT: return L::left;
        case AV_CHAN_FRONT_RIGHT: return L::right;
        case AV_CHAN_FRONT_CENTER: return L::center;
        case AV_CHAN_LOW_FREQUENCY: return L::lfeScreen;
        case AV_CHAN_BACK_LEFT: return withSides ? L::rearSurroundLeft : L::leftSurround;
        case AV_CHAN_BACK_RIGHT: return withSides ? L::rearSurroundRight : L::rightSurround;
        case AV_CHAN_FRONT_LEFT_OF_CENTER: return L::leftCenter;
        case AV_CHAN_FRONT_RIGHT_OF_CENTER: return L::rightCenter;
        case AV_CHAN_BACK_CENTER: return L::centerSurround;
        case AV_CHAN_SIDE_LEFT:
        case AV_CHAN_SURROUND_DIRECT_LEFT: return L::leftSurroundDirect;
        case AV_CHAN_SIDE_RIGHT:
        case AV_CHAN_SURROUND_DIRECT_RIGHT: return L::rightSurroundDirect;
        case AV_CHAN_TOP_CENTER: return L::topCenterSurround;
        case AV_CHAN_TOP_FRONT_LEFT: return L::verticalHeightLeft;
        case AV_CHAN_TOP_FRONT_CENTER: return L::verticalHeightCenter;
        case AV_CHAN_TOP_FRONT_RIGHT: return L::verticalHeightRight;
        case AV_CHAN_TOP_BACK_LEFT: return L::topBackLeft;
        case AV_CHAN_TOP_BACK_CENTER: return L::topBackCenter;
        case AV_CHAN_TOP_BACK_RIGHT: return L::topBackRight;
        case AV_CHAN_STEREO_LEFT: return L::leftTotal;
        case AV_CHAN_STEREO_RIGHT: return L::rightTotal;
        case AV_CHAN_WIDE_LEFT: return L::leftWide;
        case AV_CHAN_WIDE_RIGHT: return L::rightWide;
        case AV_CHAN_LOW_FREQUENCY_2: return L::lfe2;
        case AV_CHAN_TOP_SIDE_LEFT: return L::leftTopMiddle;
        case AV_CHAN_TOP_SIDE_RIGHT: return L::rightTopMiddle;
        default: return L::unused;
    }
}

constexpr std::uint64_t sideBits = (1ull << AV_CHAN_SIDE_LEFT) | (1ull << AV_CHAN_SIDE_RIGHT) |
                                   (1ull << AV_CHAN_SURROUND_DIRECT_LEFT) | (1ull << AV_CHAN_SURROUND_DIRECT_RIGHT);

std::vector<std::uint32_t> labelsOfMask(std::uint64_t mask) {
    std::vector<std::uint32_t> labels;
    const bool withSides = (mask & sideBits) != 0;
    for (int bit = 0; bit < 64; ++bit)
        if (mask & (1ull << bit)) labels.push_back(labelOfChannel(bit, withSides));
    return labels;
}

// The layout that places channels so, as one of the fixed layouts where it is one.
Kanalbelegung alsBelegung(const Kanalbelegung::Plaetze& p, std::int64_t n, std::string name) {
    for (Fall fall : {Fall::fuenfEinsWave, Fall::fuenfEinsFilm, Fall::siebenEinsWave, Fall::siebenEinsFilm}) {
        const bool fuenf = fall == Fall::fuenfEinsWave || fall == Fall::fuenfEinsFilm;
        if ((fuenf && n != 6) || (!fuenf && n != 8)) continue;
        if (fixedPlaetze(fall) == p) {
            switch (fall) {
                case Fall::fuenfEinsWave: return Kanalbelegung::fuenfEinsWave();
                case Fall::fuenfEinsFilm: return Kanalbelegung::fuenfEinsFilm();
                case Fall::siebenEinsWave: return Kanalbelegung::siebenEinsWave();
                default: return Kanalbelegung::siebenEinsFilm();
            }
        }
    }
    return Kanalbelegung::beschrieben(p, n, std::move(name));
}

}  // namespace

std::string Kanalbelegung::labelName(std::uint32_t label) {
    const char* name = speakerName(label);
    return name ? name : "?";
}

bool Kanalbelegung::namesSpeaker(std::uint32_t label) { return speakerName(label) != nullptr; }

bool Kanalbelegung::Plaetze::belegt(Beimischung::Ziel ziel, std::int64_t kanalzahl) const {
    const auto innen = [kanalzahl](const std::optional<std::int64_t>& platz) {
        return platz && *platz >= 0 && *platz < kanalzahl;
    };
    switch (ziel) {
        case BeiZiel::l:
        case BeiZiel::r: return true;
        case BeiZiel::c: if (innen(c)) return true; break;
        case BeiZiel::lfe: if (innen(lfe)) return true; break;
        case BeiZiel::ls: if (innen(ls)) return true; break;
        case BeiZiel::rs: if (innen(rs)) return true; break;
    }
    // The LFE is the one place a channel joins only beside it.
    if (ziel == BeiZiel::lfe) return false;
    for (const auto& b : beimischungen)
        if (b.ziel == ziel && b.kanal >= 0 && b.kanal < kanalzahl) return true;
    return false;
}

std::vector<double> Kanalbelegung::gewichte() const {
    const std::int64_t n = kanalzahl();
    std::vector<double> weights(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 1.0);
    const auto p = plaetze();
    if (!p) return weights;
    const auto set = [&](const std::optional<std::int64_t>& index, double w) {
        if (index && *index >= 0 && *index < n) weights[static_cast<std::size_t>(*index)] = w;
    };
    set(p->lfe, 0.0);
    for (const auto& surround : {p->ls, p->rs, p->lsr, p->rsr}) set(surround, umgebungsGewicht);
    for (const auto& b : p->beimischungen) set(b.kanal, b.gewicht);
    return weights;
}

std::optional<Kanalbelegung> Kanalbelegung::fromDescriptions(const ChannelLayoutRecord& layout) {
    const auto n = static_cast<std::int64_t>(layout.labels.size());
    if (n < 3) return std::nullopt;
    auto p = plaetzeAus(layout.labels);
    if (!p) return std::nullopt;
    return alsBelegung(*p, n, localizedFormat("downmix.layout.fromDescriptions", {n}));
}

std::optional<Kanalbelegung> Kanalbelegung::fromMask(std::uint64_t mask) {
    const auto labels = labelsOfMask(mask);
    const auto n = static_cast<std::int64_t>(labels.size());
    if (n < 3) return std::nullopt;
    auto p = plaetzeAus(labels);
    if (!p) return std::nullopt;
    return alsBelegung(*p, n, positionsName(labels));
}

std::optional<ChannelLayoutRecord> Kanalbelegung::expandLayoutTag(std::uint32_t tag) {
    auto labels = expandChannelLayoutTag(tag);
    if (!labels || labels->empty()) return std::nullopt;
    return ChannelLayoutRecord{ChannelLayoutTag::useChannelDescriptions, 0, std::move(*labels)};
}

namespace {

// The lowest `count` positions of a bitmap.
std::uint32_t lowestPositions(std::uint32_t bitmap, std::uint32_t count) {
    std::uint32_t kept = 0;
    for (std::uint32_t bit = 0; bit < 32 && count > 0; ++bit)
        if (bitmap & (1u << bit)) {
            kept |= 1u << bit;
            --count;
        }
    return kept;
}

// The labels a record gives its channels in order; none where it gives none
// (an unknown or discrete tag, or one outside the table).
std::optional<std::vector<std::uint32_t>> labelsOfRecord(const ChannelLayoutRecord& layout) {
    if (layout.tag == ChannelLayoutTag::useChannelDescriptions) return layout.labels;
    if (layout.tag == ChannelLayoutTag::useChannelBitmap) return labelsOfMask(layout.bitmap);
    return expandChannelLayoutTag(layout.tag);
}

// Two channels at positions of their own, where their labels name other
// places than a plain stereo pair: a centre and its LFE, a surround pair, the
// pair the other way round.
std::optional<Kanalbelegung> eigeneLage(const std::vector<std::uint32_t>& labels) {
    if (labels.size() != 2) return std::nullopt;
    auto p = plaetzeAus(labels);
    if (!p || *p == Kanalbelegung::Plaetze{0, 1}) return std::nullopt;
    return Kanalbelegung::beschrieben(*p, 2, positionsName(labels));
}

}  // namespace

Kanalbelegung::Erkennung Kanalbelegung::erkenne(const std::optional<ChannelLayoutRecord>& layout,
                                                std::uint32_t channelCount) {
    // A single channel is the mono it is, whatever position it names: an LFE
    // or a surround alone is delivered, measured and played as that one channel.
    if (channelCount == 1) return {mono(), true};
    if (channelCount == 2) {
        const Kanalbelegung plain = stereo();
        if (!layout || statedChannels(*layout) != channelCount) return {plain, true};
        const auto labels = labelsOfRecord(*layout);
        if (!labels || labels->size() != channelCount) return {plain, true};
        if (auto own = eigeneLage(*labels)) return {*own, true};
        return {plain, true};
    }
    if (!layout) return fallbackByCount(channelCount);
    ChannelLayoutRecord record = *layout;
    if (record.tag == ChannelLayoutTag::useChannelBitmap && record.bitmap != 0) {
        const auto named = std::uint32_t(std::popcount(record.bitmap));
        // A whole 5.1 or 7.1 beside channels the mask leaves unplaced (a stem
        // with a stereo pair after it) is that layout: the rest stays out of
        // every mix of it. Any other mask of fewer positions places nothing.
        if (named < channelCount && (record.bitmap == bitmapFiveOne || record.bitmap == bitmapFiveOneDirect))
            return {fuenfEinsWave(), true};
        if (named < channelCount && record.bitmap == bitmapSevenOne) return {siebenEinsWave(), true};
        // The channels beyond a mask's positions have none.
        if (named < channelCount) {
            auto labels = labelsOfMask(record.bitmap);
            labels.resize(channelCount, ChannelLabel::unused);
            return {unplatziert(std::move(labels)), false};
        }
        if (named > channelCount) record.bitmap = lowestPositions(record.bitmap, channelCount);
    }
    // A layout that speaks of another number of channels says nothing about these.
    if (statedChannels(record) != channelCount) return fallbackByCount(channelCount);

    const std::uint32_t tag = record.tag;
    // Labels that place no layout (a position twice, a label of none) leave the channels unplaced.
    const auto unplaced = [&](std::vector<std::uint32_t> labels) -> Erkennung {
        return {unplatziert(std::move(labels)), false};
    };
    const auto described = [&](const ChannelLayoutRecord& descriptions) -> Erkennung {
        if (auto k = fromDescriptions(descriptions)) return {*k, true};
        return unplaced(descriptions.labels);
    };
    if (tag == ChannelLayoutTag::useChannelDescriptions) return described(record);
    if (tag == ChannelLayoutTag::useChannelBitmap) {
        // Lsd/Rsd is the surround pair of the codec library's "5.1(side)", read
        // as ls/rs just as the description rule reads those labels.
        if (record.bitmap == bitmapFiveOne || record.bitmap == bitmapFiveOneDirect) return {fuenfEinsWave(), true};
        if (record.bitmap == bitmapSevenOne) return {siebenEinsWave(), true};
        if (auto k = fromMask(record.bitmap)) return {*k, true};
        return unplaced(labelsOfMask(record.bitmap));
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
    const std::uint32_t count = track.channels > 0 ? std::uint32_t(track.channels) : 0;
    // Positions the bitmap has no bits for are named as the codec library names them.
    if (!(track.channelLayoutBox && track.isPCM) && (track.channelMask & ~bitmapBits) &&
        std::uint32_t(std::popcount(track.channelMask)) == count)
        return erkenne(ChannelLayoutRecord{ChannelLayoutTag::useChannelDescriptions, 0, labelsOfMask(track.channelMask)},
                       count);
    return erkenne(layoutOf(track), count);
}

Kanalbelegung::Erkennung Kanalbelegung::erkenne(const AVChannelLayout* layout, std::uint32_t channelCount) {
    std::optional<ChannelLayoutRecord> record;
    if (layout && layout->order == AV_CHANNEL_ORDER_NATIVE) {
        const std::uint64_t mask = layout->u.mask;
        if (mask & ~bitmapBits) {
            if (auto k = fromMask(mask); k && std::uint32_t(k->kanalzahl()) == channelCount) return {*k, true};
            return fallbackByCount(channelCount);
        }
        record = ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, std::uint32_t(mask), {}};
    } else if (layout && layout->order == AV_CHANNEL_ORDER_CUSTOM) {
        bool withSides = false;
        for (int i = 0; i < layout->nb_channels; ++i) {
            const AVChannel ch = av_channel_layout_channel_from_index(layout, unsigned(i));
            withSides = withSides || (ch >= 0 && ch < 64 && (sideBits & (1ull << ch)));
        }
        record.emplace();
        for (int i = 0; i < layout->nb_channels; ++i)
            record->labels.push_back(labelOfChannel(av_channel_layout_channel_from_index(layout, unsigned(i)), withSides));
    }
    return erkenne(record, channelCount);
}

}  // namespace tarvello
