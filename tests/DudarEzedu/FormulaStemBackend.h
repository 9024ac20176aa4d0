#pragma once

#include <map>
#include <vector>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"

namespace tarvello::testing {

// Stems as fixed functions of the chunk: "vocals" copies the first input channel
// into both (so exchanged channels show), "other" squares (so polarity shows).
// A level gate, when set, scales the vocals down with the chunk's peak.
class FormulaStemBackend : public DudarEzeduBackend {
public:
    FormulaStemBackend(std::int64_t chunk, std::vector<DudarEzeduAugmentation> augmentations) {
        manifest_.inferenceProfile = DudarEzeduInferenceProfile::vocalModel();
        manifest_.inferenceProfile.chunkSamples = chunk;
        manifest_.inferenceProfile.testTimeAugmentations = std::move(augmentations);
    }
    const DudarEzeduModelManifest& manifest() const override { return manifest_; }
    DudarEzeduModelManifest& editableManifest() { return manifest_; }
    void load() override {}
    void unload() override {}
    bool isLoaded() const override { return true; }
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer& chunk, std::stop_token stop) override {
        throwIfCancelled(stop);
        ++forwards;
        DudarEzeduAudioBuffer vocals = chunk, other = chunk;
        if (copyFirstChannel)
            for (auto& channel : vocals.channels) channel = chunk.channels[0];
        if (levelGate > 0) vocals = vocals.scaled(std::min(1.0f, chunk.peak() / levelGate));
        for (auto& channel : other.channels)
            for (float& v : channel) v = silentOther ? 0.0f : v * v;
        if (noVocals) return {{{"other"}, other}};
        return {{{"vocals"}, vocals}, {{"other"}, other}};
    }

    int forwards = 0;
    bool copyFirstChannel = true;
    bool silentOther = false;
    float levelGate = 0;
    bool noVocals = false;

private:
    DudarEzeduModelManifest manifest_;
};

}  // namespace tarvello::testing
