/*
 * Checks the choice between summing a stack in memory and in stages on disk, and that both prepare
 * the same layers. Track lengths read from file headers feed a peak estimate, and roadFor weighs
 * that estimate against the memory it is given; decideRoad answers the same question in one call.
 * The route number is a separate answer, drawn from the count of additional tracks, the inserts
 * flag and the chain. Where no chain is passed, the route asks a shared persisted reader, which
 * PersistedChain replaces.
 */
#include <gtest/gtest.h>

#include "StackSum/StackSumPeer.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/StackSum/StackSumLoading.h"
#include "Tarvello/StackSum/StackSumRoadDecision.h"
#include "Tarvello/StackSum/StackSumStreamSources.h"
#include "support/InsertsChains.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace R = StackSumRenderer;
namespace S = StackSumStreamRenderer;
using R::Road;
using R::SpurLaenge;

constexpr std::uint64_t gib = std::uint64_t(1) << 30;

// The persisted chain the route falls back to, for the length of one case.
class PersistedChain {
public:
    // The lambda holds its own copy of the chain, so later edits to the caller's config do not
    // reach the reader.
    explicit PersistedChain(std::optional<InsertsConfig> chain) {
        installPersistedInsertsReader([chain] { return chain; });
    }
    // Clears the reader instead of putting back the one before, so of two nested instances the end
    // of the inner also ends the effect of the outer.
    ~PersistedChain() { installPersistedInsertsReader({}); }
};

TEST(StackSumRoad, RouteFollowsTheInsertsFlagAndTheChain) {
    // The variants each switch off one condition of the active chain: the chain's flag, the slot's
    // bypass, or the component in the slot. One of these is enough to fall back to routes 1 and 2.
    InsertsConfig active = testing::activeInsertsChain({"EQ"});
    InsertsConfig disabled = active;
    disabled.enabled = false;
    InsertsConfig bypassed = active;
    bypassed.slots[0].bypassed = true;
    InsertsConfig empty = active;
    empty.slots[0].component.reset();
    struct Case {
        const char* name;
        bool insertsEnabled;
        std::optional<InsertsConfig> chain;
        int alone, stacked;
    };
    // Read only by the last case, whose chain is nullopt; the others pass a chain, and that one
    // counts.
    const PersistedChain persisted(disabled);
    for (const Case& c : {Case{"inserts off", false, active, 1, 2}, Case{"chain disabled", true, disabled, 1, 2},
                          Case{"slot bypassed", true, bypassed, 1, 2}, Case{"slot empty", true, empty, 1, 2},
                          Case{"one active slot", true, active, 3, 4},
                          Case{"persisted chain disabled", true, std::nullopt, 1, 2}}) {
        EXPECT_EQ(R::route(0, c.insertsEnabled, c.chain), c.alone) << c.name;
        EXPECT_EQ(R::route(3, c.insertsEnabled, c.chain), c.stacked) << c.name;
    }
    // Replaces the disabled chain while the first guard still lives. The same nullopt now gives
    // route 4, so the reader is asked at the time of the call.
    const PersistedChain persistedActive(active);
    EXPECT_EQ(R::route(1, true, std::nullopt), 4);
}

TEST(StackSumRoad, PeakEstimateAndBudget) {
    // The three estimates without stems follow one line: 128 bytes a frame plus 1048576, so 480000
    // × 128 + 1048576 = 62488576.
    EXPECT_EQ(R::estimatedPeakBytes(480000, 2, {}, 1, 48000), 62488576);
    EXPECT_EQ(R::estimatedPeakBytes(480000, 2, {{441000, 2, 44100}}, 2, 48000), 98606336);
    EXPECT_EQ(R::estimatedPeakBytes(480000, 1, {{480000, 1, 48000}}, 4, 48000), 61971456);
    EXPECT_EQ(R::estimatedPeakBytes(320000, 2, {}, 1, 32000), 42008576);  // measured at its own rate
    EXPECT_EQ(R::estimatedPeakBytes(960000, 2, {}, 1, 96000), 123928576);  // measured at its own rate too
    for (const auto& impossible : std::vector<std::optional<std::int64_t>>{
             R::estimatedPeakBytes(480000, 2, {SpurLaenge{}}, 2, 48000),  // an unreadable stem
             R::estimatedPeakBytes(0, 2, {}, 1, 48000), R::estimatedPeakBytes(480000, 2, {}, 1, 0),
             R::estimatedPeakBytes(480000, 2, {}, -1, 48000),
             R::estimatedPeakBytes(std::int64_t(1) << 62, 2, {}, 1, 48000)})  // overflows
        EXPECT_EQ(impossible, std::nullopt);

    // The limit is inclusive, and one byte more goes to disk. It is no fixed share: 1 GiB of 16
    // GiB is a sixteenth, 512 MiB of 4 GiB an eighth. Without an estimate the staged road is
    // taken, however much memory there is.
    EXPECT_EQ(R::roadFor(1073741824, 16 * gib), Road::inMemory);
    EXPECT_EQ(R::roadFor(1073741825, 16 * gib), Road::staged);
    EXPECT_EQ(R::roadFor(536870912, 4 * gib), Road::inMemory);
    EXPECT_EQ(R::roadFor(536870913, 4 * gib), Road::staged);
    EXPECT_EQ(R::roadFor(std::nullopt, 16 * gib), Road::staged);
}

