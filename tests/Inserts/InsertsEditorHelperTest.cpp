#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/InsertsEditorHelper.h"
#include "Tarvello/Inserts/InsertsEditorPreparation.h"
#include "Tarvello/Inserts/InsertsEditorProtocol.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Inserts/InsertsHostFixtures.h"
#include "support/Await.h"
#include "support/PrivateStandardSettings.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

json openDelay(const json& state) {
    json request = {{"op", "open"},
                    {"type", fourCharCode("aufx")},
                    {"subType", fourCharCode("dely")},
                    {"manufacturer", fourCharCode("appl")},
                    {"sampleRate", 48000.0}};
    if (!state.is_null()) request["state"] = state;
    return request;
}

float portValue(const json& ports, const std::string& symbol) {
    for (const auto& port : ports)
        if (port["symbol"] == symbol) return port["value"].get<float>();
    ADD_FAILURE() << "no port " << symbol;
    return NAN;
}

template <class Condition>
bool becomes(Condition condition, std::chrono::milliseconds patience = 5000ms) {
    return testing::pollUntil(condition, patience);
}

// Opens the plug-in in a new helper and readies it as the editor host does.
struct PreparedEditor {
    std::shared_ptr<InsertsEditorHelper> helper;
    InsertsEditorUnit unit;
    std::unique_ptr<AudioUnitHostTimeline> timeline;
    std::optional<InsertsEditorFormat> format;

    PreparedEditor(const std::string& uri, const std::string& name,
                   std::shared_ptr<InsertsEditorHelper> started = std::make_shared<InsertsEditorHelper>())
        : helper(std::move(started)) {
        const AudioUnitID codes = testing::pluginCodes(uri);
        const json opened = helper->call({{"op", "open"},
                                          {"type", codes.type},
                                          {"subType", codes.subType},
                                          {"manufacturer", codes.manufacturer},
                                          {"uri", uri}},
                                         20s);
        unit = InsertsEditorUnit::opened(helper, opened);
        timeline = prepareEditorTimeline(unit, name);
        format = preinitializeForEditor(unit, name);
    }
    json status() { return helper->call({{"op", "heartbeat"}, {"running", true}}, 5s); }
    float told(const std::string& symbol) { return portValue(helper->call({{"op", "ports"}}, 5s)["ports"], symbol); }
};

// The timing keys in standard settings of this test alone: a player in
// another test program takes a changed tempo for a changed chain.
class ScopedHostTiming {
public:
    void set(double tempo, const std::string& signature) {
        defaults_->set(AudioUnitHostTimingSettings::tempoKey, tempo);
        defaults_->set(AudioUnitHostTimingSettings::timeSignatureKey, signature);
    }

private:
    testing::PrivateStandardSettings defaults_;
};

