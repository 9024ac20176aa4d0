#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VadeziMixer/Engine/VadeziBandEnergy.h"
#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"
#include "VadeziMixer/Engine/VadeziSourceAnalysis.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/VadeziQC/VadeziQCReport.h"

namespace tarvello {

// The quality control of a rendered programme.
namespace VadeziQC {

using ChannelViews = std::map<VadeziChannel, VadeziSignalView>;
using ChannelArrays = std::map<VadeziChannel, std::vector<double>>;
using Progress = std::function<void(double)>;

inline constexpr double minusThreeDB = 0.7071067811865475;

VadeziSignalView viewOf(const ChannelViews& channels, VadeziChannel channel);

// A signal computed sample by sample and never stored.
struct Generated {
    std::int64_t count = 0;
    std::function<double(std::int64_t)> sample;
    double operator[](std::int64_t i) const { return sample(i); }
};

// Centre and each 5.1 surround at −3 dB, each 7.1 surround at −6 dB; no LFE.
inline std::pair<double, double> foldDownSample(const ChannelViews& c, VadeziLayout layout, std::int64_t i) {
    const auto at = [&](VadeziChannel channel) {
        const auto found = c.find(channel);
        return found == c.end() || i >= found->second.count ? 0.0 : found->second[i];
    };
    const double g = minusThreeDB;
    double sl, sr;
    if (layout == VadeziLayout::sevenOne) {
        sl = g * (at(VadeziChannel::leftSideSurround) + at(VadeziChannel::leftRearSurround));
        sr = g * (at(VadeziChannel::rightSideSurround) + at(VadeziChannel::rightRearSurround));
    } else {
        sl = at(VadeziChannel::leftSideSurround);
        sr = at(VadeziChannel::rightSideSurround);
    }
    const double centre = g * at(VadeziChannel::center);
    return {at(VadeziChannel::left) + centre + g * sl, at(VadeziChannel::right) + centre + g * sr};
}

void stereoDownmix(const ChannelViews& channels, VadeziLayout layout, double* left, double* right);
std::pair<std::vector<double>, std::vector<double>> stereoDownmix(const ChannelArrays& channels, VadeziLayout layout);

// The band comparison shared by both forms.
void compareBands(const std::vector<double>& source, const std::vector<double>& downmix, VadeziDownmixResult& result);

// Throws VadeziUpmixError (cancelled, or the allocator's errors).
VadeziDownmixResult evaluateDownmix(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                                    const ChannelViews& rendered, VadeziLayout layout, double sampleRate,
                                    const VadeziScratchAllocator& scratch, const CancelCheck& isCancelled = {});
VadeziDownmixResult evaluateDownmix(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                                    const ChannelArrays& rendered, VadeziLayout layout, double sampleRate);

template <VadeziSignalReadable L, VadeziSignalReadable R>
VadeziDownmixResult evaluateDownmixStreaming(const L& sourceLeft, const R& sourceRight, const ChannelViews& rendered,
                                             VadeziLayout layout, double sampleRate, const CancelCheck& isCancelled,
                                             const ReleasePages& releaseResidentPages) {
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    const std::int64_t F = std::min<std::int64_t>(sourceLeft.count, sourceRight.count);
    double dll = 0, drr = 0, sll = 0, srr = 0, sld = 0, srd = 0, mss = 0, mdd = 0, msd = 0;
    for (std::int64_t i = 0; i < F; ++i) {
        if (i % 262144 == 0 && cancelled()) throw VadeziUpmixError::cancelled();
        const double sL = sourceLeft[i], sR = sourceRight[i];
        const auto [dL, dR] = foldDownSample(rendered, layout, i);
        if (i > 0 && i % 2097152 == 0 && releaseResidentPages) releaseResidentPages();
        dll += dL * dL;
        drr += dR * dR;
        sll += sL * sL;
        srr += sR * sR;
        sld += sL * dL;
        srd += sR * dR;
        const double ms = (sL + sR) * 0.5, md = (dL + dR) * 0.5;
        mss += ms * ms;
        mdd += md * md;
        msd += ms * md;
    }
    const double floor = VadeziMath::silenceFloor;
    VadeziDownmixResult result;
    result.broadbandDeviationDB = 10 * std::log10(std::max(dll + drr, floor) / std::max(sll + srr, floor));
    const auto S = thirdOctaveEnergy(sourceLeft, sourceRight, sampleRate, spectralAnalysisFrameCount, isCancelled, {});
    const Generated foldLeft{F, [&](std::int64_t i) { return foldDownSample(rendered, layout, i).first; }};
    const Generated foldRight{F, [&](std::int64_t i) { return foldDownSample(rendered, layout, i).second; }};
    const auto D = thirdOctaveEnergy(foldLeft, foldRight, sampleRate, spectralAnalysisFrameCount, isCancelled,
                                     releaseResidentPages);
    if (cancelled()) throw VadeziUpmixError::cancelled();
    compareBands(S, D, result);
    const auto term = [floor](double cross, double a, double b) {
        const double root = std::sqrt(a * b);
        return root > floor ? cross / root : 0.0;
    };
    double sum = 0;
    int terms = 0;
    if (sll > floor) sum += term(sld, sll, dll), ++terms;
    if (srr > floor) sum += term(srd, srr, drr), ++terms;
    result.correlation = terms ? sum / terms : 1.0;
    result.monoCorrelation = term(msd, mss, mdd);
    return result;
}

struct SpatialMeasurements {
    VadeziDownmixResult downmix;
    double surroundRatio = 0;
    double centerDominance = 0;
    double lfeRatio = 0;
    double speechRatio = 0;
    double dialogueRatio = 0;
    double brightening = 0;
    double sourceDC = 0;
};

double surroundToFrontDB(const ChannelViews& channels, VadeziLayout layout, const ReleasePages& releaseResidentPages = {});
double surroundToFrontDB(const ChannelArrays& channels, VadeziLayout layout);
double centerDominanceDB(const ChannelViews& channels, const ReleasePages& releaseResidentPages = {});
double centerDominanceDB(const ChannelArrays& channels);
double lfeToScreenLowDB(const ChannelViews& channels, double sampleRate, const CancelCheck& isCancelled = {},
                        const ReleasePages& releaseResidentPages = {});
double lfeToScreenLowDB(const ChannelArrays& channels, double sampleRate);
double speechBandSurroundToFrontDB(const ChannelViews& channels, VadeziLayout layout, double sampleRate,
                                   const CancelCheck& isCancelled = {}, const ReleasePages& releaseResidentPages = {});
double speechBandSurroundToFrontDB(const ChannelArrays& channels, VadeziLayout layout, double sampleRate);

double brighteningOfBands(const std::vector<double>& source, const std::vector<double>& front);
// The largest band rise at and above 2.5 kHz of the screen channels over the source; 0 without bands.
template <VadeziSignalReadable L, VadeziSignalReadable R>
double frontBrighteningDB(const L& sourceLeft, const R& sourceRight, const ChannelViews& channels, double sampleRate,
                          const CancelCheck& isCancelled = {}, const ReleasePages& releaseResidentPages = {}) {
    const auto src = thirdOctaveEnergy(sourceLeft, sourceRight, sampleRate, spectralAnalysisFrameCount, isCancelled,
                                       releaseResidentPages);
    auto front = thirdOctaveEnergy(viewOf(channels, VadeziChannel::left), viewOf(channels, VadeziChannel::right),
                                   sampleRate, spectralAnalysisFrameCount, isCancelled, releaseResidentPages);
    const auto centre = thirdOctaveEnergy(viewOf(channels, VadeziChannel::center), sampleRate, isCancelled,
                                          releaseResidentPages);
    for (std::size_t b = 0; b < front.size(); ++b) front[b] += centre[b];
    if (releaseResidentPages) releaseResidentPages();
    return brighteningOfBands(src, front);
}
double frontBrighteningDB(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                          const ChannelArrays& channels, double sampleRate);

double dialogueProtectionOfFrames(const std::function<void(std::int64_t, double*, double*)>& fillSourceFrame,
                                  std::int64_t sourceCount, const ChannelViews& channels, VadeziLayout layout,
                                  double sampleRate, const CancelCheck& isCancelled,
                                  const ReleasePages& releaseResidentPages);
// Screen and surround energy in the cells where the source holds coherent,
// centred speech-band content; −∞ when there are none.
template <VadeziSignalReadable L, VadeziSignalReadable R>
double dialogueProtectionDB(const L& sourceLeft, const R& sourceRight, const ChannelViews& channels,
                            VadeziLayout layout, double sampleRate, const CancelCheck& isCancelled = {},
                            const ReleasePages& releaseResidentPages = {}) {
    const std::int64_t fr = std::min<std::int64_t>(sourceLeft.count, sourceRight.count);
    const auto fill = [&](std::int64_t start, double* l, double* r) {
        for (std::int64_t m = 0; m < VadeziProgramAnalyzer::fftSize; ++m) {
            const std::int64_t i = start + m;
            const bool inside = i >= 0 && i < fr;
            l[m] = inside ? double(sourceLeft[i]) : 0.0;
            r[m] = inside ? double(sourceRight[i]) : 0.0;
        }
    };
    return dialogueProtectionOfFrames(fill, fr, channels, layout, sampleRate, isCancelled, releaseResidentPages);
}
double dialogueProtectionDB(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                            const ChannelArrays& channels, VadeziLayout layout, double sampleRate);

// Throws VadeziUpmixError (cancelled, or the allocator's errors).
SpatialMeasurements evaluateSpatial(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                                    const ChannelViews& spatialChannels, VadeziLayout layout, double sampleRate,
                                    const VadeziScratchAllocator& scratch, const CancelCheck& isCancelled = {},
                                    const Progress& progress = {});

template <VadeziSignalReadable L, VadeziSignalReadable R>
SpatialMeasurements evaluateSpatialStreaming(const L& sourceLeft, const R& sourceRight,
                                             const ChannelViews& spatialChannels, VadeziLayout layout,
                                             double sampleRate, const CancelCheck& isCancelled,
                                             const ReleasePages& releaseResidentPages, const Progress& progress = {}) {
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    const auto release = [&] {
        if (releaseResidentPages) releaseResidentPages();
    };
    const auto report = [&](double f) {
        if (progress) progress(f);
    };
    SpatialMeasurements m;
    m.sourceDC = std::max(std::abs(dcOffset(sourceLeft)), std::abs(dcOffset(sourceRight)));
    report(0.05);
    m.downmix = evaluateDownmixStreaming(sourceLeft, sourceRight, spatialChannels, layout, sampleRate, isCancelled,
                                         releaseResidentPages);
    release();
    report(0.3);
    m.surroundRatio = surroundToFrontDB(spatialChannels, layout, releaseResidentPages);
    m.centerDominance = centerDominanceDB(spatialChannels, releaseResidentPages);
    release();
    m.lfeRatio = lfeToScreenLowDB(spatialChannels, sampleRate, isCancelled, releaseResidentPages);
    release();
    if (cancelled()) throw VadeziUpmixError::cancelled();
    m.speechRatio = speechBandSurroundToFrontDB(spatialChannels, layout, sampleRate, isCancelled, releaseResidentPages);
    release();
    m.dialogueRatio = dialogueProtectionDB(sourceLeft, sourceRight, spatialChannels, layout, sampleRate, isCancelled,
                                           releaseResidentPages);
    release();
    if (cancelled()) throw VadeziUpmixError::cancelled();
    m.brightening = frontBrighteningDB(sourceLeft, sourceRight, spatialChannels, sampleRate, isCancelled,
                                       releaseResidentPages);
    release();
    report(0.6);
    return m;
}

// Missing or empty channels, non-numbers, samples at or above full scale and DC offsets above the source's.
std::vector<std::string> anomalies(const ChannelViews& channels, VadeziLayout layout, double sourceDCOffset,
                                   double gain, const ReleasePages& releaseResidentPages = {});
std::vector<std::string> anomalies(const ChannelArrays& channels, VadeziLayout layout, double sourceDCOffset,
                                   double gain);

// The report from spatial measurements already made. Throws LoudnessMeasurementError.
VadeziQCReportData assembleReport(const SpatialMeasurements& spatial, const VadeziSourceAnalysis& sourceAnalysis,
                                  VadeziLayout layout, double sampleRate, const ChannelViews& channels,
                                  double coherentGain, double boundaryFadeMilliseconds, bool contourApplied,
                                  const std::optional<VadeziLeqMResult>& renderLeqMWithoutContour,
                                  const VadeziUpmixConfiguration& configuration,
                                  const ReleasePages& releaseResidentPages, const Progress& progress);

// The gates of a render, in their fixed order.
std::vector<VadeziQCGate> gatesFor(const SpatialMeasurements& spatial, const VadeziProgramConfidence& confidence,
                                   VadeziUpmixStyle style, double programmePeakDBFS);

VadeziQCReportData evaluate(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                            const VadeziSourceAnalysis& sourceAnalysis, VadeziLayout layout, double sampleRate,
                            const ChannelViews& channels, const ChannelViews& preContourChannels, double coherentGain,
                            double boundaryFadeMilliseconds, bool contourApplied,
                            const VadeziUpmixConfiguration& configuration, const VadeziScratchAllocator& scratch,
                            const Progress& progress = {});
VadeziQCReportData evaluate(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                            const VadeziSourceAnalysis& sourceAnalysis,
                            const VadeziUpmixEngine::VadeziMixeredProgram& program,
                            const VadeziUpmixConfiguration& configuration, const Progress& progress = {});

}  // namespace VadeziQC

}  // namespace tarvello
