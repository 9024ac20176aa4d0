#pragma once

#include <cstdint>
#include <string>

#include <lilv/lilv.h>

// What the application and its plug-in helper both read from a plug-in's
// Turtle data, so that both derive the same codes. Reading never runs plug-in code.
namespace tarvello::LilvPluginFacts {

// The program's own plug-ins first, then LV2_PATH, else the default path.
std::string pluginSearchPath();
// A world over that path with dynamic manifests off (they would run plug-in
// code merely to list plug-ins), loaded. The caller frees it.
LilvWorld* openWorld();

// A class label without its trailing "Plugin": "Compressor Plugin" gives "Compressor".
std::string classWord(std::string label);

struct Facts {
    std::string uri;
    std::string name;
    std::string maintainer;
    // The word of the plug-in's LV2 class ("Compressor", "Equaliser"); empty
    // for a plug-in of no particular class.
    std::string className;
    std::uint32_t type = 0, subType = 0, manufacturer = 0;
};
// Codes: 'aumf' when an atom input takes MIDI events, else 'aufx'; subtype
// and manufacturer from the URI and the maintainer name.
Facts identify(LilvWorld* world, const LilvPlugin* plugin);

// Main audio inputs and outputs, side-chain ports left out.
struct MainAudio {
    std::uint32_t inputs = 0, outputs = 0;
};
MainAudio mainAudio(LilvWorld* world, const LilvPlugin* plugin);

}  // namespace tarvello::LilvPluginFacts
