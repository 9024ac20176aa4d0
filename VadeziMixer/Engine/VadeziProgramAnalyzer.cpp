/*
 * Measures what a stereo source is like and turns the measures into five programme confidences.
 * FramePass collects windowed frames in batches, transforms them, updates running averages and
 * totals in frame order, and splits the power of each bin into an ambient and a primary part. Its
 * finish folds the totals into third-octave bands and shares, and assembleAnalysis joins them with
 * the measures of other passes. estimateConfidence scores the result by fixed ramps, and
 * fuseConfidence blends in semantic evidence when there is any. The helpers before the class hold
 * no state between calls, so threads may call them at once.
 */
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"

#include <functional>
#include <memory>
#include <numeric>

#include "VadeziMixer/Engine/WorkerCrew.h"

namespace tarvello::VadeziProgramAnalyzer {

namespace {

constexpr double analyzerFloor = VadeziMath::silenceFloor;
constexpr double sixthRootOfTwo = 1.122462048309373;
constexpr int analyzerBins = fftSize / 2 + 1;

// Linear from 0 at lo to 1 at hi and flat outside, so hi must be above lo. With lo 0.1 and hi
// 0.45, an x of 0.2 gives 0.1 / 0.35, about 0.29.
double confidenceRamp(double x, double lo, double hi) { return std::min(std::max((x - lo) / (hi - lo), 0.0), 1.0); }

// γ² of the cross-spectrum with the estimate's bias removed, floored at 0.
double correctedCoherenceSquared(double lxx, double lyy, double cxy) {
    // A negative cross term, from channels in antiphase, counts as no coherence. The division
    // below needs lxx * lyy above zero, which both callers check first.
    const double c = std::max(cxy, 0.0);
    const double g = std::min(c * c / (lxx * lyy), 1.0);
    // Rescaled so that 1 stays 1 and anything up to the bias becomes 0. For powers of 1 and a
    // cross term of 0.5, g is 0.25 and the result about 0.217.
    return std::max((g - 0.04264870931537598) / 0.957351290684624, 0.0);
}

}  // namespace

// The weights sum to 1, so smoothing keeps a flat spectrum at its level. smoothAcrossBins unrolls
// exactly five weights, so a kernel of another length needs that loop changed too.
const std::vector<double>& frequencyKernel() {
    static const std::vector<double> kernel{1.0 / 9, 2.0 / 9, 1.0 / 3, 2.0 / 9, 1.0 / 9};
    return kernel;
}

// Gain per bin: 0 up to 40 Hz, rising to 1 at 100 Hz, flat to 10 kHz, then falling to 0.4 at 16
// kHz and staying there. So 70 Hz gets 0.5 and 13 kHz gets 0.7. A negative bin count gives an
// empty vector.
std::vector<double> surroundBandShape(int bins, double binHz) {
    std::vector<double> shape(std::size_t(std::max(bins, 0)));
    for (int i = 0; i < bins; ++i) {
        const double f = binHz * i;
        const double b = f >= 100 ? 1 : (f <= 40 ? 0 : (f - 40) / 60);
        shape[std::size_t(i)] = f > 10000 ? b * (1 - 0.6 * std::min((f - 10000) / 6000, 1.0)) : b;
    }
    return shape;
}

void smoothAcrossBins(std::span<const double> x, std::span<double> y) {
    const auto& kernel = frequencyKernel();
    const std::int64_t n = std::int64_t(x.size()), k = std::int64_t(kernel.size());
    if (n == 0) return;
    if (std::int64_t(y.size()) < n) std::abort();
    const auto mirrored = [&](std::int64_t i) {
        double sum = 0;
        for (std::int64_t j = 0; j < k; ++j) {
            std::int64_t idx = i + j - k / 2;
            // Reflects about the end bins without repeating them: index -1 reads bin 1, and index
            // n reads bin n - 2. The clamp is for very short inputs: with n = 1, index -2 becomes
            // 2, then -2 again, and ends at 0.
            if (idx < 0) idx = -idx;
            if (idx >= n) idx = 2 * (n - 1) - idx;
            idx = std::clamp<std::int64_t>(idx, 0, n - 1);
            sum += kernel[std::size_t(j)] * x[std::size_t(idx)];
        }
        return sum;
    };
    // The three loops cover every index once, even for short inputs. With n = 3 the first takes 0
    // and 1, the middle one nothing, and the last takes 2, since its start is the larger of both
    // bounds.
    const std::int64_t edge = std::min<std::int64_t>(k / 2, n);
    for (std::int64_t i = 0; i < edge; ++i) y[std::size_t(i)] = mirrored(i);
    // Inside, no index needs mirroring: the same sums in the same order.
    const double k0 = kernel[0], k1 = kernel[1], k2 = kernel[2], k3 = kernel[3], k4 = kernel[4];
    for (std::int64_t i = edge; i < n - k / 2; ++i) {
        const double* p = x.data() + i - 2;
        double sum = 0;
        sum += k0 * p[0];
        sum += k1 * p[1];
        sum += k2 * p[2];
        sum += k3 * p[3];
        sum += k4 * p[4];
        y[std::size_t(i)] = sum;
    }
    for (std::int64_t i = std::max(edge, n - k / 2); i < n; ++i) y[std::size_t(i)] = mirrored(i);
}

// Magnitude coherence from 0 to 1. Powers whose product is at or below the floor give 0, which
// also keeps the division in the helper away from zero.
double correctedCoherence(double lxx, double lyy, double cxy) {
    if (lxx * lyy <= analyzerFloor) return 0;
    return std::sqrt(correctedCoherenceSquared(lxx, lyy, cxy));
}

// Power per channel that the two channels do not share: the smaller eigenvalue of their 2x2
// covariance matrix, with the bias-corrected coherence in the cross term. Full coherence gives 0,
// and no coherence gives the weaker channel's power.
double ambientPower(double lxx, double lyy, double cxy) {
    const double smaller = std::min(lxx, lyy);
    if (lxx * lyy <= analyzerFloor) return smaller;
    const double g2 = correctedCoherenceSquared(lxx, lyy, cxy);
    const double s = lxx + lyy;
    // Discriminant of the eigenvalue equation, with s the trace and lxx * lyy * (1 - g2) the
    // determinant. For powers of 1 and a cross term of 0.5, d is about 0.866 and the smaller root
    // about 0.535. Equal powers without coherence give 0, and rounding could push that below zero,
    // hence the test before the root.
    const double d = s * s - 4 * (lxx * lyy - lxx * lyy * g2);
    if (d <= 0) return smaller;
    return std::max(std::min((s - std::sqrt(d)) / 2, smaller), 0.0);
}

// Nearest centre by distance on a log scale. Centres must ascend, because the range test reads
// just the first and the last, and an empty list aborts. The outer bands reach a sixth of an
// octave past their centres.
std::optional<int> thirdOctaveIndex(double f, const std::vector<double>& centers) {
    if (centers.empty()) std::abort();
    // Written as !(f > 0) so that NaN is turned away along with zero and negative frequencies,
    // before the logarithm.
    if (!(f > 0) || f < centers.front() / sixthRootOfTwo || f > centers.back() * sixthRootOfTwo) return std::nullopt;
    const double lf = std::log10(f);
    int best = 0;
    double bestDistance = std::abs(lf - std::log10(centers[0]));
    for (std::size_t j = 1; j < centers.size(); ++j) {
        const double distance = std::abs(lf - std::log10(centers[j]));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = int(j);
        }
    }
    return best;
}

