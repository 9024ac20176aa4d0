#pragma once

// 150 pictures of ten motifs in five lengths and three versions, and 300 mixes
// named after them, 60 of each with spectral fingerprints: the workload of a
// large matching pass.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello::bench {

constexpr int kPassMixes = 300;
constexpr int kPassPictures = 150;

inline std::vector<float> randomBands(std::mt19937& random, int frames) {
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> values(static_cast<std::size_t>(frames * 8));
    for (float& v : values) v = noise(random);
    return values;
}

struct PassInputs {
    std::vector<tarvello::MatchItem> videos, audios;
    PassInputs() {
        static const char* motifs[] = {"Beach", "City", "Forest", "Snow", "Desert", "Harbour", "Market", "Bridge",
                                       "Garden", "Tower"};
        static const char* lengths[] = {"15s", "20s", "30s", "45s", "60s"};
        static const double seconds[] = {15, 20, 30, 45, 60};
        std::mt19937 random(150);
        std::vector<std::vector<float>> prints;
        for (int i = 0; i < kPassPictures; ++i) {
            const int l = i % 5;
            tarvello::MatchItem video{"/job/film/Brand_" + std::string(motifs[i / 5 % 10]) + "_Spot" +
                                      std::to_string(i / 50 + 1) + "_" + lengths[l] + "_v" + std::to_string(i % 3 + 1) +
                                      ".mov"};
            video.duration = seconds[l] + (i % 7) * 0.04;
            video.frameRate = 25;
            video.pixelWidth = i % 4 ? 1920 : 1080;
            video.pixelHeight = i % 4 ? 1080 : 1920;
            prints.push_back(randomBands(random, 300));
            if (i < 60) video.audioFingerprint = tarvello::AudioSpectralFingerprint(8, prints.back(), 0.1);
            videos.push_back(std::move(video));
        }
        static const char* roles[] = {"Fullmix", "Webmix", "TV_Mix", "Mix", "Dialog", "Music"};
        for (int i = 0; i < kPassMixes; ++i) {
            const int picture = i % kPassPictures, l = picture % 5;
            tarvello::MatchItem audio{"/job/mix/Brand_" + std::string(motifs[picture / 5 % 10]) + "_Spot" +
                                      std::to_string(picture / 50 + 1) + "_" + lengths[l] + "_" + roles[i / kPassPictures * 3 % 6] +
                                      "_" + std::to_string(i) + ".wav"};
            audio.duration = seconds[l] + (picture % 7) * 0.04 + (i % 3) * 0.01;
            if (i < 60) audio.audioFingerprint = tarvello::AudioSpectralFingerprint(8, prints[static_cast<std::size_t>(picture)], 0.1);
            audios.push_back(std::move(audio));
        }
    }
};

// The peer of the benches over this workload: the engine pass alone, once per iteration.
template <class BenchState>
void runEnginePassAlone(BenchState& bench) {
    const PassInputs inputs;
    for (auto _ : bench)
        benchmark::DoNotOptimize(
            tarvello::DeduzEzuruEngine::match(inputs.videos, inputs.audios, {}, 0, std::nullopt, false, false, {}, {}));
}

}  // namespace tarvello::bench
