/*
 * Runs six passes over a pair of sample readers and hands their results to assembleAnalysis. The
 * frame pass cuts the source into overlapping windowed frames and feeds them to a FramePass; the
 * others measure correlation, mid/side balance, crest factor, weighted level and loudness. Each
 * pass writes to its own local variable, so they can run on separate threads without locks, and
 * the results are put together after all of them are done. Cancelling leaves the analysis by an
 * exception, so no partial record is returned. The analyze overloads are thin entries to the same
 * path without a cancel check.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziSemanticEvidence.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"
#include "VadeziMixer/Engine/VadeziSourceAnalysis.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {

// Looks at a stereo source once, before the upmix, and condenses it into its
// source analysis; owns the STFT grid and the spectral helpers the engine and
// the quality checks share.
namespace VadeziProgramAnalyzer {

// With a hop of a quarter of this, four frames cover each sample. Buffer sizes, bin spacing and
// band sums all derive from it.
inline constexpr int fftSize = 2048;
inline constexpr int hopSize = 512;
// Time constant of the recursive power and cross-power averages. Changing it changes how far
// unrelated channels look coherent by chance, and with it the bias to be taken off.
inline constexpr double smoothingSeconds = 0.06;
struct FrequencyBand {
    double low;
    double high;
};
// Selects third-octave bands by their centres, with the low edge included and the high edge
// excluded.
inline constexpr FrequencyBand speechBand{300, 4000};
// Its reciprocal, about 0.04265, is the bias that the coherence correction subtracts. The
// correction holds it as a literal, along with one minus it, so the numbers have to change
// together.
inline constexpr double coherenceAverages = 23.44736842105263;
const std::vector<double>& frequencyKernel();

using CancelCheck = std::function<bool()>;
using Progress = std::function<void(double)>;

// The five confidences returned sum to 1.
VadeziProgramConfidence estimateConfidence(double speechShare, double lowShare, double highShare, double flatness,
                                           double crestDB, double transientDensity, double speechModulation,
                                           double stationarity, double correlation, double width, double ambientShare);
VadeziProgramConfidence fuseConfidence(const VadeziProgramConfidence& deterministic,
                                       const std::optional<VadeziSemanticEvidence>& semantic);
std::vector<double> surroundBandShape(int bins, double binHz);
// The output must be at least as long as the input, or the program aborts, and the two must not
// overlap: later bins read input values that earlier writes would have changed.
void smoothAcrossBins(std::span<const double> input, std::span<double> output);
double ambientPower(double lxx, double lyy, double cxy);
double correctedCoherence(double lxx, double lyy, double cxy);
std::optional<int> thirdOctaveIndex(double frequency, const std::vector<double>& centers);
double modulationStrength(const std::vector<double>& envelope, double rate, double low, double high);
double stationarityOf(const std::vector<double>& values);

// The frame pass and what follows from its sums, apart from the sample reads.
class FramePass {
public:
    // `busyBeside`: threads of the processor budget that other work keeps busy meanwhile.
    FramePass(std::int64_t sampleCount, double sampleRate, int busyBeside = 0);
    ~FramePass();
    // Buffers of fftSize samples, each frame to be filled whole: windowed samples, zeros outside the source.
    double* left() { return left_.data(); }
    // Ask for both pointers again after each addFrame, which swaps the buffers away; an old
    // pointer then leads into a waiting frame.
    double* right() { return right_.data(); }
    const std::vector<double>& window() const;
    void addFrame();

    // The energies are plain sums of squared magnitudes over bins and frames. They grow with the
    // length of the source, so they are meaningful as ratios to one another.
    struct Spectral {
        double channelImbalanceDB = 0;
        std::vector<double> bandCorrelation;
        VadeziSpectralProfile profile;
        double lowShare = 0, speechShare = 0, highShare = 0;
        double primaryEnergy = 0, ambientEnergy = 0, shapedAmbientEnergy = 0;
        double speechModulation = 0, stationarity = 0, transientDensity = 0;
    };
    // Analyses the frames still waiting in their batch first.
    Spectral finish();

private:
    // Works through the waiting frames, however many there are, and does nothing when there are
    // none.
    void analyzeBatch();
    struct Sums;
    std::unique_ptr<Sums> sums_;
    std::vector<double> left_, right_;
};

// Assembles the record from the measures of the passes.
VadeziSourceAnalysis assembleAnalysis(double sampleRate, std::int64_t sampleCount, const FramePass::Spectral& spectral,
                                      double broadbandCorrelation, double midSideEnergyRatio, double crestFactorDB,
                                      const VadeziLeqMResult& leqM, const LoudnessMeasurement& loudness,
                                      bool startsAtZero, bool endsAtZero,
                                      const std::optional<VadeziSemanticEvidence>& semanticEvidence);

// The passes of one analysis. The frame pass reads `left` and `right`; every
// other pass runs as `withReaders(pass)`, which hands it the readers it is to
// read (these, or a pair of its own). With `sideBySide` the passes run side by
// side, each whole on one thread, else one after the other.
template <VadeziSignalReadable L, VadeziSignalReadable R, class WithReaders>
VadeziSourceAnalysis analyzePasses(const L& left, const R& right, const WithReaders& withReaders, bool sideBySide,
                                   double sampleRate, const std::optional<VadeziSemanticEvidence>& semanticEvidence,
                                   const CancelCheck& isCancelled, const Progress& progress) {
    const std::int64_t n = left.count;
    if (right.count != n) std::abort();
    // In parallel runs several passes poll the same callback, so it goes through this wrapper.
    const CancelCheck poll = sideBySide ? VadeziSideBySide::oneAtATime(isCancelled) : isCancelled;
    // An empty check means the analysis cannot be cancelled.
    const auto cancelled = [&] { return poll && poll(); };

    FramePass::Spectral spectral;
    const auto framePass = [&] {
        // Beside the other five passes, the frame pass's crew takes what is left of the budget.
        FramePass pass(n, sampleRate, sideBySide ? 5 : 0);
        const auto& window = pass.window();
        // Starts a full frame before the source, so frame 0 is all zeros and the first samples get
        // as many frames as later ones. With n = 1000, m runs from 0 to 5 and the offsets from
        // -2048 to 512.
        for (std::int64_t m = 0; hopSize * m < n + fftSize;) {
            if (m % 16 == 0 && cancelled()) throw VadeziUpmixError::cancelled();
            const std::int64_t offset = hopSize * m - fftSize;
            double* l = pass.left();
            double* r = pass.right();
            // The part of the frame that lies inside the source. With n = 1000 and an offset of
            // 512, from is 0 and to is 488; with an offset of -1536, from is 1536 and to is 2048.
            const std::int64_t from = std::max<std::int64_t>(0, -offset), to = std::min<std::int64_t>(fftSize, n - offset);
            std::fill(l, l + from, 0.0);
            std::fill(r, r + from, 0.0);
            for (std::int64_t k = from; k < to; ++k) {
                l[k] = left[offset + k] * window[std::size_t(k)];
                r[k] = right[offset + k] * window[std::size_t(k)];
            }
            std::fill(l + std::max(to, from), l + fftSize, 0.0);
            std::fill(r + std::max(to, from), r + fftSize, 0.0);
            pass.addFrame();
            ++m;
            // Progress is reported by this pass alone, on the thread that runs it. The frames run
            // past the end of the source, so the fraction is capped at 1.
            if (m % 64 == 0 && progress)
                progress(std::min(double(hopSize * m) / double(std::max<std::int64_t>(n, 1)), 1.0));
        }
        // The loop polls every 16 frames, so this catches a cancel since then before the last
        // batch is worked through.
        if (cancelled()) throw VadeziUpmixError::cancelled();
        spectral = pass.finish();
    };

    double broadband = 0;
    const auto correlationPass = [&](const auto& sl, const auto& sr) { broadband = VadeziMath::correlation(sl, sr); };

    const double floor = VadeziMath::silenceFloor;
    // Side over mid energy. A source in one channel has equal mid and side and gives 1. With a
    // silent mid the floor stands in as divisor, which gives a large but finite ratio, and full
    // silence gives 0.
    double ratio = 0;
    const auto midSidePass = [&](const auto& sl, const auto& sr) {
        double mid = 0, side = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (i % 262144 == 0 && cancelled()) throw VadeziUpmixError::cancelled();
            const double a = sl[i], b = sr[i];
            const double md = (a + b) * 0.5, sd = (a - b) * 0.5;
            mid += md * md;
            side += sd * sd;
        }
        ratio = mid > floor ? side / mid : (side > floor ? side / floor : 0);
    };

    double crest = 0;
    const auto crestPass = [&](const auto& sl, const auto& sr) {
        const double peak = std::max(VadeziMath::peak(sl), VadeziMath::peak(sr));
        const double sumSquares = VadeziMath::energy(sl) + VadeziMath::energy(sr);
        // Pools both channels, hence 2 * n. The floor is a power, so its root is the matching
        // amplitude below. A sine of equal level in both channels gives about 3 dB, and silence
        // gives 0 dB because both sides sit at the floor.
        const double rms = std::sqrt(sumSquares / double(std::max<std::int64_t>(2 * n, 1)));
        crest = 20 * std::log10(std::max(peak, std::sqrt(floor)) / std::max(rms, std::sqrt(floor)));
    };

    VadeziLeqMResult leqM;
    const auto weightingPass = [&](const auto& sl, const auto& sr) {
        const VadeziWeightingFilter filter(sampleRate);
        std::vector<double> block(std::size_t(std::min<std::int64_t>(std::max<std::int64_t>(n, 1), 65536)));
        double weighted = 0;
        // Called for the left channel, then the right. The sum from the first call is passed into
        // the second stream, so the order of the reads and the running total are kept while each
        // channel has its own stream.
        const auto weigh = [&](const auto& signal) {
            VadeziWeightingEnergyStream stream(filter, weighted);
            for (std::int64_t at = 0; at < n; at += std::int64_t(block.size())) {
                const std::int64_t count = std::min<std::int64_t>(std::int64_t(block.size()), n - at);
                for (std::int64_t i = 0; i < count; ++i) block[std::size_t(i)] = signal[at + i];
                stream.add(std::span<const double>(block.data(), std::size_t(count)));
            }
            weighted = stream.finishSumSquares();
        };
        weigh(sl);
        weigh(sr);
        // The energies of both channels are added and divided by n, not 2 * n, so equal signals in
        // both read 3 dB higher than the same signal in one.
        const double meanSquare = weighted / double(std::max<std::int64_t>(n, 1));
        leqM = {10 * std::log10(std::max(meanSquare, floor)) + VadeziLeqMMeter::referenceSPLAt0dBFS, n,
                VadeziLeqMMeter::calibrationVerified};
    };

    LoudnessMeasurement loudness;
    const auto loudnessPass = [&](const auto& sl, const auto& sr) {
        LoudnessChunkAnalyzer meter(2, sampleRate);
        // Room for 65536 frames of two samples, matching the step of the loop below. The last
        // chunk is handed over at its true length.
        std::vector<float> interleaved(131072);
        for (std::int64_t at = 0; at < n; at += 65536) {
            const std::int64_t frames = std::min<std::int64_t>(65536, n - at);
            for (std::int64_t i = 0; i < frames; ++i) {
                interleaved[std::size_t(2 * i)] = float(sl[at + i]);
                interleaved[std::size_t(2 * i + 1)] = float(sr[at + i]);
            }
            meter.process(std::span<const float>(interleaved.data(), std::size_t(2 * frames)));
        }
        loudness = meter.finish();
    };

    // The closure refers to the pass and to withReaders instead of copying them. Both outlive the
    // list of passes, which is used up within this function.
    const auto reading = [&](const auto& pass) { return [&withReaders, &pass] { withReaders(pass); }; };
    const std::vector<std::function<void()>> passes{framePass,          reading(correlationPass), reading(midSidePass),
                                                    reading(crestPass), reading(weightingPass),   reading(loudnessPass)};
    if (sideBySide) {
        VadeziSideBySide::run(passes);
    } else {
        for (const auto& pass : passes) pass();
    }
    // Catches a cancel that came after a pass had polled for the last time, or during one that
    // does not poll.
    if (cancelled()) throw VadeziUpmixError::cancelled();

    // Exact comparison with zero in both channels. An empty source counts as starting and ending
    // at zero, and testing n first avoids reading a sample that does not exist.
    const bool startsAtZero = n == 0 || (left[0] == 0.0 && right[0] == 0.0);
    const bool endsAtZero = n == 0 || (left[n - 1] == 0.0 && right[n - 1] == 0.0);
    return assembleAnalysis(sampleRate, n, spectral, broadband, ratio, crest, leqM, loudness, startsAtZero, endsAtZero,
                            semanticEvidence);
}


// Both sources hold the same number of samples. Throws VadeziUpmixError
// (cancelled) and LoudnessMeasurementError. Every pass reads in ascending order.
// Views of memory are read by the passes side by side; other readers serve
// one pass after the other.
template <VadeziSignalReadable L, VadeziSignalReadable R>
VadeziSourceAnalysis analyzeCancellable(const L& left, const R& right, double sampleRate,
                                        const std::optional<VadeziSemanticEvidence>& semanticEvidence,
                                        const CancelCheck& isCancelled, const Progress& progress = {}) {
    constexpr bool sideBySide = std::is_same_v<L, VadeziSignalView> && std::is_same_v<R, VadeziSignalView>;
    // Hands the very same two readers to each pass, so they are read from the start several times
    // over.
    const auto same = [&](const auto& pass) { pass(left, right); };
    return analyzePasses(left, right, same, sideBySide, sampleRate, semanticEvidence, isCancelled, progress);
}

inline VadeziSourceAnalysis analyze(const VadeziSignalView& left, const VadeziSignalView& right, double sampleRate,
                                    const std::optional<VadeziSemanticEvidence>& semanticEvidence,
                                    const Progress& progress = {}) {
    // The empty braces are the cancel check, so this entry does not throw for cancelling.
    return analyzeCancellable(left, right, sampleRate, semanticEvidence, {}, progress);
}

inline VadeziSourceAnalysis analyze(const std::vector<double>& left, const std::vector<double>& right,
                                    double sampleRate, const std::optional<VadeziSemanticEvidence>& semanticEvidence,
                                    const Progress& progress = {}) {
    // Wraps the vectors as signal views, which also selects the parallel run. Both vectors must
    // have the same length, or analyzePasses aborts.
    return analyze(VadeziSignalView(std::span<const double>(left)), VadeziSignalView(std::span<const double>(right)),
                   sampleRate, semanticEvidence, progress);
}

}  // namespace VadeziProgramAnalyzer

}  // namespace tarvello
