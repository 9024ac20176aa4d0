/*
 * Measures an upmix against its stereo source and builds the quality report from the figures.
 * Spatial measures (fold-down, surround, centre, LFE, speech and dialogue balance) run first, on
 * the channels before the contour; peaks, loudness, correlations and anomalies then run on the
 * final channels with the coherent gain applied. Gates are formed last, once both groups are
 * complete. Measures run side by side, so each piece writes its own variables and shared results
 * are read only after the run returns. The array overloads wrap their input in views and call the
 * same code.
 */
#include "VadeziMixer/VadeziQC/VadeziQC.h"

#include <algorithm>
#include <cstdio>

#include "Platform/Text/PlainNumbers.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"

namespace tarvello::VadeziQC {

namespace {

// Serves twice: as a lower clamp that keeps zero out of log10, and as the level at or below which
// a reference energy counts as silence.
constexpr double qcFloor = VadeziMath::silenceFloor;
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// An empty callback means the work cannot be cancelled.
bool qcCancelled(const CancelCheck& isCancelled) { return isCancelled && isCancelled(); }

double energyOf(const ChannelViews& channels, VadeziChannel channel, const ReleasePages& release) {
    return VadeziMath::energy(viewOf(channels, channel), release);
}

// Lets an array overload reuse the view-based measure; decltype(auto) hands back the body's result
// with its exact type.
template <class Body>
decltype(auto) withArrayViews(const ChannelArrays& channels, Body&& body) {
    return withVadeziChannelViews(channels, std::forward<Body>(body));
}

VadeziSignalView arrayView(const std::vector<double>& samples) {
    return VadeziSignalView(std::span<const double>(samples));
}

}  // namespace

// A channel absent from the map reads as an empty view, so measures can ask for a layout's
// channels without testing for each one and without inserting into the map.
VadeziSignalView viewOf(const ChannelViews& channels, VadeziChannel channel) {
    const auto found = channels.find(channel);
    return found == channels.end() ? VadeziSignalView::empty : found->second;
}

// The left channel's length sets how many samples are written, so both output buffers must hold at
// least that many.
void stereoDownmix(const ChannelViews& channels, VadeziLayout layout, double* left, double* right) {
    const std::int64_t n = viewOf(channels, VadeziChannel::left).count;
    const FoldDown fold(channels, layout);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto [l, r] = fold(i);
        left[i] = l;
        right[i] = r;
    }
}

std::pair<std::vector<double>, std::vector<double>> stereoDownmix(const ChannelArrays& channels, VadeziLayout layout) {
    return withArrayViews(channels, [&](const ChannelViews& views) {
        const auto n = std::size_t(viewOf(views, VadeziChannel::left).count);
        std::vector<double> left(n), right(n);
        stereoDownmix(views, layout, left.data(), right.data());
        return std::pair{std::move(left), std::move(right)};
    });
}

// Compares source energies S with fold-down energies D band by band, from 100 Hz to 10 kHz. Both
// vectors need an entry for each centre frequency. S = 2 and D = 1 give a deviation of -3.01 dB. A
// silent source has no band above the threshold, which leaves all three results at zero.
void compareBands(const std::vector<double>& S, const std::vector<double>& D, VadeziDownmixResult& result) {
    const auto& centers = VadeziMath::thirdOctaveCenters();
    double total = 0;
    for (double band : S) total += band;
    // One millionth of the total is 60 dB below it; quieter bands would otherwise yield large
    // deviations from energies that hardly matter.
    const double threshold = 1e-6 * total;
    result.worstThirdOctaveDeviationDB = 0;
    result.worstThirdOctaveCenterHz = 0;
    result.worstBandDropDB = 0;
    for (std::size_t b = 0; b < centers.size(); ++b) {
        if (centers[b] < 100 || centers[b] > 10000 || !(S[b] > threshold)) continue;
        const double dev = 10 * std::log10(std::max(D[b], qcFloor) / std::max(S[b], qcFloor));
        // Sizes are compared without sign but the signed value is stored, so the direction is
        // kept. On a tie the lower band stays.
        if (std::abs(dev) > std::abs(result.worstThirdOctaveDeviationDB)) {
            result.worstThirdOctaveDeviationDB = dev;
            result.worstThirdOctaveCenterHz = centers[b];
        }
        // Tracked apart because the largest deviation may be a boost: with bands at +4 dB and -3
        // dB the deviation is +4 and the drop -3.
        if (dev < result.worstBandDropDB) result.worstBandDropDB = dev;
    }
}

