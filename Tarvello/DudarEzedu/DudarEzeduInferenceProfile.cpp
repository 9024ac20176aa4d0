/*
 * Describes how a model is run over a long signal, with three built-in profiles and conversion to
 * and from JSON. Decoding checks names and numbers as it reads and finally tests the hop with the
 * same helper that hopSamples uses, so a decoded profile has a hop that can be computed.
 */
#include "Tarvello/DudarEzedu/DudarEzeduInferenceProfile.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"

namespace tarvello {

namespace {

// One table serves both writing and reading. Changing a name here makes records saved with the old
// one undecodable.
const RecordDecoding::RawValues<DudarEzeduAugmentation, 4> augmentationNames{{
    {DudarEzeduAugmentation::identity, "identity"},
    {DudarEzeduAugmentation::channelSwap, "channelSwap"},
    {DudarEzeduAugmentation::polarityInversion, "polarityInversion"},
    {DudarEzeduAugmentation::halfChunkShift, "halfChunkShift"},
}};

const RecordDecoding::RawValues<DudarEzeduInferenceProfile::Crossfade, 2> crossfadeNames{{
    {DudarEzeduInferenceProfile::Crossfade::linear, "linear"},
    {DudarEzeduInferenceProfile::Crossfade::hannSqrt, "hannSqrt"},
}};

// The unclamped product of the hop, or nothing when it is not a finite int64.
std::optional<double> hopProduct(const DudarEzeduInferenceProfile& p) {
    // Rounding removes binary noise before the later truncation. With an overlap of 0.9, 1.0 - 0.9
    // falls just below 0.1, and a chunk of 1000 would give 99 samples instead of 100.
    const double step = std::round((1.0 - p.overlap) * 1000000.0) / 1000000.0;
    const double product = step * static_cast<double>(p.chunkSamples);
    // The upper literal becomes 2^63 as a double, which no longer fits in int64, hence >= and not
    // >. This keeps the cast in hopSamples defined.
    if (!std::isfinite(product) || product >= 9223372036854775807.0 || product <= -9223372036854775808.0) return std::nullopt;
    return product;
}

}  // namespace

std::int64_t DudarEzeduInferenceProfile::hopSamples() const {
    const auto product = hopProduct(*this);
    if (!product) return 1;
    // An overlap of 1 gives a product of 0, which is raised to 1, so stepping by the hop moves
    // forward. The vocal profile gives 0.5 * 352800 = 176400.
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(*product)), 1);
}

DudarEzeduInferenceProfile DudarEzeduInferenceProfile::vocalModel() {
    // The values are assigned by position in the order of the struct's fields. Several neighbours
    // are plain integers, so reordering the fields could shift them without a compile error.
    return {352800, 0.5, Crossfade::linear, 1, {DudarEzeduAugmentation::identity, DudarEzeduAugmentation::channelSwap}, 1, 3};
}

DudarEzeduInferenceProfile DudarEzeduInferenceProfile::fourStemModel() {
    return {485100, 0.5, Crossfade::hannSqrt, 1, {DudarEzeduAugmentation::identity, DudarEzeduAugmentation::channelSwap}, 1, 3};
}

DudarEzeduInferenceProfile DudarEzeduInferenceProfile::restorationSlot() {
    // A quarter overlap gives a hop of 264600 samples. There is one pass per chunk, with no
    // refinement steps.
    return {352800, 0.25, Crossfade::hannSqrt, 1, {DudarEzeduAugmentation::identity}, 0, 0};
}

void to_json(nlohmann::json& j, const DudarEzeduInferenceProfile& p) {
    using namespace RecordDecoding;
    nlohmann::json augmentations = nlohmann::json::array();
    for (auto a : p.testTimeAugmentations) augmentations.push_back(rawValueIn(augmentationNames, a));
    j = nlohmann::json::object();
    j["chunkSamples"] = p.chunkSamples;
    j["overlap"] = p.overlap;
    j["crossfade"] = rawValueIn(crossfadeNames, p.crossfade);
    j["maxBatchedChunks"] = p.maxBatchedChunks;
    j["testTimeAugmentations"] = std::move(augmentations);
    j["maxRefinementSteps"] = p.maxRefinementSteps;
    j["refinementSearchPoints"] = p.refinementSearchPoints;
}

DudarEzeduInferenceProfile decodeInferenceProfile(const nlohmann::json& j, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(j, path);
    DudarEzeduInferenceProfile p;
    p.chunkSamples = readInt64(member(j, "chunkSamples", path), join(path, "chunkSamples"));
    p.overlap = readDouble(member(j, "overlap", path), join(path, "overlap"));
    const std::string crossfadePath = join(path, "crossfade");
    const auto crossfade = caseIn(crossfadeNames, readString(member(j, "crossfade", path), crossfadePath));
    // The dereference that follows relies on failCorrupted not returning.
    if (!crossfade) failCorrupted(crossfadePath, "Cannot initialize Crossfade from invalid String value");
    p.crossfade = *crossfade;
    p.maxBatchedChunks = readInt64(member(j, "maxBatchedChunks", path), join(path, "maxBatchedChunks"));
    const std::string listPath = join(path, "testTimeAugmentations");
    const auto& list = member(j, "testTimeAugmentations", path);
    requireArray(list, listPath);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The index becomes part of the path, so an error points at the exact entry. Order and
        // duplicates are kept, and an empty list is accepted.
        const auto a = caseIn(augmentationNames, readString(list[i], join(listPath, i)));
        if (!a) failCorrupted(join(listPath, i), "Cannot initialize DudarEzeduAugmentation from invalid String value");
        p.testTimeAugmentations.push_back(*a);
    }
    p.maxRefinementSteps = readInt64(member(j, "maxRefinementSteps", path), join(path, "maxRefinementSteps"));
    p.refinementSearchPoints = readInt64(member(j, "refinementSearchPoints", path), join(path, "refinementSearchPoints"));
    // Needs both chunkSamples and overlap, so it comes after they are read. Zero, negative and
    // fractional products pass; hopSamples truncates them and applies its minimum of 1.
    if (!hopProduct(p)) failCorrupted(join(path, "overlap"), "The hop between chunks is not a whole number of samples");
    return p;
}

}  // namespace tarvello
