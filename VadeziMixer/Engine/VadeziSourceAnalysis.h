#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

// The third-octave spectrum of a source in condensed form.
struct VadeziSpectralProfile {
    std::vector<double> thirdOctaveEnergy;
    double centroidHz = 0;
    double rolloff95Hz = 0;
    double flatness = 0;
    friend bool operator==(const VadeziSpectralProfile&, const VadeziSpectralProfile&) = default;
};

// Everything the analyzer measures on a stereo source. Spectral energies are in
// units of the unscaled transform of windowed frames: only their ratios mean anything.
struct VadeziSourceAnalysis {
    double sampleRate = 0;
    std::int64_t sampleCount = 0;
    std::optional<VadeziLayout> layoutHint;
    double broadbandCorrelation = 0;
    std::vector<double> bandCorrelation;
    double midSideEnergyRatio = 0;
    double channelImbalanceDB = 0;
    double stereoWidth = 0;
    double crestFactorDB = 0;
    double transientDensity = 0;
    double speechModulation = 0;
    double stationarity = 0;
    VadeziSpectralProfile spectral;
    double lowFrequencyShare = 0;
    double speechBandShare = 0;
    double highFrequencyShare = 0;
    double primaryEnergy = 0;
    double ambientEnergy = 0;
    double shapedAmbientEnergy = 0;
    VadeziLeqMResult leqM;
    double integratedLUFS = 0;
    double samplePeakDBFS = 0;
    std::optional<double> truePeakDBTP;
    bool startsAtZero = true;
    bool endsAtZero = true;
    VadeziProgramConfidence confidence;
};

}  // namespace tarvello