// Folds the render down to stereo in scratch buffers, then compares it with the source in total
// energy, in third-octave bands and by correlation. Cancellation leaves by exception. A non-null
// sourceBands receives the source's band energies, so that the caller need not compute them again.
VadeziDownmixResult evaluateDownmix(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                                    const ChannelViews& rendered, VadeziLayout layout, double sampleRate,
                                    const VadeziScratchAllocator& scratch, const CancelCheck& isCancelled,
                                    std::vector<double>* sourceBands) {
    const std::int64_t n = viewOf(rendered, VadeziChannel::left).count;
    const auto dLBuffer = scratch.buffer(n);
    const auto dRBuffer = scratch.buffer(n);
    stereoDownmix(rendered, layout, dLBuffer->samples().data(), dRBuffer->samples().data());
    const VadeziSignalView dL(dLBuffer), dR(dRBuffer);
    // Cancellation is tested again after each spectral pass, so bands from an interrupted pass are
    // not compared or handed to the caller.
    if (qcCancelled(isCancelled)) throw VadeziUpmixError::cancelled();
    VadeziDownmixResult result;
    const double eSL = VadeziMath::energy(sourceLeft, {}), eSR = VadeziMath::energy(sourceRight, {});
    // Both energies are clamped, so a silent source with a silent render gives a ratio of 1 and 0
    // dB instead of a division by zero.
    result.broadbandDeviationDB = 10 * std::log10(std::max(VadeziMath::energy(dL, {}) + VadeziMath::energy(dR, {}), qcFloor) /
                                                  std::max(eSL + eSR, qcFloor));
    const auto S = thirdOctaveEnergy(sourceLeft, sourceRight, sampleRate, spectralAnalysisFrameCount, isCancelled);
    if (qcCancelled(isCancelled)) throw VadeziUpmixError::cancelled();
    const auto D = thirdOctaveEnergy(dL, dR, sampleRate, spectralAnalysisFrameCount, isCancelled);
    if (qcCancelled(isCancelled)) throw VadeziUpmixError::cancelled();
    compareBands(S, D, result);
    if (sourceBands) *sourceBands = S;
    double sum = 0;
    int terms = 0;
    // A side whose source is silent has nothing to correlate with and is left out of the mean.
    // Values of 0.98 and 0.94 average to 0.96; with only the left side active the result is the
    // left value alone, and with neither it is 1.0.
    if (eSL > qcFloor) sum += VadeziMath::correlation(dL, sourceLeft, {}), ++terms;
    if (eSR > qcFloor) sum += VadeziMath::correlation(dR, sourceRight, {}), ++terms;
    result.correlation = terms ? sum / terms : 1.0;
    // The mono comparison spans the left source's length. A shorter right source or a shorter
    // render is filled with zeros, so missing material lowers the correlation instead of being
    // read out of bounds.
    const std::int64_t m = sourceLeft.count;
    const auto monoSourceBuffer = scratch.buffer(m);
    const auto monoDownBuffer = scratch.buffer(m);
    double* ms = monoSourceBuffer->samples().data();
    double* md = monoDownBuffer->samples().data();
    for (std::int64_t i = 0; i < m; ++i) {
        const double r = i < sourceRight.count ? sourceRight[i] : 0.0;
        ms[i] = (sourceLeft[i] + r) * 0.5;
        md[i] = i < n ? (dL[i] + dR[i]) * 0.5 : 0.0;
    }
    result.monoCorrelation =
        VadeziMath::correlation(VadeziSignalView(monoDownBuffer), VadeziSignalView(monoSourceBuffer), {});
    return result;
}

VadeziDownmixResult evaluateDownmix(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                                    const ChannelArrays& rendered, VadeziLayout layout, double sampleRate) {
    return withArrayViews(rendered, [&](const ChannelViews& views) {
        return evaluateDownmix(arrayView(sourceLeft), arrayView(sourceRight), views, layout, sampleRate,
                               VadeziScratchAllocator::inMemory);
    });
}

// Ratio of summed surround energy to summed front energy in dB: 1 against 4 gives -6.02. A silent
// front returns minus infinity even when the surrounds carry signal, while silent surrounds are
// clamped to the floor.
double surroundToFrontDB(const ChannelViews& channels, VadeziLayout layout, const ReleasePages& release) {
    double s = 0;
    for (VadeziChannel channel : VadeziUpmixEngine::surroundChannels(layout)) s += energyOf(channels, channel, release);
    double f = 0;
    for (VadeziChannel channel : VadeziUpmixEngine::frontChannels(layout)) f += energyOf(channels, channel, release);
    return f > qcFloor ? 10 * std::log10(std::max(s, qcFloor) / f) : minusInfinity;
}

double surroundToFrontDB(const ChannelArrays& channels, VadeziLayout layout) {
    return withArrayViews(channels, [&](const ChannelViews& v) { return surroundToFrontDB(v, layout); });
}

// Centre energy against left plus right: 2 against 1 gives +3.01 dB. With silent sides the result
// is plus infinity, the opposite of the surround and LFE ratios, because a centre without sides
// counts as fully dominant.
double centerDominanceDB(const ChannelViews& channels, const ReleasePages& release) {
    const double c = energyOf(channels, VadeziChannel::center, release);
    const double lr = energyOf(channels, VadeziChannel::left, release) + energyOf(channels, VadeziChannel::right, release);
    return lr > qcFloor ? 10 * std::log10(std::max(c, qcFloor) / lr) : std::numeric_limits<double>::infinity();
}

double centerDominanceDB(const ChannelArrays& channels) {
    return withArrayViews(channels, [&](const ChannelViews& v) { return centerDominanceDB(v); });
}

