#pragma once

#include <functional>
#include <span>
#include <vector>

#include "VadeziMixer/Engine/VadeziBiquad.h"

namespace tarvello {

// A gentle cut of the band where M weighting rises above its 1 kHz value:
// three peaking sections whose gains are fitted to a target curve.
struct VadeziLeqMContour {
    std::vector<VadeziBiquad> sections;
    std::vector<VadeziBiquad> designSections;
    double sampleRate = 48000;
    double depthDB = 2.6;

    static constexpr double shippedDepthDB = 2.6;
    static constexpr double lowerBound = 1000.0;
    static constexpr double upperBound = 12000.0;
    static constexpr double peakFrequency = 6300.0;

    explicit VadeziLeqMContour(double sampleRate, double depthDB = shippedDepthDB);

    static double targetDB(double frequency, double depthDB);
    double responseDB(double frequency) const;
    std::vector<double> apply(const std::vector<double>& input);
    // Calls the release function every 2^21 samples of each pass and after each pass.
    void applyInPlace(std::span<double> samples, const std::function<void()>& releaseResidentPages = {});
};

}  // namespace tarvello
