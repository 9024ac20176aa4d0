/*
 * Turns the phase of one channel toward a reference, bin by bin, in overlapping windowed frames.
 * The stream buffers both channels until a frame is complete, lets the kernel process it, adds the
 * result and its window weight to two running buffers, and releases samples once no later frame
 * can reach them. The kernel carries smoothed spectra from frame to frame, so each aligned channel
 * needs its own kernel and its frames in order. The whole-channel function runs the same stream
 * with a single block.
 */
#include "Tarvello/Media/Multichannel/DownmixPhasenausrichtung.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <fftw3.h>

#include "Tarvello/Media/FFTWPlanner.h"

namespace tarvello {
namespace {

// FFTW allows concurrent execution of plans, but creating and destroying them must be serialized
// across the process.
std::mutex& plannerMutex() {
    return fftwPlannerMutex();
}

constexpr std::int64_t mindestFrames = 4096;  // shorter channels are not aligned

}  // namespace

struct PhasenKern::Transforms {
    float* zeit = nullptr;
    fftwf_complex* spektrum = nullptr;
    fftwf_plan hin = nullptr;
    fftwf_plan zurueck = nullptr;

    // Takes the planner lock itself, so it must not run while the same thread holds it. Plans may
    // still be null when make() gave up early.
    ~Transforms() {
        std::lock_guard lock(plannerMutex());
        if (hin) fftwf_destroy_plan(hin);
        if (zurueck) fftwf_destroy_plan(zurueck);
        fftwf_free(zeit);
        fftwf_free(spektrum);
    }
};

std::unique_ptr<PhasenKern> PhasenKern::make(const PhasenausrichtungEinstellungen& einstellungen) {
    std::unique_ptr<PhasenKern> kern(new PhasenKern(einstellungen));
    auto t = std::make_unique<Transforms>();
    {
        // The lock lives in this inner block so that it is released before t is destroyed, also on
        // the early return; otherwise the destructor would wait for a lock its own thread holds.
        std::lock_guard lock(plannerMutex());
        t->zeit = fftwf_alloc_real(N);
        t->spektrum = fftwf_alloc_complex(halb + 1);
        if (!t->zeit || !t->spektrum) return nullptr;
        t->hin = fftwf_plan_dft_r2c_1d(N, t->zeit, t->spektrum, FFTW_ESTIMATE);
        t->zurueck = fftwf_plan_dft_c2r_1d(N, t->spektrum, t->zeit, FFTW_ESTIMATE);
    }
    if (!t->hin || !t->zurueck) return nullptr;
    kern->fft_ = std::move(t);
    return kern;
}

PhasenKern::PhasenKern(const PhasenausrichtungEinstellungen& einstellungen)
    : hann_(N), hannQuadrat_(N), e_(einstellungen), glattRe_(halb), glattIm_(halb), glattFF_(halb), glattAA_(halb),
      realF_(halb), imagF_(halb), realA_(halb), imagA_(halb), kohaerenz_(halb), phase_(halb), cosGewichtet_(halb + 1),
      sinGewichtet_(halb + 1) {
    for (int i = 0; i < N; ++i) {
        // The divisor is N, not N - 1: this periodic form makes squared windows at a hop of 512
        // add up to a constant 1.5.
        hann_[i] = float(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / N)));
        hannQuadrat_[i] = hann_[i] * hann_[i];
    }
    // The overlap sum of 13 frames at the hop, folded into one frame's slots.
    std::vector<float> kreis(N, 0.0f);
    for (int versatz = 0; versatz <= 6144; versatz += hop)
        for (int i = 0; i < N; ++i) kreis[(versatz + i) % N] += hannQuadrat_[i];
    float summe = 0;
    for (float v : kreis) summe += v;
    // The mean of a squared Hann window is 0.375, so 13 frames give about 4.875.
    wolaNorm_ = summe / float(N);
}

PhasenKern::~PhasenKern() = default;

void PhasenKern::forward(const float* input, std::vector<float>& real, std::vector<float>& imag) {
    for (int i = 0; i < N; ++i) fft_->zeit[i] = input[i] * hann_[i];
    fftwf_execute(fft_->hin);
    const fftwf_complex* s = fft_->spektrum;
    real[0] = 2.0f * s[0][0];
    // The Nyquist value is real, as is DC, so it fits in the unused imaginary slot of bin 0.
    imag[0] = 2.0f * s[halb][0];
    for (int k = 1; k < halb; ++k) {
        real[k] = 2.0f * s[k][0];
        imag[k] = 2.0f * s[k][1];
    }
}