// Compares low-frequency energy in the LFE with that of left, right and centre together. Screen
// channels missing from the map are left out, and a missing LFE is measured as an empty view.
double lfeToScreenLowDB(const ChannelViews& channels, double sampleRate, const CancelCheck& isCancelled,
                        const ReleasePages& release) {
    std::vector<VadeziSignalView> screen;
    for (VadeziChannel channel : {VadeziChannel::left, VadeziChannel::right, VadeziChannel::center})
        if (channels.contains(channel)) screen.push_back(channels.at(channel));
    const double s = lowFrequencyEnergy(screen, sampleRate, isCancelled, release);
    double l = lowFrequencyEnergy({viewOf(channels, VadeziChannel::lfe)}, sampleRate, isCancelled, release);
    // After a cancellation the sum may cover only part of the signal, so it is discarded. The
    // number returned then is no measurement; the caller has to test for cancellation itself.
    if (qcCancelled(isCancelled)) l = 0;
    return s > qcFloor ? 10 * std::log10(std::max(l, qcFloor) / s) : minusInfinity;
}

double lfeToScreenLowDB(const ChannelArrays& channels, double sampleRate) {
    return withArrayViews(channels, [&](const ChannelViews& v) { return lfeToScreenLowDB(v, sampleRate); });
}

// Surround channels first, then front ones: the channels whose band energies the speech ratio
// needs.
std::vector<VadeziChannel> speechBandChannels(VadeziLayout layout) {
    auto list = VadeziUpmixEngine::surroundChannels(layout);
    for (VadeziChannel channel : VadeziUpmixEngine::frontChannels(layout)) list.push_back(channel);
    return list;
}

// Adds up the bands whose centres lie within the speech range, both limits included, then forms
// the surround to front ratio. A channel without an entry contributes zero, and a band vector
// shorter than the list of centres is read only to its end.
double speechBandSurroundToFrontOfBands(const std::map<VadeziChannel, std::vector<double>>& bands, VadeziLayout layout) {
    const auto& centers = VadeziMath::thirdOctaveCenters();
    const auto band = VadeziProgramAnalyzer::speechBand;
    const auto speechSum = [&](VadeziChannel channel) {
        const auto found = bands.find(channel);
        double sum = 0;
        if (found == bands.end()) return sum;
        for (std::size_t b = 0; b < centers.size() && b < found->second.size(); ++b)
            if (centers[b] >= band.low && centers[b] <= band.high) sum += found->second[b];
        return sum;
    };
    double s = 0, f = 0;
    for (VadeziChannel channel : VadeziUpmixEngine::surroundChannels(layout)) s += speechSum(channel);
    for (VadeziChannel channel : VadeziUpmixEngine::frontChannels(layout)) f += speechSum(channel);
    return f > qcFloor ? 10 * std::log10(std::max(s, qcFloor) / f) : minusInfinity;
}

double speechBandSurroundToFrontDB(const ChannelViews& channels, VadeziLayout layout, double sampleRate,
                                   const CancelCheck& isCancelled, const ReleasePages& release) {
    std::map<VadeziChannel, std::vector<double>> bands;
    for (VadeziChannel channel : speechBandChannels(layout)) {
        // Only the band sums are kept for each channel, so resident pages can be given back before
        // the next channel is read.
        bands[channel] = thirdOctaveEnergy(viewOf(channels, channel), sampleRate, isCancelled, release);
        if (release) release();
    }
    return speechBandSurroundToFrontOfBands(bands, layout);
}

double speechBandSurroundToFrontDB(const ChannelArrays& channels, VadeziLayout layout, double sampleRate) {
    return withArrayViews(channels,
                          [&](const ChannelViews& v) { return speechBandSurroundToFrontDB(v, layout, sampleRate); });
}

// Finds the largest rise of the front over the source among bands from 2 kHz upwards. Energies of
// 1 and 1.12 give about +0.49 dB. The result is negative when each counted band became quieter.
double brighteningOfBands(const std::vector<double>& src, const std::vector<double>& front) {
    const auto& centers = VadeziMath::thirdOctaveCenters();
    double total = 0;
    for (double b : src) total += b;
    const double threshold = 1e-6 * total;
    double largest = minusInfinity;
    for (std::size_t b = 0; b < centers.size(); ++b) {
        if (centers[b] < 2000 || !(src[b] > threshold)) continue;
        largest = std::max(largest, 10 * std::log10(std::max(front[b], qcFloor) / std::max(src[b], qcFloor)));
    }
    // No band counted leaves minus infinity, which is reported as 0: no brightening.
    return std::isfinite(largest) ? largest : 0.0;
}

// The centre's band energies are added to those of left and right as plain power sums. The
// leftRight vector is taken by value because the sum is built inside it.
double brighteningOfScreen(const std::vector<double>& source, std::vector<double> leftRight,
                           const std::vector<double>& centre) {
    for (std::size_t b = 0; b < leftRight.size() && b < centre.size(); ++b) leftRight[b] += centre[b];
    return brighteningOfBands(source, leftRight);
}

double frontBrighteningDB(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                          const ChannelArrays& channels, double sampleRate) {
    return withArrayViews(channels, [&](const ChannelViews& v) {
        return frontBrighteningDB(arrayView(sourceLeft), arrayView(sourceRight), v, sampleRate);
    });
}

