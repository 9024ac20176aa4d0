/*
 * Turns a multichannel programme that arrives in blocks into stereo. prepare folds one block's
 * channels into working channels, feed puts these into queues (centre and surrounds through a
 * phase aligner where one exists), and mix writes the frames that every needed queue already
 * holds. The queues count in absolute frames, so signals that arrive at different delays still
 * meet at the same frame. In Lt/Rt the surrounds go through a Hilbert stream as one sum and have
 * no queue of their own in the matrix. Blocks must come in order, with finish called once at the
 * end to release what the streams still hold.
 */
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

// Amplitude, not power, hence the divisor 20: 0 dB gives 1, 20 dB gives 10, and -6 dB about 0.501.
// The power is taken in double and narrowed once.
float MehrkanalDownmix::lineareVerstaerkung(double dB) { return float(std::pow(10.0, dB / 20.0)); }

void ProbenSchlange::drop(std::int64_t k) {
    // Capped at what is queued, so start never runs past end(). With start 100 and 50 samples,
    // drop(120) removes 20 and start becomes 120, while drop(500) removes all 50 and start stops
    // at 150.
    const std::int64_t m = std::min<std::int64_t>(std::int64_t(daten.size()), k - start);
    if (m <= 0) return;
    daten.erase(daten.begin(), daten.begin() + std::ptrdiff_t(m));
    start += m;
}

std::vector<float> ProbenSchlange::slice(const std::vector<float>& block, std::int64_t blockStart, std::int64_t from,
                                         std::int64_t length) {
    // Both bounds are absolute and become block positions only at the copy. A block of 50 at 100
    // with window 120 and length 10 yields positions 20 to 29; without overlap the result is
    // empty.
    const std::int64_t begin = std::max(blockStart, from);
    const std::int64_t end = std::min(blockStart + std::int64_t(block.size()), from + length);
    if (end <= begin) return {};
    return std::vector<float>(block.begin() + std::ptrdiff_t(begin - blockStart),
                              block.begin() + std::ptrdiff_t(end - blockStart));
}

MehrkanalStromMischer::MehrkanalStromMischer(const Kanalbelegung& belegung, std::int64_t kanalzahl,
                                             const DownmixEinstellungen& einstellungen, std::int64_t n, double rate)
    : belegung_(belegung), rate_(rate), e_(einstellungen), n_(n), kanalzahl_(kanalzahl) {
    auto plaetze = belegung.plaetze();
    if (!plaetze) throw MehrkanalDownmix::Fehler::belegungUnbekannt(belegung.kanalzahl());
    if (n <= 0) throw MehrkanalDownmix::Fehler::leer();
    p_ = *plaetze;
    // A layout may name a place beyond the channels the source has; such a place counts as absent.
    auto hat = [&](const std::optional<std::int64_t>& platz) { return platz && *platz >= 0 && *platz < kanalzahl; };
    using Ziel = Kanalbelegung::Beimischung::Ziel;
    // These flags hold for the whole pass and decide which queues mix waits for. A flag set for a
    // signal that never delivers would hold back all output.
    hatC_ = p_.belegt(Ziel::c, kanalzahl);
    hatLFE_ = hat(p_.lfe);
    hatLs_ = p_.belegt(Ziel::ls, kanalzahl);
    hatRs_ = p_.belegt(Ziel::rs, kanalzahl);
    if (e_.phase.aktiv) {
        if (hatC_) phaseC_ = std::make_unique<PhasenStrom>(e_.phase, n);
        if (hatLs_) phaseLs_ = std::make_unique<PhasenStrom>(e_.phase, n);
        if (hatRs_) phaseRs_ = std::make_unique<PhasenStrom>(e_.phase, n);
    }
    if (e_.verfahren == DownmixEinstellungen::Verfahren::ltRt) hilbert_ = std::make_unique<HilbertStrom>(n);
    gc_ = MehrkanalDownmix::lineareVerstaerkung(e_.centerDB);
    gs_ = MehrkanalDownmix::lineareVerstaerkung(e_.surroundDB);
    // The LFE is mixed only with both a gain and a channel. Without a gain its queue is still
    // filled and emptied, but adds nothing.
    lfeEin_ = e_.lfeDB.has_value() && hatLFE_;
    if (e_.lfeDB) gl_ = MehrkanalDownmix::lineareVerstaerkung(*e_.lfeDB);
}

