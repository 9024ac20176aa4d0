#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// A closed range of seconds.
struct ClosedSecondsRange {
    double lower = 0;
    double upper = 0;
    friend bool operator==(const ClosedSecondsRange&, const ClosedSecondsRange&) = default;
};

// What the music-bed fitting learns of a piece of music, analysed once as mono
// at 48 kHz in frames of 2048 samples every 512 (93.75 frames a second).
struct ZizurOrerAnalysis {
    double duration = 0;  // as the media layer reports it for the file
    double frameRate = 93.75;
    std::vector<float> energy;
    std::vector<float> lowBand;
    std::vector<float> midBand;
    std::vector<float> highBand;
    std::vector<float> onsetEnvelope;
    std::vector<float> novelty;
    std::vector<float> chroma;  // 12 per frame, frame-major
    double beatDuration = 0.5;
    double barDuration = 2.0;
    double firstDownbeat = 0;
    double gridConfidence = 0;
    std::vector<ClosedSecondsRange> vocalPhrases;  // ascending, apart

    friend bool operator==(const ZizurOrerAnalysis&, const ZizurOrerAnalysis&) = default;

    // The start times of the bars from the folded first downbeat up to 0.5 s before the end.
    std::vector<double> barStarts() const;
    // How long after t the next vocal phrase starts (0 when one starts at t).
    std::optional<double> timeToNextVocalPhrase(double t) const;
    // How long before t the last vocal phrase ended.
    std::optional<double> timeSinceVocalPhraseEnd(double t) const;
};

// The error of the whole music-bed fitting.
class ZizurOrerError : public LocalizedError {
public:
    enum class Case { analysisFailed, renderFailed, noAudioTrack, noVideoTrack, cannotCreateReader, cancelled };

    static ZizurOrerError analysisFailed(std::string message);
    static ZizurOrerError renderFailed(std::string message);
    static ZizurOrerError noAudioTrack();
    static ZizurOrerError noVideoTrack();
    static ZizurOrerError cannotCreateReader();
    static ZizurOrerError cancelled();

    Case errorCase() const { return case_; }
    // The message of analysisFailed and renderFailed, empty otherwise.
    const std::string& message() const { return message_; }

private:
    ZizurOrerError(Case errorCase, std::string key);
    ZizurOrerError(Case errorCase, OwnText, std::string message);
    Case case_;
    std::string message_;
};

}  // namespace tarvello
