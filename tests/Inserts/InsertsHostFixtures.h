#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "support/ScopedEnvironment.h"

namespace tarvello::testing {

inline constexpr const char* fixtureURI = "https://morvane.de/tarvello/lv2/test#";
// The URI of the fixture plug-in `name`, appended in place: the optimiser
// takes a temporary's move in `std::string(fixtureURI) + name` for a copy past
// its end (-Warray-bounds).
inline std::string fixturePluginURI(std::string_view name) {
    std::string uri(fixtureURI);
    uri.append(name);
    return uri;
}

// The fixture plug-ins and the system's plug-ins, nothing else; short waits on
// the helper, so that a plug-in that hangs costs little.
class PluginHostEnvironment {
public:
    explicit PluginHostEnvironment(std::chrono::milliseconds block = std::chrono::milliseconds(10000))
        : saved_(insertsHelperLimits()) {
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        environment_.set("LV2_PATH", std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2");
        InsertsHelperLimits limits;
        limits.instantiation = std::chrono::milliseconds(20000);
        limits.call = std::chrono::milliseconds(20000);
        limits.block = block;
        setInsertsHelperLimits(limits);
    }
    ~PluginHostEnvironment() { setInsertsHelperLimits(saved_); }

private:
    ScopedEnvironment environment_;
    InsertsHelperLimits saved_;
};

// The codes of an installed plug-in, as the helper derives them (asked once per URI).
inline AudioUnitID pluginCodes(const std::string& uri) {
    static std::map<std::string, AudioUnitID> known;
    if (const auto found = known.find(uri); found != known.end()) return found->second;
    InsertsRenderHelper helper(48000, 1, 64);
    const AudioUnitID codes = identifyPlugin(helper, uri);
    known.emplace(uri, codes);
    return codes;
}

// A slot holding the plug-in, with control values as its stored state.
inline AudioEffectSlotConfig pluginSlot(const std::string& uri, const std::string& name,
                                        const nlohmann::json& ports = nlohmann::json::object()) {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = pluginCodes(uri);
    slot.name = name;
    if (!ports.empty()) slot.stateData = serializeAudioUnitState(nlohmann::json{{"ports", ports}});
    return slot;
}

// The program's own stereo delay with echoes `timeMs` apart, each `feedback`
// times the one before, half wet.
inline AudioEffectSlotConfig echoSlot(double timeMs, double feedback) {
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
    slot.name = "Echo";
    slot.stateData = serializeAudioUnitState(nlohmann::json{{"ports", {{"time", timeMs}, {"feedback", feedback}, {"mix", 0.5}}}});
    return slot;
}

inline InsertsConfig chainOf(std::vector<AudioEffectSlotConfig> slots) {
    InsertsConfig chain;
    chain.enabled = true;
    chain.slots = std::move(slots);
    return chain;
}

// Children of this process that are still there (helpers that outlived their render).
inline std::vector<std::string> childProcesses() {
    std::vector<std::string> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) children.push_back(pid);
    }
    return children;
}

// Whether any plug-in library is mapped into this process.
inline bool mapsPluginLibrary() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(".lv2/") != std::string::npos || line.find("/lv2/") != std::string::npos) return true;
    return false;
}

}  // namespace tarvello::testing
