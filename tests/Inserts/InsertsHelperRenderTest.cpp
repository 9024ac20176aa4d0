#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsHelperProtocol.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Inserts/InsertsHostFixtures.h"
#include "support/ChildProcesses.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;

InsertsAudioBuffer rampBuffer(std::uint32_t channels, std::uint32_t frames) {
    InsertsAudioBuffer buffer;
    buffer.frameLength = frames;
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::vector<float> samples(frames);
        for (std::uint32_t i = 0; i < frames; ++i) samples[i] = 0.5f * std::sin(0.01f * float(i) + float(c));
        buffer.channels.push_back(std::move(samples));
    }
    return buffer;
}

struct Rendered {
    InsertsRenderOutcome outcome;
    std::vector<float> samples;  // interleaved
};

Rendered renderBuffer(const InsertsConfig& chain, const InsertsAudioBuffer& input, bool requireSignal = true,
                      std::stop_token stop = {}, bool appendTail = false) {
    Rendered rendered;
    const auto channels = std::uint32_t(input.channels.size());
    rendered.outcome = renderBufferThroughInserts(
        chain.enabled, chain.slots, 48000, channels, input.frameLength, requireSignal, appendTail, input,
        [&](const InsertsAudioBuffer& block) { appendInterleavedSamples(block, channels, rendered.samples); }, stop);
    return rendered;
}

TEST(InsertsHelperRender, AFixtureGainRendersExactlyOutsideTheProgram) {
    PluginHostEnvironment host;
    const auto input = rampBuffer(1, 10000);  // two full blocks and a short one
    const auto rendered = renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Gain", {{"gain", 0.25}})}), input);
    EXPECT_EQ(rendered.outcome.writtenFrames, 10000);
    EXPECT_EQ(rendered.outcome.totalLatencyFrames, 0);
    ASSERT_EQ(rendered.samples.size(), 10000u);
    for (std::size_t i = 0; i < rendered.samples.size(); ++i) ASSERT_EQ(rendered.samples[i], input.channels[0][i] * 0.25f) << i;
    EXPECT_FALSE(mapsPluginLibrary());
    EXPECT_TRUE(childProcesses().empty());

    // The URI a state names picks among plug-ins of one code pair, never
    // another plug-in than the codes say.
    auto gain = pluginSlot(std::string(fixtureURI) + "gain", "Gain");
    gain.stateData = serializeAudioUnitState(
        nlohmann::json{{"uri", std::string(fixtureURI) + "latency"}, {"ports", {{"gain", 0.25}, {"delay", 100}}}});
    const auto hinted = renderBuffer(chainOf({gain}), input);
    EXPECT_EQ(hinted.outcome.totalLatencyFrames, 0);
    EXPECT_EQ(hinted.samples, rendered.samples);

    // A plug-in gets the atom buffer room it asks for.
    const auto room = renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "room", "Room")}), rampBuffer(1, 512));
    ASSERT_EQ(room.samples.size(), 512u);
    EXPECT_EQ(room.samples.front(), 0.5f);
}

TEST(InsertsHelperRender, LatencyIsProbedAndRemovedFromTheStart) {
    PluginHostEnvironment host;
    const auto input = rampBuffer(1, 9000);
    // Two units: their latencies add up, and the gain in between stays exact.
    const auto rendered = renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "latency", "Delay A", {{"delay", 100}}),
                                                pluginSlot(std::string(fixtureURI) + "gain", "Gain", {{"gain", 2.0}}),
                                                pluginSlot(std::string(fixtureURI) + "latency", "Delay B")}),
                                       input);
    EXPECT_EQ(rendered.outcome.totalLatencyFrames, 580);
    ASSERT_EQ(rendered.samples.size(), 9000u);
    for (std::size_t i = 0; i < rendered.samples.size(); ++i) ASSERT_EQ(rendered.samples[i], input.channels[0][i] * 2.0f) << i;
}