namespace {

// Screen and surround power in the cells of each hop, which `selectCells`
// names hop by hop in order; −∞ when there are none.
double dialogueProtectionOfSelection(const std::function<void(std::int64_t, std::vector<std::size_t>&)>& selectCells,
                                     std::int64_t fr, const ChannelViews& channels, VadeziLayout layout,
                                     const CancelCheck& isCancelled, const ReleasePages& release) {
    constexpr int N = VadeziProgramAnalyzer::fftSize, H = VadeziProgramAnalyzer::hopSize;
    // A programme shorter than one transform cannot fill a window and gets the same minus infinity
    // as one without dialogue cells.
    if (fr < N) return minusInfinity;
    std::vector<VadeziSignalView> screen, surround;
    for (VadeziChannel channel : VadeziUpmixEngine::frontChannels(layout))
        if (channels.contains(channel)) screen.push_back(channels.at(channel));
    for (VadeziChannel channel : VadeziUpmixEngine::surroundChannels(layout))
        if (channels.contains(channel)) surround.push_back(channels.at(channel));
    // The ratio needs both groups; without one of them the transforms would be wasted work.
    if (screen.empty() || surround.empty()) return minusInfinity;
    const VadeziFFT fft(N);
    VadeziFFTForwardWorkspace workspace(N);
    const auto window = VadeziWindow(N, H).coefficients;
    // The transform takes two real signals at once. Each view goes in as the first and silence as
    // the second, so only the a-side of the workspace is read.
    std::vector<double> zeros(N, 0.0), x(N);
    std::vector<std::size_t> selected;
    double screenSum = 0, surroundSum = 0;
    std::int64_t selectedCount = 0, frames = 0;
    // Sums the windowed spectral power of a group over the currently selected bins. It reads
    // `selected` by reference, so the selector must have filled it for this hop first.
    const auto power = [&](const std::vector<VadeziSignalView>& group, std::int64_t from) {
        double sum = 0;
        for (const auto& view : group) {
            for (int m = 0; m < N; ++m) {
                const std::int64_t i = from + m;
                // Frames overlap both ends of the programme, and views may differ in length;
                // positions outside a view count as silence.
                x[std::size_t(m)] = i >= 0 && i < view.count ? view[i] * window[std::size_t(m)] : 0.0;
            }
            fft.forwardRealPair(x.data(), zeros.data(), workspace);
            for (std::size_t k : selected) sum += workspace.aRe[k] * workspace.aRe[k] + workspace.aIm[k] * workspace.aIm[k];
        }
        return sum;
    };
    // Frames start one window before the signal and continue until the start passes the end, so
    // edge samples are covered by as many windows as inner ones. With N = 8, H = 4 and 10 samples,
    // K runs 0, 4, 8, 12, 16 and the frames start at -8, -4, 0, 4, 8.
    for (std::int64_t K = 0, hop = 0; K < N + fr; K += H, ++hop) {
        if (qcCancelled(isCancelled)) return minusInfinity;
        // Called for each hop, even where nothing ends up selected, because a selector may carry
        // smoothing from one hop to the next.
        selectCells(hop, selected);
        if (!selected.empty()) {
            selectedCount += std::int64_t(selected.size());
            screenSum += power(screen, K - N);
            surroundSum += power(surround, K - N);
        }
        ++frames;
        if (frames % 4096 == 0 && release) release();
    }
    // Written as a negated comparison so that a NaN sum also ends in minus infinity.
    if (selectedCount == 0 || !(screenSum > qcFloor)) return minusInfinity;
    return 10 * std::log10(std::max(surroundSum, qcFloor) / screenSum);
}

}  // namespace

