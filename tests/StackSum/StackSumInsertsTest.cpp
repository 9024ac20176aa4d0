// The insert stage of the in-memory sum, rendered by the plug-in render helper.
#include <gtest/gtest.h>

#include <cmath>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/StackSum/StackSumInserts.h"

namespace tarvello {
namespace {

namespace R = StackSumRenderer;
using testing::chainOf;
using testing::fixtureURI;
using testing::pluginSlot;

std::vector<float> twoTones(std::size_t frames, int channels) {
    std::vector<float> out(frames * std::size_t(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[f * std::size_t(channels) + std::size_t(c)] =
                float((0.3 + 0.2 * c) * std::sin(2 * M_PI * (500.0 + 700.0 * c) * double(f) / 48000));
    return out;
}

InsertsHostError::Case insertsErrorOf(const std::vector<float>& samples, int channels, const InsertsConfig& chain) {
    try {
        R::renderInserts(samples, channels, 48000, chain, false, {});
    } catch (const InsertsHostError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "rendered";
    return InsertsHostError::Case::offlineRenderNoData;
}

TEST(StackSumInserts, RendersInterleavedSamplesThroughTheChain) {
    testing::PluginHostEnvironment host;
    const std::vector<float> mono = twoTones(10000, 1);  // more than one render block
    const auto gain = chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Gain", {{"gain", 0.25}})});
    std::vector<std::string> notes;
    const auto processor = R::insertsProcessor(48000, gain, false, [&](const std::string& n) { notes.push_back(n); });
    const std::vector<float> rendered = processor(mono, 1);
    ASSERT_EQ(rendered.size(), mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_EQ(rendered[i], mono[i] * 0.25f) << i;
    EXPECT_TRUE(notes.empty());

    // Stereo goes to the plug-in by channel and comes back interleaved: with
    // the channels swapped, each side holds the other's tone.
    const std::vector<float> stereo = twoTones(6000, 2);
    const auto swap = chainOf({pluginSlot("http://gareus.org/oss/lv2/balance", "Balance", {{"monoswap", 3.0}})});
    const std::vector<float> swapped = R::renderInserts(stereo, 2, 48000, swap, false, {});
    ASSERT_EQ(swapped.size(), stereo.size());
    // The plug-in glides into its settings over its first samples.
    for (std::size_t f = 256; f < 6000; ++f) {
        ASSERT_EQ(swapped[2 * f], stereo[2 * f + 1]) << f;
        ASSERT_EQ(swapped[2 * f + 1], stereo[2 * f]) << f;
    }

    // Silence is rendered, and a silent result is then no failure.
    EXPECT_EQ(R::renderInserts(std::vector<float>(4800, 0.0f), 1, 48000, gain, false, {}),
              std::vector<float>(4800, 0.0f));
    EXPECT_TRUE(testing::childProcesses().empty());
}

TEST(StackSumInserts, RefusesWhatTheChainCannotRender) {
    testing::PluginHostEnvironment host;
    const auto gain = chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Gain")});
    using C = InsertsHostError::Case;
    EXPECT_EQ(insertsErrorOf(twoTones(100, 3), 3, gain), C::formatUnsupported);
    EXPECT_EQ(insertsErrorOf({0.1f}, 2, gain), C::formatUnsupported);  // no whole frame
    EXPECT_EQ(insertsErrorOf({0.1f}, 0, gain), C::formatUnsupported);
    std::vector<float> poisoned = twoTones(100, 1);
    poisoned[57] = NAN;
    EXPECT_EQ(insertsErrorOf(poisoned, 1, gain), C::invalidSamples);
    try {
        R::renderInserts(poisoned, 1, 48000, gain, false, {});
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.arguments(), std::vector<FormatArgument>{std::string("Input")});
    }
    // Failures of the render itself come through unchanged.
    EXPECT_EQ(insertsErrorOf(twoTones(4800, 1), 1, chainOf({pluginSlot(std::string(fixtureURI) + "nan", "Broken")})),
              C::invalidSamples);
    EXPECT_TRUE(testing::childProcesses().empty());

    EXPECT_EQ(R::skippedSlotsNote({"A", "B"}), localizedFormat("inserts.note.skipped", {"A, B"}));
}

}  // namespace
}  // namespace tarvello
