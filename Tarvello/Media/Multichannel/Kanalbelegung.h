#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVChannelLayout;

#include "Platform/Media/ChannelLayoutBox.h"
#include "Platform/Media/MediaAsset.h"

namespace tarvello {

// The channel layout of an audio file: which channel holds which position.
class Kanalbelegung {
public:
    enum class Fall { mono, stereo, fuenfEinsWave, fuenfEinsFilm, siebenEinsWave, siebenEinsFilm, beschrieben, unbekannt };

    // A channel beyond the main places and where a downmix adds it (by its
    // factor, before the place's own level), with its loudness weight.
    struct Beimischung {
        enum class Ziel : std::uint8_t { l, r, c, lfe, ls, rs };
        std::int64_t kanal = 0;
        Ziel ziel = Ziel::l;
        float faktor = 1.0f;
        double gewicht = 1.0;
        bool operator==(const Beimischung&) const = default;
    };

    // Zero-based channel indices of the named positions; in 7.1, ls/rs are the
    // side pair and lsr/rsr the rear pair. Every other channel a layout places
    // joins one of them (`beimischungen`). A layout without a left or right
    // front (a centre and its LFE, a surround pair) leaves that place silent
    // in a downmix.
    struct Plaetze {
        Plaetze() = default;
        Plaetze(std::optional<std::int64_t> l, std::optional<std::int64_t> r, std::optional<std::int64_t> c = {},
                std::optional<std::int64_t> lfe = {}, std::optional<std::int64_t> ls = {},
                std::optional<std::int64_t> rs = {}, std::optional<std::int64_t> lsr = {},
                std::optional<std::int64_t> rsr = {}, std::optional<std::int64_t> lc = {},
                std::optional<std::int64_t> rc = {})
            : l(l), r(r), c(c), lfe(lfe), ls(ls), rs(rs), lsr(lsr), rsr(rsr), lc(lc), rc(rc) {}
        std::optional<std::int64_t> l, r, c, lfe, ls, rs, lsr, rsr, lc, rc;
        std::vector<Beimischung> beimischungen;
        bool operator==(const Plaetze&) const = default;
        // Whether a downmix has a working channel at this place (a channel of
        // its own there, or one that joins it), within `kanalzahl` channels.
        bool belegt(Beimischung::Ziel ziel, std::int64_t kanalzahl) const;
    };

    // A layout and whether it was recognized rather than assumed from the count.
    struct Erkennung;

    static Kanalbelegung mono() { return Kanalbelegung(Fall::mono); }
    static Kanalbelegung stereo() { return Kanalbelegung(Fall::stereo); }
    static Kanalbelegung fuenfEinsWave() { return Kanalbelegung(Fall::fuenfEinsWave); }
    static Kanalbelegung fuenfEinsFilm() { return Kanalbelegung(Fall::fuenfEinsFilm); }
    static Kanalbelegung siebenEinsWave() { return Kanalbelegung(Fall::siebenEinsWave); }
    static Kanalbelegung siebenEinsFilm() { return Kanalbelegung(Fall::siebenEinsFilm); }
    static Kanalbelegung beschrieben(Plaetze plaetze, std::int64_t kanaele, std::string name);
    static Kanalbelegung unbekannt(std::int64_t kanaele);
    // A layout that names the positions of some channels only, or names one
    // twice, or names something that is no speaker: the label of each channel
    // as the file gives it (ChannelLabel::unused where it names none).
    static Kanalbelegung unplatziert(std::vector<std::uint32_t> labels);

    // Recognizes the layout from the file's layout record (may be absent) and the
    // channel count; never fails: what cannot be read falls back by count. One
    // channel is mono; two are stereo unless the record names other positions
    // for them (a centre and its LFE, a surround pair); a channel bitmap that
    // names fewer positions than there are
    // channels leaves the others unplaced, and one that names more places the
    // channels at its lowest positions, as the WAVE format reads its mask.
    static Erkennung erkenne(const std::optional<ChannelLayoutRecord>& layout, std::uint32_t channelCount);
    // The same for the sound of a track as the media layer decodes it.
    static Erkennung erkenne(const MediaTrack& track);
    // The same for a layout as the codec library states it (native masks stand
    // for the bitmap, custom orders for descriptions).
    static Erkennung erkenne(const AVChannelLayout* layout, std::uint32_t channelCount);

    // The layout record that describes the decoded samples of a track: the file's
    // own 'chan' record for PCM (the codec library delivers PCM in file order),
    // else the codec library's mask, which its decoders order their output by.
    static std::optional<ChannelLayoutRecord> layoutOf(const MediaTrack& track);

    // Reads a layout from its channel descriptions; nothing when fewer than three,
    // when a label names no speaker position (or one twice), or when left or
    // right is missing.
    static std::optional<Kanalbelegung> fromDescriptions(const ChannelLayoutRecord& layout);
    // The same for speaker positions as a WAVE channel mask (or the codec
    // library's native mask) names them, in bit order; the name lists them.
    static std::optional<Kanalbelegung> fromMask(std::uint64_t mask);

    // The descriptions a published layout tag stands for, as a record with the
    // descriptions tag; nothing for a tag outside the table.
    static std::optional<ChannelLayoutRecord> expandLayoutTag(std::uint32_t tag);

    Fall fall() const { return fall_; }
    std::int64_t kanalzahl() const;
    std::optional<Plaetze> plaetze() const;
    std::string displayName() const;
    // The BS.1770 weight of each channel by its position: 0 for the LFE, 1.41
    // for the surround, side and back positions, 1 for the others (the
    // elevated ones among them); 1 for every channel of an unknown layout.
    std::vector<double> gewichte() const;
    // Whether a stereo delivery folds the channels by their positions: every
    // layout but plain mono and stereo.
    bool faltet() const { return fall_ != Fall::mono && fall_ != Fall::stereo; }
    // Of a layout that cannot be placed: the channels' labels as the file
    // names them (ChannelLabel::unused where it names none); empty where it
    // names nothing at all.
    const std::vector<std::uint32_t>& unplatzierteLabels() const { return labels_; }
    // The short names of speaker labels ("L", "LFE"); "?" for a label that is none.
    static std::string labelName(std::uint32_t label);
    static bool namesSpeaker(std::uint32_t label);

    bool operator==(const Kanalbelegung&) const = default;

private:
    explicit Kanalbelegung(Fall fall) : fall_(fall) {}
    Fall fall_;
    Plaetze beschriebenePlaetze_{};
    std::int64_t kanaele_ = 0;
    std::string name_;
    std::vector<std::uint32_t> labels_;
};

struct Kanalbelegung::Erkennung {
    Kanalbelegung belegung;
    bool erkannt = false;
};

}  // namespace tarvello
