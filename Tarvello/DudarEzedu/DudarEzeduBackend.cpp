/*
 * Runs the MelRoFormer network as a separation backend. make picks configuration and stem order by
 * model ID, load builds the network and reads its weights, and separateChunk then turns one stereo
 * chunk into named stems. load must succeed before separateChunk, which throws otherwise. Two
 * locks divide the work: lock_ guards the model pointer, and forwardLock_ lets one forward pass
 * run at a time. Shared ownership lets unload drop the model while a pass is still using it.
 */
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"

#include "Platform/Errors/Cancellation.h"
#include "Platform/Log/Log.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "Tarvello/DudarEzedu/Network/WeightLoader.h"

namespace tarvello {

namespace {
const Logger& backendLog() {
    static const Logger log("processing");
    return log;
}
}  // namespace

std::shared_ptr<DudarEzeduBackend> DudarEzeduMLXRoFormerBackend::make(const DudarEzeduModelManifest& manifest,
                                                                       std::optional<std::filesystem::path> weightsURL) {
    using E = DudarEzeduError::Case;
    // Nothing is loaded here. The vocal model may be created without a weights path, and the
    // failure then appears in load; the four-stem model is refused at once.
    if (manifest.modelID == DudarEzeduModelManifest::vocalModel().modelID)
        return std::make_shared<DudarEzeduMLXRoFormerBackend>(manifest, RoFormerConfiguration::vocalModel(),
                                                              std::move(weightsURL),
                                                              std::vector<DudarEzeduStemKind>{{"vocals"}});
    if (manifest.modelID == DudarEzeduModelManifest::fourStemDevelopmentModel().modelID) {
        if (!weightsURL)
            throw DudarEzeduError::withText(E::modelUnavailable, manifest.modelID + ": kein Entwickler-Checkpoint hinterlegt");
        // The order of this list matters: separateChunk names the network's outputs by position,
        // so the first output becomes drums.
        return std::make_shared<DudarEzeduMLXRoFormerBackend>(
            manifest, RoFormerConfiguration::fourStemModel(), std::move(weightsURL),
            std::vector<DudarEzeduStemKind>{{"drums"}, {"bass"}, {"other"}, {"vocals"}});
    }
    throw DudarEzeduError::withText(E::modelUnavailable, manifest.modelID);
}

DudarEzeduMLXRoFormerBackend::DudarEzeduMLXRoFormerBackend(DudarEzeduModelManifest manifest,
                                                           RoFormerConfiguration configuration,
                                                           std::optional<std::filesystem::path> weightsURL,
                                                           std::vector<DudarEzeduStemKind> stemOrder)
    : manifest_(std::move(manifest)),
      configuration_(std::move(configuration)),
      weightsURL_(std::move(weightsURL)),
      stemOrder_(std::move(stemOrder)) {}

DudarEzeduMLXRoFormerBackend::~DudarEzeduMLXRoFormerBackend() = default;

void DudarEzeduMLXRoFormerBackend::load() {
    // Held for the whole load, so a second caller waits and then finds the model in place.
    // isLoaded and unload wait as well.
    std::lock_guard guard(lock_);
    if (model_) return;
    if (!weightsURL_) throw DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, manifest_.modelID);
    try {
        // Built in a local and published after the weights are in, so a failed load leaves model_
        // empty and can be tried again.
        auto network = std::make_shared<MelRoFormer>(configuration_);
        WeightLoader::load(*network, *weightsURL_);
        model_ = std::move(network);
    } catch (const std::bad_alloc&) {
        throw DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, manifest_.modelID + ": out of memory");
    } catch (const WeightLoadingError& error) {
        using W = WeightLoadingError::Case;
        // The file is there but is no model of this network: the user can replace it.
        const bool fileAtFault = (error.errorCase() == W::loadFailed && error.text() != "out of memory") ||
                                 error.errorCase() == W::keyMismatch;
        if (fileAtFault) throw DudarEzeduError::unreadableWeights(manifest_.modelID, *weightsURL_, error.what());
        throw DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, manifest_.modelID + ": " + error.what());
    } catch (const std::exception& error) {
        throw DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, manifest_.modelID + ": " + error.what());
    }
    backendLog().info("Dudar Ezedu MLX: " + manifest_.modelID + " bereit (" + manifest_.precision + ")");
}

