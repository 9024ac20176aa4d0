#pragma once

#include <span>
#include <vector>

namespace tarvello::StackSumDucking {

// Frames per 20 ms window, at least 1.
int windowFrames(double sampleRate);

// Per 20 ms window, the loudest RMS level any speech track reached. Fed track
// after track, in chunks of any size.
struct Envelope {
    int channels = 1;
    int windowFrames = 1;
    std::vector<double> levelsDB;  // −120 for silence
    std::size_t windowIndex = 0;
    std::size_t samplesInWindow = 0;
    double sumOfSquares = 0;

    // `frames` are those of the track to be ducked.
    Envelope(int channels, long long frames, double sampleRate);
    void add(std::span<const float> samples);
    // Folds in a partial last window; the next track starts at window 0.
    void finishTrack();

private:
    void fold(double rms);
};

// One linear gain per window: −12 dB where speech is active (with hold and
// smoothing), 1.0 elsewhere and everywhere when the speech is silent.
std::vector<float> gains(const std::vector<double>& levelsDB);
std::vector<float> gains(const std::vector<std::vector<float>>& speechTracks, int channels, long long frames,
                         double sampleRate);
// Multiplies the frames in place, interpolating linearly between windows.
void apply(std::vector<float>& samples, int channels, const std::vector<float>& gains, double sampleRate);
// The same over a stretch of a longer track whose first frame is `firstFrame`.
void apply(std::span<float> samples, int channels, const std::vector<float>& gains, double sampleRate,
           long long firstFrame);

}  // namespace tarvello::StackSumDucking
