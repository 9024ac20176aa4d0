/*
 * Checks how the engine averages augmented runs, finds the loudest stretch of a buffer and refines
 * stems by separating blends again. Most tests use a backend that computes stems by formula, so
 * the expected samples and agreement can be derived from the seeded noise fed in. One test runs a
 * tiny real network through a wrapper that counts forward passes. Progress values are collected
 * through callbacks, and their number shows how many separations were made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "support/TempDir.h"
#include "FormulaStemBackend.h"
#include "TinyRoFormer.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Aug = DudarEzeduAugmentation;
using Kind = DudarEzeduStemKind;

// The fixed seed repeats the same samples on each run. Both channels draw in turn from one
// generator, so they differ, which the channel-swap tests need.
DudarEzeduAudioBuffer augmentationNoise(std::int64_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    DudarEzeduAudioBuffer b = DudarEzeduAudioBuffer::zeros(2, frames);
    for (auto& c : b.channels)
        for (float& v : c) v = uniform(random);
    return b;
}

// Normalised by both energies, without subtracting the mean. Both inputs need some energy, or the
// division is 0/0, and y must be at least as long as x.
double correlation(const std::vector<float>& x, const std::vector<float>& y) {
    double dot = 0, ex = 0, ey = 0;
    for (std::size_t i = 0; i < x.size(); ++i) dot += double(x[i]) * y[i], ex += double(x[i]) * x[i], ey += double(y[i]) * y[i];
    return dot / std::sqrt(ex * ey);
}

void expectChannelsNear(const DudarEzeduAudioBuffer& actual, const std::vector<std::vector<float>>& expected,
                        const char* what) {
    // A failed ASSERT leaves only this helper, not the calling test. The channel count is checked
    // first so that the loops do not index a missing channel.
    ASSERT_EQ(actual.channels.size(), expected.size()) << what;
    for (std::size_t c = 0; c < expected.size(); ++c)
        for (std::size_t i = 0; i < expected[c].size(); ++i)
            ASSERT_NEAR(actual.channels[c][i], expected[c][i], 1e-6) << what << " channel " << c << " sample " << i;
}

TEST(StemAugmentation, EachRunIsUndoneBeforeTheAverage) {
    const auto mixture = augmentationNoise(1000, 1);
    const auto& x0 = mixture.channels[0];
    const auto& x1 = mixture.channels[1];
    std::vector<float> mean(1000), squares0(1000), squares1(1000);
    for (std::size_t i = 0; i < 1000; ++i) {
        // The identity run's vocals hold x0 in both channels and the swapped run's hold x1, so
        // their average is (x0+x1)/2. The squares are taken per channel, so swapping and swapping
        // back leaves them unchanged.
        mean[i] = (x0[i] + x1[i]) / 2;
        squares0[i] = x0[i] * x0[i];
        squares1[i] = x1[i] * x1[i];
    }

    // Exchanged back: the swapped run's vocals hold the second channel.
    testing::FormulaStemBackend swapping(4096, {Aug::identity, Aug::channelSwap});
    std::vector<double> progress;
    auto [stems, agreement] =
        DudarEzeduEngine::separateWithAugmentations(swapping, mixture, [&](double f) { progress.push_back(f); });
    // The 1000 frames fit in one 4096-frame chunk, so each augmentation costs one forward pass.
    EXPECT_EQ(swapping.forwards, 2);
    expectChannelsNear(stems.at(Kind{"vocals"}), {mean, mean}, "vocals");
    expectChannelsNear(stems.at(Kind{"other"}), {squares0, squares1}, "other");
    // The "other" stem is identical in both runs, yet the result equals the vocals' correlation
    // alone: a perfect stem does not raise the agreement of a worse one.
    EXPECT_NEAR(agreement, std::clamp(correlation(x0, x1), 0.0, 1.0), 1e-9);
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));

    // Polarity and the circular shift undone: the linear stem comes back whole,
    // the squared one loses a third and its runs disagree.
    testing::FormulaStemBackend shifting(1500, {Aug::identity, Aug::polarityInversion, Aug::halfChunkShift});
    // The vocals now follow each input channel linearly, so undoing an augmentation restores them
    // exactly.
    shifting.copyFirstChannel = false;
    std::tie(stems, agreement) = DudarEzeduEngine::separateWithAugmentations(shifting, mixture);
    expectChannelsNear(stems.at(Kind{"vocals"}), {x0, x1}, "shifted vocals");
    std::vector<float> third0(1000), third1(1000);
    // Squaring removes the inverted run's sign, so undoing the polarity turns its result negative:
    // (s-s+s)/3 = s/3.
    for (std::size_t i = 0; i < 1000; ++i) third0[i] = squares0[i] / 3, third1[i] = squares1[i] / 3;
    expectChannelsNear(stems.at(Kind{"other"}), {third0, third1}, "shifted other");
    // The identity and inverted runs of the squared stem correlate at -1, which is limited to 0.
    EXPECT_EQ(agreement, 0);

    // One augmentation: a plain separation.
    testing::FormulaStemBackend single(4096, {Aug::channelSwap});
    std::tie(stems, agreement) = DudarEzeduEngine::separateWithAugmentations(single, mixture);
    // With one run there is nothing to compare, so a fixed 0.75 is reported.
    EXPECT_EQ(agreement, 0.75);
    // The lone channel swap is not applied: swapped input would put the second channel into the
    // vocals and break this equality.
    EXPECT_EQ(stems, separateInChunks(single, mixture));

    // A silent stem cannot agree.
    testing::FormulaStemBackend silent(4096, {Aug::identity, Aug::channelSwap});
    silent.silentOther = true;
    // Correlating silence would be 0/0, so it must be defined as 0, and that one stem brings the
    // whole agreement to 0 although the vocals correlate.
    EXPECT_EQ(DudarEzeduEngine::separateWithAugmentations(silent, mixture).second, 0);

    std::stop_source stop;
    // The stop is requested before the call, so cancellation is seen without relying on timing;
    // the empty progress callback must be accepted as well.
    stop.request_stop();
    EXPECT_THROW(DudarEzeduEngine::separateWithAugmentations(swapping, mixture, {}, stop.get_token()), CancellationError);
}

// The real network, counting its forward passes.
class CountingNetwork : public DudarEzeduBackend {
public:
    CountingNetwork(const fs::path& weights) {
        auto manifest = DudarEzeduModelManifest::vocalModel();
        // The chunk length must be set before the manifest is handed to the network. At 4000
        // samples, the 3000-frame mixture below fits in one chunk.
        manifest.inferenceProfile.chunkSamples = 4000;
        network_ = std::make_unique<DudarEzeduMLXRoFormerBackend>(manifest, testing::tinyRoFormerConfiguration(), weights,
                                                                  std::vector<Kind>{{"vocals"}});
        network_->load();
    }
    // Returning the network's own manifest lets the engine see the shortened chunk and the real
    // list of augmentations.
    const DudarEzeduModelManifest& manifest() const override { return network_->manifest(); }
    // The constructor has already loaded the weights, so loading and unloading do nothing and the
    // network stays ready between separations.
    void load() override {}
    void unload() override {}
    bool isLoaded() const override { return true; }
    std::map<Kind, DudarEzeduAudioBuffer> separateChunk(const DudarEzeduAudioBuffer& chunk, std::stop_token stop) override {
        ++forwards;
        return network_->separateChunk(chunk, stop);
    }
    int forwards = 0;

private:
    std::unique_ptr<DudarEzeduMLXRoFormerBackend> network_;
};

TEST(StemAugmentation, ADualMonoMixRunsTheNetworkOnce) {
    testing::TempDir dir;
    // The temporary stream closes at the end of this statement, so the weights are fully written
    // before the network reads them.
    std::ofstream(dir / "tiny.safetensors", std::ios::binary) << testing::tinyRoFormerWeights();
    CountingNetwork network(dir / "tiny.safetensors");
    auto mixture = augmentationNoise(3000, 2);
    // With equal channels a swap leaves the input unchanged, so one network output can serve both
    // runs.
    mixture.channels[1] = mixture.channels[0];
    ASSERT_EQ(network.manifest().inferenceProfile.testTimeAugmentations,
              (std::vector<Aug>{Aug::identity, Aug::channelSwap}));

    const auto plain = separateInChunks(network, mixture);
    // The plain separation has already counted its pass; without the reset it would be added to
    // the engine's.
    network.forwards = 0;
    const auto [stems, agreement] = DudarEzeduEngine::separateWithAugmentations(network, mixture);
    EXPECT_EQ(network.forwards, 1);
    const auto& once = plain.at(Kind{"vocals"}).channels;
    std::vector<float> mean(3000);
    // The second run is the same output with its channels exchanged, so averaging gives
    // (left+right)/2 on both sides.
    for (std::size_t i = 0; i < 3000; ++i) mean[i] = (once[0][i] + once[1][i]) * 0.5f;
    expectChannelsNear(stems.at(Kind{"vocals"}), {mean, mean}, "dual mono");
    EXPECT_NEAR(agreement, std::clamp(correlation(once[0], once[1]), 0.0, 1.0), 1e-9);
}

TEST(StemAugmentation, LoudestWindow) {
    struct Case {
        const char* what;
        std::int64_t frames;
        std::int64_t loudAt;
        std::int64_t length;
        std::int64_t start;
    };
    // The window moves by an eighth of its length, but at least 1. A length of 8 moves by 1, and
    // the first window holding sample 41 starts at 34. A length of 352800 moves by 44100: the
    // window at 0 ends before sample 396000, while the one at 44100 reaches 396899.
    const std::vector<Case> cases{
        {"no longer than the window", 1000, 900, 1000, 0},
        {"shorter than the window", 1000, 900, 2000, 0},
        {"no window", 1000, 900, 0, 0},
        {"8 samples move by 1", 100, 41, 8, 34},
        {"3 samples move by 1", 100, 41, 3, 39},
        {"352800 samples move by 44100", 400000, 396000, 352800, 44100},
        {"ties keep the earliest", 100, -1, 10, 0},
    };
    for (const auto& c : cases) {
        auto b = DudarEzeduAudioBuffer::zeros(2, c.frames);
        // The impulse is only in the second channel, so a search that looked at the first alone
        // would return 0. A negative position leaves the buffer silent for the tie case.
        if (c.loudAt >= 0) b.channels[1][static_cast<std::size_t>(c.loudAt)] = 1;
        EXPECT_EQ(DudarEzeduEngine::loudestWindowStart(b, c.length), c.start) << c.what;
    }
    // A buffer without channels must give 0 rather than read a missing first channel.
    EXPECT_EQ(DudarEzeduEngine::loudestWindowStart({}, 4), 0);
}

TEST(StemAugmentation, RefinementBlendsOnlyWhenABlendScoresBetter) {
    const auto mixture = augmentationNoise(6000, 3);
    const DudarEzeduStems given{{Kind{"vocals"}, mixture.scaled(-1.0f)}, {Kind{"other"}, DudarEzeduAudioBuffer::zeros(2, 6000)}};

    // The inverted estimate scores as well as the mixture, and the earliest
    // weight wins the tie: the estimate itself is separated again.
    testing::FormulaStemBackend backend(5000, {Aug::identity});
    backend.copyFirstChannel = false;
    backend.silentOther = true;
    std::vector<double> progress;
    auto [stems, applied] = DudarEzeduEngine::refine(backend, mixture, given, Kind{"vocals"}, 1, 3,
                                                     [&](double f) { progress.push_back(f); });
    // Weight 0 means none of the mixture is blended in, so the estimate alone is the new input.
    EXPECT_EQ(applied, std::vector<double>{0.0});
    // One step with three points makes three trials plus one full separation, so each advances
    // progress by a quarter.
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(stems, separateInChunks(backend, given.at(Kind{"vocals"})));

    // Quiet blends lose: the plain mixture wins and nothing changes.
    testing::FormulaStemBackend gated(5000, {Aug::identity});
    gated.copyFirstChannel = false;
    gated.silentOther = true;
    // Blending with a silent estimate lowers the level, so only the unblended mixture reaches the
    // gate.
    gated.levelGate = mixture.peak();
    const DudarEzeduStems quiet{{Kind{"vocals"}, DudarEzeduAudioBuffer::zeros(2, 6000)}};
    progress.clear();
    std::tie(stems, applied) = DudarEzeduEngine::refine(gated, mixture, quiet, Kind{"vocals"}, 2, 3,
                                                        [&](double f) { progress.push_back(f); });
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(stems, quiet);
    // Two steps plan eight separations, each worth 0.125. The first step ends after its three
    // trials because the mixture won, so there is no full separation, no second step and no final
    // 1.0.
    EXPECT_EQ(progress, (std::vector<double>{0.125, 0.25, 0.375}));

    // Nothing to refine.
    for (const auto& [steps, points, target] : std::vector<std::tuple<int, int, const char*>>{
             {0, 3, "vocals"}, {1, 1, "vocals"}, {1, 3, "drums"}}) {
        const auto [same, none] = DudarEzeduEngine::refine(backend, mixture, given, Kind{target}, steps, points);
        EXPECT_EQ(same, given);
        EXPECT_TRUE(none.empty());
    }
    EXPECT_EQ(DudarEzeduEngine::stems(given, Kind{"vocals"}).size(), 1u);
}

}  // namespace
}  // namespace tarvello
