#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Digest.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// A model of two outputs: speech (class 0) from ten times the mean of band 10,
// music (class 137) fixed at 0 (a score of 0.5); every other class far below.
inline std::string tinyModelText(const std::string& extra = "") {
    nlohmann::json weights = nlohmann::json::array();
    for (int output = 0; output < 2; ++output)
        for (int band = 0; band < 128; ++band) weights.push_back(output == 0 && band == 10 ? 10.0 : 0.0);
    nlohmann::json model = {{"format", "tarvello-inference-1"},
                            {"input", {{"name", "log_mel"}, {"bands", 128}}},
                            {"output", {{"name", "logits"}, {"classes", 527}, {"fill", -30.0}}},
                            {"layers", {{{"op", "bandMeans"}},
                                        {{"op", "dense"}, {"in", 128}, {"out", 2}, {"weights", weights},
                                         {"bias", {0.0, 0.0}}}}},
                            {"classIndices", {0, 137}}};
    return model.dump() + extra;
}

// The digest of a model folder holding one file "model.json".
inline std::string oneFileFolderDigest(const std::string& contents) {
    Digest digest;
    digest.update(std::string_view("model.json\0", 11));
    digest.update(contents);
    digest.update(std::string_view("\0", 1));
    return digest.finishHex();
}

struct TinyModelOptions {
    std::string shippingMode = "active";
    std::string sha256{};  // the folder's digest when empty
    std::string modelText = tinyModelText();
    bool topLevel = false;  // the model folder beside the "LocalIntelligence" folder
};

// Resources with an "EfficientATMN04" manifest and its model folder "Tiny.mlmodelc".
inline void writeTinyModelResources(const std::filesystem::path& resources, const TinyModelOptions& options = {}) {
    const auto folder = (options.topLevel ? resources : resources / "LocalIntelligence") / "Tiny.mlmodelc";
    writeText(folder / "model.json", options.modelText);
    const nlohmann::json manifest = {{"id", "tiny-test"},
                                     {"resourceName", "Tiny"},
                                     {"upstreamProject", "tests"},
                                     {"upstreamRevision", "1"},
                                     {"modelVariant", "tiny"},
                                     {"sha256", options.sha256.empty() ? oneFileFolderDigest(options.modelText) : options.sha256},
                                     {"license", "none"},
                                     {"shippingMode", options.shippingMode},
                                     {"validationCorpusVersion", "0"}};
    writeText(resources / "LocalIntelligence" / "EfficientATMN04.json", manifest.dump());
}

}  // namespace tarvello::testing