// Without a container the editor gets the generic view: its ports, its
// stored state applied, and an instance that edits, saves and keeps rendering.
TEST(InsertsEditorHelper, GenericEditorAppliesEditsSavesAndKeepsRendering) {
    testing::PluginHostEnvironment environment;
    InsertsEditorHelper helper;
    const json opened = helper.call(openDelay({{"ports", {{"time", 100.0}}}}), 20s);
    EXPECT_EQ(helper.call({{"op", "view"}, {"parent", 0}}, 5s)["view"], "generic");
    EXPECT_EQ(opened["uri"], "https://morvane.de/tarvello/lv2/delay");
    EXPECT_FLOAT_EQ(portValue(opened["ports"], "time"), 100.0f);
    EXPECT_FLOAT_EQ(opened["defaultState"]["ports"]["time"].get<float>(), 250.0f);

    helper.call({{"op", "setPort"}, {"symbol", "feedback"}, {"value", 0.25}}, 5s);
    const json saved = helper.call({{"op", "save"}}, 5s)["state"];
    EXPECT_FLOAT_EQ(saved["ports"]["feedback"].get<float>(), 0.25f);
    EXPECT_FLOAT_EQ(saved["ports"]["time"].get<float>(), 100.0f);

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(helper.call({{"op", "heartbeat"}, {"running", true}}, 5s)["renders"], 0u)
        << "no idle renders before the unit was prepared for them";
    EXPECT_THROW(helper.call({{"op", "prepare"}, {"channels", 2}}, 5s), InsertsHelperFailure) << "no timeline yet";
    helper.call({{"op", "timeline"}, {"tempo", 120.0}, {"numerator", 4}, {"denominator", 4}, {"name", "Delay"}}, 5s);
    const json format = helper.call({{"op", "prepare"}, {"channels", 2}}, 5s);
    EXPECT_EQ(format["channels"], 2u);
    EXPECT_EQ(format["sampleRate"], 48000.0);
    std::uint64_t renders = 0;
    EXPECT_TRUE(becomes([&] { return helper.call({{"op", "heartbeat"}, {"running", true}}, 5s)["renders"] >= 2u; }));
    renders = helper.call({{"op", "heartbeat"}, {"running", false}}, 5s)["renders"].get<std::uint64_t>();
    std::this_thread::sleep_for(200ms);
    const json resumed = helper.call({{"op", "heartbeat"}, {"running", true}}, 5s);
    EXPECT_EQ(resumed["renders"].get<std::uint64_t>(), renders + 1)
        << "a paused heartbeat renders nothing; resuming renders once at once";
    EXPECT_EQ(resumed["reason"], "nach Live-Render reaktiviert");
    EXPECT_EQ(resumed["selfTest"], true) << "a unit without time:Position passes on our installed timeline alone";

    EXPECT_THROW(helper.call({{"op", "setPort"}, {"symbol", "nonsense"}, {"value", 1}}, 5s), InsertsHelperFailure);
    EXPECT_THROW(helper.call({{"op", "restore"}, {"state", "not a dictionary"}}, 5s), InsertsHelperFailure);
}

// Factory presets come in a stable order and set the ports they name.
TEST(InsertsEditorHelper, FactoryPresetsAreListedAndApplied) {
    testing::PluginHostEnvironment environment;
    const std::string uri = "http://drobilla.net/plugins/mda/ThruZero";
    const AudioUnitID codes = testing::pluginCodes(uri);
    InsertsEditorHelper helper;
    const json opened = helper.call({{"op", "open"},
                                     {"type", codes.type},
                                     {"subType", codes.subType},
                                     {"manufacturer", codes.manufacturer},
                                     {"uri", uri}},
                                    20s);
    const json presets = opened["presets"];
    ASSERT_EQ(presets.size(), 4u);
    for (std::size_t i = 1; i < presets.size(); ++i) EXPECT_LT(presets[i - 1]["uri"], presets[i]["uri"]);
    bool changedAny = false;
    const json applied = helper.call({{"op", "preset"}, {"uri", presets[0]["uri"]}}, 5s);
    const json saved = helper.call({{"op", "save"}}, 5s)["state"];
    for (const auto& port : applied["ports"]) {
        if (port["output"].get<bool>()) continue;
        EXPECT_FLOAT_EQ(saved["ports"][port["symbol"].get<std::string>()].get<float>(), port["value"].get<float>());
        changedAny = changedAny || port["value"] != port["default"];
    }
    EXPECT_TRUE(changedAny) << "the preset set nothing";
    EXPECT_THROW(helper.call({{"op", "preset"}, {"uri", "urn:no-such-preset"}}, 5s), InsertsHelperFailure);
}

