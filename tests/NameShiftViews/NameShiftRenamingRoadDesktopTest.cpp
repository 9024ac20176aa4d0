// The renaming road in the real program on a virtual X display. The rules
// remove "_v01" and put "DE_" in front. Outputs: the renaming window opened from
// the menu bar shows each planned output's new name with its marks, and Start
// in the main window writes exactly those names. Existing files: a folder
// dragged into the window is renamed by its Start and Ctrl+Z gives every item
// its name back, the same items on disk. Outputs and sources: the source is
// renamed once its job is done, and the job's row gives it its name back.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/NameShift/NameShiftRules.h"
#include "UI/DesktopSession.h"
#include "helpers/LookOnStandardInput.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace testing::desktop;
using nlohmann::json;

void clickAt(const DesktopSession& session, const json& where) {
    tool("xdotool", {"mousemove", QString::number(where["x"].get<int>()), QString::number(where["y"].get<int>())},
         session.environment);
    std::this_thread::sleep_for(200ms);
    tool("xdotool", {"click", "1"}, session.environment);
}

std::optional<json> entryNamed(const json& entries, const std::string& text) {
    for (const auto& entry : entries)
        if (entry.value("text", "") == text && entry.value("enabled", false)) return entry;
    return std::nullopt;
}

// Rules and scope in the settings the program reads at its start; the switch for outputs is never kept.
void storeRules(const DesktopSession& session, const std::string& scope, const std::string& audioFormat) {
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    NameShiftRules rules;
    rules.remove = "_v01";
    rules.prefix = "DE_";
    const std::string text = rules.toJSON().dump();
    auto defaults = Defaults::suite(std::string(Defaults::standardSuiteName));
    defaults->set("nameShift.rules.v1", DefaultsData{{text.begin(), text.end()}});
    defaults->set("nameShift.scope.v1", scope);
    defaults->set("processing.audioFormat", audioFormat);
    // Dropped folders are renamed themselves, and the files in them.
    const std::string options = R"({"files":true,"folders":true,"subfolders":false})";
    defaults->set("nameShift.existingOptions.v1", DefaultsData{{options.begin(), options.end()}});
}

// Window > Renaming, found by its title among the menu bar's menus.
json openRenamingWindow(DesktopSession& session) {
    const std::string title = localized("nameShift.title");
    json shown;
    waitFor(
        [&] {
            shown = lookAt(session);
            if (shown.contains("renaming")) return true;
            // A menu is passed over once it shows without the entry; the one
            // shown before may still be up for a moment after its Escape. From
            // the bar's end, where a window menu stands, so fewer are opened.
            json previous = json::array();
            const json bar = shown["menubar"];
            for (auto top = bar.rbegin(); top != bar.rend(); ++top) {
                clickAt(session, *top);
                json menu;
                if (waitFor([&] { return !(menu = lookAt(session)["menu"]).empty() && menu != previous; }, 1500ms)) {
                    previous = menu;
                    if (const auto item = entryNamed(menu, title)) {
                        clickAt(session, *item);
                        return waitFor([&] { return (shown = lookAt(session)).contains("renaming"); }, 5s);
                    }
                }
                tool("xdotool", {"key", "Escape"}, session.environment);
            }
            return false;
        },
        40s);
    return shown;
}

std::set<std::string> visibleNames(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (!entry.path().filename().string().starts_with(".")) names.insert(entry.path().filename().string());
    return names;
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Opens the renaming window and turns renaming of outputs on.
void renameOutputs(DesktopSession& session) {
    json shown = openRenamingWindow(session);
    ASSERT_TRUE(shown.contains("renaming")) << "the renaming window did not open: " << shown.dump();
    ASSERT_TRUE(shown["renaming"].contains("enable")) << shown.dump();
    // The window may still be placed or resized after it first shows: each
    // click goes where the switch is now, and again while it stays off.
    bool on = false;
    for (int attempt = 0; attempt < 4 && !on; ++attempt) {
        const json current = lookAt(session);
        if (!current.contains("renaming") || !current["renaming"].contains("enable")) continue;
        if (current["renaming"]["enable"].value("checked", false)) {
            on = true;
            break;
        }
        clickAt(session, current["renaming"]["enable"]);
        on = waitFor([&] { return lookAt(session)["renaming"]["enable"].value("checked", false); }, 5s);
    }
    ASSERT_TRUE(on) << "renaming of outputs did not turn on";
}

// Start's key in the main window, pressed again while nothing came of it.
void startUntil(const DesktopSession& session, const QString& mainWindow, const std::function<bool()>& started) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    while (std::chrono::steady_clock::now() < deadline && !started()) {
        if (std::chrono::steady_clock::now() - lastPress > 4s) {
            tool("xdotool", {"windowactivate", "--sync", mainWindow}, session.environment);
            tool("xdotool", {"key", "--window", mainWindow, "--clearmodifiers", "ctrl+b"}, session.environment);
            lastPress = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(200ms);
    }
}

bool desktopToolsMissing() {
    return DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}).has_value();
}

