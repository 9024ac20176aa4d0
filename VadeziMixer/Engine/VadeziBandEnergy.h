#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"

namespace tarvello {

// The band measures the quality checks share with the engine's LFE cap.
namespace VadeziQC {

using CancelCheck = std::function<bool()>;
using ReleasePages = std::function<void()>;

inline constexpr int spectralAnalysisFrameCount = 4096;

// For bins 1 … N/2 the index of their third-octave band, or −1.
std::vector<int> thirdOctaveBinMap(int fftSize, double sampleRate);
std::vector<double> periodicHann(int size);

// Mean power per third-octave band of the pair (a, b) over half-overlapping
// Hann frames; 31 zeros below one frame. On cancellation the bands as they stand.
template <VadeziSignalReadable A, VadeziSignalReadable B>
std::vector<double> thirdOctaveEnergy(const A& a, const B& b, double sampleRate, int fftSize = spectralAnalysisFrameCount,
                                      const CancelCheck& isCancelled = {}, const ReleasePages& releaseResidentPages = {}) {
    const std::size_t bandCount = VadeziMath::thirdOctaveCenters().size();
    std::vector<double> bands(bandCount, 0.0);
    const std::int64_t n = fftSize;
    const std::int64_t available = std::min<std::int64_t>(a.count, b.count);
    if (available < n) return bands;
    const VadeziFFT fft(fftSize);
    VadeziFFTForwardWorkspace workspace(fftSize);
    const auto window = periodicHann(fftSize);
    const auto bandOf = thirdOctaveBinMap(fftSize, sampleRate);
    std::vector<double> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
    std::int64_t frames = 0;
    for (std::int64_t offset = 0; offset + n <= available; offset += n / 2) {
        if (isCancelled && isCancelled()) return bands;
        for (std::int64_t k = 0; k < n; ++k) {
            x[std::size_t(k)] = a[offset + k] * window[std::size_t(k)];
            y[std::size_t(k)] = b[offset + k] * window[std::size_t(k)];
        }
        fft.forwardRealPair(x.data(), y.data(), workspace);
        for (std::size_t k = 1; k <= std::size_t(n / 2); ++k) {
            const int band = bandOf[k];
            if (band < 0) continue;
            bands[std::size_t(band)] += workspace.aRe[k] * workspace.aRe[k] + workspace.aIm[k] * workspace.aIm[k] +
                                        workspace.bRe[k] * workspace.bRe[k] + workspace.bIm[k] * workspace.bIm[k];
        }
        ++frames;
        if (frames % 1024 == 0 && releaseResidentPages) releaseResidentPages();
    }
    for (double& band : bands) band /= double(frames);
    return bands;
}

// The band energies of one signal: half those of the pair (x, x).
std::vector<double> thirdOctaveEnergy(const VadeziSignalView& x, double sampleRate, const CancelCheck& isCancelled = {},
                                      const ReleasePages& releaseResidentPages = {});
std::vector<double> thirdOctaveEnergy(const std::vector<double>& x, double sampleRate);
std::vector<double> thirdOctaveEnergy(const std::vector<double>& a, const std::vector<double>& b, double sampleRate,
                                      int fftSize = spectralAnalysisFrameCount);

// Sum of the bands centred at or below 120 Hz of each channel; on cancellation
// after a channel, the sum without it.
double lowFrequencyEnergy(const std::vector<VadeziSignalView>& channels, double sampleRate,
                          const CancelCheck& isCancelled = {}, const ReleasePages& releaseResidentPages = {});
double lowFrequencyEnergy(const std::vector<std::vector<double>>& channels, double sampleRate);
// How many bands lie at or below 120 Hz.
std::size_t lowBandCount();

template <VadeziSignalReadable S>
double dcOffset(const S& signal) {
    if (signal.count <= 0) return 0;
    double sum = 0;
    for (std::int64_t i = 0; i < signal.count; ++i) sum += signal[i];
    return sum / double(signal.count);
}
double dcOffset(const std::vector<double>& samples);

}  // namespace VadeziQC

}  // namespace tarvello