// Each misbehaving plug-in fails the render with its own text; the program
// carries on, and neither a helper nor a mapped plug-in library is left.
TEST(InsertsHelperRender, MisbehavingPluginsFailTheRenderAndLeaveNothing) {
    PluginHostEnvironment host(std::chrono::milliseconds(400));
    setLanguageOverride("en");
    struct Case {
        std::string plugin;
        InsertsHostError::Case expected;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"crash", InsertsHostError::Case::renderFailed, "ended unexpectedly"},
        {"hang", InsertsHostError::Case::renderFailed, localized("error.inserts.offlineRenderStalled")},
        {"nan", InsertsHostError::Case::invalidSamples, "Fixture NaN"},
        {"long-latency", InsertsHostError::Case::renderFailed, localizedFormat("inserts.error.invalidLatency", {"Long"})},
        // Plug-in code writing into its helper's socket: refused before any decoder recurses into it.
        {"deep-answer", InsertsHostError::Case::renderFailed, "unreadable answer"},
        {"odd-answer", InsertsHostError::Case::renderFailed, "unreadable answer"},
    };
    const auto input = rampBuffer(1, 4800);
    for (const auto& c : cases) {
        try {
            renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + c.plugin, "Long")}), input);
            ADD_FAILURE() << c.plugin;
        } catch (const InsertsHostError& e) {
            EXPECT_EQ(e.errorCase(), c.expected) << c.plugin;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.plugin << ": " << e.what();
        }
        EXPECT_TRUE(childProcesses().empty()) << c.plugin;
    }

    // One that hangs already in the latency probe stalls the render as well.
    const auto hangingProbe = pluginSlot(std::string(fixtureURI) + "hang-latency", "Probe");
    InsertsHelperLimits shortCalls = insertsHelperLimits();
    shortCalls.call = std::chrono::milliseconds(1500);
    setInsertsHelperLimits(shortCalls);
    try {
        renderBuffer(chainOf({hangingProbe}), input);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(std::string(e.what()), localized("error.inserts.offlineRenderStalled"));
    }
    EXPECT_TRUE(childProcesses().empty());

    // A plug-in that never finishes loading costs the instantiation time-out.
    const auto slowSlot = pluginSlot(std::string(fixtureURI) + "hang-load", "Slow");
    InsertsHelperLimits shortLoad = insertsHelperLimits();
    shortLoad.instantiation = std::chrono::milliseconds(2000);  // the helper's start counts too
    setInsertsHelperLimits(shortLoad);
    try {
        renderBuffer(chainOf({slowSlot}), input);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_NE(std::string(e.what()).find(localizedFormat("error.audioUnit.timeout.instantiation", {"Slow"})),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(childProcesses().empty());

    // Codes that name no installed plug-in: the load text and the helper's account, no internal code.
    auto unknown = AudioEffectSlotConfig::emptySlot();
    unknown.component = AudioUnitID{1, 2, 3};
    unknown.name = "Ghost";
    try {
        renderBuffer(chainOf({unknown}), input);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::renderFailed);
        const std::string text = e.what();
        EXPECT_EQ(text.rfind(localizedFormat("inserts.error.load", {"Ghost"}) + "\n\nNo installed plug-in", 0), 0u) << text;
        EXPECT_EQ(text.find("app.tarvello.InsertsHelper"), std::string::npos) << text;
        EXPECT_EQ(text.find('['), std::string::npos) << text;
    }
    EXPECT_TRUE(childProcesses().empty());
    EXPECT_FALSE(mapsPluginLibrary());
}

TEST(InsertsHelperRender, ChainsItCannotRenderFailBeforeAnyHelperStarts) {
    PluginHostEnvironment host;
    const auto input = rampBuffer(2, 480);
    InsertsConfig disabled = chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Gain")});
    disabled.enabled = false;
    EXPECT_THROW(renderBuffer(disabled, input), InsertsHostError);

    auto noUnit = AudioEffectSlotConfig::emptySlot();
    noUnit.component = AudioUnitID{1, 2, 3};
    noUnit.stateData = AudioUnitStateData{1, 2, 3};
    try {
        renderBuffer(chainOf({noUnit}), input);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::renderFailed) << e.what();
    }
    // A mono plug-in in a stereo chain.
    try {
        renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Gain")}), input);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::channelConfigurationUnsupported);
        EXPECT_EQ(e.inputChannels(), 2);
    }
    // Unreadable state bytes.
    auto badState = pluginSlot(std::string(fixtureURI) + "gain", "Gain");
    badState.stateData = AudioUnitStateData{'x'};
    try {
        renderBuffer(chainOf({badState}), rampBuffer(1, 480));
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::invalidState);
        EXPECT_EQ(std::string(e.what()).rfind("Gain: ", 0), 0u);
    }
    EXPECT_TRUE(childProcesses().empty());
}