TEST(StackSumRoad, LengthsFromHeadersAndTheFloatWriter) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "stem.wav", 44100, 2, 441000, -20, 440);
    // An unreadable file keeps its place as an empty entry, which later makes the whole estimate
    // nullopt.
    EXPECT_EQ(R::trackLengths({dir / "stem.wav", dir / "missing.wav"}),
              (std::vector<SpurLaenge>{{441000, 2, 44100}, {}}));

    // Five samples in two channels make two frames; the odd fifth is dropped.
    R::writeFloatWAV({0.5f, -0.5f, 0.25f, -0.25f, 1.0f}, 2, dir / "mix.wav", 48000);
    const S::StageReader written(dir / "mix.wav");
    EXPECT_EQ(written.length(), 2);
    EXPECT_EQ(written.channels(), 2);
    EXPECT_EQ(written.sampleRate(), 48000);
    EXPECT_EQ(testing::readStageSamples(dir / "mix.wav"), (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
    for (const auto& [samples, channels] :
         std::vector<std::pair<std::vector<float>, int>>{{{0.5f, 0.5f}, 0}, {{}, 2}}) {
        try {
            R::writeFloatWAV(samples, channels, dir / "bad.wav", 48000);
            ADD_FAILURE() << channels;
        } catch (const StackSumError& e) {
            EXPECT_EQ(e.message(), "Ungültiges Float-WAV-Format");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.wav"));
}

// The decision follows the memory it is given, and the layers each road
// prepares for the sum are the same samples.
TEST(StackSumRoad, BothRoadsPrepareTheSameSamples) {
    testing::TempDir dir;
    testing::FixtureRecipe recipe;
    recipe.frames = 48000;
    testing::makeMediaFixture(dir / "main.wav", recipe);
    recipe.channels = 1;
    recipe.sampleRate = 44100;
    recipe.frames = 300000;  // longer than the main track, and more than one chunk
    testing::makeMediaFixture(dir / "mono44.wav", recipe);
    recipe.channels = 6;
    recipe.sampleRate = 48000;
    recipe.frames = 24000;
    testing::makeMediaFixture(dir / "surround.wav", recipe);
    const std::vector<std::filesystem::path> additional{dir / "mono44.wav", dir / "surround.wav"};

    // decideRoad gets no chain of its own here, so the persisted one is pinned to none.
    const PersistedChain noChain(std::nullopt);
    EXPECT_EQ(R::decideRoad(48000, 2, 48000, additional, true, std::nullopt, 16 * gib), Road::inMemory);
    EXPECT_EQ(R::decideRoad(48000, 2, 48000, additional, true, std::nullopt, 64 << 20), Road::staged);
    EXPECT_EQ(R::decideRoad(48000, 2, 48000, {dir / "missing.wav"}, true, std::nullopt, 16 * gib), Road::staged);

    const R::PreparedStack inMemory = R::prepareDownmixStage(dir / "main.wav", additional);
    S::TempFiles files;
    const S::PreparedSources staged = S::prepareSources(dir / "main.wav", additional, files);
    EXPECT_EQ(staged.channels, inMemory.channels);
    EXPECT_EQ(staged.sampleRate, inMemory.sampleRate);
    EXPECT_EQ(staged.mainLength, 48000);
    // Fatal checks, since the loops index both lists by the same counter. Samples are compared
    // exactly: a rounding difference between the roads counts as a failure.
    ASSERT_EQ(staged.urls.size(), inMemory.tracks.size());
    for (std::size_t i = 0; i < staged.urls.size(); ++i) {
        const std::vector<float> fromFile = testing::readStageSamples(staged.urls[i]);
        const std::vector<float>& held = inMemory.tracks[i].samples;
        ASSERT_EQ(fromFile.size(), held.size()) << "layer " << i;
        for (std::size_t k = 0; k < held.size(); ++k) ASSERT_EQ(fromFile[k], held[k]) << "layer " << i << " sample " << k;
    }
    files.removeAll();
}

}  // namespace
}  // namespace tarvello
