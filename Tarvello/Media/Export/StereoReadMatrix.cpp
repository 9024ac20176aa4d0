/*
 * Builds the gain matrix that turns a track of more than two channels into left and right. It
 * starts at zero; the recognised layout tells which input sits at which place, and the downmix
 * settings give levels in decibels, made linear before use. Gains are added and not set, so a
 * channel reached by two rules gets the sum of both.
 */
#include "Tarvello/Media/Export/StereoReadMatrix.h"

#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"

namespace tarvello::AudioExporter {

std::optional<ChannelMatrix> stereoReadMatrix(const MediaTrack& track, int outputs) {
    const int inputs = track.channels;
    if (outputs != 2 || inputs <= 2) return std::nullopt;
    ChannelMatrix m{inputs, 2, std::vector<double>(std::size_t(inputs) * 2, 0.0)};
    // Gains lie row by row, one row an output: with 6 inputs, channel 4 to the right is index 1 *
    // 6 + 4 = 10. An absent place or a channel outside the track is passed over, so the calls
    // below need no checks of their own.
    auto add = [&](int out, const std::optional<std::int64_t>& channel, double gain) {
        if (channel && *channel >= 0 && *channel < inputs) m.gains[std::size_t(out) * inputs + std::size_t(*channel)] += gain;
    };
    auto plaetze = Kanalbelegung::erkenne(track).belegung.plaetze();
    if (!plaetze) {
        add(0, 0, 1.0);
        add(1, 1, 1.0);
        return m;
    }
    const auto& e = DownmixEinstellungen::standard();
    const double gc = MehrkanalDownmix::lineareVerstaerkung(e.centerDB);
    const double gs = MehrkanalDownmix::lineareVerstaerkung(e.surroundDB);
    const double fold = MehrkanalDownmix::faltFaktor;
    const auto& p = *plaetze;
    add(0, p.l, 1.0);
    add(1, p.r, 1.0);
    // The wide pair joins as a pair: if one side is missing, the other is left out too, which
    // keeps the sides balanced.
    if (p.lc && p.rc) {
        add(0, p.lc, fold);
        add(1, p.rc, fold);
    }
    add(0, p.c, gc);
    add(1, p.c, gc);
    // The rear pair joins the surrounds only beside them, as the downmix does.
    const bool rears = p.ls && p.rs && p.lsr && p.rsr;
    // With a rear pair present, surrounds and rears both take the extra fold factor, as two
    // channels then share one side.
    add(0, p.ls, rears ? gs * fold : gs);
    add(1, p.rs, rears ? gs * fold : gs);
    if (rears) {
        add(0, p.lsr, gs * fold);
        add(1, p.rsr, gs * fold);
    }
    const double gl = e.lfeDB ? MehrkanalDownmix::lineareVerstaerkung(*e.lfeDB) : 0.0;
    if (e.lfeDB) {
        add(0, p.lfe, gl);
        add(1, p.lfe, gl);
    }
    // The channels of no main place, by the level of the place they join.
    using Ziel = Kanalbelegung::Beimischung::Ziel;
    for (const auto& b : p.beimischungen) {
        const double f = b.faktor;
        switch (b.ziel) {
            case Ziel::l: add(0, b.kanal, f); break;
            case Ziel::r: add(1, b.kanal, f); break;
            case Ziel::c:
                add(0, b.kanal, gc * f);
                add(1, b.kanal, gc * f);
                break;
            case Ziel::ls: add(0, b.kanal, gs * f); break;
            case Ziel::rs: add(1, b.kanal, gs * f); break;
            case Ziel::lfe:
                // These channels follow the main LFE: without a set level or without an LFE place
                // they stay silent.
                if (e.lfeDB && p.lfe) {
                    add(0, b.kanal, gl * f);
                    add(1, b.kanal, gl * f);
                }
                break;
        }
    }
    return m;
}

}  // namespace tarvello::AudioExporter
