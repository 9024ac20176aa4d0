/*
 * Counts or silences the float samples that holdsNoSound picks out, and keeps a running total
 * behind a mutex for several threads.
 */
#include "Platform/Media/SoundlessSamples.h"

namespace tarvello {

std::int64_t countSoundlessSamples(std::span<const float> samples) {
    std::int64_t found = 0;
    for (const float sample : samples) found += holdsNoSound(sample) ? 1 : 0;
    return found;
}

std::int64_t silenceSoundlessSamples(std::span<float> samples) {
    std::int64_t replaced = 0;
    for (float& sample : samples) {
        if (!holdsNoSound(sample)) continue;
        sample = 0.0f;
        ++replaced;
    }
    return replaced;
}

void SoundlessSampleCount::add(std::int64_t count) {
    // Adding nothing leaves the total as it is, so the lock is not taken.
    if (count == 0) return;
    std::lock_guard lock(mutex_);
    stand_ += count;
}

std::int64_t SoundlessSampleCount::stand() const {
    std::lock_guard lock(mutex_);
    return stand_;
}

}  // namespace tarvello
