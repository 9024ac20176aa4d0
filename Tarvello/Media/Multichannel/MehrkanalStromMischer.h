#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/DownmixPhasenausrichtung.h"
#include "Tarvello/Media/Multichannel/HilbertStrom.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {

// Samples of one signal that wait to be mixed, with the absolute frame index of the first.
struct ProbenSchlange {
    std::int64_t start = 0;
    std::vector<float> daten;

    std::int64_t end() const { return start + std::int64_t(daten.size()); }
    void append(const std::vector<float>& samples) { daten.insert(daten.end(), samples.begin(), samples.end()); }
    float at(std::int64_t index) const { return daten[std::size_t(index - start)]; }
    // Removes the samples before the absolute index k (nothing when k ≤ start).
    void drop(std::int64_t k);

    // The samples of a block starting at absolute index `blockStart` that lie
    // inside the window [from, from + length), in order.
    static std::vector<float> slice(const std::vector<float>& block, std::int64_t blockStart, std::int64_t from,
                                    std::int64_t length);
};

// A stereo result.
struct StereoBlock {
    std::vector<float> links;
    std::vector<float> rechts;
};

// Applies the channel selection, folds, phase alignment and matrix of the
// downmix to a programme that arrives in blocks, and hands back stereo samples
// as soon as every signal they need is there. One mixer serves one pass: feed
// every prepared block in order, then finish once; the outputs together are
// exactly n frames.
class MehrkanalStromMischer {
public:
    // The working channels of one block.
    struct Vorbereitet {
        std::vector<float> L, R;
        std::optional<std::vector<float>> C, LFE, Ls, Rs;
    };

    // Throws MehrkanalDownmix::Fehler: belegungUnbekannt for a layout without
    // places, leer for n ≤ 0.
    MehrkanalStromMischer(const Kanalbelegung& belegung, std::int64_t kanalzahl,
                          const DownmixEinstellungen& einstellungen, std::int64_t n, double rate);

    // Each into buffers the caller keeps from block to block, so that a pass
    // takes no new blocks of a MiB a channel for every block it reads.
    // One block (a list of equal-length channels) to the working channels.
    void prepare(const std::vector<std::vector<float>>& block, Vorbereitet& into) const;
    // A prepared block in; the left and right samples that became ready out.
    void feed(const Vorbereitet& block, StereoBlock& out);
    void mix(bool final, StereoBlock& out);
    // The rest, after the last block.
    void finish(StereoBlock& out);

    // Mean turned share of the phase aligners; none when alignment is off.
    std::optional<double> rotatedShare() const;

    bool hatC() const { return hatC_; }
    bool hatLFE() const { return hatLFE_; }
    bool hatLs() const { return hatLs_; }
    bool hatRs() const { return hatRs_; }
    const Kanalbelegung::Plaetze& plaetze() const { return p_; }

private:
    Kanalbelegung belegung_;
    Kanalbelegung::Plaetze p_;
    double rate_;
    DownmixEinstellungen e_;
    std::int64_t n_;
    std::int64_t kanalzahl_;
    std::unique_ptr<PhasenStrom> phaseC_, phaseLs_, phaseRs_;
    std::unique_ptr<HilbertStrom> hilbert_;
    ProbenSchlange qL_, qR_, qC_, qLFE_, qLs_, qRs_, qH_;
    std::int64_t hilbertGefuettert_ = 0;
    std::int64_t gemischt_ = 0;
    bool hatC_ = false, hatLFE_ = false, hatLs_ = false, hatRs_ = false;
    float gc_ = 0, gs_ = 0, gl_ = 0;
    bool lfeEin_ = false;
};

namespace MehrkanalDownmix {
// The fold factor of the front-wide and rear pairs: the 32-bit float nearest 1/√2.
inline constexpr float faltFaktor = 0.70710677f;
// A dB value as the 32-bit linear gain the downmix applies.
float lineareVerstaerkung(double dB);
}  // namespace MehrkanalDownmix

}  // namespace tarvello