// Share of the envelope's fluctuation power that lies between low and high, in Hz, where rate is
// envelope values per second. Fewer than 16 values, a rate of zero or less, or a mean at the floor
// gives 0.
double modulationStrength(const std::vector<double>& x, double rate, double low, double high) {
    const std::size_t count = x.size();
    if (count < 16 || rate <= 0) return 0;
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(count);
    if (mean <= analyzerFloor) return 0;
    // Zero-padded to a power of two. For example, 100 values at 93.75 per second give size 128 and
    // bins 0.73 Hz apart, so a band of 2 to 8 Hz takes bins 3 to 10.
    int size = 2;
    while (std::size_t(size) < count) size *= 2;
    std::vector<double> re(std::size_t(size), 0.0), im(std::size_t(size), 0.0);
    for (std::size_t i = 0; i < count; ++i)
        re[i] = (x[i] - mean) * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(count)));
    VadeziFFT(size).forward(re, im);
    double total = 0, inBand = 0;
    // Starts at bin 1: the window is applied after the mean is removed, so some constant part can
    // come back in bin 0, and it is no modulation.
    for (int k = 1; k <= size / 2; ++k) {
        const double p = re[std::size_t(k)] * re[std::size_t(k)] + im[std::size_t(k)] * im[std::size_t(k)];
        total += p;
        const double f = k * rate / size;
        if (f >= low && f <= high) inBand += p;
    }
    return total > analyzerFloor ? std::min(inBand / total, 1.0) : 0;
}

