#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "Tarvello/DudarEzedu/Network/SafetensorsReader.h"
#include "Tarvello/DudarEzedu/Network/WeightLoader.h"
#include "support/TempDir.h"
#include "TinyRoFormer.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

struct StoredTensor {
    std::string dtype = "F32";
    std::vector<std::int64_t> shape;
};

// The weight file a network expects, as a header and its data, before it is spoilt.
struct WeightFile {
    nlohmann::json header = nlohmann::json::object();
    std::string data;

    void add(const std::string& key, const std::vector<std::int64_t>& shape, const std::string& dtype = "F32") {
        const std::size_t bytes = static_cast<std::size_t>(shapeElementCount(shape)) * (dtype == "F32" ? 4 : dtype == "F64" ? 8 : 2);
        header[key] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + bytes}}};
        data.append(bytes, '\0');
    }
    std::string bytes(std::optional<std::uint64_t> lengthField = std::nullopt) const {
        const std::string text = header.dump();
        const std::uint64_t length = lengthField.value_or(text.size());
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
        return out + text + data;
    }
};

WeightFile fileFor(MelRoFormer& network) {
    WeightFile file;
    for (const auto& [key, slot] : network.parameters()) {
        std::string stored = key;
        const std::string suffix = "to_out.weight";
        if (stored.size() >= suffix.size() && stored.compare(stored.size() - suffix.size(), suffix.size(), suffix) == 0)
            stored = stored.substr(0, stored.size() - 7) + ".0.weight";
        file.add(stored, slot.parameter->shape);
    }
    return file;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string loadError(const fs::path& path) {
    MelRoFormer network(testing::tinyRoFormerConfiguration());
    try {
        WeightLoader::load(network, path);
    } catch (const WeightLoadingError& error) {
        return error.what();
    }
    return "";
}

TEST(WeightLoader, AWellFormedFileFillsEveryParameterWithItsStoredType) {
    testing::TempDir dir;
    MelRoFormer network(testing::tinyRoFormerConfiguration());
    WeightFile file;
    for (const auto& [key, slot] : network.parameters()) {
        std::string stored = key;
        if (key.find("to_out.weight") != std::string::npos) stored.replace(stored.find("to_out.weight"), 13, "to_out.0.weight");
        file.add(stored, slot.parameter->shape, key.find("gamma") != std::string::npos ? "BF16" : "F32");
    }
    // bf16 1.5 is 0x3fc0.
    const std::uint64_t gammaAt = file.header["layers.0.0.layers.0.0.norm.gamma"]["data_offsets"][0];
    file.data[gammaAt] = '\xc0';
    file.data[gammaAt + 1] = '\x3f';
    writeBytes(dir / "w.safetensors", file.bytes());
    WeightLoader::load(network, dir / "w.safetensors");
    const auto& gamma = *network.parameters().at("layers.0.0.layers.0.0.norm.gamma").parameter;
    EXPECT_EQ(gamma.value.dtype, DudarEzeduDType::bf16);
    std::vector<float> scratch;
    EXPECT_EQ(gamma.value.floats(scratch)[0], 1.5f);
    EXPECT_EQ(network.parameters().count("layers.0.0.layers.0.0.to_out.weight"), 1u);
}

TEST(WeightLoader, HostileAndMismatchedFilesFailWithTheirReason) {
    testing::TempDir dir;
    MelRoFormer network(testing::tinyRoFormerConfiguration());
    const WeightFile good = fileFor(network);
    const std::string firstGamma = "layers.0.0.layers.0.0.norm.gamma";
    const std::string qWeight = "layers.0.0.layers.0.0.to_q.weight";  // [8, 8]
    const std::string projection = "band_split.to_features.0.1.weight";
    struct Case {
        std::string name;
        std::function<std::string()> bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"truncated", [&] { std::string b = good.bytes(); return b.substr(0, b.size() - 5); },
         "Failed to load weights: tensor"},
        {"header larger than the file", [&] { return good.bytes(good.header.dump().size() + good.data.size() + 1); },
         "Failed to load weights: header length"},
        {"length 2^64-1", [&] { return good.bytes(UINT64_MAX); }, "Failed to load weights: header length"},
        {"too short", [&] { return std::string("\x01\x00\x00", 3); }, "Failed to load weights: file too short"},
        {"not JSON", [&] { std::string b = good.bytes(); b[8] = '['; b[9] = '}'; return b; },
         "Failed to load weights: header is not JSON"},
        {"overlapping offsets",
         [&] {
             WeightFile f = good;
             f.header[firstGamma]["data_offsets"] = f.header[projection]["data_offsets"];
             auto& range = f.header[firstGamma]["data_offsets"];
             range[1] = range[0].get<std::uint64_t>() + 32;
             return f.bytes();
         },
         "overlap"},
        {"shape swapped",
         [&] {
             WeightFile f = good;
             const auto& shape = f.header[projection]["shape"];
             f.header[projection]["shape"] = {shape[1], shape[0]};
             return f.bytes();
         },
         "Weight key mismatch: Mismatched parameter " + projection + " shape. Actual"},
        {"missing key", [&] { WeightFile f = good; f.header.erase(firstGamma); return f.bytes(); },
         "Weight key mismatch: Key " + firstGamma + " not found"},
        {"extra key", [&] { WeightFile f = good; f.add("layers.0.0.layers.0.0.to_out.0.bias", {8}); return f.bytes(); },
         "Weight key mismatch: Unhandled keys [layers.0.0.layers.0.0.to_out.0.bias]"},
        {"F64", [&] { WeightFile f = good; f.header.erase(qWeight); f.add(qWeight, {8, 8}, "F64"); return f.bytes(); },
         "Failed to load weights: tensor " + qWeight + ": unsupported dtype F64"},
        {"shape product overflows",
         [&] {
             WeightFile f = good;
             f.header[qWeight]["shape"] = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
             return f.bytes();
         },
         "overflows"},
        {"range longer than the shape",
         [&] {
             WeightFile f = good;
             auto& range = f.header[qWeight]["data_offsets"];
             range[1] = range[1].get<std::uint64_t>() + 4;
             return f.bytes();
         },
         "does not fit shape"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / (c.name + ".safetensors");
        writeBytes(path, c.bytes());
        const std::string error = loadError(path);
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
        // The backend refuses the model with the loader's own text and stays unloaded.
        DudarEzeduMLXRoFormerBackend backend(DudarEzeduModelManifest::vocalModel(), testing::tinyRoFormerConfiguration(), path,
                                             {{"vocals"}});
        try {
            backend.load();
            ADD_FAILURE() << c.name << " loaded";
        } catch (const DudarEzeduError& refusal) {
            EXPECT_EQ(refusal.errorCase(), DudarEzeduError::Case::modelUnavailable) << c.name;
            EXPECT_EQ(refusal.text(), "mel-roformer-vesk-vocal-2-mlx: " + error) << c.name;
        }
        EXPECT_FALSE(backend.isLoaded()) << c.name;
    }
    writeBytes(dir / "good.safetensors", good.bytes());
    EXPECT_EQ(loadError(dir / "good.safetensors"), "");
    EXPECT_EQ(loadError(dir / "absent.safetensors"),
              "Weights file not found: " + (dir / "absent.safetensors").string() + ". Run the conversion script first.");
    // A folder is not a weight file.
    EXPECT_NE(loadError(dir.path()).find("Failed to load weights: not a regular file"), std::string::npos);
}

TEST(WeightLoader, DuplicateKeysInTheHeaderAreRefused) {
    const std::string header = R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})";
    std::string bytes(8, '\0');
    bytes[0] = static_cast<char>(header.size());
    bytes += header + std::string(8, '\0');
    try {
        SafetensorsReader::parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        ADD_FAILURE() << "duplicate accepted";
    } catch (const SafetensorsError& error) {
        EXPECT_STREQ(error.what(), "duplicate tensor name a");
    }
    // Two keys that name one parameter once renamed are duplicates too.
    testing::TempDir dir;
    MelRoFormer network(testing::tinyRoFormerConfiguration());
    WeightFile both = fileFor(network);
    both.add("layers.0.0.layers.0.0.to_out.weight", {8, 8});
    writeBytes(dir / "both.safetensors", both.bytes());
    EXPECT_EQ(loadError(dir / "both.safetensors"),
              "Failed to load weights: duplicate tensor name layers.0.0.layers.0.0.to_out.weight after renaming");
}

