#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Tarvello/Matching/MatchDataModel.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

inline constexpr int guideSoundRate = 16000;
inline constexpr double guideSoundSeconds = 10;

// Chords of three tones, each held for one and a half to two and a half
// seconds: what unrelated sounds of a few seconds agree in by chance.
inline std::vector<float> heldChords(unsigned seed, double seconds, int rate = guideSoundRate) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> tone(100, 2000), held(1.5, 2.5);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(frames, 0.0f);
    double phases[3] = {0, 0, 0};
    for (std::size_t from = 0; from < frames;) {
        const double tones[3] = {tone(random), tone(random), tone(random)};
        const std::size_t to = std::min(frames, from + static_cast<std::size_t>(held(random) * rate));
        for (std::size_t i = from; i < to; ++i)
            for (int k = 0; k < 3; ++k) {
                phases[k] += 2 * std::numbers::pi * tones[k] / rate;
                out[i] += static_cast<float>(0.2 * std::sin(phases[k]));
            }
        from = to;
    }
    return out;
}

// Tone pairs that change every tenth of a second or so, at levels that rise and fall.
inline std::vector<float> tonePairs(unsigned seed, double seconds, int rate = guideSoundRate) {
    std::mt19937 random(seed + 7);
    std::uniform_real_distribution<double> frequency(60, 7000), length(0.08, 0.3), level(0.05, 0.4);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    double a = 0, b = 0;
    for (std::size_t i = 0; i < out.size();) {
        const double fa = frequency(random), fb = frequency(random), gain = level(random);
        const auto segment = static_cast<std::size_t>(length(random) * rate);
        for (std::size_t k = 0; k < segment && i < out.size(); ++k, ++i) {
            a += 2 * std::numbers::pi * fa / rate;
            b += 2 * std::numbers::pi * fb / rate;
            out[i] = static_cast<float>(gain * (std::sin(a) + std::sin(b)));
        }
    }
    return out;
}

// A sound of its own per seed: tone pairs under held chords.
inline std::vector<float> tonesUnderChords(unsigned seed, double seconds, int rate = guideSoundRate) {
    std::vector<float> out = heldChords(seed, seconds, rate);
    const std::vector<float> tones = tonePairs(seed, seconds, rate);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += 0.25f * tones[i];
    return out;
}

// A 5.1 of music on the front pair, a voice in the centre and a room of its
// own in the surrounds, and its stereo fold (centre and surrounds at -3 dB
// into each side): the two mixes of one scene.
inline void writeFoldedScene(const std::filesystem::path& stereo, const std::filesystem::path& surround, unsigned tune,
                             double seconds) {
    const std::vector<float> music = heldChords(tune, seconds), voice = tonePairs(tune + 1, seconds),
                             room = tonesUnderChords(tune + 2, seconds);
    std::vector<std::int32_t> two, six;
    const auto level = [](double v) { return static_cast<std::int32_t>(std::lround(v * 12000)); };
    for (std::size_t i = 0; i < music.size(); ++i) {
        const double l = music[i], c = voice[i], s = 0.3 * room[i];
        for (const double v : {l, l, c, 0.0, s, s}) six.push_back(level(v));
        for (int side = 0; side < 2; ++side) two.push_back(level(l + 0.707 * c + 0.707 * s));
    }
    writePCMWav(stereo, guideSoundRate, 2, 16, two);
    writePCMWav(surround, guideSoundRate, 6, 16, six);
}

// Ten seconds of it as 16-bit samples.
inline std::vector<std::int32_t> guideSoundOf(unsigned seed) {
    std::vector<std::int32_t> out;
    for (const float v : tonesUnderChords(seed, guideSoundSeconds)) out.push_back(static_cast<std::int32_t>(std::lround(v * 16000)));
    return out;
}

// The measured sounds of a delivery of `count` mixes and the pictures of
// every third one, made as movies whose guide track is their own mix; the
// sixth picture is made a second time, carrying the fourth mix's sound. Each
// mix has an older version too, of a sound of its own.
struct GuideSounds {
    std::map<int, AudioSpectralFingerprint> mixes, pictures, olderMixes;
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
        const std::filesystem::path older = dir / ("older" + std::to_string(n) + ".wav");
        writePCMWav(older, guideSoundRate, 1, 16, guideSoundOf(static_cast<unsigned>(100000 + n)));
        if (auto olderSound = computeAudioSpectralFingerprint(older)) sounds.olderMixes.emplace(n, std::move(*olderSound));
        else ADD_FAILURE() << "no fingerprint of " << older;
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

// A ten-second file of 25 fps, with its measured sound when given.
inline MatchItem tenSecondItem(const std::string& path, const std::optional<AudioSpectralFingerprint>& sound) {
    MatchItem item{path};
    item.duration = guideSoundSeconds;
    item.frameRate = 25;
    item.audioFingerprint = sound;
    return item;
}

// The pairs of a result that break the truth `own` (each mix of a pictured
// item with its picture), each as a line: a mix on a picture not its own, and
// a pictured mix not on its own alone.
inline std::vector<std::string> placementFaults(const MatchResult& result, const std::map<MatchURL, MatchURL>& own) {
    std::vector<std::string> faults;
    std::map<MatchURL, std::vector<MatchURL>> placed;
    for (const MatchPair& pair : result.pairs) {
        placed[pair.audioURL].push_back(pair.videoURL);
        const auto picture = own.find(pair.audioURL);
        if (picture == own.end() || picture->second != pair.videoURL)
            faults.push_back(pair.audioURL.native() + " sits on " + pair.videoURL.native());
    }
    for (const auto& [mix, picture] : own)
        if (placed[mix] != std::vector<MatchURL>{picture}) faults.push_back(mix.native() + " is not on its own picture");
    return faults;
}

}  // namespace tarvello::testing