TEST(InsertsHelperRender, AHelperRefusesARateNoPluginCanRunAt) {
    PluginHostEnvironment host;
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(rate);
        EXPECT_THROW(InsertsRenderHelper(rate, 1, 64), InsertsHelperFailure);
    }
    EXPECT_TRUE(childProcesses().empty());
}

TEST(InsertsHelperRender, SilenceAndCancellation) {
    PluginHostEnvironment host;
    const auto input = rampBuffer(1, 4800);
    const auto mute = chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Mute", {{"gain", 0.0}})});
    try {
        renderBuffer(mute, input, true);
        ADD_FAILURE();
    } catch (const InsertsHostError& e) {
        EXPECT_EQ(e.errorCase(), InsertsHostError::Case::invalidSamples);
        EXPECT_EQ(e.name(), "Fixture Gain");
    }
    EXPECT_EQ(renderBuffer(mute, input, false).outcome.writtenFrames, 4800);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(renderBuffer(mute, input, false, stop.get_token()), CancellationError);
    EXPECT_TRUE(childProcesses().empty());
}

// The helper runs in the sandbox where it can start, and without it where
// it cannot (a kernel without user namespaces), rather than not at all.
TEST(InsertsHelperRender, TheHelperRunsSandboxedWhereTheSandboxStarts) {
    PluginHostEnvironment host;
    {
        InsertsRenderHelper helper(48000, 1, 64);
        EXPECT_TRUE(helper.sandboxed());
    }
    setInsertsSandboxTool("/bin/false");
    {
        InsertsRenderHelper helper(48000, 1, 64);
        EXPECT_FALSE(helper.sandboxed());
        EXPECT_EQ(identifyPlugin(helper, std::string(fixtureURI) + "gain").type, fourCharCode("aufx"));
    }
    setInsertsSandboxTool("/usr/bin/bwrap");
    // A helper that refuses to start says so at once.
    try {
        InsertsRenderHelper wide(48000, 6, 64);
        ADD_FAILURE();
    } catch (const InsertsHelperFailure& e) {
        EXPECT_EQ(e.kind(), InsertsHelperFailure::Kind::refused);
    }
    EXPECT_TRUE(childProcesses().empty());
}