// One minus the ratio of standard deviation to mean, clamped to 0..1. The values 1, 1, 1, 1, 6
// have mean 2 and deviation 2, which gives 0. Fewer than five values, or a mean at the floor,
// counts as fully steady.
double stationarityOf(const std::vector<double>& x) {
    if (x.size() < 5) return 1;
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(x.size());
    if (mean <= analyzerFloor) return 1;
    double squares = 0;
    for (double v : x) squares += (v - mean) * (v - mean);
    const double sigma = std::sqrt(squares / double(x.size()));
    return std::clamp(1 - sigma / mean, 0.0, 1.0);
}

VadeziProgramConfidence estimateConfidence(double speechShare, double lowShare, double highShare, double flatness,
                                           double crestDB, double /*transientDensity*/, double speechModulation,
                                           double stationarity, double correlation, double width,
                                           double ambientShare) {
    // Speech share ramp: 0 at a share of 0.2 and 1 from 0.45 upwards.
    const double s = std::min(std::max((speechShare - 0.2) * 4, 0.0), 1.0);
    const double mu = confidenceRamp(speechModulation, 0.35, 0.72);
    const double t = 1 - confidenceRamp(flatness, 0.1, 0.45);
    const double st = confidenceRamp(stationarity, 0.3, 0.75);
    // The four weights sum to 1, and the last factor gates them. With neither speech share nor
    // speech modulation, a narrow source with little bass scores at most 0.34 * 0.25 = 0.085.
    const double voice = (0.32 * s + 0.34 * mu + 0.17 * (1 - confidenceRamp(width, 0.05, 0.45)) +
                          0.17 * (1 - confidenceRamp(lowShare, 0.12, 0.38))) *
                         (0.25 + 0.75 * std::max(s, mu));
    const double music = (0.3 + 0.7 * t) * (0.28 * t + 0.26 * st + 0.24 * confidenceRamp(width, 0.04, 0.35) +
                                            0.22 * confidenceRamp(lowShare, 0.03, 0.16));
    // A product, so a crest factor of 13 dB or less gives 0 whatever the bass and the flatness
    // are.
    const double effects = (0.4 + 0.6 * confidenceRamp(lowShare, 0.15, 0.45)) * confidenceRamp(crestDB, 13, 20) *
                           (0.4 + 0.6 * confidenceRamp(flatness, 0.15, 0.45));
    const double ambience = 0.4 * confidenceRamp(ambientShare, 0.08, 0.45) + 0.22 * (1 - confidenceRamp(crestDB, 11, 18)) + 0.2 * st +
                            0.18 * (1 - confidenceRamp(std::abs(correlation), 0.55, 0.95));
    // The geometric mean needs voice and music together: if either is 0, the term vanishes. The
    // constant 0.1 stays, so the sum of cubes below is above zero and can be divided by.
    const double fullMix = 0.1 + (0.5 + 0.5 * confidenceRamp(highShare, 0.015, 0.09)) * std::sqrt(voice * music);
    // Cubing sharpens the contrast before the scores are normalised: a score twice as high as
    // another ends up with eight times its share.
    const auto cube = [](double v) {
        const double c = std::max(v, 0.0);
        return c * c * c;
    };
    const double v3 = cube(voice), m3 = cube(music), e3 = cube(effects), a3 = cube(ambience), f3 = cube(fullMix);
    const double sum = v3 + m3 + e3 + a3 + f3;
    return {v3 / sum, m3 / sum, e3 / sum, a3 / sum, f3 / sum};
}

