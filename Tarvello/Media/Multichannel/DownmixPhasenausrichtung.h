#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tarvello {

// How the channels that a downmix sums are turned toward their reference
// before the sum, so that coherent sound with a phase offset does not cancel.
struct PhasenausrichtungEinstellungen {
    bool aktiv = false;
    double staerke = 0.7;            // share of the measured phase difference removed at full confidence
    double kohaerenzSchwelle = 0.35;  // least smoothed coherence of a bin for any turning
    double maxDrehungGrad = 180.0;    // largest turn per bin and frame
    double traegheit = 0.8;           // weight of the previous value in the spectral smoothing
    std::int64_t bandGlaettung = 1;   // half-width in bins of the phase and coherence average; negative counts 0
    friend bool operator==(const PhasenausrichtungEinstellungen&, const PhasenausrichtungEinstellungen&) = default;
};

// One aligned channel's frame processor: short-time spectra of 2048 samples with
// smoothed cross-spectra. Not copyable; used by one thread at a time.
class PhasenKern {
public:
    static constexpr int N = 2048;
    static constexpr int halb = 1024;
    static constexpr int hop = 512;

    // Nothing when the transforms cannot be set up.
    static std::unique_ptr<PhasenKern> make(const PhasenausrichtungEinstellungen& einstellungen);
    ~PhasenKern();
    PhasenKern(const PhasenKern&) = delete;
    PhasenKern& operator=(const PhasenKern&) = delete;

    // 2048 reference samples and 2048 samples to align, from the same position;
    // writes the aligned frame, already multiplied by the synthesis window.
    void verarbeiten(const float* front, const float* zu, float* aus);

    const std::vector<float>& hannQuadrat() const { return hannQuadrat_; }
    float wolaNorm() const { return wolaNorm_; }
    // Bin turns made and bins examined so far.
    double gedreht = 0;
    double gesamt = 0;

private:
    explicit PhasenKern(const PhasenausrichtungEinstellungen& einstellungen);
    // A real spectrum in the packed form: bin 0 holds DC and Nyquist, values doubled.
    void forward(const float* input, std::vector<float>& real, std::vector<float>& imag);

    struct Transforms;
    std::unique_ptr<Transforms> fft_;
    std::vector<float> hann_, hannQuadrat_;
    float wolaNorm_ = 0;
    PhasenausrichtungEinstellungen e_;
    std::vector<double> glattRe_, glattIm_, glattFF_, glattAA_;
    std::vector<float> realF_, imagF_, realA_, imagA_;
    std::vector<double> kohaerenz_, phase_, cosGewichtet_, sinGewichtet_;
};

// The streaming form: one channel aligned against its reference as the blocks
// arrive. Without a kernel (alignment off, or 4096 frames or fewer) it passes
// its blocks through.
class PhasenStrom {
public:
    PhasenStrom(const PhasenausrichtungEinstellungen& einstellungen, std::int64_t gesamtFrames);

    // One block of reference and of the aligned channel (same length); returns
    // the aligned samples that became final (possibly none).
    std::vector<float> einspeisen(const std::vector<float>& front, const std::vector<float>& zu);
    // Releases the aligned samples from the last released one up to `bis` (absolute).
    std::vector<float> ausgeben(std::int64_t bis);

    const PhasenKern* kern() const { return kern_.get(); }
    std::int64_t empfangen() const { return empfangen_; }
    std::int64_t hoechstePufferFrames() const { return hoechstePufferFrames_; }

private:
    std::unique_ptr<PhasenKern> kern_;
    std::int64_t n_;
    std::vector<float> front_, zu_, aus_, gewicht_;
    std::int64_t basis_ = 0;
    std::int64_t empfangen_ = 0;
    std::int64_t start_ = 0;
    std::int64_t ausgegeben_ = 0;
    std::int64_t hoechstePufferFrames_ = 0;
    std::vector<float> rahmen_;
};

namespace DownmixPhasenausrichtung {
// Aligns a whole channel held in memory; returns the aligned samples and the
// turned share (0…1). Unchanged, with share 0, when off, 4096 samples or fewer,
// or when the lengths differ.
std::pair<std::vector<float>, double> ausrichten(const std::vector<float>& zu, const std::vector<float>& front,
                                                 const PhasenausrichtungEinstellungen& einstellungen);
}  // namespace DownmixPhasenausrichtung

}  // namespace tarvello
