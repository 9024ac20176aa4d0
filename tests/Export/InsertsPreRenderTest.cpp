/*
 * Runs the inserts pre-render against a fake effect chain, so that its checks, work file, notes,
 * progress and errors can be tested without a real host. The fixture installs the fake as the
 * inserts renderer; render() calls AE::preRenderInserts, which hands the fake a request, and the
 * fake records it and writes halved samples to the request's output. Tests then look at the
 * recorded requests, the notes, the progress and the returned file. A test that gets a file
 * removes it, as the leak checks look for leftovers in the work folder. The installed hooks
 * outlive a fixture unless cleared, so TearDown empties them.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Media/DownmixFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "support/InsertsChains.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace AE = AudioExporter;

InsertsConfig activeChain(std::vector<std::string> names = {"EQ"}) { return activeInsertsChain(names); }

// A chain that halves its input, delays nothing and appends `tail` frames of silence.
struct TestChain {
    std::int64_t tail = 0;
    float gain = 0.5f;
    std::vector<std::string> skipped;
    bool fail = false;
    bool emitNonFinite = false;  // the chain's own output breaks
    // Recorded before a failure is thrown, so a failed render counts too; an empty list proves
    // that an input was turned away before the renderer ran.
    std::vector<InsertsRenderRequest> requests;

    // Pulls blocks until an empty one marks the end of the input, then reports a length that
    // matches what it wrote: 4800 frames in with a tail of 480 gives 5280.
    InsertsRenderOutput operator()(const InsertsRenderRequest& r) {
        requests.push_back(r);
        if (fail) throw InsertsHostError::of(InsertsHostError::Case::offlineRenderStalled);
        for (;;) {
            auto block = r.input->read(1000);
            if (block.empty()) break;
            for (float& x : block) x *= gain;
            // Set after the gain, on the way out: non-finite input is replaced before it gets
            // here, so only this can put a NaN in the output.
            if (emitNonFinite) block[0] = std::numeric_limits<float>::quiet_NaN();
            r.output->write(block);
            if (r.progress) r.progress(double(r.input->position()) / double(r.lengthFrames));
        }
        // The tail is in frames and the buffer in interleaved samples: 480 stereo frames are 960
        // zeros. With a tail of 0 the block is empty.
        r.output->write(std::vector<float>(std::size_t(tail * r.channels), 0.0f));
        return {0, tail, r.lengthFrames + tail, skipped};
    }
};

// The work folder is the test process's own, so no other test's files appear in it.
std::vector<std::filesystem::path> temporaryFiles() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(TarvelloTemporaryWorkspace::directory())) {
        const auto name = entry.path().filename().string();
        // rfind with position 0 matches only at the start of the name, so this is a prefix test;
        // other files in the folder are ignored.
        if (name.rfind("Inserts-", 0) == 0 || name.rfind("tarvello-downmix-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

class InsertsPreRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The chain is reached through the fixture, not copied: a test may change chain_ between
        // two renders, and the requests of both collect in it.
        installInsertsRenderer([this](const InsertsRenderRequest& r) { return chain_(r); });
    }
    // The installed renderer holds a pointer to this fixture and must not outlive it. The reader
    // is cleared here as well, so that a persisted chain set by one test does not reach the next.
    void TearDown() override {
        installInsertsRenderer({});
        installPersistedInsertsReader({});
    }
    // Without a chain the persisted one is used. An empty result means nothing was rendered;
    // otherwise the caller owns the file at its url.
    std::optional<InsertsRenderResult> render(const std::filesystem::path& input,
                                              std::optional<InsertsConfig> chain, bool apply = true) {
        return AE::preRenderInserts({input, apply, std::move(chain),
                                     [this](const std::string& n) { notes_.push_back(n); },
                                     [this](double p) { progress_.push_back(p); }, {}});
    }
    std::filesystem::path floatWav(const std::string& name, int channels, std::vector<float> samples) {
        auto path = dir_ / name;
        writeFloatWav(path, 48000, channels, samples);
        return path;
    }

    TempDir dir_;
    TestChain chain_;
    // Grows over all renders of a test; clear it before comparing the notes of a later one.
    std::vector<std::string> notes_;
    std::vector<double> progress_;
};

TEST_F(InsertsPreRenderTest, RendersIntoAFloatWorkFileWithItsTailAndProgress) {
    const auto input = floatWav("in.wav", 2, std::vector<float>(4800 * 2, 0.25f));
    chain_.tail = 480;
    const auto result = render(input, activeChain());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->url.parent_path(), TarvelloTemporaryWorkspace::directory());
    EXPECT_EQ(result->url.filename().string().rfind("Inserts-", 0), 0u);
    EXPECT_EQ(result->appendedTailFrames, 480);
    ASSERT_EQ(chain_.requests.size(), 1u);
    EXPECT_TRUE(chain_.requests[0].inputHasSignal);
    EXPECT_TRUE(chain_.requests[0].appendTail);
    EXPECT_EQ(chain_.requests[0].lengthFrames, 4800);

    SampleReader reader(result->url);
    EXPECT_TRUE(reader.track().isFloat);
    const auto samples = reader.readAll();
    ASSERT_EQ(samples.size(), std::size_t((4800 + 480) * 2));
    // 0.25 times 0.5 is exact in floating point, so plain equality holds.
    EXPECT_EQ(samples[0], 0.125f);
    EXPECT_EQ(samples.back(), 0.0f);
    ASSERT_FALSE(progress_.empty());
    // The fake reports up to 1 for its own run; the pre-render passes that on as the first fifth
    // of the scale.
    EXPECT_DOUBLE_EQ(progress_.back(), 0.2);
    for (double p : progress_) EXPECT_LE(p, 0.2);
    EXPECT_TRUE(notes_.empty());
    std::filesystem::remove(result->url);
}

TEST_F(InsertsPreRenderTest, SkipsWithoutFileOrNote) {
    const auto input = floatWav("in.wav", 2, std::vector<float>(480 * 2, 0.25f));
    // An active persisted chain is in place on purpose: the skips below show that not asking for
    // inserts, or giving a chain of one's own, wins over it.
    installPersistedInsertsReader([] { return activeChain(); });
    EXPECT_FALSE(render(input, std::nullopt, false)) << "inserts not asked for";
    auto disabled = activeChain();
    disabled.enabled = false;
    EXPECT_FALSE(render(input, disabled));
    // Still enabled as a whole, but with one slot bypassed and the other empty it has nothing to
    // run.
    auto bypassed = activeChain();
    bypassed.slots[0].bypassed = true;
    bypassed.slots.push_back(AudioEffectSlotConfig::emptySlot());
    EXPECT_FALSE(render(input, bypassed));
    installPersistedInsertsReader({});
    EXPECT_FALSE(persistedActiveInserts().enabled);
    EXPECT_FALSE(render(input, std::nullopt)) << "the default persisted chain is disabled";
    EXPECT_TRUE(chain_.requests.empty());
    EXPECT_TRUE(notes_.empty());
    EXPECT_TRUE(temporaryFiles().empty());

    // The call that was skipped above now renders, so the reader alone made the difference.
    installPersistedInsertsReader([] { return activeChain(); });
    const auto persisted = render(input, std::nullopt);
    ASSERT_TRUE(persisted);
    std::filesystem::remove(persisted->url);
}

TEST_F(InsertsPreRenderTest, RefusesInputsTheChainCannotTake) {
    // No frames at all, and three channels: both are refused with the same format error.
    const auto empty = floatWav("empty.wav", 2, {});
    const auto wide = floatWav("wide.wav", 3, std::vector<float>(480 * 3, 0.25f));
    for (const auto& input : {empty, wide}) {
        try {
            render(input, activeChain());
            ADD_FAILURE() << input;
        } catch (const InsertsHostError& e) {
            EXPECT_EQ(e.errorCase(), InsertsHostError::Case::formatUnsupported);
            EXPECT_EQ(e.localizationKey(), "inserts.error.format");
        }
    }
    EXPECT_THROW(render(dir_ / "missing.wav", activeChain()), std::exception);
    EXPECT_TRUE(chain_.requests.empty());
    EXPECT_TRUE(temporaryFiles().empty());
}

// Input samples that are no number or infinite reach the chain as silence,
// before and after the first audible one, and are told once however often the
// scan for signal and the render read them.
TEST_F(InsertsPreRenderTest, SignalScanStopsAtTheFirstAudibleSampleAndNonFiniteInputIsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> early(9000 * 2, 0.0f), late(9000 * 2, 0.0f);
    early[8500 * 2] = nan;  // in the second scan chunk, before anything audible
    early[8550 * 2 + 1] = -inf;
    early[8600 * 2] = 0.5f;
    late[100 * 2 + 1] = 0.5f;
    late[8500 * 2] = nan;
    late[8700 * 2] = inf;
    const std::string two = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(2)});
    for (const auto& [name, samples] : {std::pair{"early.wav", early}, std::pair{"late.wav", late}}) {
        SCOPED_TRACE(name);
        // Otherwise the second file's comparison would also see the first file's note.
        notes_.clear();
        const auto result = render(floatWav(name, 2, samples), activeChain());
        ASSERT_TRUE(result);
        EXPECT_TRUE(chain_.requests.back().inputHasSignal);
        EXPECT_EQ(notes_, std::vector<std::string>{two});
        const auto rendered = SampleReader(result->url).readAll();
        std::filesystem::remove(result->url);
        ASSERT_EQ(rendered.size(), samples.size());
        // A NaN equals nothing, itself included, so one left in the render fails here too.
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(rendered[i], std::isfinite(samples[i]) ? samples[i] * 0.5f : 0.0f) << i;
    }
    EXPECT_TRUE(temporaryFiles().empty());

    // Non-finite output of the chain itself is caught after the render.
    chain_.emitNonFinite = true;
    try {
        // The NaN and infinity in this input reach the chain as silence, so the error can only
        // come from the chain's own output.
        render(floatWav("late.wav", 2, late), activeChain());
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.name(), "Output");
    }
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(InsertsPreRenderTest, SilentInputAndDeadChains) {
    // 1e-13 is about -260 dB: not zero, yet it counts as no signal. The render still runs, and its
    // near-silent output is accepted because no signal went in.
    const auto silent = floatWav("silent.wav", 1, std::vector<float>(4800, 1e-13f));
    const auto quiet = render(silent, activeChain());
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(chain_.requests.back().inputHasSignal);
    std::filesystem::remove(quiet->url);

    // A chain that swallows a signal fails, and its file goes.
    chain_.gain = 0.0f;
    const auto loud = floatWav("loud.wav", 1, std::vector<float>(4800, 0.5f));
    try {
        render(loud, activeChain());
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::invalidSamples);
    }
    chain_.fail = true;
    try {
        render(loud, activeChain());
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::offlineRenderStalled);
    }
    // With no renderer installed, an active chain is an error; the input is not passed on
    // unprocessed.
    installInsertsRenderer({});
    EXPECT_THROW(render(loud, activeChain()), InsertsHostError);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(InsertsPreRenderTest, SkippedSlotsGiveOneNote) {
    const auto input = floatWav("in.wav", 2, std::vector<float>(480 * 2, 0.25f));
    chain_.skipped = {"Compressor", "De-Esser"};
    const auto result = render(input, activeChain({"Compressor", "De-Esser", "EQ"}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->skippedSlots, chain_.skipped);
    ASSERT_EQ(notes_.size(), 1u);
    // Both names are joined into a single note, in the order the renderer gave them.
    EXPECT_EQ(notes_[0], localizedFormat("inserts.note.skipped", {std::string("Compressor, De-Esser")}));
    std::filesystem::remove(result->url);
}

}  // namespace
}  // namespace tarvello