// A folder right under /tmp, whatever TMPDIR says: the sandbox's private /tmp
// hides it unless the helper's launch binds it back.
class FolderUnderTmp {
public:
    FolderUnderTmp() {
        char pattern[] = "/tmp/tarvello-sandbox-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    ~FolderUnderTmp() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(InsertsHelperRender, AHelperAndPluginsUnderTmpRunInTheSandbox) {
    PluginHostEnvironment host;
    FolderUnderTmp folder;
    ASSERT_FALSE(folder.path().empty());
    const auto helper = folder.path() / "libexec" / "tarvello" / InsertsHelperProtocol::helperToolName;
    std::filesystem::create_directories(helper.parent_path());
    std::filesystem::copy_file(Bundle::toolPath(InsertsHelperProtocol::helperToolName), helper);
    const auto bundles = folder.path() / "lv2";
    std::filesystem::create_directories(bundles);
    std::filesystem::copy(std::filesystem::path(std::getenv("TARVELLO_TEST_BUILD_DIR")) / "test-lv2", bundles,
                          std::filesystem::copy_options::recursive);
    // Known by a link too: bound at the name the helper is given and at the real one.
    std::filesystem::create_directory_symlink(bundles, folder.path() / "linked-lv2");
    // The helper's tree as a build lays it out: its resources a link, its built-in units beside.
    std::filesystem::create_directories(folder.path() / "share");
    std::filesystem::create_directory_symlink(std::filesystem::canonical(Bundle::resourceDirectory()),
                                              folder.path() / "share" / "tarvello");
    std::filesystem::create_directories(folder.path() / "lib" / "tarvello");
    std::filesystem::copy(Bundle::rootDirectory() / "lib" / "tarvello" / "lv2", folder.path() / "lib" / "tarvello" / "lv2",
                          std::filesystem::copy_options::recursive);
    ScopedEnvironment path("LV2_PATH", (folder.path() / "linked-lv2").string());
    setInsertsHelperTool(helper);
    {
        InsertsRenderHelper started(48000, 1, 64);
        EXPECT_TRUE(started.sandboxed());
        const AudioUnitID builtInDelay{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
        EXPECT_NO_THROW(instantiate(started, builtInDelay, "AUDelay", insertsHelperLimits().instantiation))
            << "the built-in units of a tree under /tmp";
    }
    const auto input = rampBuffer(1, 600);
    const auto rendered = renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "gain", "Gain", {{"gain", 0.5}})}), input);
    ASSERT_EQ(rendered.samples.size(), 600u);
    EXPECT_EQ(rendered.samples[300], input.channels[0][300] * 0.5f);

    // A helper that cannot start says why.
    setInsertsHelperTool(folder.path() / "missing-helper");
    try {
        InsertsRenderHelper missing(48000, 1, 64);
        ADD_FAILURE();
    } catch (const InsertsHelperFailure& e) {
        EXPECT_EQ(e.kind(), InsertsHelperFailure::Kind::ended);
        EXPECT_NE(std::string(e.what()).find("missing-helper"), std::string::npos) << e.what();
    }
    setInsertsHelperTool({});
    EXPECT_TRUE(childProcesses().empty());
}

// A render announces its units to the editor windows while it runs, and ends
// the session however it ends; a second render meanwhile renders unannounced.
TEST(InsertsHelperRender, RendersAreAnnouncedToTheEditorWindows) {
    PluginHostEnvironment host;
    auto& windows = InsertsPluginWindowHost::shared();
    std::vector<std::string> heard;
    const auto token = windows.observe([&](const std::string& name) { heard.push_back(name); });
    const auto gain = pluginSlot(std::string(fixtureURI) + "gain", "");
    std::vector<AudioUnitLiveRenderBinding> during;
    const auto input = rampBuffer(1, 4800);
    renderBufferThroughInserts(true, {gain}, 48000, 1, 4800, true, false, input, [&](const InsertsAudioBuffer&) {
        if (during.empty()) during = windows.liveRenderBindings();
    });
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].slotID, gain.id);
    EXPECT_EQ(during[0].name, "Audio Unit") << "an empty name is announced as such";
    EXPECT_EQ(during[0].component, *gain.component);
    EXPECT_FALSE(windows.isExportRenderActive());
    const std::vector<std::string> oneRender = {InsertsPluginWindowHost::willRenderNotification,
                                                InsertsPluginWindowHost::didFinishNotification};
    EXPECT_EQ(heard, oneRender);

    heard.clear();
    EXPECT_THROW(renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "nan", "NaN")}), input), InsertsHostError);
    EXPECT_EQ(heard, oneRender) << "a failed render ends its session too";

    heard.clear();
    const auto other = windows.beginLiveRenderSession({});
    ASSERT_TRUE(other);
    EXPECT_EQ(renderBuffer(chainOf({gain}), input).outcome.writtenFrames, 4800);
    EXPECT_TRUE(windows.isExportRenderActive()) << "the other session is untouched";
    windows.finishLiveRenderSession("not-a-session");
    EXPECT_TRUE(windows.isExportRenderActive());
    windows.finishLiveRenderSession(*other);
    EXPECT_FALSE(windows.isExportRenderActive());
    EXPECT_EQ(heard, (std::vector<std::string>{InsertsPluginWindowHost::willRenderNotification,
                                               InsertsPluginWindowHost::willRenderNotification,
                                               InsertsPluginWindowHost::didFinishNotification}));
}

