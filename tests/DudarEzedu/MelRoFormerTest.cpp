/*
 * Holds the network and its building blocks to results computed another way. Tiny networks are
 * compared with a Python script that leaves weights, input and float64 output in a temporary
 * folder; the transform is checked by inverting it, and the activations, softmax and one attention
 * head against double-precision loops written here. The last test hashes network output bit for
 * bit and compares it with the digest from a child process pinned to one processor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "Tarvello/DudarEzedu/Network/SpectralTransform.h"
#include "Tarvello/DudarEzedu/Network/WeightLoader.h"
#include "TinyRoFormer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

fs::path referenceScript() {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return fs::path(root ? root : ".") / "tests/DudarEzedu/roformer_reference.py";
}

// Reads a whole file as raw values of a trivially copyable T. A missing file gives an empty
// vector, and trailing bytes that do not fill a T are dropped (10 bytes give two floats), so
// callers have to check the size.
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

// These numbers must agree with the ones writeReference sends to the script; a value changed in
// only one place would compare two different networks. Two heads of width 8 make up the dim of 16.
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
    // A fatal assertion in a helper returns from the helper alone, so the calling test has to ask
    // HasFatalFailure before it reads the files.
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

class TinyNetworkAgainstNumPy : public ::testing::TestWithParam<TinyNetwork> {};

TEST_P(TinyNetworkAgainstNumPy, ForwardPassMatchesTheFloat64Reference) {
    const auto& n = GetParam();
    testing::TempDir dir;
    // Over 128 frames: the attention takes its queries in more than one block.
    const std::int64_t length = 9000;
    writeReference(dir.path(), n, length);
    if (HasFatalFailure()) return;

    MelRoFormer network(tinyConfiguration(n));
    WeightLoader::load(network, dir / "weights.safetensors");
    const auto input = readRaw<float>(dir / "input.f32");
    ASSERT_EQ(static_cast<std::int64_t>(input.size()), 2 * length);
    const auto outputs = network.forward(DudarEzeduTensor({1, 2, length}, input));
    const auto expected = readRaw<double>(dir / "expected.f64");
    // A configuration with zero stems still yields one output.
    const std::size_t stems = static_cast<std::size_t>(std::max<std::int64_t>(n.stems, 1));
    ASSERT_EQ(outputs.size(), stems);
    ASSERT_EQ(expected.size(), stems * 2 * length);
    // The reference is one flat array, stem after stem and channel after channel: stem 1 starts at
    // 2 * 9000 = 18000.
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

// Together the sets cover zero, one and four stems, the skip connection on and off, mask depths 1
// and 2, and both weight types. The lambda turns each name into part of a test name, so names must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Configurations, TinyNetworkAgainstNumPy,
                         ::testing::Values(TinyNetwork{"OneStemF32", 1, false, 2, "F32"},
                                           TinyNetwork{"FourStemsSkipBF16", 4, true, 1, "BF16"},
                                           TinyNetwork{"NoStemsSkipF32", 0, true, 2, "F32"},
                                           TinyNetwork{"OneStemMaskDepthOneBF16", 1, false, 1, "BF16"}),
                         [](const auto& info) { return info.param.name; });

TEST(MelRoFormerNetwork, SilenceGivesSilenceAndShapesFollowTheConfiguration) {
    RoFormerConfiguration c = tinyConfiguration({"", 2, true, 2, "F32"});
    MelRoFormer network(c);
    // Weights run from 0 to 0.12, so the silent output comes from the silent input and not from
    // zero weights. The key's length shifts the pattern between parameters.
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
    // Long enough for several blocks of frames and of output samples.
    const std::int64_t length = 20000, nFFT = 256, hop = 64;
    std::vector<float> x(2 * length);
    // The very first sample gets an extra 3.0, so an error at the edge of the signal, where the
    // padding begins, stands out.
    for (std::int64_t i = 0; i < 2 * length; ++i) x[i] = std::sin(0.01f * i) + (i == 0 ? 3.0f : 0.0f);
    const auto window = periodicHannWindow(nFFT);
    const auto s = stft(x, 1, 2, length, nFFT, hop, window);
    EXPECT_EQ(s.bins, 129);
    // The padding of nFFT / 2 on both sides cancels one window length: 20000 / 64 gives 312 whole
    // hops, plus one makes 313 frames.
    EXPECT_EQ(s.frames, (length + 2 * (nFFT / 2) - nFFT) / hop + 1);
    const auto back = istft(s, nFFT, hop, window, length);
    ASSERT_EQ(back.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], x[i], 1e-5) << i;
    const auto unsized = istft(s, nFFT, hop, window, std::nullopt);
    // Without a length the inverse keeps 312 * 64 = 19968 samples a channel, 32 fewer than the
    // input. The second channel therefore starts at kept in one result and at length in the other.
    const std::int64_t kept = (s.frames - 1) * hop;
    ASSERT_EQ(static_cast<std::int64_t>(unsized.size()), 2 * kept);
    // The same frames reach every kept sample either way.
    for (std::int64_t c = 0; c < 2; ++c)
        for (std::int64_t i = 0; i < kept; ++i) ASSERT_EQ(unsized[c * kept + i], back[c * length + i]) << c << " " << i;
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

struct BandLayoutCase {
    const RoFormerConfiguration* configuration;
    std::int64_t totalBins, firstBand, lastBand;
};

TEST(MelBandLayout, BuiltInConfigurationsReadTheirBins) {
    for (const BandLayoutCase& c : {BandLayoutCase{&RoFormerConfiguration::vocalModel(), 1979, 7, 130},
                                    BandLayoutCase{&RoFormerConfiguration::fourStemModel(), 3957, 13, 260}}) {
        const auto& config = *c.configuration;
        const MelFilterbank bank(config.nFFT, config.numBands, config.sampleRate);
        std::int64_t bins = 0;
        for (auto n : bank.numFreqsPerBand) bins += n;
        EXPECT_EQ(bins, c.totalBins);
        // There are two gathered rows and four values for each bin of a band: 1979 bins give 3958
        // rows and 7916 values.
        EXPECT_EQ(bank.totalGathered, 2 * c.totalBins);
        std::int64_t dims = 0;
        for (auto d : bank.bandDims) dims += d;
        EXPECT_EQ(dims, 4 * c.totalBins);
        EXPECT_EQ(bank.numFreqsPerBand.front(), c.firstBand);
        EXPECT_EQ(bank.numFreqsPerBand.back(), c.lastBand);
        EXPECT_EQ(bank.freqIndices[0], 0);  // bin 0 joins the first band
        for (float count : bank.numBandsPerFreq) ASSERT_TRUE(count == 1.0f || count == 2.0f);
        // Rows 2k and 2k + 1 follow each other band after band.
        for (std::size_t i = 0; i < bank.freqIndices.size(); i += 2) ASSERT_EQ(bank.freqIndices[i] + 1, bank.freqIndices[i + 1]);
    }
    EXPECT_EQ(RoFormerConfiguration{}, RoFormerConfiguration::vocalModel());
    EXPECT_EQ(RoFormerConfiguration::vocalModel().mlpHiddenDim(), 1536);
    EXPECT_EQ(RoFormerConfiguration::fourStemModel().frequencyBinCount(), 2049);
}

TEST(MelBandLayout, PeriodicHannWindow) {
    // A periodic window divides by N and not by N - 1, so its peak of exactly 1 falls on sample
    // 1024; a symmetric window of even length has no sample at its peak.
    const auto w = periodicHannWindow(2048);
    ASSERT_EQ(w.size(), 2048u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[1024], 1.0f);
    EXPECT_EQ(periodicHannWindow(1), std::vector<float>{0.0f});
    EXPECT_TRUE(periodicHannWindow(0).empty());
    RoFormerConfiguration c = tinyConfiguration({"", 1, false, 1, "F32"});
    // Even with winLength below nFFT the network's window has nFFT = 256 values.
    c.winLength = 100;
    EXPECT_EQ(MelRoFormer(c).window().size(), 256u);
}

// The activations against double precision over their whole range, and a
// softmax row whose values lie far below its peak or are not numbers.
TEST(RoFormerBlocks, ActivationsAcrossTheirRange) {
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.00137f) x.push_back(v);
    x.insert(x.end(), {0.0f, -0.0f, 1e-30f, -1e30f, 1e30f, INFINITY});
    std::vector<float> gelu = x;
    dudarEzeduKernels::geluExact(gelu.data(), static_cast<std::int64_t>(gelu.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        const double expected = std::isinf(v) ? v : v * (1.0 + std::erf(v / std::sqrt(2.0))) / 2.0;
        // The difference of two infinities is not a number, so infinity is compared for equality
        // and skips the tolerance check.
        if (std::isinf(expected)) {
            ASSERT_EQ(gelu[i], expected) << v;
            continue;
        }
        ASSERT_NEAR(gelu[i], expected, 5e-7 * std::max(1.0, std::abs(v))) << v;
    }

    std::vector<float> tanh = x;
    dudarEzeduKernels::tanhInPlace(tanh.data(), static_cast<std::int64_t>(tanh.size()));
    // The tolerance is relative down to 1e-30, so tiny inputs must come back almost unchanged: for
    // 1e-30 the allowance is about 3e-37.
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(tanh[i], std::tanh(double(x[i])), 3e-7 * std::max(1e-30, std::abs(std::tanh(double(x[i]))))) << x[i];
    const float notANumber = NAN;
    float probe = notANumber;
    dudarEzeduKernels::tanhInPlace(&probe, 1);
    EXPECT_TRUE(std::isnan(probe));

    std::vector<float> rows = {0.5f, -3.0f, -40.0f, -200.0f, -INFINITY, 1.0f,  // peak 1
                               2.0f, 2.0f,  2.0f,   2.0f,    2.0f,      2.0f,  // even
                               1.0f, NAN,   0.0f,   0.0f,    0.0f,      0.0f};
    dudarEzeduKernels::softmaxRows(rows.data(), 3, 6);
    const std::vector<double> first = {0.5, -3.0, -40.0, -200.0, -INFINITY, 1.0};
    double sum = 0;
    // Subtracting the row's peak of 1 leaves the ratios as they are and makes the largest term
    // exp(0) = 1; negative infinity contributes exactly 0.
    for (double v : first) sum += std::exp(v - 1.0);
    for (std::size_t i = 0; i < 6; ++i) ASSERT_NEAR(rows[i], std::exp(first[i] - 1.0) / sum, 1e-7) << i;
    for (std::size_t i = 6; i < 12; ++i) ASSERT_FLOAT_EQ(rows[i], 1.0f / 6.0f);
    EXPECT_TRUE(std::isnan(rows[13]));  // not a number stays one, never a plausible weight
}

// One head at the shipped width against the same attention in double precision:
// lengths that leave partial key panels and a partial query block, scores large
// enough to underflow most weights, and a not-a-number query that spoils its
// own row alone.
TEST(RoFormerBlocks, OneAttentionHeadAgainstDoublePrecision) {
    // Heads lie side by side in a row: value e of head h in row i is at i * stride + h * dimHead +
    // e, with a stride of 2 * 64 = 128.
    constexpr std::int64_t dimHead = 64, heads = 2, stride = heads * dimHead;
    struct Case {
        std::int64_t s;
        float spread;
        double tolerance;  // float scores of large magnitude carry their rounding into the weights
    };
    for (const auto& [s, spread, tolerance] : {Case{37, 0.3f, 2e-6}, Case{150, 0.3f, 2e-6}, Case{61, 3.0f, 2e-5}}) {
        std::uint32_t state = static_cast<std::uint32_t>(s);
        const auto uniform = [&state] {
            state = state * 1664525u + 1013904223u;
            return static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
        };
        // The output starts as -7 throughout, a marker that shows below whether the call wrote
        // into the first head.
        std::vector<float> q(static_cast<std::size_t>(s * stride)), k(q.size()), v(q.size()), o(q.size(), -7.0f);
        for (std::size_t i = 0; i < q.size(); ++i) {
            q[i] = spread * uniform();
            k[i] = spread * uniform();
            v[i] = uniform();
        }
        std::vector<float> gates(static_cast<std::size_t>(s * heads));
        for (auto& g : gates) g = 0.5f + 0.5f * uniform();
        const std::int64_t spoiled = s / 2;
        // Element 3 of the second head's query in the middle row, row 18 for s = 37. It turns all
        // scores of that row into NaN, while the keys stay finite and so do the other rows.
        q[static_cast<std::size_t>(spoiled * stride + dimHead + 3)] = NAN;
        // The second head of each row.
        dudarEzeduKernels::attendHead(q.data() + dimHead, k.data() + dimHead, v.data() + dimHead, o.data() + dimHead, s,
                                      dimHead, stride, gates.data() + 1, heads);
        for (std::int64_t i = 0; i < s; ++i) {
            std::vector<double> scores(static_cast<std::size_t>(s));
            double peak = -INFINITY, sum = 0;
            for (std::int64_t j = 0; j < s; ++j) {
                // The plain dot product is the score. The call passes no scale factor, so any
                // scaling must already be contained in q or k.
                double dot = 0;
                for (std::int64_t e = 0; e < dimHead; ++e)
                    dot += double(q[i * stride + dimHead + e]) * k[j * stride + dimHead + e];
                scores[j] = dot;
                peak = std::max(peak, dot);
            }
            // Replaces each score by its unnormalised weight and sums the weights in the same
            // step. With the peak taken off, the largest weight is 1, so the sum cannot be zero.
            for (double& score : scores) sum += score = std::exp(score - peak);
            for (std::int64_t e = 0; e < dimHead; ++e) {
                const float got = o[i * stride + dimHead + e];
                if (i == spoiled) {
                    ASSERT_TRUE(std::isnan(got)) << s << " " << e;
                    continue;
                }
                double expected = 0;
                for (std::int64_t j = 0; j < s; ++j) expected += scores[j] / sum * v[j * stride + dimHead + e];
                expected *= gates[i * heads + 1];
                ASSERT_NEAR(got, expected, tolerance) << "s " << s << " row " << i << " value " << e;
                ASSERT_EQ(o[i * stride + e], -7.0f) << "the first head is not this call's";
            }
        }
    }
}

TEST(RoFormerBlocks, NormGatesAndRotaryEmbedding) {
    RoFormerRMSNorm norm(4);
    const std::vector<float> zeros(4, 0.0f), constant(4, 0.25f);
    std::vector<float> out(4);
    // A zero row must stay zero and not become 0 / 0; the constant row has a root mean square of
    // 0.25, and 0.25 / 0.25 = 1.
    norm.apply(zeros.data(), 1, out.data());
    EXPECT_EQ(out, zeros);
    norm.apply(constant.data(), 1, out.data());
    for (float v : out) EXPECT_FLOAT_EQ(v, 1.0f);
    EXPECT_FLOAT_EQ(RoFormerAttention(384, 8, 64).scale, 0.125f);

    RotaryEmbedding rotary(2);
    rotary.freqs.value.f32 = {0.3f};
    // Each pair (1, 0) turns by position times frequency into the cosine and sine of that angle.
    // Position 0 stays exactly as it is; position 2 turns by 2 * 0.3 = 0.6 and sits at indices 4
    // and 5.
    std::vector<float> pairs = {1, 0, 1, 0, 1, 0};  // three positions, one head, D = 2
    rotary.apply(pairs.data(), 1, 3, 1, 2);
    EXPECT_EQ(pairs[0], 1.0f);
    EXPECT_EQ(pairs[1], 0.0f);
    EXPECT_FLOAT_EQ(pairs[4], std::cos(0.6f));
    EXPECT_FLOAT_EQ(pairs[5], std::sin(0.6f));
}

}  // namespace
}  // namespace tarvello

#include <cstdio>

#include "support/OneProcessor.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

// A digest of one tiny network's output, bit for bit.
std::string tinyForwardDigest() {
    MelRoFormer network(tinyConfiguration({"", 2, true, 2, "F32"}));
    // Weights run from -0.4 to 0.4. The remainder becomes an int before 8 is taken off, because in
    // size_t the subtraction would wrap for remainders below 8.
    for (auto& [key, slot] : network.parameters())
        for (std::size_t i = 0; i < slot.parameter->value.f32.size(); ++i)
            slot.parameter->value.f32[i] = 0.05f * static_cast<float>(static_cast<int>((i * 7919 + key.size() * 31) % 17) - 8);
    std::vector<float> input(2 * 2000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.4f * std::sin(0.013f * static_cast<float>(i * (i % 3 + 1)));
    std::uint64_t hash = 1469598103934665603ull;
    const auto add = [&hash](const std::vector<DudarEzeduTensor>& outputs) {
        for (const auto& out : outputs)
            for (float v : out.data) {
                std::uint32_t bits;
                // Hashing the bit pattern makes a rounding difference in the last place, or -0.0
                // in place of 0.0, change the digest. Each step builds on the one before, so the
                // order of the values counts too.
                std::memcpy(&bits, &v, 4);
                hash = (hash ^ bits) * 1099511628211ull;
            }
    };
    add(network.forward(DudarEzeduTensor({1, 2, 2000}, input)));
    // The shipped head width and several query blocks per sequence as well.
    MelRoFormer wide(testing::headWidthRoFormerConfiguration());
    testing::fillHeadWidthRoFormer(wide);
    add(wide.forward(DudarEzeduTensor({1, 2, 16000}, testing::headWidthRoFormerInput(16000))));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Pinned to one processor before the network's pool starts: it runs with no worker.
int forwardOnOneProcessor() {
    const testing::PinnedToOneProcessor one;
    // Prints the worker count, a space and the digest; the parent test splits the report at
    // exactly that position with substr(0, 2) and substr(2).
    std::printf("ROLE:%lld %s\n", static_cast<long long>(dudarEzeduKernels::workerCount()), tinyForwardDigest().c_str());
    std::fflush(stdout);
    return 0;
}

// Registered during static initialisation, before main runs, so that the role is known when the
// child process looks up its name.
const bool oneProcessorRole = testing::registerRole("stemNetworkOnOneProcessor", forwardOnOneProcessor);

TEST(MelRoFormerNetwork, ResultsDoNotDependOnTheProcessorCount) {
    ASSERT_TRUE(oneProcessorRole);
    testing::RoleProcess child("stemNetworkOnOneProcessor");
    const auto report = child.readReport(std::chrono::seconds(120));
    ASSERT_TRUE(report);
    // Zero workers shows that the pin took hold; without this check, equal digests could simply
    // come from two processes with the same worker count.
    EXPECT_EQ(report->substr(0, 2), "0 ");
    EXPECT_EQ(report->substr(2), tinyForwardDigest()) << "here with " << dudarEzeduKernels::workerCount() << " workers";
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tarvello