void MehrkanalStromMischer::prepare(const std::vector<std::vector<float>>& block, Vorbereitet& v) const {
    const auto count = std::int64_t(block.size());
    // The caller reuses v, so an empty block has to clear what the block before left there.
    if (count == 0) {
        v.L.clear();
        v.R.clear();
        v.C.reset();
        v.LFE.reset();
        v.Ls.reset();
        v.Rs.reset();
        return;
    }
    // Checked against the channels of this block, not the count given to the constructor.
    auto inside = [&](const std::optional<std::int64_t>& platz) { return platz && *platz >= 0 && *platz < count; };
    auto kanal = [&](std::int64_t index) -> const std::vector<float>& {
        return block[std::size_t(std::clamp<std::int64_t>(index, 0, count - 1))];
    };
    // The first channel sets the length for all; the folds below index the others up to k and rely
    // on equal lengths.
    const std::size_t k = block[0].size();
    // Copied into the buffers the block before left, which keep their room.
    const auto kopiere = [&](std::vector<float>& ziel, std::int64_t index) {
        const auto& quelle = kanal(index);
        ziel.assign(quelle.begin(), quelle.end());
    };
    // A place that only joining channels fill starts silent.
    const auto kopiereWahlweise = [&](std::optional<std::vector<float>>& ziel,
                                      const std::optional<std::int64_t>& platz, bool belegt) {
        if (!inside(platz)) {
            if (!belegt) {
                ziel.reset();
                return;
            }
            if (!ziel) ziel.emplace();
            ziel->assign(k, 0.0f);
            return;
        }
        if (!ziel) ziel.emplace();
        kopiere(*ziel, *platz);
    };
    // A front the layout names no channel for is silent.
    const auto front = [&](std::vector<float>& ziel, const std::optional<std::int64_t>& platz) {
        if (inside(platz)) kopiere(ziel, *platz);
        else ziel.assign(k, 0.0f);
    };
    front(v.L, p_.l);
    front(v.R, p_.r);
    v.L.resize(k);
    v.R.resize(k);
    using MehrkanalDownmix::faltFaktor;
    // Folded only as a pair. The main front keeps its full level: 0.5 with 0.2 beside it gives
    // about 0.641.
    if (inside(p_.lc) && inside(p_.rc)) {
        const auto& lc = kanal(*p_.lc);
        const auto& rc = kanal(*p_.rc);
        for (std::size_t i = 0; i < k; ++i) {
            v.L[i] = v.L[i] + lc[i] * faltFaktor;
            v.R[i] = v.R[i] + rc[i] * faltFaktor;
        }
    }
    kopiereWahlweise(v.C, p_.c, hatC_);
    kopiereWahlweise(v.LFE, p_.lfe, false);
    kopiereWahlweise(v.Ls, p_.ls, hatLs_);
    kopiereWahlweise(v.Rs, p_.rs, hatRs_);
    // Here, unlike in the front, the scaling covers the sum: 0.4 and 0.2 give about 0.424. This
    // needs Ls and Rs filled first, so it follows the copies.
    if (inside(p_.lsr) && inside(p_.rsr) && v.Ls && v.Rs) {
        const auto& lsr = kanal(*p_.lsr);
        const auto& rsr = kanal(*p_.rsr);
        for (std::size_t i = 0; i < k; ++i) {
            (*v.Ls)[i] = ((*v.Ls)[i] + lsr[i]) * faltFaktor;
            (*v.Rs)[i] = ((*v.Rs)[i] + rsr[i]) * faltFaktor;
        }
    }
    // The channels of no main place join theirs.
    using Ziel = Kanalbelegung::Beimischung::Ziel;
    // Finds the buffer a joining channel adds to. A missing centre or surround is opened as
    // silence, but a missing LFE yields null and the channel is skipped.
    const auto platz = [&](Ziel ziel) -> std::vector<float>* {
        const auto offen = [k](std::optional<std::vector<float>>& kanal) {
            if (!kanal) kanal.emplace(k, 0.0f);
            return &*kanal;
        };
        switch (ziel) {
            case Ziel::l: return &v.L;
            case Ziel::r: return &v.R;
            case Ziel::c: return offen(v.C);
            case Ziel::lfe: return v.LFE ? &*v.LFE : nullptr;
            case Ziel::ls: return offen(v.Ls);
            case Ziel::rs: return offen(v.Rs);
        }
        return nullptr;
    };
    // Runs after the folds, so a joining channel is scaled by its own factor alone and not by
    // faltFaktor as well.
    for (const auto& b : p_.beimischungen) {
        if (b.kanal < 0 || b.kanal >= count) continue;
        std::vector<float>* ziel = platz(b.ziel);
        if (!ziel) continue;
        const auto& quelle = kanal(b.kanal);
        for (std::size_t i = 0; i < k && i < quelle.size(); ++i) (*ziel)[i] = (*ziel)[i] + quelle[i] * b.faktor;
    }
}

