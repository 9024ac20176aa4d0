// The source tree's layers, lowest first: nothing includes a folder above its
// own, and Qt stays out of the platform layer and the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct Layer {
    int level;
    bool qtAllowed;
};

// Longest prefix wins.
std::optional<Layer> layerOf(const std::string& path) {
    static const std::vector<std::pair<std::string, Layer>> table = {
        {"Platform/", {0, false}},
        {"VadeziMixer/Engine/", {1, false}},
        {"Tarvello/Foundation/Workspace/", {1, false}},
        {"Tarvello/Foundation/Output/", {1, false}},
        {"Tarvello/Foundation/Resources/", {1, false}},
        {"Tarvello/Foundation/Hygiene/", {1, false}},
        {"Tarvello/Bridges/", {2, false}},
        {"Tarvello/Media/", {2, false}},
        {"Tarvello/Matching/", {2, false}},
        {"Tarvello/Inserts/", {2, false}},
        {"Tarvello/StackSum/", {2, false}},
        {"Tarvello/AAF/", {2, false}},
        {"Tarvello/DudarEzedu/", {2, false}},
        {"Tarvello/NameShift/", {2, false}},
        {"Tarvello/Vadezi/", {2, false}},
        {"Tarvello/Game/", {2, false}},
        {"VadeziMixer/", {2, false}},
        {"OutsideTools/", {2, false}},
        {"Tarvello/Jobs/", {3, true}},
        {"Tarvello/App/", {4, true}},
    };
    std::optional<Layer> found;
    std::size_t best = 0;
    for (const auto& [prefix, layer] : table)
        if (path.rfind(prefix, 0) == 0 && prefix.size() > best) {
            found = layer;
            best = prefix.size();
        }
    return found;
}

// The name of an #include line with its opening '"' or '<' kept; none otherwise.
std::optional<std::string> includedName(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return std::nullopt;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
    at = line.find_first_of("\"<", at + 7);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = line.find(line[at] == '"' ? '"' : '>', at + 1);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(at, end - at);
}

TEST(LayerRules, NoFolderIncludesOneAboveItAndQtStaysOutOfTheEngine) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    std::vector<std::string> faults;
    int checked = 0;
    for (const char* top : {"Platform", "Tarvello", "VadeziMixer", "OutsideTools"}) {
        if (!fs::is_directory(fs::path(root) / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
            const std::string file = fs::relative(entry.path(), root).generic_string();
            const auto own = layerOf(file);
            if (!own) continue;
            ++checked;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                const auto included = includedName(line);
                if (!included) continue;
                if (included->front() == '"') {
                    const std::string name = included->substr(1);
                    const auto target = layerOf(name);
                    if (target && target->level > own->level) faults.push_back(file + " includes " + name);
                } else if (!own->qtAllowed && (included->rfind("<Q", 0) == 0 || included->rfind("<qcoro", 0) == 0)) {
                    faults.push_back(file + " includes Qt: " + line);
                }
            }
        }
    }
    EXPECT_GT(checked, 50);
    for (const auto& fault : faults) ADD_FAILURE() << fault;
}

}  // namespace