// Finds the dialogue cells from the source itself, then measures the render in those cells. The
// callback must write N samples into each buffer from the given start, which is negative for the
// first hops. The selector keeps smoothing state, so its hops have to be requested in order from
// zero.
double dialogueProtectionOfFrames(const std::function<void(std::int64_t, double*, double*)>& fillSourceFrame,
                                  std::int64_t fr, const ChannelViews& channels, VadeziLayout layout,
                                  double sampleRate, const CancelCheck& isCancelled, const ReleasePages& release) {
    constexpr int N = VadeziProgramAnalyzer::fftSize, H = VadeziProgramAnalyzer::hopSize;
    if (fr < N) return minusInfinity;
    const VadeziFFT fft(N);
    VadeziFFTForwardWorkspace workspace(N);
    const auto window = VadeziWindow(N, H).coefficients;
    // One-pole decay per hop: when a hop lasts exactly as long as the smoothing time, alpha is
    // exp(-1), about 0.37, and the new frame weighs 0.63.
    const double alpha = std::exp(-double(H) / (sampleRate * VadeziProgramAnalyzer::smoothingSeconds));
    const std::size_t B = N / 2 + 1;
    const auto mask = VadeziUpmixEngine::speechBandMask(int(B), sampleRate / N);
    // The p arrays are the memory carried between hops; the s arrays are rewritten at each hop.
    std::vector<double> pll(B, 0.0), prr(B, 0.0), plr(B, 0.0), sll(B), srr(B), slr(B);
    std::vector<double> l(N), r(N);
    // The source's hops in order, with the smoothing the render's steering applies.
    const auto select = [&](std::int64_t hop, std::vector<std::size_t>& selected) {
        // The same start as K - N in the measuring loop, so the selected bins belong to the very
        // samples whose power is summed.
        fillSourceFrame(hop * H - N, l.data(), r.data());
        for (int m = 0; m < N; ++m) {
            l[std::size_t(m)] *= window[std::size_t(m)];
            r[std::size_t(m)] *= window[std::size_t(m)];
        }
        fft.forwardRealPair(l.data(), r.data(), workspace);
        for (std::size_t k = 0; k < B; ++k) {
            const double lr = workspace.aRe[k], li = workspace.aIm[k], rr = workspace.bRe[k], ri = workspace.bIm[k];
            pll[k] = (1 - alpha) * (lr * lr + li * li) + alpha * pll[k];
            prr[k] = (1 - alpha) * (rr * rr + ri * ri) + alpha * prr[k];
            // Real part of the left-right cross spectrum: positive where the sides agree in phase,
            // negative where they oppose each other.
            plr[k] = (1 - alpha) * (lr * rr + li * ri) + alpha * plr[k];
        }
        // Smoothing across bins goes into separate arrays; written back into the p arrays it would
        // spread further with each hop.
        VadeziProgramAnalyzer::smoothAcrossBins(pll, sll);
        VadeziProgramAnalyzer::smoothAcrossBins(prr, srr);
        VadeziProgramAnalyzer::smoothAcrossBins(plr, slr);
        selected.clear();
        for (std::size_t k = 0; k < B; ++k)
            if (VadeziUpmixEngine::isDialogueCell(mask[k], sll[k], srr[k], slr[k])) selected.push_back(k);
    };
    return dialogueProtectionOfSelection(select, fr, channels, layout, isCancelled, release);
}

// Takes the cells from a stored selection instead of analysing the source again, which spares one
// transform per hop.
double dialogueProtectionOfCells(const VadeziUpmixEngine::VadeziDialogueCells& cells, const ChannelViews& channels,
                                 VadeziLayout layout, const CancelCheck& isCancelled, const ReleasePages& release) {
    const auto select = [&](std::int64_t hop, std::vector<std::size_t>& selected) {
        // Hops past the stored ones must clear the list, or the cells of the previous hop would be
        // counted once more.
        if (hop < cells.hops) cells.cellsOf(hop, selected);
        else selected.clear();
    };
    return dialogueProtectionOfSelection(select, cells.sourceCount, channels, layout, isCancelled, release);
}

double dialogueProtectionDB(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                            const ChannelArrays& channels, VadeziLayout layout, double sampleRate) {
    return withArrayViews(channels, [&](const ChannelViews& v) {
        return dialogueProtectionDB(arrayView(sourceLeft), arrayView(sourceRight), v, layout, sampleRate);
    });
}

// Runs the measures that need the source or the channels before the contour and returns them
// together. Source offset comes first, then the independent pieces side by side, and last the
// ratios that combine band energies from several pieces. Throws when cancelled.
SpatialMeasurements evaluateSpatial(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                                    const ChannelViews& spatialChannels, VadeziLayout layout, double sampleRate,
                                    const VadeziScratchAllocator& scratch, const CancelCheck& isCancelled,
                                    const Progress& progress, const VadeziUpmixEngine::VadeziDialogueCells* dialogueCells) {
    const auto cancelCheck = [&] {
        if (qcCancelled(isCancelled)) throw VadeziUpmixError::cancelled();
    };
    const auto report = [&](double f) {
        if (progress) progress(f);
    };
    SpatialMeasurements m;
    m.sourceDC = std::max(std::abs(dcOffset(sourceLeft)), std::abs(dcOffset(sourceRight)));
    cancelCheck();
    report(0.05);
    // Independent measures of read-only views: side by side, each whole on one
    // thread. Band energies two measures share are made once.
    const CancelCheck poll = VadeziSideBySide::oneAtATime(isCancelled);
    // Declared outside the pieces because they outlive the run. Each is filled by a single piece
    // and read only after all of them have finished.
    std::vector<double> sourceBands, frontBands;
    std::map<VadeziChannel, std::vector<double>> channelBands;
    std::vector<std::function<void()>> pieces{
        [&] {
            m.downmix = evaluateDownmix(sourceLeft, sourceRight, spatialChannels, layout, sampleRate, scratch, poll,
                                        &sourceBands);
        },
        [&] {
            m.surroundRatio = surroundToFrontDB(spatialChannels, layout);
            m.centerDominance = centerDominanceDB(spatialChannels);
        },
        [&] { m.lfeRatio = lfeToScreenLowDB(spatialChannels, sampleRate, poll); },
        [&] {
            const std::int64_t sourceCount = std::min(sourceLeft.count, sourceRight.count);
            // Stored cells are used only if they were made for the same source length; otherwise
            // the hops would not line up and the cells are derived anew.
            m.dialogueRatio =
                dialogueCells && dialogueCells->sourceCount == sourceCount
                    ? dialogueProtectionOfCells(*dialogueCells, spatialChannels, layout, poll)
                    : dialogueProtectionDB(sourceLeft, sourceRight, spatialChannels, layout, sampleRate, poll);
        },
        [&] {
            frontBands = thirdOctaveEnergy(viewOf(spatialChannels, VadeziChannel::left),
                                           viewOf(spatialChannels, VadeziChannel::right), sampleRate,
                                           spectralAnalysisFrameCount, poll);
        },
    };
    // All map entries are created before the run. Inserting from several pieces at once would
    // corrupt the map, whereas filling separate existing entries does not conflict.
    for (VadeziChannel channel : speechBandChannels(layout)) channelBands[channel];
    // The channel is copied because the piece runs after its loop step has ended; `bands` refers
    // to the map's own element, which stays in place.
    for (auto& [channel, bands] : channelBands)
        pieces.push_back([&, channel = channel] { bands = thirdOctaveEnergy(viewOf(spatialChannels, channel), sampleRate, poll); });
    VadeziSideBySide::run(pieces);
    m.speechRatio = speechBandSurroundToFrontOfBands(channelBands, layout);
    // Needs the source bands from the fold-down piece and the centre's bands from its own piece,
    // hence the place after the run. The lookup with at() throws if the layout's front and
    // surround lists hold no centre.
    m.brightening = brighteningOfScreen(sourceBands, frontBands, channelBands.at(VadeziChannel::center));
    // Some measures answer a cancellation with an ordinary-looking number instead of an exception;
    // this check keeps such numbers from being returned.
    cancelCheck();
    report(0.3);
    report(0.6);
    return m;
}