// What the built-in delay gives for `input` followed by `extra` frames of
// silence, computed as it computes, interleaved.
std::vector<float> builtinEcho(const InsertsAudioBuffer& input, std::uint32_t delay, float feedback, float wet,
                               std::size_t extra) {
    const std::size_t channels = input.channels.size(), frames = input.frameLength + extra;
    std::vector<float> out(frames * channels);
    for (std::size_t c = 0; c < channels; ++c) {
        std::vector<float> line(frames, 0.0f);
        for (std::size_t n = 0; n < frames; ++n) {
            const float dry = n < input.frameLength ? input.channels[c][n] : 0.0f;
            const float delayed = n >= delay ? line[n - delay] : 0.0f;
            line[n] = dry + delayed * feedback;
            out[n * channels + c] = dry * (1 - wet) + delayed * wet;
        }
    }
    return out;
}

// LV2 states no tail: the render's own output after the programme is followed
// until it has stayed within -90 dBFS for five seconds, and cut after its last
// louder frame; appended only when asked.
TEST(InsertsHelperRender, TheTailIsTheRendersOwnOutputUntilItFades) {
    PluginHostEnvironment host;
    const auto stereo = rampBuffer(2, 4800);
    const float threshold = 3.1622777e-5f;
    // Echoes every 4800 frames at half the level before.
    auto rendered = renderBuffer(chainOf({echoSlot(100, 0.5)}), stereo, true, {}, true);
    const auto reference = builtinEcho(stereo, 4800, 0.5f, 0.5f, 20 * 4800);
    std::size_t last = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (std::abs(reference[i]) > threshold) last = i / 2;
    EXPECT_EQ(rendered.outcome.appendedTailFrames, std::int64_t(last + 1 - 4800));
    EXPECT_EQ(rendered.outcome.writtenFrames, std::int64_t(last + 1));
    ASSERT_EQ(rendered.samples.size(), 2 * (last + 1));
    for (std::size_t i = 0; i < rendered.samples.size(); ++i) ASSERT_EQ(rendered.samples[i], reference[i]) << "frame " << i / 2;
    EXPECT_GT(std::max(std::abs(rendered.samples.end()[-1]), std::abs(rendered.samples.end()[-2])), threshold)
        << "cut right after its last louder frame";
    rendered = renderBuffer(chainOf({echoSlot(100, 0.5)}), stereo, true, {}, false);
    EXPECT_EQ(rendered.outcome.appendedTailFrames, 0);
    EXPECT_EQ(rendered.outcome.writtenFrames, 4800);

    // Echoes that take minutes to die away keep the longest tail, 30 seconds,
    // faded out over their last second: no step at the end.
    rendered = renderBuffer(chainOf({echoSlot(2000, 0.95)}), stereo, true, {}, true);
    ASSERT_EQ(rendered.outcome.appendedTailFrames, 30 * 48000);
    const auto ringing = builtinEcho(stereo, 96000, 0.95f, 0.5f, 30 * 48000);
    ASSERT_EQ(rendered.samples.size(), ringing.size());
    const std::size_t fadeFrom = 2 * (4800 + 29 * 48000);
    for (std::size_t i = 0; i < fadeFrom; ++i) ASSERT_EQ(rendered.samples[i], ringing[i]) << "frame " << i / 2;
    for (std::size_t i = fadeFrom; i < ringing.size(); ++i)
        ASSERT_LE(std::abs(rendered.samples[i]), std::abs(ringing[i])) << "frame " << i / 2;
    EXPECT_EQ(rendered.samples.back(), 0.0f);
    EXPECT_GT(*std::max_element(ringing.begin() + std::ptrdiff_t(fadeFrom), ringing.end()), 0.01f) << "still ringing";

    // A delay without echoes has latency and no tail; what a chain gives of
    // its own, without input (a steady tone here), is no tail either.
    const auto mono = rampBuffer(1, 4800);
    rendered = renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "latency", "Delay"),
                                     pluginSlot(std::string(fixtureURI) + "gain", "Gain")}),
                            mono, true, {}, true);
    EXPECT_EQ(rendered.outcome.totalLatencyFrames, 480);
    EXPECT_EQ(rendered.outcome.appendedTailFrames, 0);
    rendered = renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "tempo", "Tone")}), mono, true, {}, true);
    EXPECT_EQ(rendered.outcome.appendedTailFrames, 0);
}