// An editor's unit is told the settings' tempo and meter (as quarter-note
// beats: 6/8 is three a bar): from the start, at once when they change here,
// and within ten idle renders when no change reaches the helper.
TEST(InsertsEditorHelper, TheSettingsTimingReachesAnOpenEditorsUnit) {
    testing::PluginHostEnvironment environment;
    ScopedHostTiming timing;
    timing.set(98.5, "6/8");
    PreparedEditor editor(std::string(testing::fixtureURI) + "tempo", "Tempo");
    EXPECT_TRUE(editor.unit.takesTransport);
    EXPECT_EQ(hostTimingSampleRate(editor.timeline->timing()), 48000);
    EXPECT_TRUE(hostTimingIsChanged(editor.timeline->timing()));
    EXPECT_FALSE(hostTimingIsPlaying(editor.timeline->timing()));
    ASSERT_TRUE(editor.format);
    EXPECT_EQ(*editor.format, (InsertsEditorFormat{48000, 1})) << "a mono unit ticks in mono";
    EXPECT_EQ(preinitializeForEditor(editor.unit, "Tempo"), editor.format) << "prepared once, the format stays";

    ASSERT_TRUE(becomes([&] { return editor.told("bpm") == 98.5f; }));
    EXPECT_EQ(editor.told("beatsPerBar"), 3.0f);
    EXPECT_EQ(editor.told("beatUnit"), 4.0f);
    ASSERT_TRUE(becomes([&] { return editor.status().contains("selfTest"); }));
    json status = editor.status();
    EXPECT_EQ(status["selfTest"], true);
    EXPECT_EQ(status["reason"], "erster Durchlauf");
    EXPECT_EQ(status["reports"], 1u) << "a unit that renders fine reports once";
    EXPECT_EQ(status["lastStatus"], "ok");
    EXPECT_EQ(status["failures"], 0u);

    const struct {
        double tempo;
        const char* signature;
        float beatsPerBar;
    } changes[] = {{140, "12/8", 6}, {140, "7/8", 3.5f}, {61.25, "5/4", 5}};
    for (const auto& change : changes) {
        timing.set(change.tempo, change.signature);
        // Passed on before the change returned: the helper has it before it answers.
        const json now = editor.status()["timing"];
        EXPECT_EQ(now["tempo"], change.tempo);
        EXPECT_EQ(now["numerator"], std::stoi(change.signature));
        EXPECT_TRUE(becomes([&] {
            return editor.told("bpm") == float(change.tempo) && editor.told("beatsPerBar") == change.beatsPerBar;
        }, 1000ms)) << change.signature << ": told " << editor.told("bpm") << " " << editor.told("beatsPerBar");
        EXPECT_EQ(editor.told("beatUnit"), 4.0f);
    }

    // Without the application's timeline nothing passes changes on: the
    // helper reads the settings itself every tenth idle render.
    editor.timeline.reset();
    timing.set(77, "9/8");
    EXPECT_TRUE(becomes([&] { return editor.told("bpm") == 77.0f && editor.told("beatsPerBar") == 4.5f; }));
    status = editor.status();
    EXPECT_EQ(status["timing"]["numerator"], 9u);
    EXPECT_EQ(status["timing"]["denominator"], 8u);
    EXPECT_EQ(status["reports"], 1u) << "changes of timing are no changes of status";
}