void startProgram(DesktopSession& session, const std::string& scope, const std::string& audioFormat = "keepOriginal") {
    session.program = buildFolder() / "bin" / "tarvello-name-shift-program";
    session.windowClass = QStringLiteral("tarvello-name-shift-program");
    for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(session.home.path / sub);
    storeRules(session, scope, audioFormat);
    std::optional<WindowGeometry> settled;
    session.start(settled);
}

TEST(NameShiftRenamingRoadDesktop, ThePreviewShowsTheNewNamesAndStartInTheMainWindowWritesExactlyThem) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session, "outputs");
    if (::testing::Test::HasFatalFailure()) return;
    const QString mainWindow = session.window;

    renameOutputs(session);
    if (::testing::Test::HasFatalFailure()) return;

    // A picture and its mix, handed over as the desktop hands over a drop.
    const fs::path folder = session.home.path / "spots";
    const auto spot = makeSecondLongSpot(folder, "Spot_v01");
    const auto before = visibleNames(folder);
    secondStartHandsOver(session, spot);
    if (::testing::Test::HasFatalFailure()) return;

    // Every planned output under its new name, what goes and what comes marked.
    json shown, rows;
    ASSERT_TRUE(waitFor(
        [&] {
            shown = lookAt(session);
            rows = shown["renaming"]["rows"];
            return shown["renaming"].value("current", false) && !rows.empty();
        },
        60s))
        << "the preview shows no planned outputs: " << shown.dump();
    std::set<std::string> previewed;
    for (const auto& row : rows) {
        const std::string original = row["original"], result = row["result"];
        SCOPED_TRACE(original);
        EXPECT_EQ(result.rfind("DE_", 0), 0u) << result;
        EXPECT_EQ(result.find("_v01"), std::string::npos) << result;
        EXPECT_EQ(row["changed"], json::parse("[[0,3]]")) << "the prefix is marked in the new name";
        ASSERT_FALSE(row["removed"].empty()) << "what goes is marked in the current name";
        const std::size_t from = row["removed"][0][0], to = row["removed"][0][1];
        EXPECT_EQ(original.substr(from, to - from), "_v01");
        previewed.insert(result);
    }
    session.screenshot("NameShiftRenamingRoadDesktop", "outputs-preview");

    // Start by its key in the main window; the outputs are exactly the names shown.
    std::set<std::string> written;
    startUntil(session, mainWindow, [&] {
        written.clear();
        for (const auto& name : visibleNames(folder))
            if (!before.contains(name)) written.insert(name);
        return written.size() >= previewed.size();
    });
    EXPECT_EQ(written, previewed) << "ls of the folder";
    session.screenshot("NameShiftRenamingRoadDesktop", "outputs-written");
}

TEST(NameShiftRenamingRoadDesktop, ADroppedFolderIsRenamedByStartAndCtrlZGivesEveryItemItsNameBack) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drag_source.py";
    ASSERT_TRUE(fs::exists(script)) << script;
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session, "existingFiles");
    if (::testing::Test::HasFatalFailure()) return;

    const fs::path folder = session.home.path / "Reel_v01";
    fs::create_directories(folder);
    for (const char* name : {"Spot_v01.wav", "Mix_v01.wav"}) std::ofstream(folder / name) << name;
    const ino_t folderInode = inodeOf(folder);
    const ino_t spotInode = inodeOf(folder / "Spot_v01.wav");

    json shown = openRenamingWindow(session);
    ASSERT_TRUE(shown.contains("renaming") && shown["renaming"].contains("drop")) << shown.dump();
    const json zone = shown["renaming"]["drop"];

    // The folder dragged from a GTK window into the list.
    Child gtk;
    const auto from = startGtkDragSource(gtk, script, folder, session.environment);
    ASSERT_TRUE(from) << "the drag source did not show";
    const int fromX = from->x + from->width / 2, fromY = from->y + from->height / 2;
    const int toX = zone["x"], toY = zone["y"];
    const auto move = [&](int x, int y) {
        tool("xdotool", {"mousemove", QString::number(x), QString::number(y)}, session.environment);
    };
    move(fromX, fromY);
    std::this_thread::sleep_for(200ms);
    tool("xdotool", {"mousedown", "1"}, session.environment);
    for (int step = 1; step <= 12; ++step) {
        move(fromX + (toX - fromX) * step / 12, fromY + (toY - fromY) * step / 12);
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(300ms);
    tool("xdotool", {"mouseup", "1"}, session.environment);

    ASSERT_TRUE(waitFor(
        [&] {
            shown = lookAt(session);
            return shown["renaming"].value("plansCurrent", false) && shown["renaming"].contains("start") &&
                   shown["renaming"]["start"].value("enabled", false);
        },
        60s))
        << "the dropped folder was not planned: " << shown.dump();
    session.screenshot("NameShiftRenamingRoadDesktop", "existing-planned");
    clickAt(session, shown["renaming"]["start"]);
    const fs::path renamed = session.home.path / "DE_Reel";
    ASSERT_TRUE(waitFor([&] { return fs::exists(renamed / "DE_Spot.wav") && !fs::exists(folder); }, 30s))
        << "the folder was not renamed";
    EXPECT_EQ(inodeOf(renamed), folderInode);
    EXPECT_EQ(visibleNames(renamed), (std::set<std::string>{"DE_Mix.wav", "DE_Spot.wav"}));
    session.screenshot("NameShiftRenamingRoadDesktop", "existing-renamed");

    // Ctrl+Z in the renaming window undoes the whole run.
    const QString title = QString::fromStdString(localized("nameShift.title"));
    const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", title}, session.environment);
    ASSERT_TRUE(found && !found->trimmed().isEmpty()) << "the renaming window cannot be found";
    const QString renamingWindow = found->trimmed().split('\n').last();
    ASSERT_TRUE(waitFor(
        [&] {
            tool("xdotool", {"windowactivate", "--sync", renamingWindow}, session.environment);
            tool("xdotool", {"key", "--clearmodifiers", "ctrl+z"}, session.environment);
            return waitFor([&] { return fs::exists(folder) && !fs::exists(renamed); }, 3s);
        },
        30s))
        << "Ctrl+Z did not give the folder its name back";
    EXPECT_EQ(inodeOf(folder), folderInode) << "the same folder, not a copy";
    EXPECT_EQ(inodeOf(folder / "Spot_v01.wav"), spotInode);
    EXPECT_EQ(visibleNames(folder), (std::set<std::string>{"Mix_v01.wav", "Spot_v01.wav"}));
}

