#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Tarvello/Media/Multichannel/SerielleArbeit.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {

// True peak of a stereo signal that arrives in blocks, measured by the loudness
// analyzer (at its high precision unless told otherwise) in blocks of 8192 frames. The oversampling is
// the costly part of a downmix; each side is measured on a thread of its own
// (the analyzer's true peak of two channels is the larger of each channel's).
class StereoTruePeakStrom {
public:
    explicit StereoTruePeakStrom(double sampleRate,
                                 LoudnessTruePeakPrecision precision = LoudnessTruePeakPrecision::high);

    void push(const std::vector<float>& left, const std::vector<float>& right);
    // The true peak in dBTP; throws LoudnessMeasurementError for invalid samples.
    double finish();

    static constexpr std::int64_t blockFrames = 8192;

private:
    struct Seite {
        Seite(double sampleRate, LoudnessTruePeakPrecision precision);
        LoudnessChunkAnalyzer analyzer;
        std::vector<float> scratch;
        Puffervorrat bloecke;
        SerielleArbeit arbeit{16};
    };
    void handOver(std::int64_t frames);

    std::array<std::unique_ptr<Seite>, 2> seiten_;
    std::int64_t fuellung_ = 0;
};

}  // namespace tarvello