// Blends 80 % of the measured confidence with 20 % of the semantic evidence, the latter first
// scaled to sum to 1. Without evidence the measured values come back unchanged.
VadeziProgramConfidence fuseConfidence(const VadeziProgramConfidence& d,
                                       const std::optional<VadeziSemanticEvidence>& semantic) {
    if (!semantic) return d;
    const double voiceS = semantic->speech;
    // The larger of two related classes counts rather than their sum, so evidence reported under
    // both is not counted twice.
    const double musicS = std::max(semantic->music, semantic->singing);
    const double effectsS = std::max(semantic->effects, semantic->percussion);
    const double ambienceS = semantic->ambience;
    const double fullMixS = std::sqrt(std::max(semantic->speech * musicS, 0.0));
    // With speech and music at 0.5 and the rest at 0, the full-mix evidence is 0.5 too, o is 1.5
    // and these three get a third each. When o is 0.05 or less, dividing by it would blow faint
    // evidence up to full weight, so the measured values stand.
    const double o = semantic->speech + musicS + effectsS + semantic->ambience + fullMixS;
    if (o <= 0.05) return d;
    VadeziProgramConfidence fused{0.8 * d.voice + 0.2 * (voiceS / o), 0.8 * d.music + 0.2 * (musicS / o),
                                  0.8 * d.effects + 0.2 * (effectsS / o), 0.8 * d.ambience + 0.2 * (ambienceS / o),
                                  0.8 * d.fullMix + 0.2 * (fullMixS / o)};
    const double sum = fused.sum();
    if (sum > analyzerFloor) {
        fused.voice /= sum;
        fused.music /= sum;
        fused.effects /= sum;
        fused.ambience /= sum;
        fused.fullMix /= sum;
    }
    return fused;
}

namespace {

// A frame waiting in its batch, with what the steps of its batch leave for the next.
struct FramePassSlot {
    std::vector<double> left, right;
    VadeziFFTForwardWorkspace workspace{fftSize};
    // The first three are copies of the running averages as they stood after this frame, and the
    // next three are the same smoothed across bins. framePowers is the frame's own power over both
    // channels, and ambientParts the portion of it judged ambient.
    std::vector<double> lxx, lyy, cxy, sxx, syy, sxy, framePowers, ambientParts;
    FramePassSlot()
        : left(fftSize, 0.0), right(fftSize, 0.0), lxx(analyzerBins), lyy(analyzerBins), cxy(analyzerBins),
          sxx(analyzerBins), syy(analyzerBins), sxy(analyzerBins), framePowers(analyzerBins), ambientParts(analyzerBins) {}
};

// Also caps the crew, since a batch offers no more pieces than frames. Memory grows with it, as
// every slot holds its own buffers and workspace.
constexpr std::size_t framePassBatch = 32;

}  // namespace