TEST(NameShiftRenamingRoadDesktop, WithSourcesTheSourceIsRenamedAfterItsJobAndTheJobsRowGivesItsNameBack) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    setLanguageOverride("en");
    DesktopSession session;
    // Converted, so that a sound file alone makes a job.
    startProgram(session, "outputsAndSources", "m4a");
    if (::testing::Test::HasFatalFailure()) return;
    const QString mainWindow = session.window;
    renameOutputs(session);
    if (::testing::Test::HasFatalFailure()) return;

    // A sound file alone: its job converts it, and the source follows the rules once the job is done with it.
    const fs::path folder = session.home.path / "mixes";
    fs::create_directories(folder);
    testing::FixtureRecipe mix;
    mix.frames = 48000;
    const fs::path source = folder / "Mix_v01.wav";
    testing::makeMediaFixture(source, mix);
    const ino_t sourceInode = inodeOf(source);
    secondStartHandsOver(session, {source});
    if (::testing::Test::HasFatalFailure()) return;
    // The source's new name: a name in the folder that begins as the rules say, on the source's own inode.
    const auto renamedSource = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("DE_Mix") && inodeOf(entry.path()) == sourceInode)
                return entry.path();
        return std::nullopt;
    };
    startUntil(session, mainWindow, [&] { return visibleNames(folder).size() > 1 || !fs::exists(source); });
    std::optional<fs::path> renamed;
    if (!waitFor([&] { return !fs::exists(source) && (renamed = renamedSource()).has_value(); }, 60s)) {
        session.screenshot("NameShiftRenamingRoadDesktop", "sources-not-renamed");
        std::string names;
        for (const auto& name : visibleNames(folder)) names += name + ", ";
        FAIL() << "the source was not renamed after its job; the folder holds " << names;
    }
    EXPECT_EQ(renamed->extension(), ".wav");
    session.screenshot("NameShiftRenamingRoadDesktop", "sources-renamed");

    // The job's row: its menu offers the undo, which gives the source its name back.
    const std::string undo = localized("nameShift.job.undoSourceRename");
    std::optional<json> item;
    json shown;
    ASSERT_TRUE(waitFor(
        [&] {
            shown = lookAt(session);
            if (!shown.contains("jobs") || shown["jobs"].empty()) return false;
            tool("xdotool", {"windowactivate", "--sync", mainWindow}, session.environment);
            const json& row = shown["jobs"].back();
            tool("xdotool", {"mousemove", QString::number(row["x"].get<int>()), QString::number(row["y"].get<int>())},
                 session.environment);
            std::this_thread::sleep_for(200ms);
            tool("xdotool", {"click", "3"}, session.environment);
            if (waitFor([&] { return (item = entryNamed(lookAt(session)["menu"], undo)).has_value(); }, 2s)) return true;
            tool("xdotool", {"key", "Escape"}, session.environment);
            return false;
        },
        40s))
        << "the job's row offers no undo of the source's rename: " << shown.dump();
    clickAt(session, *item);
    ASSERT_TRUE(waitFor([&] { return fs::exists(source); }, 20s)) << "the source did not get its name back";
    EXPECT_EQ(inodeOf(source), sourceInode) << "the same file, not a copy";
    EXPECT_FALSE(renamedSource());
}

}  // namespace
}  // namespace tarvello