// The tempo of the preferences reaches a plug-in that takes time:Position.
TEST(InsertsHelperRender, PluginsAreToldTheTempoOfThePreferences) {
    PluginHostEnvironment host;
    // Preferences of this test alone: other test programs read the standard ones meanwhile.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.tempo." + makeUUIDString());
    defaults->set(AudioUnitHostTimingSettings::tempoKey, std::string("98,5"));
    const auto input = rampBuffer(1, 6000);
    std::vector<float> samples;
    InsertsChainRender render;
    render.enabled = true;
    render.slots = {pluginSlot(std::string(fixtureURI) + "tempo", "Tempo")};
    render.channels = 1;
    render.frameCount = 6000;
    render.read = [&, at = std::size_t(0)](std::vector<std::vector<float>>& out, std::uint32_t frames) mutable {
        std::copy_n(input.channels[0].begin() + std::ptrdiff_t(at), frames, out[0].begin());
        at += frames;
    };
    render.sink = [&](const InsertsAudioBuffer& block) { appendInterleavedSamples(block, 1, samples); };
    render.defaults = defaults;
    renderThroughInserts(render);
    Defaults::removeSuite(defaults->suiteName());
    ASSERT_EQ(samples.size(), 6000u);
    EXPECT_EQ(samples.front(), 98.5f / 1000.0f);
    EXPECT_EQ(samples.back(), 98.5f / 1000.0f);

    // The self-test asks what the plug-in was told, not what the host meant to tell.
    InsertsRenderHelper helper(48000, 1, 4096);
    InsertsHostedUnit unit = instantiate(helper, pluginCodes(std::string(fixtureURI) + "tempo"), "Tempo", std::chrono::seconds(20));
    AudioUnitHostTimeline timeline({98.5, 4, 4}, false, 48000);
    configureInsertUnit(unit, "Tempo", 1, timeline, 4096);
    EXPECT_FALSE(runTimelineSelfTest(timeline, unit, "Tempo")) << "told nothing before its first block";
    helper.call({{"op", "activate"}}, std::chrono::seconds(20));
    helper.beginBlocks();
    ASSERT_EQ(helper.renderBlock(512, timeline.timing(), std::chrono::seconds(20)), InsertsRenderHelper::BlockResult::done);
    EXPECT_TRUE(runTimelineSelfTest(timeline, unit, "Tempo"));
    timeline.apply({140, 4, 4});
    EXPECT_FALSE(runTimelineSelfTest(timeline, unit, "Tempo")) << "the new tempo has not been told yet";
    ASSERT_EQ(helper.renderBlock(512, timeline.timing(), std::chrono::seconds(20)), InsertsRenderHelper::BlockResult::done);
    EXPECT_TRUE(runTimelineSelfTest(timeline, unit, "Tempo"));
    EXPECT_EQ(helper.output(0)[0], 140.0f / 1000.0f);
    helper.endBlocks();
}