// A real plug-in that takes time:Position is told the settings' tempo by
// its editor's idle renders, as the self-test checks.
TEST(InsertsEditorHelper, ARealPluginPassesTheSelfTestInItsEditor) {
    testing::PluginHostEnvironment environment;
    ScopedHostTiming timing;
    timing.set(87.5, "3/4");
    PreparedEditor editor("http://lsp-plug.in/plugins/lv2/comp_delay_mono", "Delay Compensator");
    EXPECT_TRUE(editor.unit.takesTransport);
    ASSERT_EQ(editor.format, (InsertsEditorFormat{48000, 1}));
    ASSERT_TRUE(becomes([&] { return editor.status().contains("selfTest"); }));
    const json status = editor.status();
    EXPECT_EQ(status["selfTest"], true);
    EXPECT_GE(status["timing"]["deliveries"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(status["timing"]["tempo"], 87.5);
    EXPECT_EQ(status["lastStatus"], "ok");
}

// A unit that renders garbage is counted and reported as failing, not hidden;
// one that takes neither mono nor stereo gets no idle renders at all.
TEST(InsertsEditorHelper, IdleRenderFailuresAndUnrenderableUnits) {
    testing::PluginHostEnvironment environment;
    PreparedEditor failing(std::string(testing::fixtureURI) + "nan", "NaN");
    ASSERT_TRUE(failing.format);
    ASSERT_TRUE(becomes([&] { return failing.status().value("failures", 0u) >= 2u; }));
    const json status = failing.status();
    EXPECT_EQ(status["lastStatus"], "error");
    EXPECT_EQ(status["successes"], 0u);
    EXPECT_EQ(status["reason"], "erster Durchlauf");
    EXPECT_EQ(status["reports"], 1u) << "a failure that stays is reported once";

    // A helper that finds no settings store keeps ticking with the timing it was given.
    std::shared_ptr<InsertsEditorHelper> homeless;
    {
        testing::ScopedEnvironment nowhere;
        nowhere.unset("XDG_CONFIG_HOME");
        nowhere.unset("HOME");
        homeless = std::make_shared<InsertsEditorHelper>();
    }
    PreparedEditor gain(std::string(testing::fixtureURI) + "gain", "Gain", homeless);
    ASSERT_TRUE(gain.format);
    EXPECT_TRUE(becomes([&] { return gain.status().value("successes", 0u) > 12u; })) << "past a re-read of the settings";
    EXPECT_TRUE(homeless->isRunning());

    auto helper = std::make_shared<InsertsEditorHelper>();
    InsertsEditorUnit sideways = InsertsEditorUnit::opened(helper, json{{"inputs", 1}, {"outputs", 2}});
    EXPECT_FALSE(preinitializeForEditor(sideways, "Widener")) << "mono in, stereo out";
    InsertsEditorUnit generator = InsertsEditorUnit::opened(helper, json{{"inputs", 0}, {"outputs", 2}});
    EXPECT_FALSE(preinitializeForEditor(generator, "Generator")) << "no input bus";
}

TEST(InsertsEditorHelper, FailuresAreReportedWithTheirCause) {
    testing::PluginHostEnvironment environment;
    {
        InsertsEditorHelper helper;
        json request = openDelay(nullptr);
        request["subType"] = fourCharCode("none");
        EXPECT_THROW(helper.call(request, 20s), InsertsHelperFailure);
        EXPECT_EQ(helper.lastRefusal()["code"], InsertsEditorProtocol::noPlugin);
    }
    {
        // A helper that dies fails every later call at once, as ended.
        InsertsEditorHelper helper;
        json request = openDelay(nullptr);
        request["sampleRate"] = 0.0;
        EXPECT_EQ(helper.call(request, 20s)["sampleRate"], 48000.0) << "no rate: the unit is made for 48 kHz";
        helper.kill();
        try {
            helper.call({{"op", "save"}}, 5s);
            ADD_FAILURE() << "a dead helper answered";
        } catch (const InsertsHelperFailure& failure) {
            EXPECT_EQ(failure.kind(), InsertsHelperFailure::Kind::ended);
        }
        EXPECT_EQ(helper.endDescription(), "Killed");
    }
}

// A plug-in that writes a well-formed answer of the wrong shape into its
// helper's socket while loading: the open fails as unreadable and the helper
// is ended; nothing of it reaches the caller as another kind of error.
TEST(InsertsEditorHelper, AnAnswerOfTheWrongShapeEndsTheHelper) {
    testing::PluginHostEnvironment environment;
    const std::string uri = std::string(testing::fixtureURI) + "odd-answer";
    const AudioUnitID codes = testing::pluginCodes(uri);
    InsertsEditorHelper helper;
    try {
        helper.call({{"op", "open"},
                     {"type", codes.type},
                     {"subType", codes.subType},
                     {"manufacturer", codes.manufacturer},
                     {"uri", uri}},
                    20s);
        ADD_FAILURE() << "the odd answer was taken";
    } catch (const InsertsHelperFailure& failure) {
        EXPECT_EQ(failure.kind(), InsertsHelperFailure::Kind::ended);
        EXPECT_STREQ(failure.what(), "unreadable answer");
    }
    EXPECT_TRUE(becomes([&] { return !helper.isRunning(); }));
}

}  // namespace
}  // namespace tarvello