// Scans each channel of the layout with the gain applied and returns readable lines, in layout
// order, for missing content, NaN, infinity, samples at or above full scale and a raised offset.
// An empty list means that none of these was found.
std::vector<std::string> anomalies(const ChannelViews& channels, VadeziLayout layout, double sourceDCOffset,
                                   double gain, const ReleasePages& release) {
    std::vector<std::string> lines;
    for (VadeziChannel channel : tarvello::channels(layout)) {
        const std::string name(rawValue(channel));
        const auto found = channels.find(channel);
        // Skipping the channel here also keeps the mean below from dividing by zero.
        if (found == channels.end() || found->second.count == 0) {
            lines.push_back(name + ": kein Inhalt");
            continue;
        }
        const VadeziSignalView& x = found->second;
        bool nan = false, inf = false;
        std::int64_t over = 0;
        double sum = 0;
        for (std::int64_t j = 0; j < x.count; ++j) {
            const double v = gain * x[j];
            // The three cases exclude each other: an infinite sample raises the Inf line and is
            // not counted among the samples over full scale.
            if (std::isnan(v)) nan = true;
            else if (std::isinf(v)) inf = true;
            else if (std::abs(v) >= 1.0) ++over;
            sum += v;
            if (j > 0 && j % VadeziMath::releaseStride == 0 && release) release();
        }
        if (nan) lines.push_back(name + ": NaN");
        if (inf) lines.push_back(name + ": Inf");
        if (over > 0) lines.push_back(name + ": " + std::to_string(over) + " Samples ≥ 0 dBFS");
        const double mean = sum / double(x.count);
        // The source's own offset plus 0.001 is tolerated: with 0.0020 in the source, a mean of
        // 0.0035 is reported and 0.0025 is not. A NaN sample makes the mean NaN, the comparison
        // fails, and only the NaN line appears.
        if (std::abs(mean) > std::abs(sourceDCOffset) + 0.001) {
            char text[160];
            plainSnprintf(text, sizeof text, "%s: Gleichspannung %.4f (Quelle %.4f)", name.c_str(), mean, sourceDCOffset);
            lines.emplace_back(text);
        }
        if (release) release();
    }
    return lines;
}

std::vector<std::string> anomalies(const ChannelArrays& channels, VadeziLayout layout, double sourceDCOffset,
                                   double gain) {
    return withArrayViews(channels, [&](const ChannelViews& v) { return anomalies(v, layout, sourceDCOffset, gain); });
}

// Pairs each figure with its limit. The surround and LFE limits depend on the style, the others
// are fixed. Two gates are added only under conditions, so the number of gates varies between
// reports.
std::vector<VadeziQCGate> gatesFor(const SpatialMeasurements& s, const VadeziProgramConfidence& confidence,
                                   VadeziUpmixStyle style, double programmePeakDBFS) {
    const auto bounds = VadeziUpmixEngine::StyleBounds::bounds(style);
    std::vector<VadeziQCGate> gates;
    gates.emplace_back("downmix.broadband", std::abs(s.downmix.broadbandDeviationDB), 0.5, true);
    gates.emplace_back("downmix.thirdOctave", std::abs(s.downmix.worstThirdOctaveDeviationDB), 1.5, true);
    // The stored drop is zero or negative, so it is negated to compare its size: -2 dB becomes 2
    // against a limit of 3.
    gates.emplace_back("downmix.bandDrop", -s.downmix.worstBandDropDB, 3.0, true);
    gates.emplace_back("downmix.correlation", s.downmix.correlation, 0.95, false, "");
    gates.emplace_back("guardrail.surroundToFront", s.surroundRatio, bounds.surroundCapDB, true);
    gates.emplace_back("guardrail.lfe", s.lfeRatio, bounds.lfeCapDB, true);
    gates.emplace_back("guardrail.brightening", s.brightening, 0.5, true);
    gates.emplace_back("headroom.peak", programmePeakDBFS, -0.3, true);
    // The sum of both confidences decides: voice 0.15 and full mix 0.1 make 0.25 and add the gate.
    // A ratio of minus infinity, the result when no dialogue cells were found, leaves it out.
    if (confidence.voice + confidence.fullMix > 0.2 && std::isfinite(s.dialogueRatio))
        gates.emplace_back("dialogue.voiceDominantSurround", s.dialogueRatio, -10.0, true);
    // A programme that is clearly voice may be led by the centre, so the gate applies only up to a
    // voice confidence of 0.5.
    if (!(confidence.voice > 0.5)) gates.emplace_back("guardrail.centerDominance", s.centerDominance, 0.0, true);
    return gates;
}