void MehrkanalStromMischer::feed(const Vorbereitet& block, StereoBlock& out) {
    qL_.append(block.L);
    qR_.append(block.R);
    if (block.LFE && hatLFE_) qLFE_.append(*block.LFE);
    if (block.C && hatC_) {
        if (phaseC_) {
            std::vector<float> mitte(block.L.size());
            // The centre has no single partner, so it is aligned to the mean of both fronts: 0.6
            // and 0.2 give 0.4. Each surround below is aligned to the front on its own side.
            for (std::size_t i = 0; i < mitte.size(); ++i) mitte[i] = (block.L[i] + block.R[i]) * 0.5f;
            qC_.append(phaseC_->einspeisen(mitte, *block.C));
        } else {
            qC_.append(*block.C);
        }
    }
    // Without alignment the surrounds go in as they are, not through a copy.
    if (block.Ls && hatLs_) {
        if (phaseLs_) qLs_.append(phaseLs_->einspeisen(block.L, *block.Ls));
        else qLs_.append(*block.Ls);
    }
    if (block.Rs && hatRs_) {
        if (phaseRs_) qRs_.append(phaseRs_->einspeisen(block.R, *block.Rs));
        else qRs_.append(*block.Rs);
    }
    mix(false, out);
}

void MehrkanalStromMischer::mix(bool final, StereoBlock& out) {
    if (hilbert_) {
        // The Hilbert stream can take only frames for which each existing surround is queued. Fed
        // up to 1000, with Ls to 1500 and Rs to 1400, it gets 400 samples now and 100 of Ls wait.
        std::int64_t end = n_;
        if (hatLs_) end = std::min(end, qLs_.end());
        if (hatRs_) end = std::min(end, qRs_.end());
        // Without surrounds it is fed zeros in step with the left front; otherwise qH_ would stay
        // behind and block the mix.
        if (!hatLs_ && !hatRs_) end = std::min(end, qL_.end());
        if (hilbertGefuettert_ < end) {
            std::vector<float> summe(static_cast<std::size_t>(end - hilbertGefuettert_));
            for (std::int64_t i = hilbertGefuettert_; i < end; ++i) {
                const float ls = hatLs_ ? qLs_.at(i) : 0.0f;
                const float rs = hatRs_ ? qRs_.at(i) : 0.0f;
                summe[std::size_t(i - hilbertGefuettert_)] = ls + rs;
            }
            qH_.append(hilbert_->push(summe));
            hilbertGefuettert_ = end;
            // The sum is the only use of the surrounds in Lt/Rt, so they can go as soon as it is
            // fed, without waiting for the mix.
            qLs_.drop(end);
            qRs_.drop(end);
        }
        // Must follow the last push, or the final surround frames would miss the stream.
        if (final) qH_.append(hilbert_->finish());
    }

    // d is the first frame that some needed signal still lacks. With the fronts up to 4096 and the
    // centre up to 3072, mixing stops at 3072 and the rest waits.
    std::int64_t d = std::min(qL_.end(), qR_.end());
    if (hatC_) d = std::min(d, qC_.end());
    if (hatLFE_) d = std::min(d, qLFE_.end());
    if (hilbert_) {
        d = std::min(d, qH_.end());
    } else {
        if (hatLs_) d = std::min(d, qLs_.end());
        if (hatRs_) d = std::min(d, qRs_.end());
    }
    // The buffers are reused by the caller, so they are emptied when nothing is ready; the old
    // samples would otherwise pass for new ones.
    if (gemischt_ >= d) {
        out.links.clear();
        out.rechts.clear();
        return;
    }
    const auto count = std::size_t(d - gemischt_);
    out.links.resize(count);
    out.rechts.resize(count);
    // gemischt_ minus start turns the absolute frame into a position in each queue. The pointers
    // are valid only until the drops below.
    const float* L = qL_.daten.data() + (gemischt_ - qL_.start);
    const float* R = qR_.daten.data() + (gemischt_ - qR_.start);
    const float* C = hatC_ ? qC_.daten.data() + (gemischt_ - qC_.start) : nullptr;
    const float* E = lfeEin_ ? qLFE_.daten.data() + (gemischt_ - qLFE_.start) : nullptr;
    const float* H = hilbert_ ? qH_.daten.data() + (gemischt_ - qH_.start) : nullptr;
    const float* Ls = !hilbert_ && hatLs_ ? qLs_.daten.data() + (gemischt_ - qLs_.start) : nullptr;
    const float* Rs = !hilbert_ && hatRs_ ? qRs_.daten.data() + (gemischt_ - qRs_.start) : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const float c = C ? gc_ * C[i] : 0.0f;
        float left, right;
        if (H) {
            // Lt/Rt: the shifted surround sum with opposite signs.
            const float h = gs_ * H[i];
            // Float sums depend on their grouping, so reordering these terms can change the last
            // bits of the result.
            left = (c + L[i]) - h;
            right = h + (c + R[i]);
        } else {
            left = L[i] + c;
            right = R[i] + c;
            if (Ls) left = left + gs_ * Ls[i];
            if (Rs) right = right + gs_ * Rs[i];
        }
        if (E) {
            const float e = gl_ * E[i];
            left = left + e;
            right = right + e;
        }
        out.links[i] = left;
        out.rechts[i] = right;
    }
    // Every queue is cut at the same frame, the unmixed LFE too, so none grows over a long
    // programme.
    gemischt_ = d;
    for (auto* q : {&qL_, &qR_, &qC_, &qLFE_, &qH_}) q->drop(d);
    if (!hilbert_) {
        qLs_.drop(d);
        qRs_.drop(d);
    }
}

