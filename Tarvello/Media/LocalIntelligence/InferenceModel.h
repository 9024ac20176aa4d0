#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"

namespace tarvello {

// A failed model load or prediction; the text says why.
class InferenceModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A small feed-forward model read from "model.json" in a model folder, run on
// the CPU (dense layers through BLAS). The file:
//   {"format": "tarvello-inference-1",
//    "input": {"name": "log_mel", "bands": 128},        // tensors [1, 1, bands, frames], frames >= 1
//    "output": {"name": "logits", "classes": 527, "fill": -9.0},
//    "layers": [ ... in order ... ],
//    "classIndices": [ ... ]}                            // the class of each final value
// Layers:
//   {"op": "bandMeans"}                     the window's mean of each band over time (bands values)
//   {"op": "signalFeatures"}                the classifier's signal features (AudioSignalFeatures)
//   {"op": "standardize", "mean": [...], "scale": [...]}   (x - mean) / scale
//   {"op": "dense", "in": n, "out": m, "weights": [m × n, row-major], "bias": [m]}
//   {"op": "relu"}
// The logits hold `fill` for every class but those of classIndices, which take
// the last layer's values in order.
class InferenceModel {
public:
    // Throws InferenceModelError when the file is missing or does not describe a model.
    static std::shared_ptr<const InferenceModel> load(const std::filesystem::path& folder);

    const std::string& inputName() const { return inputName_; }
    const std::string& outputName() const { return outputName_; }

    // One logits array per input, for the whole batch at once. Throws
    // InferenceModelError for a tensor that is not [1, 1, bands, frames ≥ 1].
    std::vector<std::vector<float>> predict(const std::vector<LocalMLTensor>& batch) const;

    struct Layer;
    ~InferenceModel();
    InferenceModel();

private:
    std::string inputName_;
    std::string outputName_;
    int bands_ = 0;
    int classes_ = 0;
    float fill_ = 0;
    std::vector<int> classIndices_;
    std::vector<Layer> layers_;
};

}  // namespace tarvello