// State that lives across batches. The running averages, the previous magnitudes, the envelope and
// the totals depend on frame order and are written on the calling thread alone; in the parallel
// steps each piece writes just to its own slot.
struct FramePass::Sums {
    std::int64_t sampleCount = 0;
    double sampleRate = 0;
    // Weight of the old value in the recursive averages, set in the constructor from hop and
    // sample rate.
    double a = 0;
    VadeziFFT fft{fftSize};
    VadeziWindow window{fftSize, hopSize};
    std::vector<double> lxx, lyy, cxy, sumL, sumR, sumX, previous, shape;
    // One value per frame, silent frames included, so that its rate stays sampleRate / hopSize for
    // the modulation measure.
    std::vector<double> envelope;
    double ambient = 0, primary = 0, shapedAmbient = 0, fluxSum = 0, nonSilent = 0;
    std::vector<FramePassSlot> slots;
    std::size_t filled = 0;
    std::unique_ptr<WorkerCrew> crew;
};

FramePass::FramePass(std::int64_t sampleCount, double sampleRate, int busyBeside)
    : sums_(std::make_unique<Sums>()), left_(fftSize, 0.0), right_(fftSize, 0.0) {
    Sums& s = *sums_;
    s.sampleCount = sampleCount;
    s.sampleRate = sampleRate;
    // Decay over one hop for a time constant of smoothingSeconds. At 48 kHz that is exp(-512 /
    // 2880), about 0.84, so a new frame enters with a weight of about 0.16. The sample rate must
    // be above zero.
    s.a = std::exp(-double(hopSize) / (sampleRate * smoothingSeconds));
    for (auto* v : {&s.lxx, &s.lyy, &s.cxy, &s.sumL, &s.sumR, &s.sumX, &s.previous}) v->assign(analyzerBins, 0.0);
    s.shape = surroundBandShape(analyzerBins, sampleRate / fftSize);
    s.envelope.reserve(std::size_t(sampleCount / hopSize + 2));
    s.slots.resize(framePassBatch);
    // Takes the threads that other work leaves free, and a negative busyBeside counts as zero.
    s.crew = VadeziSideBySide::crewOfBudget(
        std::min(VadeziSideBySide::processorBudget() - std::max(busyBeside, 0), int(framePassBatch)));
}

// Defined here because the unique_ptr can destroy Sums only where that type is complete.
FramePass::~FramePass() = default;

const std::vector<double>& FramePass::window() const { return sums_->window.coefficients; }

void FramePass::addFrame() {
    Sums& s = *sums_;
    FramePassSlot& slot = s.slots[s.filled++];
    // Swapping avoids copying samples. The caller gets back the slot's former buffers, which after
    // the first batch hold an old frame, so a partly filled frame would mix in stale samples.
    std::swap(slot.left, left_);
    std::swap(slot.right, right_);
    if (s.filled == s.slots.size()) analyzeBatch();
}

