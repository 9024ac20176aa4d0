#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace tarvello {

// The channel layout of an audio file: which channel holds which position.
class Kanalbelegung {
public:
    enum class Fall { mono, stereo, fuenfEinsWave, fuenfEinsFilm, siebenEinsWave, siebenEinsFilm, beschrieben, unbekannt };

    // Zero-based channel indices of the named positions.
    struct Plaetze {
        Plaetze() = default;
        Plaetze(std::int64_t l, std::int64_t r, std::optional<std::int64_t> c = {},
                std::optional<std::int64_t> lfe = {}, std::optional<std::int64_t> ls = {},
                std::optional<std::int64_t> rs = {}, std::optional<std::int64_t> lsr = {},
                std::optional<std::int64_t> rsr = {}, std::optional<std::int64_t> lc = {},
                std::optional<std::int64_t> rc = {})
            : l(l), r(r), c(c), lfe(lfe), ls(ls), rs(rs), lsr(lsr), rsr(rsr), lc(lc), rc(rc) {}
        std::int64_t l = 0;
        std::int64_t r = 0;
        std::optional<std::int64_t> c, lfe, ls, rs, lsr, rsr, lc, rc;
        bool operator==(const Plaetze&) const = default;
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

    // Recognizes the layout from FFmpeg's channel layout (may be absent) and the
    // channel count; never fails: what cannot be read falls back by count.
    static Erkennung erkenne(const AVChannelLayout* layout, std::uint32_t channelCount);

    // Reads a layout from its channels in order; nothing when a channel has no
    // named position or the fronts are missing.
    static std::optional<Kanalbelegung> fromDescriptions(const std::vector<AVChannel>& kanaele);

    Fall fall() const { return fall_; }
    std::int64_t kanalzahl() const;
    std::optional<Plaetze> plaetze() const;
    std::string displayName() const;

    bool operator==(const Kanalbelegung&) const = default;

private:
    explicit Kanalbelegung(Fall fall) : fall_(fall) {}
    Fall fall_;
    Plaetze beschriebenePlaetze_{};
    std::int64_t kanaele_ = 0;
    std::string name_;
};

struct Kanalbelegung::Erkennung {
    Kanalbelegung belegung;
    bool erkannt = false;
};

}  // namespace tarvello
