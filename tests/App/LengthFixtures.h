#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// A picture of `frames` frames at `rate` ("25", "30000/1001").
inline std::filesystem::path makeLengthPicture(const std::filesystem::path& path, const std::string& rate, int frames) {
    auto recipe = pictureRecipe("mjpeg");
    recipe.frameRate = rate;
    recipe.videoFrames = frames;
    makeMediaFixture(path, recipe);
    return path;
}

// 48 kHz audio as long as a picture of `pictureSeconds` plus `quarters` quarter
// frames at `fps`; shorter audio is cut at the sample before, so it stays at
// least that much shorter.
inline std::filesystem::path makeLengthAudio(const std::filesystem::path& path, double pictureSeconds, double fps,
                                             double quarters, int channels) {
    const double samples = (pictureSeconds + quarters / (4 * fps)) * 48000;
    const auto frames = static_cast<std::int64_t>(quarters < 0 ? std::floor(samples) : std::round(samples));
    writeSineWav(path, 48000, channels, frames, -20.0, 997.0);
    return path;
}

}  // namespace tarvello::testing
