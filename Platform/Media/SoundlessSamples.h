#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <span>

namespace tarvello {

// The largest magnitude a float sample of sound is taken to hold: 60 dB over
// full scale, far beyond any mix's overs. A value beyond it (or no number, or
// infinite) is a broken word, a byte-swapped file or a fault of the tool that
// wrote it; taken as sound it would carry the level of the whole programme,
// overflow the measurements and drive encoders past what they can code.
inline constexpr float largestSoundSample = 1000.0f;

// No number, infinite, or beyond largestSoundSample.
inline bool holdsNoSound(float sample) { return !(std::fabs(sample) <= largestSoundSample); }

// How many samples hold no sound.
std::int64_t countSoundlessSamples(std::span<const float> samples);

// Replaces every sample that holds no sound by silence; returns how many.
std::int64_t silenceSoundlessSamples(std::span<float> samples);

// How many samples one conversion silenced; added to from several lanes.
class SoundlessSampleCount {
public:
    void add(std::int64_t count);
    std::int64_t stand() const;

private:
    mutable std::mutex mutex_;
    std::int64_t stand_ = 0;
};

}  // namespace tarvello