void DudarEzeduMLXRoFormerBackend::unload() {
    // Declared before the guard and therefore destroyed after it, so the network is freed once the
    // lock is released. A running separateChunk holds its own reference and keeps the network
    // alive until it finishes.
    std::shared_ptr<const MelRoFormer> released;
    std::lock_guard guard(lock_);
    released = std::move(model_);
}

bool DudarEzeduMLXRoFormerBackend::isLoaded() const {
    std::lock_guard guard(lock_);
    return model_ != nullptr;
}

std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> DudarEzeduMLXRoFormerBackend::separateChunk(
    const DudarEzeduAudioBuffer& chunk, std::stop_token stop) {
    using E = DudarEzeduError::Case;
    throwIfCancelled(stop);
    std::shared_ptr<const MelRoFormer> model;
    {
        // The lock covers just the pointer copy. Holding it through inference would block isLoaded
        // and unload for the whole pass.
        std::lock_guard guard(lock_);
        model = model_;
    }
    if (!model) throw DudarEzeduError::withText(E::inferenceFailed, "Modell nicht geladen");
    if (chunk.channels.empty() || chunk.channels[0].empty()) return {};
    if (chunk.channels.size() != 2)
        throw DudarEzeduError::withText(E::inferenceFailed, "erwartet 2 Kanäle, bekam " + std::to_string(chunk.channels.size()));
    const std::int64_t n = chunk.frameCount();
    // One block with the left channel followed by the right, matching the {1, 2, n} shape: for n =
    // 4 the right channel starts at index 4.
    std::vector<float> planar(static_cast<std::size_t>(2 * n), 0.0f);
    // A shorter second channel is padded with silence.
    std::copy(chunk.channels[0].begin(), chunk.channels[0].end(), planar.begin());
    std::copy_n(chunk.channels[1].begin(), std::min<std::int64_t>(n, static_cast<std::int64_t>(chunk.channels[1].size())),
                planar.begin() + n);

    // Held until the function returns. lock_ may be taken while this is held, so code that needs
    // both must keep that order to avoid a deadlock.
    std::lock_guard forward(forwardLock_);
    std::vector<DudarEzeduTensor> outputs;
    try {
        outputs = model->forward(DudarEzeduTensor({1, 2, n}, std::move(planar)));
    } catch (const std::bad_alloc&) {
        {
            std::lock_guard guard(lock_);
            // Drops the model after running out of memory, unless another one has been loaded in
            // the meantime. Later calls fail as not loaded until load is called again.
            if (model_ == model) model_.reset();
        }
        throw DudarEzeduError::withText(E::inferenceFailed, "out of memory");
    }
    // A stop requested during the forward pass takes effect here, and its outputs are discarded.
    throwIfCancelled(stop);
    std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> stems;
    for (std::size_t i = 0; i < outputs.size() && i < stemOrder_.size(); ++i) {
        const auto& values = outputs[i].data;
        // An output too short for two channels is left out, so callers must expect missing stems;
        // refine skips such a candidate when the target is absent.
        if (static_cast<std::int64_t>(values.size()) < 2 * n) continue;
        DudarEzeduAudioBuffer stem;
        stem.sampleRate = chunk.sampleRate;
        stem.channels = {std::vector<float>(values.begin(), values.begin() + n),
                         std::vector<float>(values.begin() + n, values.begin() + 2 * n)};
        stems.emplace(stemOrder_[i], std::move(stem));
    }
    return stems;
}

}  // namespace tarvello
