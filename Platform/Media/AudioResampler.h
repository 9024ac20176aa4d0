#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarvello {

// The sample rates this layer reads and converts: telephone sound at the low
// end, eight times 96 kHz at the top. A header outside them is implausible and
// refused before anything is converted (a WAV claiming 1 Hz would otherwise be
// upsampled 48,000-fold).
inline constexpr double minimumSampleRate = 8000;
inline constexpr double maximumSampleRate = 768000;
inline bool isSupportedSampleRate(double rate) { return rate >= minimumSampleRate && rate <= maximumSampleRate; }
// "1 Hz", "44100 Hz", for error texts.
std::string sampleRateText(double rate);

// High-quality streaming rate conversion of interleaved 32-bit float audio
// (soxr, very high quality). The total output of a stream is exactly
// ceil(input frames × outputRate / inputRate) frames.
class AudioResampler {
public:
    AudioResampler(double inputRate, double outputRate, int channels);
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // Appends converted frames to `out`.
    void process(const float* input, std::size_t frames, std::vector<float>& out);
    // Ends the stream: appends the rest, cut or padded with silence to the exact total.
    void finish(std::vector<float>& out);
    // The same, to a total the caller fixes (its own rounding rule).
    void finish(std::vector<float>& out, std::size_t totalFrames);
    std::size_t framesIn() const { return framesIn_; }
    std::size_t framesOut() const { return framesOut_; }

    int channels() const { return channels_; }

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    double inputRate_;
    double outputRate_;
    int channels_;
    std::size_t framesIn_ = 0;
    std::size_t framesOut_ = 0;
    bool finished_ = false;
};

// A mixing matrix: output channel o = sum over inputs i of gains[o × inputs + i] × input i.
struct ChannelMatrix {
    int inputs = 0;
    int outputs = 0;
    std::vector<double> gains;

    // Same channel count: identity. One input to many outputs: the input at
    // unity gain on every output (no -3 dB). Many to one: the mean. Anything
    // else needs an explicit matrix and gives no default.
    static bool makeDefault(int inputs, int outputs, ChannelMatrix& matrix);
    bool isIdentity() const;

    // Mixes interleaved frames into `out` (resized to frames × outputs).
    void apply(const float* input, std::size_t frames, std::vector<float>& out) const;
};

}  // namespace tarvello
