// The source tree's layers, lowest first: nothing includes a folder above its
// own, and Qt stays out of the platform layer and the engine. Inside the
// engine, the bridges come first, then the media layer, then the areas that
// use media; those areas stand side by side, and two of them never use each
// other both ways. The application's state stays free of Qt Widgets, and the
// scaler is called by the library-buffer facility alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct Layer {
    int level;
    bool qtAllowed;
    std::string prefix;
};

constexpr int areas = 4;

// Longest prefix wins.
std::optional<Layer> layerOf(const std::string& path) {
    static const std::vector<std::pair<std::string, std::pair<int, bool>>> table = {
        {"Platform/", {0, false}},
        {"VadeziMixer/Engine/", {1, false}},
        {"Tarvello/Foundation/", {1, false}},
        {"Tarvello/Bridges/", {2, false}},
        {"Tarvello/Media/", {3, false}},
        {"Tarvello/Matching/", {areas, false}},
        {"Tarvello/Inserts/", {areas, false}},
        {"Tarvello/StackSum/", {areas, false}},
        {"Tarvello/AAF/", {areas, false}},
        {"Tarvello/DudarEzedu/", {areas, false}},
        {"Tarvello/NameShift/", {areas, false}},
        {"Tarvello/Vadezi/", {areas, false}},
        {"Tarvello/Game/", {areas, false}},
        {"VadeziMixer/", {areas, false}},
        {"OutsideTools/", {areas, false}},
        {"InsertsHelper/", {areas, false}},
        {"TarvelloOMFHelper/", {areas, false}},
        {"Tarvello/Jobs/", {5, true}},
        {"Tarvello/App/", {6, true}},
    };
    std::optional<Layer> found;
    for (const auto& [prefix, layer] : table)
        if (path.rfind(prefix, 0) == 0 && (!found || prefix.size() > found->prefix.size()))
            found = Layer{layer.first, layer.second, prefix};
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

// Every include line of the source tree: the including file, the included name
// with its opening '"' or '<'.
std::vector<std::pair<std::string, std::string>> includeLines(const fs::path& root, int& files) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const char* top : {"Platform", "Tarvello", "VadeziMixer", "OutsideTools", "InsertsHelper", "TarvelloOMFHelper"}) {
        if (!fs::is_directory(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
            ++files;
            const std::string file = fs::relative(entry.path(), root).generic_string();
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line))
                if (const auto included = includedName(line)) lines.emplace_back(file, *included);
        }
    }
    return lines;
}

TEST(LayerRules, NoFolderIncludesOneAboveItAndQtStaysOutOfTheEngine) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    int files = 0;
    std::vector<std::string> faults;
    // Area to the areas it includes, among the side-by-side areas.
    std::map<std::string, std::set<std::string>> uses;
    for (const auto& [file, included] : includeLines(root, files)) {
        const auto own = layerOf(file);
        if (!own) continue;
        if (included.front() == '"') {
            const std::string name = included.substr(1);
            const auto target = layerOf(name);
            if (!target) continue;
            if (target->level > own->level) faults.push_back(file + " includes " + name);
            if (own->level == areas && target->level == areas && target->prefix != own->prefix)
                uses[own->prefix].insert(target->prefix);
        } else if (!own->qtAllowed && (included.rfind("<Q", 0) == 0 || included.rfind("<qcoro", 0) == 0)) {
            faults.push_back(file + " includes Qt: " + included + ">");
        }
    }
    for (const auto& [area, used] : uses)
        for (const auto& other : used)
            if (const auto back = uses.find(other); area < other && back != uses.end() && back->second.contains(area))
                faults.push_back(area + " and " + other + " include each other");
    EXPECT_GT(files, 50);
    for (const auto& fault : faults) ADD_FAILURE() << fault;
}