TEST(WeightLoader, OnlyTheAttentionOutputWeightIsRenamed) {
    std::map<std::string, DudarEzeduStoredArray> table;
    for (const char* key : {"layers.3.1.layers.0.0.to_out.0.weight", "layers.3.1.layers.0.0.to_out.0.bias", "x.to_out.0.gamma"})
        table[key] = {};
    const auto renamed = WeightLoader::renameKeys(table);
    std::vector<std::string> keys;
    for (const auto& [key, value] : renamed) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"layers.3.1.layers.0.0.to_out.0.bias", "layers.3.1.layers.0.0.to_out.weight",
                                              "x.to_out.0.gamma"}));
}

TEST(WeightLoader, WeightsDirectoryCheck) {
    testing::TempDir dir;
    try {
        WeightLoader::checkWeightsDirectory(dir / "none");
        ADD_FAILURE();
    } catch (const WeightLoadingError& error) {
        EXPECT_EQ(error.errorCase(), WeightLoadingError::Case::weightsDirectoryNotFound);
    }
    try {
        WeightLoader::checkWeightsDirectory(dir.path());
        ADD_FAILURE();
    } catch (const WeightLoadingError& error) {
        EXPECT_EQ(error.errorCase(), WeightLoadingError::Case::weightsFileNotFound);
    }
    testing::writeText(dir / "mel_roformer_vocals.safetensors", "");
    EXPECT_NO_THROW(WeightLoader::checkWeightsDirectory(dir.path()));
}

}  // namespace
}  // namespace tarvello