// The transforms and the smoothing across bins of a batch's frames run side by
// side; the recursive averages and every sum advance in frame order, so the
// result is the same for any number of threads.
void FramePass::analyzeBatch() {
    Sums& s = *sums_;
    const std::size_t frames = s.filled;
    if (frames == 0) return;
    // Reset before the work starts. The count is kept in frames, and the next addFrame writes to
    // slot 0 again.
    s.filled = 0;
    const auto sideBySide = [&](const std::function<void(std::size_t)>& piece) {
        VadeziSideBySide::onCrew(s.crew.get(), frames, piece);
    };
    sideBySide([&](std::size_t f) {
        FramePassSlot& slot = s.slots[f];
        // The transform object is shared by the threads, while the spectra land in the slot's own
        // workspace.
        s.fft.forwardRealPair(slot.left.data(), slot.right.data(), slot.workspace);
    });
    const double a = s.a;
    // Local pointers, so that the stores below do not make the loop reload the arrays.
    double* const lxx = s.lxx.data();
    double* const lyy = s.lyy.data();
    double* const cxy = s.cxy.data();
    double* const sumL = s.sumL.data();
    double* const sumR = s.sumR.data();
    double* const sumX = s.sumX.data();
    double* const power = s.previous.data();  // read before it is overwritten, bin by bin
    for (std::size_t f = 0; f < frames; ++f) {
        FramePassSlot& slot = s.slots[f];
        const double* const aRe = slot.workspace.aRe.data();
        const double* const aIm = slot.workspace.aIm.data();
        const double* const bRe = slot.workspace.bRe.data();
        const double* const bIm = slot.workspace.bIm.data();
        double* const framePowers = slot.framePowers.data();
        double flux = 0, framePower = 0, magSum = 0;
        for (std::size_t k = 0; k < std::size_t(analyzerBins); ++k) {
            const double pl = aRe[k] * aRe[k] + aIm[k] * aIm[k];
            const double pr = bRe[k] * bRe[k] + bIm[k] * bIm[k];
            // Real part of the cross-spectrum: positive for channels in phase, negative in
            // antiphase, and zero at 90 degrees.
            const double x = aRe[k] * bRe[k] + aIm[k] * bIm[k];
            lxx[k] = (1 - a) * pl + a * lxx[k];
            lyy[k] = (1 - a) * pr + a * lyy[k];
            cxy[k] = (1 - a) * x + a * cxy[k];
            sumL[k] += pl;
            sumR[k] += pr;
            sumX[k] += x;
            const double mag = std::sqrt(pl + pr);
            // Flux counts rises in magnitude and ignores falls. The array named power holds the
            // previous frame's magnitudes, all zero at the start, so the first frame with sound
            // has a flux equal to its whole magnitude sum.
            flux += std::max(mag - power[k], 0.0);
            power[k] = mag;
            framePower += pl + pr;
            magSum += mag;
            framePowers[k] = pl + pr;
        }
        // The averages move on with the next frame, while the smoothing runs after this loop.
        // Without these copies all frames of the batch would be judged by the averages of its last
        // one.
        std::copy(s.lxx.begin(), s.lxx.end(), slot.lxx.begin());
        std::copy(s.lyy.begin(), s.lyy.end(), slot.lyy.begin());
        std::copy(s.cxy.begin(), s.cxy.end(), slot.cxy.begin());
        s.envelope.push_back(std::sqrt(framePower));
        // Silent frames are left out of both the flux sum and its divisor, so pauses do not dilute
        // the transient density.
        if (magSum > analyzerFloor) {
            s.nonSilent += 1;
            s.fluxSum += std::min(flux / magSum, 1.0);
        }
    }
    sideBySide([&](std::size_t f) {
        FramePassSlot& slot = s.slots[f];
        smoothAcrossBins(slot.lxx, slot.sxx);
        smoothAcrossBins(slot.lyy, slot.syy);
        smoothAcrossBins(slot.cxy, slot.sxy);
        for (std::size_t k = 0; k < std::size_t(analyzerBins); ++k) {
            const double total = slot.sxx[k] + slot.syy[k];
            const double p = slot.framePowers[k];
            // The ambient power is per channel, hence the factor 2 against the total of both.
            // Smoothed powers of 1 and a cross term of 0.5 give 2 * 0.535 / 2, so about 53 % of
            // this frame's power in the bin is ambient.
            slot.ambientParts[k] =
                total > analyzerFloor ? p * std::min(2 * ambientPower(slot.sxx[k], slot.syy[k], slot.sxy[k]) / total, 1.0)
                                      : 0;
        }
    });
    // Kept on one thread because floating-point sums depend on their order. Ambient and primary
    // add up to the whole power, and the shape is squared because it is an amplitude gain applied
    // to power.
    for (std::size_t f = 0; f < frames; ++f) {
        const FramePassSlot& slot = s.slots[f];
        for (std::size_t k = 0; k < std::size_t(analyzerBins); ++k) {
            const double part = slot.ambientParts[k];
            s.ambient += part;
            s.primary += slot.framePowers[k] - part;
            s.shapedAmbient += s.shape[k] * s.shape[k] * part;
        }
    }
}