// The scaler writes only into blocks the library-buffer facility made: it is
// called there alone, behind signatures that take nothing else.
TEST(LayerRules, TheScalerIsCalledOnlyByTheLibraryBufferFacility) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    std::vector<std::string> callers;
    int files = 0;
    for (const char* top : {"Platform", "Tarvello", "VadeziMixer", "OutsideTools", "InsertsHelper", "TarvelloOMFHelper"}) {
        if (!fs::is_directory(fs::path(root) / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c")) continue;
            ++files;
            const std::string file = fs::relative(entry.path(), root).generic_string();
            if (file == "Platform/Media/LibraryBuffers.cpp") continue;
            std::ifstream in(entry.path());
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            for (const char* call : {"sws_scale(", "sws_scale_frame(", "sws_receive_slice("})
                if (text.find(call) != std::string::npos) callers.push_back(file + " calls " + call);
        }
    }
    EXPECT_GT(files, 50);
    for (const auto& caller : callers) ADD_FAILURE() << caller;
}

// The folders of Qt's module headers on this machine (Debian puts them under
// the multiarch include folder).
std::vector<fs::path> qtHeaderRoots() {
    std::vector<fs::path> roots;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/include", error))
        if (fs::is_directory(entry.path() / "qt6" / "QtWidgets")) roots.push_back(entry.path() / "qt6");
    if (fs::is_directory("/usr/include/qt6/QtWidgets")) roots.emplace_back("/usr/include/qt6");
    return roots;
}

// Whether an angle-bracket include names a Qt Widgets header: by its module
// folder, or a bare class header that Qt Widgets ships.
bool isQtWidgetsHeader(const std::string& included, const std::vector<fs::path>& qtRoots) {
    const std::string name = included.substr(1);
    if (name.rfind("QtWidgets/", 0) == 0 || name == "QtWidgets") return true;
    if (name.empty() || name[0] != 'Q' || name.find('/') != std::string::npos) return false;
    for (const auto& root : qtRoots)
        if (fs::exists(root / "QtWidgets" / name)) return true;
    return false;
}

// The application state sits below the windows and views: no file of it
// includes Qt Widgets, neither itself nor through a header of the project.
TEST(LayerRules, TheApplicationStateIncludesNoQtWidgets) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    const auto qtRoots = qtHeaderRoots();
    ASSERT_FALSE(qtRoots.empty()) << "Qt's headers are not installed";
    ASSERT_TRUE(isQtWidgetsHeader("<QWidget", qtRoots));
    ASSERT_FALSE(isQtWidgetsHeader("<QObject", qtRoots));
    int files = 0;
    std::map<std::string, std::vector<std::string>> includes;
    for (const auto& [file, included] : includeLines(root, files)) includes[file].push_back(included);

    // A quoted name is taken from the source root, else beside the including file.
    const auto resolve = [&](const std::string& from, const std::string& name) -> std::optional<std::string> {
        if (includes.contains(name) || fs::exists(fs::path(root) / name)) return name;
        const std::string beside = (fs::path(from).parent_path() / name).lexically_normal().generic_string();
        if (includes.contains(beside)) return beside;
        return std::nullopt;
    };
    // Each offending include once, with the first way found from the state to it.
    std::map<std::string, std::string> faults;
    for (const auto& [start, unused] : includes) {
        if (start.rfind("Tarvello/App/State/", 0) != 0) continue;
        // Depth first through the project's headers, remembering the way in.
        std::map<std::string, std::string> reachedFrom{{start, ""}};
        std::vector<std::string> pending{start};
        while (!pending.empty()) {
            const std::string file = pending.back();
            pending.pop_back();
            for (const auto& included : includes[file]) {
                if (included.front() == '<') {
                    if (!isQtWidgetsHeader(included, qtRoots)) continue;
                    const std::string fault = file + " includes " + included + ">";
                    if (faults.contains(fault)) continue;
                    std::string way;
                    for (std::string at = file; at != start; at = reachedFrom[at]) way = " -> " + at + way;
                    faults[fault] = start + way;
                    continue;
                }
                const auto next = resolve(file, included.substr(1));
                if (next && !reachedFrom.contains(*next)) {
                    reachedFrom[*next] = file;
                    pending.push_back(*next);
                }
            }
        }
    }
    EXPECT_GT(files, 50);
    for (const auto& [fault, way] : faults) ADD_FAILURE() << fault << " (" << way << ")";
}

}  // namespace