// Measures the final channels and merges the results with the spatial figures and the source
// analysis. The channels come in without the coherent gain; each level measure adds it in its own
// way, as a factor on samples and peaks or as decibels on a finished level. Correlations do
// without it.
VadeziQCReportData assembleReport(const SpatialMeasurements& spatial, const VadeziSourceAnalysis& sourceAnalysis,
                                  VadeziLayout layout, double sampleRate, const ChannelViews& channels,
                                  double coherentGain, double boundaryFadeMilliseconds, bool contourApplied,
                                  const std::optional<VadeziLeqMResult>& renderLeqMWithoutContour,
                                  const VadeziUpmixConfiguration& configuration, const ReleasePages& releaseResidentPages,
                                  const Progress& progress) {
    // Wraps the optional hook so that the pieces can call it without a test. They run side by
    // side, so the hook has to tolerate calls from several of them at once.
    const auto release = [&] {
        if (releaseResidentPages) releaseResidentPages();
    };
    // The clamp turns a gain of zero into -240 dB instead of minus infinity; the peaks below use
    // the same one.
    const double gainDB = 20 * std::log10(std::max(coherentGain, 1e-12));
    const auto& order = tarvello::channels(layout);
    // Two pieces write into the report during the run, but to different members: one fills the
    // peaks, the other the correlation summary.
    VadeziQCReportData report;
    // The measures read the channels only: side by side, each whole on one thread.
    double largest = 0;
    VadeziLeqMResult renderLeqM;
    LoudnessMeasurement loudness;
    const auto peaks = [&] {
        for (VadeziChannel channel : order) {
            // The gain scales the peak directly: 0.8 at a gain of 0.5 becomes 0.4, or -7.96 dBFS.
            const double peak = coherentGain * VadeziMath::peak(viewOf(channels, channel), releaseResidentPages);
            report.peakPerChannelDBFS[channel] = 20 * std::log10(std::max(peak, 1e-12));
            release();
            largest = std::max(largest, peak);
        }
        release();
    };
    const auto leqM = [&] {
        std::vector<VadeziSignalView> contributing;
        for (VadeziChannel channel : VadeziLeqMMeter::contributingChannels(layout))
            contributing.push_back(viewOf(channels, channel));
        renderLeqM = VadeziLeqMMeter::measure(contributing, sampleRate, releaseResidentPages);
        release();
        // A constant gain shifts the level by its own decibels, so it is added afterwards instead
        // of scaling all samples: a gain of 0.5 lowers the result by 6.02 dB.
        renderLeqM.leqM += gainDB;
    };
    // Loudness and true peak, one reused single-precision block at a time.
    const std::int64_t frames = viewOf(channels, VadeziChannel::left).count;
    // Interleaves the channels into one block and feeds the loudness meter in order. Weights,
    // views and block columns all follow the layout's order; changing one alone would weight the
    // wrong channel.
    const auto integrated = [&] {
        std::vector<double> weights;
        std::vector<VadeziSignalView> views;
        for (VadeziChannel channel : order) {
            weights.push_back(loudnessWeight(channel));
            views.push_back(viewOf(channels, channel));
        }
        const std::size_t width = order.size();
        LoudnessChunkAnalyzer meter(int(width), sampleRate, LoudnessTruePeakPrecision::standard, weights);
        constexpr std::int64_t chunk = 48000;
        std::vector<float> block(std::size_t(chunk) * width);
        std::int64_t chunks = 0;
        for (std::int64_t at = 0; at < frames; at += chunk) {
            // The last block is usually shorter: 100000 frames go in as 48000, 48000 and 4000, and
            // the span passed on leaves out stale samples behind them.
            const std::int64_t count = std::min(chunk, frames - at);
            for (std::int64_t j = 0; j < count; ++j)
                for (std::size_t c = 0; c < width; ++c) {
                    const std::int64_t i = at + j;
                    // A channel shorter than left reads as silence past its end.
                    block[std::size_t(j) * width + c] = i < views[c].count ? float(coherentGain * views[c][i]) : 0.0f;
                }
            meter.process(std::span<const float>(block.data(), std::size_t(count) * width));
            // Pages are given back after 44 blocks, that is every 2112000 frames, which limits
            // resident memory without calling the hook for each block.
            if (++chunks % 44 == 0) release();
        }
        loudness = meter.finish();
        release();
    };
    // The gain is left out because a common positive factor does not change a correlation.
    const auto correlate = [&](VadeziChannel a, VadeziChannel b) {
        const double value = VadeziMath::correlation(viewOf(channels, a), viewOf(channels, b), releaseResidentPages);
        release();
        return value;
    };
    const auto correlations = [&] {
        report.correlationSummary["L↔R"] = correlate(VadeziChannel::left, VadeziChannel::right);
        report.correlationSummary["L↔C"] = correlate(VadeziChannel::left, VadeziChannel::center);
        report.correlationSummary["Ls↔Rs"] = correlate(VadeziChannel::leftSideSurround, VadeziChannel::rightSideSurround);
        report.correlationSummary["L↔Ls"] = correlate(VadeziChannel::left, VadeziChannel::leftSideSurround);
    };
    std::vector<std::string> anomalyLines;
    VadeziSideBySide::run({peaks, leqM, integrated, correlations, [&] {
                               anomalyLines = anomalies(channels, layout, spatial.sourceDC, coherentGain,
                                                        releaseResidentPages);
                           }});
    // The largest peak is complete only after the run, and the headroom gate depends on it. It
    // already contains the gain.
    const double programmePeak = 20 * std::log10(std::max(largest, 1e-12));
    report.gates = gatesFor(spatial, sourceAnalysis.confidence, configuration.style, programmePeak);
    if (progress) progress(0.8);
    report.anomalies = std::move(anomalyLines);
    report.engineVersion = VadeziUpmixEngine::engineVersion;
    report.layout = layout;
    report.style = configuration.style;
    report.contourEnabled = contourApplied;
    report.sourceLeqM = sourceAnalysis.leqM;
    report.renderLeqM = renderLeqM;
    report.renderLeqMWithoutContour = renderLeqMWithoutContour;
    report.integratedLUFS = loudness.integratedLUFS;
    report.truePeakDBTP = loudness.truePeakDBTP;
    report.sourceLUFS = sourceAnalysis.integratedLUFS;
    report.downmix = spatial.downmix;
    report.coherentGainDB = gainDB;
    report.boundaryFadeMilliseconds = boundaryFadeMilliseconds;
    report.confidence = sourceAnalysis.confidence;
    report.sampleRate = sampleRate;
    // The left channel's length stands for the whole programme, the same length the loudness pass
    // covered.
    report.sampleCount = frames;
    report.speechBandSurroundToFrontDB = spatial.speechRatio;
    report.dialogueProtectionDB = spatial.dialogueRatio;
    report.sourceDCOffset = spatial.sourceDC;
    return report;
}

