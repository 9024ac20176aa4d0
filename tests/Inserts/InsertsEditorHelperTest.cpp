#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tarvello/Inserts/InsertsEditorHelper.h"
#include "Tarvello/Inserts/InsertsEditorProtocol.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Inserts/InsertsHostFixtures.h"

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

    std::this_thread::sleep_for(300ms);
    const auto renders = helper.call({{"op", "heartbeat"}, {"running", false}}, 5s)["renders"].get<std::uint64_t>();
    EXPECT_GE(renders, 2u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(helper.call({{"op", "heartbeat"}, {"running", true}}, 5s)["renders"].get<std::uint64_t>(), renders)
        << "a paused heartbeat renders nothing";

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
        helper.call(openDelay(nullptr), 20s);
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

}  // namespace
}  // namespace tarvello
