#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"
#include "Tarvello/DudarEzedu/Network/RoFormerConfiguration.h"

namespace tarvello {

class MelRoFormer;

// The inference backend of one model, as the model manager holds it.
class DudarEzeduBackend {
public:
    virtual ~DudarEzeduBackend() = default;
    virtual const DudarEzeduModelManifest& manifest() const = 0;
    // Throws DudarEzeduError; nothing to do when already loaded.
    virtual void load() = 0;
    virtual void unload() = 0;
    virtual bool isLoaded() const = 0;
    // One stereo chunk into stems by kind. Throws DudarEzeduError or CancellationError.
    virtual std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer& chunk,
                                                                              std::stop_token stop = {}) = 0;
};

// The mel-band network on the CPU.
class DudarEzeduMLXRoFormerBackend final : public DudarEzeduBackend {
public:
    // The backend of a catalogue entry, not loaded. Throws modelUnavailable for
    // an unknown model, and for the four-stem model without a weight file.
    static std::shared_ptr<DudarEzeduBackend> make(const DudarEzeduModelManifest& manifest,
                                                   std::optional<std::filesystem::path> weightsURL);

    DudarEzeduMLXRoFormerBackend(DudarEzeduModelManifest manifest, RoFormerConfiguration configuration,
                                 std::optional<std::filesystem::path> weightsURL, std::vector<DudarEzeduStemKind> stemOrder);
    ~DudarEzeduMLXRoFormerBackend() override;

    const DudarEzeduModelManifest& manifest() const override { return manifest_; }
    const RoFormerConfiguration& configuration() const { return configuration_; }
    const std::optional<std::filesystem::path>& weightsURL() const { return weightsURL_; }
    const std::vector<DudarEzeduStemKind>& stemOrder() const { return stemOrder_; }

    void load() override;
    void unload() override;
    bool isLoaded() const override;
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer& chunk,
                                                                      std::stop_token stop = {}) override;

private:
    DudarEzeduModelManifest manifest_;
    RoFormerConfiguration configuration_;
    std::optional<std::filesystem::path> weightsURL_;
    std::vector<DudarEzeduStemKind> stemOrder_;
    mutable std::mutex lock_;
    std::shared_ptr<const MelRoFormer> model_;
    std::mutex forwardLock_;
};

}  // namespace tarvello