void PhasenKern::verarbeiten(const float* front, const float* zu, float* aus) {
    forward(front, realF_, imagF_);
    forward(zu, realA_, imagA_);

    const double t = e_.traegheit;
    for (int k = 0; k < halb; ++k) {
        const double fr = realF_[k], fi = imagF_[k], ar = realA_[k], ai = imagA_[k];
        // Smoothed cross-spectrum, conjugate of the reference times the channel: its angle is
        // positive where the channel leads. The smoothing starts from zero, which scales all four
        // sums alike and cancels out in the coherence.
        glattRe_[k] = (1 - t) * (fr * ar + fi * ai) + t * glattRe_[k];
        glattIm_[k] = (1 - t) * (fr * ai - fi * ar) + t * glattIm_[k];
        glattFF_[k] = (1 - t) * (fr * fr + fi * fi) + t * glattFF_[k];
        glattAA_[k] = (1 - t) * (ar * ar + ai * ai) + t * glattAA_[k];
        const double d = std::sqrt(glattFF_[k] * glattAA_[k]);
        const double betrag = std::hypot(glattRe_[k], glattIm_[k]);
        // Silent bins would divide by zero, so they count as incoherent; the cap absorbs rounding
        // just above 1.
        kohaerenz_[k] = d > 1e-20 ? std::min(1.0, betrag / d) : 0.0;
        phase_[k] = std::atan2(glattIm_[k], glattRe_[k]);
    }

    // Neighbourhood averages over bins 1…1023 as running sums (index j+1 holds bins ≤ j).
    const std::int64_t w = std::clamp<std::int64_t>(e_.bandGlaettung, 0, halb);
    std::vector<double> summeC(halb + 1, 0.0);
    cosGewichtet_[0] = sinGewichtet_[0] = 0;
    summeC[0] = 0;
    cosGewichtet_[1] = sinGewichtet_[1] = summeC[1] = 0;  // bin 0 takes no part
    for (int j = 1; j < halb; ++j) {
        const double c = kohaerenz_[j];
        // Phases are summed as vectors weighted by coherence, because plain angles wrap: 179 and
        // -179 degrees must average to 180, not 0.
        cosGewichtet_[j + 1] = cosGewichtet_[j] + std::cos(phase_[j]) * c;
        sinGewichtet_[j + 1] = sinGewichtet_[j] + std::sin(phase_[j]) * c;
        summeC[j + 1] = summeC[j] + c;
    }

    const double schwelle = e_.kohaerenzSchwelle;
    const double spanne = std::max(1.0 - schwelle, 0.000001);
    const double grenze = std::max(0.0, e_.maxDrehungGrad * std::numbers::pi / 180.0);
    for (int k = 1; k < halb; ++k) {
        // The window shrinks at the edges. With w = 1, bin 1 averages bins 1 and 2, and the
        // divisor below counts just those two.
        const auto von = std::size_t(std::max<std::int64_t>(1, k - w));
        const auto bis = std::size_t(std::min<std::int64_t>(halb - 1, k + w));
        const double x = cosGewichtet_[bis + 1] - cosGewichtet_[von];
        const double y = sinGewichtet_[bis + 1] - sinGewichtet_[von];
        const double kohaerenz = (summeC[bis + 1] - summeC[von]) / double(bis - von + 1);
        const double phase = std::atan2(y, x);
        gesamt += 1;
        if (kohaerenz >= schwelle && std::abs(phase) > 0.15) {
            // The turn grows from zero at the threshold to full strength at coherence 1. With the
            // default threshold 0.35 and strength 0.7, coherence 0.675 gives a factor of 0.5, so a
            // phase of 1 rad is turned by -0.35. The rotation leaves the bin's magnitude as it
            // was.
            double winkel = ((kohaerenz - schwelle) / spanne) * (-(phase * e_.staerke));
            winkel = std::min(std::max(winkel, -grenze), grenze);
            const double ar = realA_[k], ai = imagA_[k];
            const double cw = std::cos(winkel), sw = std::sin(winkel);
            realA_[k] = float(ar * cw - ai * sw);
            imagA_[k] = float(ar * sw + ai * cw);
            gedreht += 1;
        }
    }

    fftwf_complex* s = fft_->spektrum;
    s[0][0] = realA_[0];
    s[0][1] = 0;
    s[halb][0] = imagA_[0];
    s[halb][1] = 0;
    for (int k = 1; k < halb; ++k) {
        s[k][0] = realA_[k];
        s[k][1] = imagA_[k];
    }
    // The complex-to-real transform may overwrite its input, so the spectrum has to be refilled
    // for each frame.
    fftwf_execute(fft_->zurueck);
    // The doubled packed spectrum and the unscaled inverse give 2N times the input.
    constexpr float skala = 1.0f / 4096.0f;
    // Analysis and synthesis window together apply the squared Hann window, the same weight that
    // the stream adds up for its division.
    for (int i = 0; i < N; ++i) aus[i] = fft_->zeit[i] * skala * hann_[i];
}