FramePass::Spectral FramePass::finish() {
    analyzeBatch();
    const Sums& s = *sums_;
    Spectral out;
    const double totalL = std::accumulate(s.sumL.begin(), s.sumL.end(), 0.0);
    const double totalR = std::accumulate(s.sumR.begin(), s.sumR.end(), 0.0);
    // Positive when the left channel is stronger. The floors keep the logarithm finite, and two
    // silent channels give 0 dB.
    out.channelImbalanceDB = 10 * std::log10(std::max(totalL, analyzerFloor) / std::max(totalR, analyzerFloor));

    const auto& centers = VadeziMath::thirdOctaveCenters();
    const std::size_t bands = centers.size();
    std::vector<double> e(bands, 0.0), c(bands, 0.0), norm(bands, 0.0), el(bands, 0.0), er(bands, 0.0);
    const double binHz = s.sampleRate / fftSize;
    // Skips bin 0, the constant part. Bins are 23.4 Hz apart at 48 kHz, so narrow low bands can
    // stay empty, and bins outside the range of the centres are dropped.
    for (int k = 1; k < analyzerBins; ++k) {
        const auto j = thirdOctaveIndex(binHz * k, centers);
        if (!j) continue;
        const std::size_t b = std::size_t(*j), kk = std::size_t(k);
        e[b] += s.sumL[kk] + s.sumR[kk];
        c[b] += s.sumX[kk];
        // Summed bin by bin, so the cross sum cannot exceed it in size except by rounding. That
        // keeps the band correlation within -1..1, with the clamp for the rounding.
        norm[b] += std::sqrt(s.sumL[kk] * s.sumR[kk]);
        el[b] += s.sumL[kk];
        er[b] += s.sumR[kk];
    }
    out.bandCorrelation.resize(bands);
    for (std::size_t j = 0; j < bands; ++j) {
        // A channel 120 dB below the other in a band holds only the rounding
        // of the paired transform: no correlation to speak of.
        const bool oneSilent = std::min(el[j], er[j]) <= analyzerFloor * std::max(el[j], er[j]);
        out.bandCorrelation[j] = norm[j] > analyzerFloor && !oneSilent ? std::clamp(c[j] / norm[j], -1.0, 1.0) : 0;
    }

    const double v = std::accumulate(e.begin(), e.end(), 0.0);
    out.profile.thirdOctaveEnergy = e;
    if (v > analyzerFloor) {
        double weighted = 0;
        for (std::size_t j = 0; j < bands; ++j)
            if (e[j] > analyzerFloor) weighted += e[j] * centers[j];
        out.profile.centroidHz = weighted / v;
    }
    // Flatness is the geometric over the arithmetic mean of the bands that hold energy. Band
    // energies of 1 and 4 give 2 / 2.5 = 0.8, and equal bands give 1. Empty bands are skipped, as
    // the logarithm of zero would pull the result to 0.
    int q = 0;
    double y = 0, g = 0;
    for (double band : e)
        if (band > analyzerFloor) {
            ++q;
            y += band;
            g += std::log(band);
        }
    out.profile.flatness = q >= 1 && y > analyzerFloor ? std::exp(g / q) / (y / q) : 0;
    out.profile.rolloff95Hz = centers.back();
    double running = 0;
    for (std::size_t j = 0; j < bands; ++j) {
        // The first band at which the running sum reaches 95 % of the energy. Energies of 90, 4
        // and 6 run to 90, 94 and 100, so the third centre is taken.
        running += e[j];
        if (running >= 0.95 * v) {
            out.profile.rolloff95Hz = centers[j];
            break;
        }
    }
    // Bands count whole, by their centre. The shares need not sum to 1, since centres from 120 up
    // to 300 Hz and from 4 up to 8 kHz belong to none of them. In silence they keep their zero
    // defaults.
    if (v > analyzerFloor) {
        double low = 0, speech = 0, high = 0;
        for (std::size_t j = 0; j < bands; ++j) {
            if (centers[j] >= 0 && centers[j] < 120) low += e[j];
            if (centers[j] >= speechBand.low && centers[j] < speechBand.high) speech += e[j];
            if (centers[j] >= 8000 && centers[j] < 40000) high += e[j];
        }
        out.lowShare = low / v;
        out.speechShare = speech / v;
        out.highShare = high / v;
    }
    out.primaryEnergy = s.primary;
    out.ambientEnergy = s.ambient;
    out.shapedAmbientEnergy = s.shapedAmbient;
    // Looks for envelope movement between 2 and 8 Hz; the envelope has 93.75 values per second at
    // 48 kHz.
    out.speechModulation = modulationStrength(s.envelope, s.sampleRate / hopSize, 2, 8);
    out.stationarity = stationarityOf(s.envelope);
    out.transientDensity = s.nonSilent > 0 ? s.fluxSum / s.nonSilent : 0;
    return out;
}