void MehrkanalStromMischer::finish(StereoBlock& out) {
    // The aligners give up their remainder first, so that the closing mix sees complete queues and
    // can feed the Hilbert stream before ending it.
    if (phaseC_) qC_.append(phaseC_->ausgeben(phaseC_->empfangen()));
    if (phaseLs_) qLs_.append(phaseLs_->ausgeben(phaseLs_->empfangen()));
    if (phaseRs_) qRs_.append(phaseRs_->ausgeben(phaseRs_->empfangen()));
    mix(true, out);
}

std::optional<double> MehrkanalStromMischer::rotatedShare() const {
    if (!e_.phase.aktiv) return std::nullopt;
    double summe = 0;
    int anzahl = 0;
    for (const auto* strom : {phaseC_.get(), phaseLs_.get(), phaseRs_.get()}) {
        if (!strom) continue;
        // An aligner without a kernel, or with a total of zero, still counts in the mean as 0:
        // shares of 0.5 and none give 0.25. With alignment on but no aligner the answer is 0, not
        // absent.
        ++anzahl;
        if (const PhasenKern* kern = strom->kern(); kern && kern->gesamt > 0) summe += kern->gedreht / kern->gesamt;
    }
    return anzahl > 0 ? summe / anzahl : 0.0;
}

}  // namespace tarvello
