#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "Tarvello/DudarEzedu/Network/SpectralTransform.h"
#include "Tarvello/DudarEzedu/Network/WeightLoader.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

fs::path referenceScript() {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return fs::path(root ? root : ".") / "tests/DudarEzedu/roformer_reference.py";
}

template <typename T>
std::vector<T> readRaw(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

struct TinyNetwork {
    std::string name;
    std::int64_t stems;
    bool skip;
    std::int64_t maskDepth;
    std::string dtype;
};

RoFormerConfiguration tinyConfiguration(const TinyNetwork& n) {
    RoFormerConfiguration c;
    c.dim = 16;
    c.depth = 2;
    c.heads = 2;
    c.dimHead = 8;
    c.numBands = 8;
    c.numStems = n.stems;
    c.maskEstimatorDepth = n.maskDepth;
    c.skipConnection = n.skip;
    c.nFFT = 256;
    c.hopLength = 64;
    c.winLength = 256;
    return c;
}

// Writes the weights and the float64 reference of one tiny network.
void writeReference(const fs::path& folder, const TinyNetwork& n, std::int64_t length) {
    const nlohmann::json cfg = {{"dim", 16},          {"depth", 2},      {"heads", 2},     {"dimHead", 8},
                                {"bands", 8},         {"stems", n.stems}, {"skip", n.skip}, {"maskDepth", n.maskDepth},
                                {"nFFT", 256},        {"hop", 64},       {"length", length}, {"dtype", n.dtype}};
    const auto run = testing::runTool({"/usr/bin/python3", referenceScript().string(), folder.string(), cfg.dump()},
                                      std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

class TinyNetworkAgainstNumPy : public ::testing::TestWithParam<TinyNetwork> {};

TEST_P(TinyNetworkAgainstNumPy, ForwardPassMatchesTheFloat64Reference) {
    const auto& n = GetParam();
    testing::TempDir dir;
    const std::int64_t length = 3000;
    writeReference(dir.path(), n, length);
    if (HasFatalFailure()) return;

    MelRoFormer network(tinyConfiguration(n));
    WeightLoader::load(network, dir / "weights.safetensors");
    const auto input = readRaw<float>(dir / "input.f32");
    ASSERT_EQ(static_cast<std::int64_t>(input.size()), 2 * length);
    const auto outputs = network.forward(DudarEzeduTensor({1, 2, length}, input));
    const auto expected = readRaw<double>(dir / "expected.f64");
    const std::size_t stems = static_cast<std::size_t>(std::max<std::int64_t>(n.stems, 1));
    ASSERT_EQ(outputs.size(), stems);
    ASSERT_EQ(expected.size(), stems * 2 * length);
    for (std::size_t s = 0; s < stems; ++s) {
        ASSERT_EQ(outputs[s].shape, (std::vector<std::int64_t>{1, 2, length}));
        double peak = 0, worst = 0;
        for (std::int64_t i = 0; i < 2 * length; ++i) peak = std::max(peak, std::abs(expected[s * 2 * length + i]));
        for (std::int64_t i = 0; i < 2 * length; ++i)
            worst = std::max(worst, std::abs(outputs[s].data[i] - expected[s * 2 * length + i]));
        EXPECT_GT(peak, 1e-3) << "stem " << s << " is silent: the comparison would prove nothing";
        EXPECT_LE(worst, 1e-4 * peak) << "stem " << s << " peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, TinyNetworkAgainstNumPy,
                         ::testing::Values(TinyNetwork{"OneStemF32", 1, false, 2, "F32"},
                                           TinyNetwork{"FourStemsSkipBF16", 4, true, 1, "BF16"},
                                           TinyNetwork{"NoStemsSkipF32", 0, true, 2, "F32"},
                                           TinyNetwork{"OneStemMaskDepthOneBF16", 1, false, 1, "BF16"}),
                         [](const auto& info) { return info.param.name; });

TEST(MelRoFormerNetwork, SilenceGivesSilenceAndShapesFollowTheConfiguration) {
    RoFormerConfiguration c = tinyConfiguration({"", 2, true, 2, "F32"});
    MelRoFormer network(c);
    for (auto& [key, slot] : network.parameters())
        for (std::size_t i = 0; i < slot.parameter->value.f32.size(); ++i)
            slot.parameter->value.f32[i] = 0.01f * static_cast<float>((i * 7919 + key.size()) % 13);
    const auto outputs = network.forward(DudarEzeduTensor::zeros({1, 2, 1000}));
    ASSERT_EQ(outputs.size(), 2u);
    for (const auto& out : outputs) {
        EXPECT_EQ(out.shape, (std::vector<std::int64_t>{1, 2, 1000}));
        for (float v : out.data) ASSERT_EQ(v, 0.0f);
    }
}

TEST(SpectralTransform, InverseOfTheTransformGivesTheSignalBack) {
    const std::int64_t length = 5000, nFFT = 256, hop = 64;
    std::vector<float> x(2 * length);
    for (std::int64_t i = 0; i < 2 * length; ++i) x[i] = std::sin(0.01f * i) + (i == 0 ? 3.0f : 0.0f);
    const auto window = periodicHannWindow(nFFT);
    const auto s = stft(x, 1, 2, length, nFFT, hop, window);
    EXPECT_EQ(s.bins, 129);
    EXPECT_EQ(s.frames, (length + 2 * (nFFT / 2) - nFFT) / hop + 1);
    const auto back = istft(s, nFFT, hop, window, length);
    ASSERT_EQ(back.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], x[i], 1e-5) << i;
    const auto unsized = istft(s, nFFT, hop, window, std::nullopt);
    EXPECT_EQ(static_cast<std::int64_t>(unsized.size()), 2 * (s.frames - 1) * hop);
}

}  // namespace
}  // namespace tarvello
