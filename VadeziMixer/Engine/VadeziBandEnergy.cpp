/*
 * Measures a signal's mean power per third-octave band and sums the lowest bands over several
 * channels. The vector overloads wrap their samples in views, and the pair template in the header
 * does the framing, windowing and transforms. That template takes its window and its bin-to-band
 * table from the helpers here, both built once per call. Cancellation and page release pass
 * through as callbacks.
 */
#include "VadeziMixer/Engine/VadeziBandEnergy.h"

#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"

namespace tarvello::VadeziQC {

// Bin k lies at k * sampleRate / fftSize, so at 48000 Hz and size 4096 bin 10 is at 117.1875 Hz.
// Bin 0 keeps -1, which leaves DC out of every band.
std::vector<int> thirdOctaveBinMap(int fftSize, double sampleRate) {
    const auto& centers = VadeziMath::thirdOctaveCenters();
    std::vector<int> map(std::size_t(fftSize / 2 + 1), -1);
    for (int k = 1; k <= fftSize / 2; ++k) {
        const auto band = VadeziProgramAnalyzer::thirdOctaveIndex(sampleRate / double(fftSize) * double(k), centers);
        if (band) map[std::size_t(k)] = *band;
    }
    return map;
}

// Dividing by size, not size - 1, makes copies shifted by half a window add up to one: size 4
// gives 0, 0.5, 1, 0.5.
std::vector<double> periodicHann(int size) {
    std::vector<double> window(static_cast<std::size_t>(size));
    for (int k = 0; k < size; ++k) window[std::size_t(k)] = 0.5 - 0.5 * std::cos(2 * M_PI * double(k) / double(size));
    return window;
}

std::vector<double> thirdOctaveEnergy(const VadeziSignalView& x, double sampleRate, const CancelCheck& isCancelled,
                                      const ReleasePages& releaseResidentPages) {
    auto bands = thirdOctaveEnergy(x, x, sampleRate, spectralAnalysisFrameCount, isCancelled, releaseResidentPages);
    // The pair form adds the power of both inputs, so passing x twice counts it double.
    for (double& band : bands) band *= 0.5;
    return bands;
}

std::vector<double> thirdOctaveEnergy(const std::vector<double>& x, double sampleRate) {
    return thirdOctaveEnergy(VadeziSignalView(std::span<const double>(x)), sampleRate);
}

std::vector<double> thirdOctaveEnergy(const std::vector<double>& a, const std::vector<double>& b, double sampleRate,
                                      int fftSize) {
    return thirdOctaveEnergy(VadeziSignalView(std::span<const double>(a)), VadeziSignalView(std::span<const double>(b)),
                             sampleRate, fftSize);
}

std::size_t lowBandCount() {
    const auto& centers = VadeziMath::thirdOctaveCenters();
    std::size_t count = 0;
    while (count < centers.size() && centers[count] <= 120.0) ++count;
    return count;
}

double lowFrequencyEnergy(const std::vector<VadeziSignalView>& channels, double sampleRate,
                          const CancelCheck& isCancelled, const ReleasePages& releaseResidentPages) {
    const std::size_t low = lowBandCount();
    double sum = 0;
    for (const auto& channel : channels) {
        const auto bands = thirdOctaveEnergy(channel, sampleRate, isCancelled, releaseResidentPages);
        // Must come before the addition, because a cancelled call returns incomplete bands.
        if (isCancelled && isCancelled()) return sum;
        for (std::size_t b = 0; b < low; ++b) sum += bands[b];
    }
    return sum;
}

double lowFrequencyEnergy(const std::vector<std::vector<double>>& channels, double sampleRate) {
    std::vector<VadeziSignalView> views;
    for (const auto& channel : channels) views.emplace_back(std::span<const double>(channel));
    return lowFrequencyEnergy(views, sampleRate);
}

double dcOffset(const std::vector<double>& samples) { return dcOffset(VadeziSignalView(std::span<const double>(samples))); }

}  // namespace tarvello::VadeziQC
