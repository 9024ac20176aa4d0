#include "Tarvello/Inserts/LilvPluginFacts.h"

#include <cstdlib>

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"

namespace tarvello::LilvPluginFacts {
namespace {

// lilv's own default, kept when LV2_PATH is not set.
constexpr const char* defaultPluginPath = "~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2";

struct Node {
    Node(LilvWorld* world, const char* uri) : node(lilv_new_uri(world, uri)) {}
    ~Node() { lilv_node_free(node); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    LilvNode* node;
};

std::string textOf(LilvNode* node) {
    std::string text = node ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return text;
}

}  // namespace

std::string classWord(std::string label) {
    // The LV2 core's labels end in "Plugin" ("Compressor Plugin", "Comb FilterPlugin").
    constexpr std::string_view suffix = "Plugin";
    if (label.size() >= suffix.size() && label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
        label.erase(label.size() - suffix.size());
    while (!label.empty() && label.back() == ' ') label.pop_back();
    return label;
}

std::string pluginSearchPath() {
    const char* userPath = std::getenv("LV2_PATH");
    return (Bundle::rootDirectory() / "lib" / "tarvello" / "lv2").string() + ":" +
           (userPath && *userPath ? userPath : defaultPluginPath);
}

LilvWorld* openWorld() {
    LilvWorld* world = lilv_world_new();
    LilvNode* no = lilv_new_bool(world, false);
    lilv_world_set_option(world, LILV_OPTION_DYN_MANIFEST, no);
    lilv_node_free(no);
    LilvNode* paths = lilv_new_string(world, pluginSearchPath().c_str());
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, paths);
    lilv_node_free(paths);
    lilv_world_load_all(world);
    return world;
}

Facts identify(LilvWorld* world, const LilvPlugin* plugin) {
    Facts facts;
    facts.uri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));
    facts.name = textOf(lilv_plugin_get_name(plugin));
    if (facts.name.empty()) facts.name = facts.uri;
    facts.maintainer = textOf(lilv_plugin_get_author_name(plugin));
    facts.subType = InsertsUnitIdentity::subTypeFor(facts.uri);
    facts.manufacturer = InsertsUnitIdentity::manufacturerFor(facts.uri, facts.maintainer);
    if (const LilvPluginClass* kind = lilv_plugin_get_class(plugin)) {
        const LilvNode* label = lilv_plugin_class_get_label(kind);
        facts.className = classWord(label ? lilv_node_as_string(label) : "");
    }
    facts.type = InsertsUnitIdentity::effectType;
    const Node midi(world, LV2_MIDI__MidiEvent), atom(world, LV2_ATOM__AtomPort), input(world, LV2_CORE__InputPort);
    for (std::uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (lilv_port_is_a(plugin, port, atom.node) && lilv_port_is_a(plugin, port, input.node) &&
            lilv_port_supports_event(plugin, port, midi.node))
            facts.type = InsertsUnitIdentity::musicEffectType;
    }
    return facts;
}

MainAudio mainAudio(LilvWorld* world, const LilvPlugin* plugin) {
    const Node audio(world, LV2_CORE__AudioPort), input(world, LV2_CORE__InputPort),
        output(world, LV2_CORE__OutputPort), sideChain(world, LV2_CORE_PREFIX "isSideChain");
    MainAudio counts;
    for (std::uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (!lilv_port_is_a(plugin, port, audio.node) || lilv_port_has_property(plugin, port, sideChain.node)) continue;
        if (lilv_port_is_a(plugin, port, input.node)) ++counts.inputs;
        else if (lilv_port_is_a(plugin, port, output.node)) ++counts.outputs;
    }
    return counts;
}

}  // namespace tarvello::LilvPluginFacts
