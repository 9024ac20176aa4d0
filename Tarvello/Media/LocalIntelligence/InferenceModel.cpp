/*
 * Reads a small feed-forward network from model.json and runs it on batches of log-mel windows.
 * Loading follows the number of values per input from layer to layer and rejects the model where a
 * width, weight count or class index does not fit. Prediction relies on these checks, indexes the
 * weights without repeating them and tests just the shape of its input. It turns each window into
 * one matrix row, passes the matrix through the layers in order and spreads the last columns over
 * the class list.
 */
#include "Tarvello/Media/LocalIntelligence/InferenceModel.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/System/LinearAlgebra.h"
#include "Tarvello/Media/LocalIntelligence/AudioSignalFeatures.h"

namespace tarvello {

// Two ops share the same vectors with different meanings; the remaining ops leave them empty. The
// constructor and destructor are defined below this type because the model's layer list needs it
// complete.
struct InferenceModel::Layer {
    enum class Op { bandMeans, signalFeatures, standardize, dense, relu } op = Op::relu;
    int in = 0;
    int out = 0;
    std::vector<float> weights;  // dense: out × in; standardize: mean
    std::vector<float> bias;     // dense: out; standardize: scale
};

InferenceModel::InferenceModel() = default;
InferenceModel::~InferenceModel() = default;

namespace {

// A missing key or wrong type throws nlohmann's exception, which load translates. The finite check
// catches numbers too large for a float, such as 1e40, which would otherwise turn up as infinity
// in the results.
std::vector<float> floatsOf(const nlohmann::json& json, const char* key, std::size_t expected) {
    auto values = json.at(key).get<std::vector<float>>();
    if (values.size() != expected) throw InferenceModelError(std::string("Gewichtsanzahl passt nicht: ") + key);
    for (float v : values)
        if (!std::isfinite(v)) throw InferenceModelError(std::string("Gewicht ist keine Zahl: ") + key);
    return values;
}

}  // namespace

std::shared_ptr<const InferenceModel> InferenceModel::load(const std::filesystem::path& folder) {
    std::ifstream stream(folder / "model.json", std::ios::binary);
    if (!stream) throw InferenceModelError("model.json fehlt");
    std::stringstream text;
    text << stream.rdbuf();
    auto model = std::make_shared<InferenceModel>();
    // Syntax errors, missing keys and wrong types all arrive as nlohmann exceptions and leave as
    // InferenceModelError, so callers have one type to handle.
    try {
        const auto json = nlohmann::json::parse(text.str());
        if (json.at("format").get<std::string>() != "tarvello-inference-1")
            throw InferenceModelError("unbekanntes Modellformat");
        model->inputName_ = json.at("input").at("name").get<std::string>();
        model->bands_ = json.at("input").at("bands").get<int>();
        model->outputName_ = json.at("output").at("name").get<std::string>();
        model->classes_ = json.at("output").at("classes").get<int>();
        model->fill_ = json.at("output").at("fill").get<float>();
        model->classIndices_ = json.at("classIndices").get<std::vector<int>>();
        // With fewer than 3 bands AudioSignalFeatures::compute would return nothing but zeros.
        if (model->bands_ < 3 || model->classes_ < 1) throw InferenceModelError("Ein- oder Ausgabe ungueltig");
        int width = -1;  // values per input after the layers so far; -1 before the first
        for (const auto& entry : json.at("layers")) {
            Layer layer;
            const auto op = entry.at("op").get<std::string>();
            // This op and signalFeatures read the input itself, so they need no width before them.
            // The others require one, which forces the first layer to be one of these two; a dense
            // layer in first place ends in the last branch and is reported as unknown.
            if (op == "bandMeans") {
                layer.op = Layer::Op::bandMeans;
                width = model->bands_;
            } else if (op == "signalFeatures") {
                layer.op = Layer::Op::signalFeatures;
                width = AudioSignalFeatures::count;
            } else if (op == "standardize" && width > 0) {
                layer.op = Layer::Op::standardize;
                layer.weights = floatsOf(entry, "mean", std::size_t(width));
                layer.bias = floatsOf(entry, "scale", std::size_t(width));
                // A scale of 0 becomes 1, so predict just subtracts the mean for that value
                // instead of dividing by zero.
                for (float& s : layer.bias)
                    if (s == 0) s = 1;
            } else if (op == "dense" && width > 0) {
                layer.op = Layer::Op::dense;
                layer.in = entry.at("in").get<int>();
                layer.out = entry.at("out").get<int>();
                // The declared input width must equal what the previous layer leaves, because the
                // multiplication in predict steps through its rows by this number.
                if (layer.in != width || layer.out < 1) throw InferenceModelError("Schichtbreite passt nicht");
                // Both factors are widened before multiplying, so a large layer does not overflow
                // int.
                layer.weights = floatsOf(entry, "weights", std::size_t(layer.in) * std::size_t(layer.out));
                layer.bias = floatsOf(entry, "bias", std::size_t(layer.out));
                width = layer.out;
            } else if (op == "relu" && width > 0) {
                layer.op = Layer::Op::relu;
            } else {
                throw InferenceModelError("unbekannte Schicht: " + op);
            }
            model->layers_.push_back(std::move(layer));
        }
        // An empty layer list leaves -1 and fails here. Otherwise each value of the last layer
        // needs its class index: a final width of 4 takes a list of 4.
        if (width < 0 || std::size_t(width) != model->classIndices_.size())
            throw InferenceModelError("Klassenliste passt nicht zur letzten Schicht");
        // predict writes to its result at these positions unchecked, so a bad index has to stop
        // the load.
        for (int index : model->classIndices_)
            if (index < 0 || index >= model->classes_) throw InferenceModelError("Klassenindex ausserhalb");
    } catch (const nlohmann::json::exception& error) {
        throw InferenceModelError(std::string("model.json unlesbar: ") + error.what());
    }
    return model;
}

std::vector<std::vector<float>> InferenceModel::predict(const std::vector<LocalMLTensor>& batch) const {
    const auto rows = batch.size();
    std::vector<std::vector<float>> logits;
    if (rows == 0) return logits;
    // The batch as one matrix, a row per input.
    std::vector<float> x;
    int width = 0;
    // Each layer replaces or rewrites x, and width keeps its row length in step, just as load
    // tracked it.
    for (const Layer& layer : layers_) {
        switch (layer.op) {
            case Layer::Op::bandMeans:
            case Layer::Op::signalFeatures: {
                width = layer.op == Layer::Op::bandMeans ? bands_ : AudioSignalFeatures::count;
                // Starts again from the batch and drops whatever earlier layers left in x.
                x.assign(rows * std::size_t(width), 0.0f);
                for (std::size_t r = 0; r < rows; ++r) {
                    const auto& tensor = batch[r];
                    const auto& s = tensor.shape;
                    // Each tensor must be 1 × 1 × bands × frames. The frame count may differ
                    // within a batch, since each window shrinks to one row of fixed width.
                    if (s.size() != 4 || s[0] != 1 || s[1] != 1 || s[2] != bands_ || s[3] < 1 ||
                        tensor.values.size() != std::size_t(s[2] * s[3]))
                        throw InferenceModelError("Eingabeform passt nicht zum Modell");
                    const int frames = int(s[3]);
                    float* row = x.data() + r * std::size_t(width);
                    if (layer.op == Layer::Op::signalFeatures) {
                        const auto features = AudioSignalFeatures::compute(tensor.values.data(), bands_, frames);
                        std::copy(features.begin(), features.end(), row);
                    } else {
                        for (int b = 0; b < bands_; ++b) {
                            double sum = 0;
                            // Values are stored band by band: with 100 frames, band 2 at frame 5
                            // is value 205.
                            for (int t = 0; t < frames; ++t) sum += tensor.values[std::size_t(b) * frames + t];
                            row[b] = float(sum / frames);
                        }
                    }
                }
                break;
            }
            case Layer::Op::standardize:
                for (std::size_t r = 0; r < rows; ++r)
                    for (int i = 0; i < width; ++i) {
                        float& value = x[r * std::size_t(width) + std::size_t(i)];
                        // The scale cannot be 0 here, as load has replaced zeros by 1.
                        value = (value - layer.weights[std::size_t(i)]) / layer.bias[std::size_t(i)];
                    }
                break;
            case Layer::Op::dense: {
                std::vector<float> y(rows * std::size_t(layer.out));
                // Each row starts as the bias, and the final factor 1.0 of the multiplication adds
                // the product to it. With inputs 3 and 4, weights 10 and 1 and bias 5 the output
                // is 5 + 30 + 4 = 39.
                for (std::size_t r = 0; r < rows; ++r)
                    std::copy(layer.bias.begin(), layer.bias.end(), y.begin() + std::ptrdiff_t(r * std::size_t(layer.out)));
                // y (rows × out) += x (rows × in) · Wᵀ (in × out)
                linearAlgebra::multiply(true, int(rows), layer.out, layer.in, 1.0f, x.data(), layer.in,
                                        layer.weights.data(), layer.in, 1.0f, y.data(), layer.out);
                // The product needs its own buffer because x is read throughout; it takes the
                // place of x once complete.
                x = std::move(y);
                width = layer.out;
                break;
            }
            case Layer::Op::relu:
                for (float& value : x) value = std::max(value, 0.0f);
                break;
        }
    }
    // Classes the model does not cover keep the fill value. With 5 classes, indices 3 and 1 and a
    // row of 0.2 and 0.7, class 3 gets 0.2, class 1 gets 0.7 and the other three the fill. If an
    // index is listed twice, the later column wins.
    logits.assign(rows, std::vector<float>(std::size_t(classes_), fill_));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < classIndices_.size(); ++i)
            logits[r][std::size_t(classIndices_[i])] = x[r * std::size_t(width) + i];
    return logits;
}

}  // namespace tarvello
