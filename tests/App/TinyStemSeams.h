#pragma once

#include <filesystem>
#include <cmath>
#include <fstream>
#include <random>

#include "DudarEzedu/TinyRoFormer.h"
#include "Platform/Crypto/Digest.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"

namespace tarvello::testing {

// A tone in noise as a WAV file of `bits` integer bits.
inline std::filesystem::path writeStemSource(const std::filesystem::path& file, double seconds = 0.3,
                                             double rate = 48000, int channels = 2, int bits = 24) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 0.05f);
    auto buffer = DudarEzeduAudioBuffer::zeros(channels, static_cast<std::int64_t>(rate * seconds), rate);
    for (auto& channel : buffer.channels)
        for (std::size_t i = 0; i < channel.size(); ++i)
            channel[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate)) + noise(random);
    buffer.write(file, rate, bits, false);
    return file;
}

// The vocal model's catalogue entry with the tiny network's weights, which only a
// local file provides.
inline DudarEzeduModelManifest tinyStemModel() {
    DudarEzeduModelManifest model = DudarEzeduModelManifest::vocalModel();
    model.modelID = "tiny-stem-model";
    model.inferenceProfile.chunkSamples = 8192;
    model.inferenceProfile.maxRefinementSteps = 0;
    model.weightSHA256 = sha256Hex(tinyRoFormerWeights());
    model.downloadURL.reset();
    return model;
}

inline void installTinyStemWeights(const std::filesystem::path& folder) {
    std::ofstream(folder / "tiny-stem-model.safetensors", std::ios::binary) << tinyRoFormerWeights();
}

// Every model loads as the tiny network with one stem, vocals.
inline void useTinyStemBackend() {
    DudarEzeduModelManager::backendFactory().set(
        [](const DudarEzeduModelManifest& m, const std::optional<std::filesystem::path>& file) -> DudarEzeduModelManager::Backend {
            return std::make_shared<DudarEzeduMLXRoFormerBackend>(m, tinyRoFormerConfiguration(), file,
                                                                  std::vector<DudarEzeduStemKind>{{"vocals"}});
        });
}

// The engine passes its gate at once, on an idle machine with plenty of memory.
inline void onAnIdleRoomyMachine(DudarEzeduEngine& engine) {
    engine.gate = std::make_shared<DudarEzeduOpenGate>();
    engine.machine.physicalMemory = std::int64_t(64) << 30;
    engine.machine.availableMemory = std::int64_t(32) << 30;
    engine.machine.availableKnown = true;
    engine.machine.pressure = SystemPressure::nominal;
}

// The state separates vocals and instrumental with `*model` on an idle machine
// with plenty of memory.
inline void useTinyStemSeams(AppState& state, DudarEzeduModelManager& manager, DudarEzeduScheduler& scheduler,
                             const DudarEzeduModelManifest* model) {
    auto& seams = state.dudarEzeduSeams;
    seams.primaryFor = [model](DudarEzeduMode mode) -> std::optional<DudarEzeduModelManifest> {
        if (mode == DudarEzeduMode::vocalsAndInstrumental) return *model;
        return std::nullopt;
    };
    seams.models = &manager;
    seams.scheduler = &scheduler;
    seams.configureEngine = onAnIdleRoomyMachine;
}

}  // namespace tarvello::testing
