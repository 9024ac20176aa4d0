#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "TinyRoFormer.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"

namespace tarvello {
namespace {

constexpr std::int64_t referenceLength = 16000;
constexpr std::int64_t referenceStride = 4;

std::filesystem::path headWidthReferenceFile() {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return std::filesystem::path(root ? root : ".") / "tests/DudarEzedu/stem_network_reference.f32";
}

// Every fourth sample of the one stem, both channels.
std::vector<float> headWidthForward() {
    MelRoFormer network(testing::headWidthRoFormerConfiguration());
    testing::fillHeadWidthRoFormer(network);
    const auto outputs =
        network.forward(DudarEzeduTensor({1, 2, referenceLength}, testing::headWidthRoFormerInput(referenceLength)));
    std::vector<float> kept;
    for (std::int64_t i = 0; i < 2 * referenceLength; i += referenceStride) kept.push_back(outputs.at(0).data.at(i));
    return kept;
}

// The values the network gave before its kernels were fused and blocked for
// speed; a faster path may round differently, never by more than this.
TEST(StemNetworkReference, ForwardPassStaysWithinOneInTenThousandthOfAPercent) {
    std::ifstream in(headWidthReferenceFile(), std::ios::binary);
    ASSERT_TRUE(in) << headWidthReferenceFile();
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> expected(bytes.size() / sizeof(float));
    const auto actual = headWidthForward();
    if (const char* out = std::getenv("WRITE_REF")) {
        std::ofstream o(out, std::ios::binary);
        o.write(reinterpret_cast<const char*>(actual.data()), static_cast<std::streamsize>(actual.size() * 4));
    }
    if (!expected.empty()) std::memcpy(expected.data(), bytes.data(), expected.size() * sizeof(float));
    ASSERT_EQ(actual.size(), expected.size());
    double peak = 0, worst = 0;
    for (float v : expected) peak = std::max(peak, std::abs(double(v)));
    for (std::size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::abs(double(actual[i]) - expected[i]));
    EXPECT_GT(peak, 1e-2) << "a silent reference would prove nothing";
    EXPECT_LE(worst, 1e-5 * peak) << "peak " << peak;
}

}  // namespace
}  // namespace tarvello
