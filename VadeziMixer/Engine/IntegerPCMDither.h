#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvello {

// Error-feedback noise shaper for 16-bit output, five errors per channel.
struct EWeightedShaper {
    static constexpr std::array<double, 5> koeffizienten{2.033, -2.165, 1.959, -1.59, 0.6149};

    explicit EWeightedShaper(int channels);
    double rueckfuehrung(int kanal) const;
    // Records a channel's newest error, clamped to ±2 LSB so the feedback cannot run away.
    void melde(double fehlerWert, int kanal);

    // Per channel the last five errors, newest first.
    std::vector<std::array<double, 5>> fehler;
};

// Float samples to 8-bit (unsigned, as WAV stores them), 16- or 24-bit
// little-endian PCM with triangular dither.
// A seed makes the stream reproducible; copying copies the generator state.
class IntegerPCMDither {
public:
    explicit IntegerPCMDither(int bits, int channels = 2, bool shaped = false,
                              std::optional<uint64_t> seed = std::nullopt,
                              std::optional<double> sampleRate = std::nullopt);

    static bool shapingSuitable(std::optional<double> sampleRate);

    // Writes a sample of digital silence (exactly 0) as code 0, without
    // dither: at 8 bits a step of dither is hiss of -42 LUFS, so a silent
    // source would be delivered as noise. Off unless asked for.
    void keepDigitalSilence(bool keep = true) { keepsSilence_ = keep; }

    float scale() const { return scale_; }
    int32_t maxCode() const { return maxCode_; }
    int32_t minCode() const { return minCode_; }
    int bytesPerSample() const { return bytesPerSample_; }
    bool isShaped() const { return shaper_.has_value(); }

    std::vector<uint8_t> quantizeToBytes(std::span<const double> samples, double gain = 1.0);
    std::vector<uint8_t> quantizeToBytes(std::span<const float> samples);
    std::vector<int32_t> quantizeCodes(std::span<const float> samples);

private:
    int32_t quantize(double x);
    void pack(int32_t code, std::vector<uint8_t>& out) const;

    float scale_;
    int32_t maxCode_;
    int32_t minCode_;
    int bytesPerSample_;
    uint64_t rng_;
    std::optional<EWeightedShaper> shaper_;
    int channels_;
    int64_t sampleIndex_ = 0;
    bool keepsSilence_ = false;
};

}  // namespace tarvello