VadeziSourceAnalysis assembleAnalysis(double sampleRate, std::int64_t sampleCount, const FramePass::Spectral& spectral,
                                      double broadbandCorrelation, double midSideEnergyRatio, double crestFactorDB,
                                      const VadeziLeqMResult& leqM, const LoudnessMeasurement& loudness,
                                      bool startsAtZero, bool endsAtZero,
                                      const std::optional<VadeziSemanticEvidence>& semanticEvidence) {
    VadeziSourceAnalysis analysis;
    analysis.sampleRate = sampleRate;
    analysis.sampleCount = sampleCount;
    analysis.broadbandCorrelation = broadbandCorrelation;
    analysis.bandCorrelation = spectral.bandCorrelation;
    analysis.midSideEnergyRatio = midSideEnergyRatio;
    analysis.channelImbalanceDB = spectral.channelImbalanceDB;
    // Maps the side-to-mid ratio to a width: 0 for mono, 0.4 for a ratio of 0.25, and 1 once the
    // side is as strong as the mid.
    analysis.stereoWidth = std::min(2 * midSideEnergyRatio / (midSideEnergyRatio + 1), 1.0);
    analysis.crestFactorDB = crestFactorDB;
    analysis.transientDensity = spectral.transientDensity;
    analysis.speechModulation = spectral.speechModulation;
    analysis.stationarity = spectral.stationarity;
    analysis.spectral = spectral.profile;
    analysis.lowFrequencyShare = spectral.lowShare;
    analysis.speechBandShare = spectral.speechShare;
    analysis.highFrequencyShare = spectral.highShare;
    analysis.primaryEnergy = spectral.primaryEnergy;
    analysis.ambientEnergy = spectral.ambientEnergy;
    analysis.shapedAmbientEnergy = spectral.shapedAmbientEnergy;
    analysis.leqM = leqM;
    analysis.integratedLUFS = loudness.integratedLUFS;
    analysis.samplePeakDBFS = loudness.samplePeakDBFS;
    analysis.truePeakDBTP = loudness.truePeakDBTP;
    analysis.startsAtZero = startsAtZero;
    analysis.endsAtZero = endsAtZero;
    const double totalEnergy = spectral.primaryEnergy + spectral.ambientEnergy;
    // The confidences come last because they draw on the width computed above. The ambient share
    // is 0 when there is next to no energy to divide by.
    const auto deterministic = estimateConfidence(
        spectral.speechShare, spectral.lowShare, spectral.highShare, spectral.profile.flatness, crestFactorDB,
        spectral.transientDensity, spectral.speechModulation, spectral.stationarity, broadbandCorrelation,
        analysis.stereoWidth, totalEnergy > analyzerFloor ? spectral.ambientEnergy / totalEnergy : 0);
    analysis.confidence = fuseConfidence(deterministic, semanticEvidence);
    return analysis;
}

}  // namespace tarvello::VadeziProgramAnalyzer
