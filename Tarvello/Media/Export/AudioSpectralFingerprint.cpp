/*
 * Stores band values with a digest computed once, at construction, so comparison code can use one
 * 64-bit number for the content.
 */
#include "Tarvello/Media/Export/AudioSpectralFingerprint.h"

#include <bit>
#include <utility>

namespace tarvello {
namespace {

constexpr std::uint64_t fnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnvPrime = 0x100000001b3ull;

void feed(std::uint64_t& hash, std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (word >> (8 * i)) & 0xFF;
        hash *= fnvPrime;
    }
}

}  // namespace

// The digest reads the members, not the parameters, because values has been moved from by then;
// digest_ must therefore stay declared last in the class.
AudioSpectralFingerprint::AudioSpectralFingerprint(std::int64_t bands, std::vector<float> values, double frameSeconds)
    : frameSeconds_(frameSeconds), bands_(bands), values_(std::move(values)),
      digest_(makeDigest(bands_, values_, frameSeconds_)) {}

std::int64_t AudioSpectralFingerprint::frameCount() const {
    // Division drops an incomplete last frame: 4,803 values in 8 bands give 600.
    return bands_ > 0 ? static_cast<std::int64_t>(values_.size()) / bands_ : 0;
}

std::uint64_t AudioSpectralFingerprint::makeDigest(std::int64_t bands, const std::vector<float>& values,
                                                   double frameSeconds) {
    std::uint64_t hash = fnvOffset;
    feed(hash, static_cast<std::uint64_t>(bands));
    feed(hash, std::bit_cast<std::uint64_t>(frameSeconds));
    for (float v : values) feed(hash, std::bit_cast<std::uint32_t>(v));
    return hash;
}

}  // namespace tarvello
