#pragma once

// The vocal network with random weights (stored as bfloat16) for the stem
// benches, and a backend that separates with it without a weight file.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sys/resource.h>

#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"

namespace tarvello::bench {

inline void randomize(MelRoFormer& network) {
    std::mt19937 gen(3);
    for (auto& [key, slot] : network.parameters()) {
        auto& value = slot.parameter->value;
        const std::size_t count = static_cast<std::size_t>(shapeElementCount(slot.parameter->shape));
        const float spread = slot.parameter->shape.size() == 2 ? 1.0f / std::sqrt(float(slot.parameter->shape[1])) : 0.1f;
        std::normal_distribution<float> noise(0.0f, spread);
        value.dtype = DudarEzeduDType::bf16;
        value.f32.clear();
        value.half.resize(count);
        for (auto& h : value.half) {
            float v = noise(gen) + (key.find("gamma") != std::string::npos ? 1.0f : 0.0f);
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            h = static_cast<std::uint16_t>(bits >> 16);
        }
    }
}

inline MelRoFormer& vocalNetwork() {
    static MelRoFormer network = [] {
        MelRoFormer n(RoFormerConfiguration::vocalModel());
        randomize(n);
        return n;
    }();
    return network;
}

// Loading needs a weight file; this backend runs the random network instead,
// and counts its passes and the seconds they took.
struct RandomVocalBackend : DudarEzeduBackend {
    DudarEzeduModelManifest m;
    std::atomic<std::int64_t> passes{0};
    std::atomic<double> passSeconds{0};
    explicit RandomVocalBackend(DudarEzeduModelManifest manifest = DudarEzeduModelManifest::vocalModel())
        : m(std::move(manifest)) {}
    const DudarEzeduModelManifest& manifest() const override { return m; }
    void load() override {}
    void unload() override {}
    bool isLoaded() const override { return true; }
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer& chunk,
                                                                      std::stop_token) override {
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t n = chunk.frameCount();
        std::vector<float> planar(chunk.channels[0]);
        planar.insert(planar.end(), chunk.channels[1].begin(), chunk.channels[1].end());
        auto out = vocalNetwork().forward(DudarEzeduTensor({1, 2, n}, planar));
        DudarEzeduAudioBuffer stem{{std::vector<float>(out[0].data.begin(), out[0].data.begin() + n),
                                    std::vector<float>(out[0].data.begin() + n, out[0].data.end())},
                                   chunk.sampleRate};
        ++passes;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (double seen = passSeconds.load(); !passSeconds.compare_exchange_weak(seen, seen + seconds);) {
        }
        return {{{"vocals"}, stem}};
    }
};

inline double peakRSSMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace tarvello::bench
