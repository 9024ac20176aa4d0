#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Tarvello/Game/VortaneInput.h"

namespace tarvello::testing {

struct ScriptStep {
    int frames = 0;
    VortaneInput input;
};

// The committed lap of the built-in track: frames and the five axes per line, at 60 frames a second.
inline std::vector<ScriptStep> lapScript() {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    std::ifstream in(std::filesystem::path(root ? root : ".") / "tests/Game/data/vortane-lap-script.txt");
    std::vector<ScriptStep> script;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ScriptStep s;
        fields >> s.frames >> s.input.strafe >> s.input.vertical >> s.input.forward >> s.input.pitch >> s.input.yaw;
        if (fields) script.push_back(s);
    }
    return script;
}

}  // namespace tarvello::testing