PhasenStrom::PhasenStrom(const PhasenausrichtungEinstellungen& einstellungen, std::int64_t gesamtFrames)
    : n_(gesamtFrames) {
    if (einstellungen.aktiv && gesamtFrames > mindestFrames) {
        kern_ = PhasenKern::make(einstellungen);
        rahmen_.resize(PhasenKern::N);
    }
}

std::vector<float> PhasenStrom::einspeisen(const std::vector<float>& front, const std::vector<float>& zu) {
    // Without a kernel nothing is buffered or counted, so empfangen() stays 0.
    if (!kern_) return zu;
    const std::size_t k = std::min(front.size(), zu.size());
    front_.insert(front_.end(), front.begin(), front.begin() + std::ptrdiff_t(k));
    zu_.insert(zu_.end(), zu.begin(), zu.begin() + std::ptrdiff_t(k));
    aus_.resize(aus_.size() + k, 0.0f);
    gewicht_.resize(gewicht_.size() + k, 0.0f);
    empfangen_ += std::int64_t(k);
    const auto& hq = kern_->hannQuadrat();
    while (true) {
        // No further frame fits into the announced length, so all received samples are final. With
        // 5000 frames the last one starts at 2560, and samples from 4608 on keep their input
        // value.
        if (n_ < start_ + PhasenKern::N) {
            hoechstePufferFrames_ = std::max<std::int64_t>(hoechstePufferFrames_, std::int64_t(zu_.size()));
            return ausgeben(empfangen_);
        }
        // The next frame is incomplete and will add to samples from start_ on; only those before
        // it are final. After 3000 of 5000 samples, frames 0 and 512 are done and 1024 samples are
        // out.
        if (empfangen_ < start_ + PhasenKern::N) {
            hoechstePufferFrames_ = std::max<std::int64_t>(hoechstePufferFrames_, std::int64_t(zu_.size()));
            return ausgeben(std::min(empfangen_, start_));
        }
        const auto at = std::size_t(start_ - basis_);
        kern_->verarbeiten(front_.data() + at, zu_.data() + at, rahmen_.data());
        for (int i = 0; i < PhasenKern::N; ++i) {
            aus_[at + std::size_t(i)] += rahmen_[std::size_t(i)];
            gewicht_[at + std::size_t(i)] += hq[std::size_t(i)];
        }
        start_ += PhasenKern::hop;
    }
}

// Asking for samples beyond start_ before the end of the signal would release values that later
// frames still add to.
std::vector<float> PhasenStrom::ausgeben(std::int64_t bis) {
    if (!kern_ || ausgegeben_ >= bis) return {};
    bis = std::min(bis, empfangen_);
    const float g = 0.2f * kern_->wolaNorm();
    std::vector<float> out;
    out.reserve(std::size_t(std::max<std::int64_t>(bis - ausgegeben_, 0)));
    for (std::int64_t pos = ausgegeben_; pos < bis; ++pos) {
        const auto i = std::size_t(pos - basis_);
        const float w = gewicht_[i];
        // Where the overlap is thin, near the ends, the missing weight is filled with the input
        // instead of dividing by almost nothing. An unturned signal has aus = w * zu, so both
        // branches return zu.
        out.push_back(w >= g ? aus_[i] / w : aus_[i] / g + (1.0f - w / g) * zu_[i]);
    }
    ausgegeben_ = std::max(ausgegeben_, bis);
    // Samples from start_ on stay even when released, since the next frame reads them. The four
    // buffers share basis_ as their first position and must be trimmed together.
    const std::int64_t neueBasis = std::min(start_, bis);
    if (neueBasis > basis_) {
        const auto weg = std::ptrdiff_t(neueBasis - basis_);
        for (auto* puffer : {&front_, &zu_, &aus_, &gewicht_}) puffer->erase(puffer->begin(), puffer->begin() + weg);
        basis_ = neueBasis;
    }
    return out;
}

std::pair<std::vector<float>, double> DownmixPhasenausrichtung::ausrichten(
    const std::vector<float>& zu, const std::vector<float>& front, const PhasenausrichtungEinstellungen& einstellungen) {
    if (!einstellungen.aktiv || std::int64_t(zu.size()) <= mindestFrames || zu.size() != front.size())
        return {zu, 0.0};
    PhasenStrom strom(einstellungen, std::int64_t(zu.size()));
    if (!strom.kern()) return {zu, 0.0};
    auto out = strom.einspeisen(front, zu);
    auto rest = strom.ausgeben(strom.empfangen());
    out.insert(out.end(), rest.begin(), rest.end());
    const PhasenKern& kern = *strom.kern();
    return {std::move(out), kern.gesamt > 0 ? kern.gedreht / kern.gesamt : 0.0};
}

}  // namespace tarvello
