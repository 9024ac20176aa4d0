#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tarvello {

enum class DudarEzeduAugmentation { identity, channelSwap, polarityInversion, halfChunkShift };

// How a model's network is run over a long signal.
struct DudarEzeduInferenceProfile {
    enum class Crossfade { linear, hannSqrt };

    std::int64_t chunkSamples = 0;
    double overlap = 0;
    Crossfade crossfade = Crossfade::linear;
    std::int64_t maxBatchedChunks = 1;
    std::vector<DudarEzeduAugmentation> testTimeAugmentations;
    std::int64_t maxRefinementSteps = 0;
    std::int64_t refinementSearchPoints = 0;

    // Distance between chunk starts: (1 - overlap) rounded to six places, times
    // the chunk, truncated; at least 1.
    std::int64_t hopSamples() const;

    static DudarEzeduInferenceProfile vocalModel();
    static DudarEzeduInferenceProfile fourStemModel();
    static DudarEzeduInferenceProfile restorationSlot();

    friend bool operator==(const DudarEzeduInferenceProfile&, const DudarEzeduInferenceProfile&) = default;
};

void to_json(nlohmann::json& j, const DudarEzeduInferenceProfile& profile);
// Throws PlanDecodingError; a hop that cannot be computed is refused here.
DudarEzeduInferenceProfile decodeInferenceProfile(const nlohmann::json& j, const std::string& path = "");

}  // namespace tarvello
