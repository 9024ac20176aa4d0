#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Tarvello/Media/Export/AudioSignatures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

inline constexpr int guideSoundRate = 16000;
inline constexpr double guideSoundSeconds = 10;

// Ten seconds of its own sound per seed: tone pairs that change every tenth
// of a second or so, at levels that rise and fall.
inline std::vector<std::int32_t> guideSoundOf(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> frequency(60, 7000), length(0.08, 0.3), level(0.05, 0.4);
    std::vector<std::int32_t> out;
    const auto frames = static_cast<std::size_t>(guideSoundSeconds * guideSoundRate);
    out.reserve(frames);
    double phaseA = 0, phaseB = 0;
    while (out.size() < frames) {
        const double a = frequency(random), b = frequency(random), gain = level(random);
        const auto segment = static_cast<std::size_t>(length(random) * guideSoundRate);
        for (std::size_t i = 0; i < segment && out.size() < frames; ++i) {
            phaseA += 2 * std::numbers::pi * a / guideSoundRate;
            phaseB += 2 * std::numbers::pi * b / guideSoundRate;
            out.push_back(static_cast<std::int32_t>(std::lround(gain * (std::sin(phaseA) + std::sin(phaseB)) * 16000)));
        }
    }
    return out;
}

// The measured sounds of a delivery of `count` mixes and the pictures of
// every third one, made as movies whose guide track is their own mix; the
// sixth picture is made a second time, carrying the fourth mix's sound.
struct GuideSounds {
    std::map<int, AudioSpectralFingerprint> mixes, pictures;
    std::optional<AudioSpectralFingerprint> sixthCarryingTheFourth;
};

// Made once per count and kept for the program's run.
inline const GuideSounds& measuredDelivery(int count) {
    static std::map<int, GuideSounds> made;
    if (const auto known = made.find(count); known != made.end()) return known->second;
    TempDir dir;
    GuideSounds sounds;
    const auto mixFile = [&](int n) { return dir / ("mix" + std::to_string(n) + ".wav"); };
    for (int n = 1; n <= count; ++n) {
        writePCMWav(mixFile(n), guideSoundRate, 1, 16, guideSoundOf(static_cast<unsigned>(n)));
        auto fingerprint = computeAudioSpectralFingerprint(mixFile(n));
        if (!fingerprint) {
            ADD_FAILURE() << "no fingerprint of " << mixFile(n);
            continue;
        }
        sounds.mixes.emplace(n, std::move(*fingerprint));
    }
    // One run of ffmpeg writes every movie: a small grey picture and the guide.
    std::vector<std::pair<int, int>> movies;  // picture, its guide's mix
    for (int n = 3; n <= count; n += 3) movies.emplace_back(n, n);
    movies.emplace_back(0, 4);
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "color=c=gray:s=32x32:r=5:d=10"};
    for (const auto& [picture, guide] : movies) arguments.insert(arguments.end(), {"-i", mixFile(guide).string()});
    for (std::size_t k = 0; k < movies.size(); ++k)
        arguments.insert(arguments.end(), {"-map", "0:v", "-map", std::to_string(k + 1) + ":a", "-c:v", "mpeg4", "-c:a",
                                           "aac", "-b:a", "96k", (dir / ("picture" + std::to_string(k) + ".mov")).string()});
    runFFmpeg(arguments);
    for (std::size_t k = 0; k < movies.size(); ++k) {
        const std::filesystem::path movie = dir / ("picture" + std::to_string(k) + ".mov");
        auto fingerprint = computeAudioSpectralFingerprint(movie);
        if (!fingerprint) {
            ADD_FAILURE() << "no fingerprint of " << movie;
            continue;
        }
        if (movies[k].first == 0) sounds.sixthCarryingTheFourth = std::move(fingerprint);
        else sounds.pictures.emplace(movies[k].first, std::move(*fingerprint));
    }
    return made.emplace(count, std::move(sounds)).first->second;
}

}  // namespace tarvello::testing