// Runs both stages in order without a cancellation callback: spatial measures on the channels
// before the contour, everything else on the final ones. Keeping the two sets apart stops the
// contour's filtering from being counted as a fault of the spatial distribution.
VadeziQCReportData evaluate(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                            const VadeziSourceAnalysis& sourceAnalysis, VadeziLayout layout, double sampleRate,
                            const ChannelViews& channels, const ChannelViews& preContourChannels, double coherentGain,
                            double boundaryFadeMilliseconds, bool contourApplied,
                            const VadeziUpmixConfiguration& configuration, const VadeziScratchAllocator& scratch,
                            const Progress& progress) {
    const SpatialMeasurements spatial =
        evaluateSpatial(sourceLeft, sourceRight, preContourChannels, layout, sampleRate, scratch, {}, progress);
    std::optional<VadeziLeqMResult> beforeContour;
    // The level before the contour is measured only if one was applied; otherwise the optional
    // stays empty and the report shows no comparison.
    if (contourApplied) {
        std::vector<VadeziSignalView> views;
        for (VadeziChannel channel : VadeziLeqMMeter::contributingChannels(layout))
            views.push_back(viewOf(preContourChannels, channel));
        beforeContour = VadeziLeqMMeter::measure(views, sampleRate);
    }
    return assembleReport(spatial, sourceAnalysis, layout, sampleRate, channels, coherentGain, boundaryFadeMilliseconds,
                          contourApplied, beforeContour, configuration, {}, progress);
}

// Opens views on both channel sets of the programme, nested so that both exist during the
// evaluation, and uses in-memory scratch buffers.
VadeziQCReportData evaluate(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                            const VadeziSourceAnalysis& sourceAnalysis,
                            const VadeziUpmixEngine::VadeziMixeredProgram& program,
                            const VadeziUpmixConfiguration& configuration, const Progress& progress) {
    return withArrayViews(program.channels, [&](const ChannelViews& channels) {
        return withArrayViews(program.preContourChannels, [&](const ChannelViews& preContour) {
            return evaluate(arrayView(sourceLeft), arrayView(sourceRight), sourceAnalysis, program.layout,
                            program.sampleRate, channels, preContour, program.coherentGain,
                            program.boundaryFadeMilliseconds, program.contourApplied, configuration,
                            VadeziScratchAllocator::inMemory, progress);
        });
    });
}

}  // namespace tarvello::VadeziQC
