#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziQCGate.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

// How the stereo fold-down of a render compares with its source.
struct VadeziDownmixResult {
    double broadbandDeviationDB = 0;
    double worstThirdOctaveDeviationDB = 0;
    double worstThirdOctaveCenterHz = 0;
    double worstBandDropDB = 0;
    double correlation = 0;
    double monoCorrelation = 0;
    friend bool operator==(const VadeziDownmixResult&, const VadeziDownmixResult&) = default;
};

// The LFE's low band against the screen channels' low band.
struct VadeziLFEDeliveryMeasurement {
    double frontEnergy = 0;
    double lfeEnergy = 0;
    static const std::set<VadeziChannel>& channels();
    // None unless left, right, centre and LFE each have a finite, non-negative energy.
    static std::optional<VadeziLFEDeliveryMeasurement> fromEnergies(const std::map<VadeziChannel, double>& energies);
    std::optional<double> digitalDB() const;
    // The digital level plus the 10 dB of the LFE's playback gain.
    std::optional<double> assumedPlaybackDB() const;
};

struct VadeziDeliveryReport {
    VadeziLoudnessMode mode = VadeziLoudnessMode::off;
    std::optional<double> limitLeqM;
    double measuredLeqM = 0;
    double correctionDB = 0;
    double finalFileLeqM = 0;
    std::map<VadeziChannel, double> safetyLimiterGRdB;
    std::map<VadeziChannel, double> filePeaksDBFS;
    std::int64_t clippedSamples = 0;
    std::optional<VadeziLFEDeliveryMeasurement> lfeLowBand;
};

// The quality-control results of one render.
struct VadeziQCReportData {
    std::string engineVersion;
    VadeziLayout layout = VadeziLayout::fiveOne;
    VadeziUpmixStyle style = VadeziUpmixStyle::cinematic;
    bool contourEnabled = false;
    VadeziLeqMResult sourceLeqM;
    VadeziLeqMResult renderLeqM;
    std::optional<VadeziLeqMResult> renderLeqMWithoutContour;
    double integratedLUFS = 0;
    double sourceLUFS = 0;
    std::map<VadeziChannel, double> peakPerChannelDBFS;
    std::optional<double> truePeakDBTP;
    VadeziDownmixResult downmix;
    std::vector<VadeziQCGate> gates;
    double coherentGainDB = 0;
    double boundaryFadeMilliseconds = 0;
    VadeziProgramConfidence confidence;
    std::map<std::string, double> correlationSummary;
    double sampleRate = 48000;
    std::int64_t sampleCount = 0;
    double speechBandSurroundToFrontDB = 0;
    double dialogueProtectionDB = 0;
    double sourceDCOffset = 0;
    std::optional<VadeziDeliveryReport> delivery;
    std::vector<std::string> anomalies;

    bool allGatesPassed() const;
};

// Energy of a mono signal fed in pieces, in the third-octave bands centred at
// or below 120 Hz, over half-overlapping 4096-point Hann windows.
class VadeziLowBandEnergyStream {
public:
    // A finite, positive rate; anything else stops the program.
    explicit VadeziLowBandEnergyStream(double sampleRate);
    void add(std::span<const double> samples);
    std::optional<double> meanEnergy() const;
    std::int64_t windowCount = 0;
    const std::vector<int>& bins() const { return bins_; }

    static constexpr int size = 4096;

private:
    VadeziFFT fft_;
    std::vector<double> window_, samples_, real_, imag_;
    std::vector<int> bins_;
    int filled_ = 0;
    double energy_ = 0;
};

}  // namespace tarvello
