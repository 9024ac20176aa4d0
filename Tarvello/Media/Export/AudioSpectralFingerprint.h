#pragma once

#include <cstdint>
#include <vector>

namespace tarvello {

// The spectral fingerprint of a file's sound: `bands` values per frame, frame
// after frame, with a digest that stands for the content in comparison memos.
class AudioSpectralFingerprint {
public:
    AudioSpectralFingerprint(std::int64_t bands, std::vector<float> values, double frameSeconds);

    double frameSeconds() const { return frameSeconds_; }
    std::int64_t bands() const { return bands_; }
    const std::vector<float>& values() const { return values_; }
    std::uint64_t digest() const { return digest_; }
    // values ÷ bands; 0 without bands.
    std::int64_t frameCount() const;

    // 64-bit FNV-1a over the 8 little-endian bytes of `bands`, of the bit pattern
    // of `frameSeconds`, and of every value's 32-bit pattern widened to 64 bits.
    static std::uint64_t makeDigest(std::int64_t bands, const std::vector<float>& values, double frameSeconds);

    friend bool operator==(const AudioSpectralFingerprint&, const AudioSpectralFingerprint&) = default;

private:
    double frameSeconds_;
    std::int64_t bands_;
    std::vector<float> values_;
    std::uint64_t digest_;
};

}  // namespace tarvello