// The program's own units carry the system maker's code and fixed subtypes,
// and load whatever the user's plug-in path holds.
TEST(InsertsHelperRender, TheBuiltinUnitsAreAlwaysThere) {
    PluginHostEnvironment host;
    ScopedEnvironment narrow("LV2_PATH", std::string(std::getenv("TARVELLO_TEST_BUILD_DIR")) + "/test-lv2");
    EXPECT_EQ(pluginCodes("https://morvane.de/tarvello/lv2/delay"),
              (AudioUnitID{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")}));
    const AudioUnitID eq{fourCharCode("aufx"), fourCharCode("greq"), fourCharCode("appl")};
    EXPECT_EQ(pluginCodes("https://morvane.de/tarvello/lv2/graphic-eq"), eq);

    // Flat, the graphic EQ passes the signal exactly; a boosted band changes it.
    const auto input = rampBuffer(2, 4800);
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = eq;
    slot.name = "EQ";
    auto rendered = renderBuffer(chainOf({slot}), input);
    ASSERT_EQ(rendered.samples.size(), 9600u);
    for (std::size_t i = 0; i < 4800; ++i) ASSERT_EQ(rendered.samples[2 * i + 1], input.channels[1][i]) << i;
    slot.stateData = serializeAudioUnitState(nlohmann::json{{"ports", {{"gain_1k", 6.0}}}});
    rendered = renderBuffer(chainOf({slot}), input);
    EXPECT_NE(rendered.samples[2 * 4000], input.channels[0][4000]);
}


// Starts a render helper the way TARVELLO_TEST_STARTER says and waits to be
// killed: "main" from the main thread, "hang" with a plug-in stuck in its
// render, "early" reporting as soon as the sandbox runs, its set-up unfinished.
int startRenderHelperAndWait() {
    PluginHostEnvironment host;
    const std::string how = std::getenv("TARVELLO_TEST_STARTER") ? std::getenv("TARVELLO_TEST_STARTER") : "main";
    std::unique_ptr<InsertsRenderHelper> helper;
    if (how == "early") {
        report("starting");
        helper = std::make_unique<InsertsRenderHelper>(48000, 1, 64);
    } else if (how == "hang") {
        std::thread([] {
            try {
                renderBuffer(chainOf({pluginSlot(std::string(fixtureURI) + "hang", "Hang")}), rampBuffer(1, 4800));
            } catch (const std::exception&) {
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // in the plug-in's run by then
    } else {
        helper = std::make_unique<InsertsRenderHelper>(48000, 1, 64);
    }
    report("started");
    waitForParent();
    return 0;
}
const bool starterRole = registerRole("renderHelperStarter", startRenderHelperAndWait);

// The sandbox and the helper in it end with the program that started them,
// however it ends: a test killed on its time-out leaves no helper behind.
TEST(InsertsHelperRender, AHelperEndsWithTheProgramThatStartedIt) {
    becomeSubreaper();  // what the starter leaves comes to this process, which can see and reap it
    const auto sandboxed = [] {
        auto found = descendantsNamed("bwrap");
        for (const pid_t pid : descendantsNamed(InsertsHelperProtocol::helperToolName)) found.push_back(pid);
        return found;
    };
    const auto living = [](const std::vector<pid_t>& pids) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<pid_t> left;
        for (const pid_t pid : pids)
            if (::kill(pid, 0) == 0) left.push_back(pid);
        return left;
    };
    for (const std::string how : {"main", "hang", "early"}) {
        std::vector<pid_t> started;
        {
            RoleProcess starter("renderHelperStarter", {{"TARVELLO_TEST_STARTER", how}});
            if (how == "early") {
                // Killed while the sandbox sets itself up: its set-up must not be cut off half way, which
                // leaves its namespace's first process waiting for the rest for good.
                ASSERT_EQ(starter.readReport(std::chrono::seconds(30)).value_or(""), "starting");
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while ((started = descendantsNamed("bwrap")).empty() && std::chrono::steady_clock::now() < until) {
                }
                ASSERT_FALSE(started.empty()) << "no sandbox started";
            } else {
                ASSERT_EQ(starter.readReport(std::chrono::seconds(30)).value_or(""), "started") << how;
                started = sandboxed();
                EXPECT_GE(started.size(), 2u) << how << ": the sandbox and the helper run";
            }
            ASSERT_TRUE(starter.killAndReap()) << how;
        }
        // Orphans of the starter come to this process: each poll adds the sandbox's processes it finds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto poll = [&] {
            for (const pid_t pid : sandboxed())
                if (std::find(started.begin(), started.end(), pid) == started.end()) started.push_back(pid);
            return living(started);
        };
        std::vector<pid_t> left = poll();
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = poll();
        }
        EXPECT_TRUE(left.empty()) << how << ": " << left.size() << " of " << started.size() << " still run";
        for (const pid_t pid : left) ::kill(pid, SIGKILL);  // this test leaves nothing behind either way
        for (const pid_t pid : left) reapWithin(pid, std::chrono::seconds(5));
        living(started);
    }
}

}  // namespace
}  // namespace tarvello
