// Cinema work in the real program on a virtual X display, started from the
// audio rows' menus: the 5.1 upmix of a stereo mix, the package sheet of a
// split-mono group with a picture, and a preflight that refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "DCP/DCPPlannedBuild.h"
#include "UI/DesktopSession.h"
#include "Vadezi/VadeziMixerProgrammes.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::desktop;

fs::path cinemaScreenshot(const DesktopSession& session, const std::string& name) {
    return session.screenshot("CinemaDesktop", name);
}

// The program started with the cinema features on, in `compatibility`.
void startWithCinema(DesktopSession& session, const std::string& compatibility = "standardSMPTE") {
    {
        testing::ScopedEnvironment scoped;
        scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
        const auto store = Defaults::suite(std::string(Defaults::standardSuiteName));
        ASSERT_EQ(Defaults::storageDirectory(), session.home.path / "config" / "Tarvello" / "defaults");
        store->set(PrefKey::vadeziEnabled, true);
        store->set(PrefKey::vadeziLoudnessMode, std::string("trailer"));
        store->set(PrefKey::vadeziDCPCompatibility, compatibility);
    }
    std::optional<WindowGeometry> settled;
    session.start(settled);
}

// Opens the menu of the first audio row.
void openFirstRowMenu(const DesktopSession& session) {
    const auto window = geometryOf(session.window, session.environment);
    ASSERT_TRUE(window);
    const int rowX = window->x + window->width * 70 / 100, rowY = window->y + 100;
    tool("xdotool", {"mousemove", "--sync", QString::number(rowX), QString::number(rowY)}, session.environment);
    tool("xdotool", {"click", "3"}, session.environment);
    std::this_thread::sleep_for(1s);
}

std::optional<QString> shownWindow(const DesktopSession& session, const QString& title, std::chrono::milliseconds timeout) {
    std::optional<QString> shown;
    waitFor([&] {
        const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", title}, session.environment);
        if (found && !found->trimmed().isEmpty()) shown = found->trimmed().split('\n').last();
        return shown.has_value();
    }, timeout);
    return shown;
}

// Answers the folder prompt with `folder`, typed into its folder field.
bool typeIntoFolderPrompt(const DesktopSession& session, const fs::path& folder) {
    const auto chooser = shownWindow(session, "Find Directory", 30s);
    if (!chooser) return false;
    std::this_thread::sleep_for(500ms);
    tool("xdotool", {"windowactivate", "--sync", *chooser}, session.environment);
    tool("xdotool", {"type", "--delay", "20", QString::fromStdString(folder.string())}, session.environment);
    tool("xdotool", {"key", "Return"}, session.environment);
    return true;
}

// A picture at `rate` and a loud 5.1 split-mono group of its length handed
// over, and the sheet opened from the group's row, where the package comes
// second, after Save Audio.
void openPackageSheet(const DesktopSession& session, const std::string& rate, int frames = 24) {
    const fs::path folder = session.home.path / "film";
    const DCPAuthoringPlan film = testing::plannedBuild(folder / "picture", {640, 360, rate, frames});
    std::vector<fs::path> files{film.picture.url};
    double hz = 220;
    for (const char* suffix : {"L", "R", "C", "LFE", "Ls", "Rs"}) {
        files.push_back(folder / (std::string("Mix_") + suffix + ".wav"));
        testing::writeSineWav(files.back(), 48000, 1, film.audioSampleCount, -4, hz *= 1.25);
    }
    handOverFiles(session, files);
    std::this_thread::sleep_for(4s);  // the group is assembled and the rows load their facts
    openFirstRowMenu(session);
    tool("xdotool", {"key", "Down", "Down", "Return"}, session.environment);
}

// The first entry of `folder` whose name starts with `prefix`.
std::optional<fs::path> entryStartingWith(const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(prefix)) return it->path();
    return std::nullopt;
}

// Kills the program once its job's work folder is in `destination`, starts it
// again, and expects the start to empty the destination.
void killMidJobAndRestart(DesktopSession& session, const fs::path& destination, const std::string& workPrefix) {
    const bool working = waitFor([&] { return entryStartingWith(destination, workPrefix).has_value(); }, 120s);
    if (!working) cinemaScreenshot(session, "no-work-folder");
    ASSERT_TRUE(working) << "the job never made its work folder";
    std::this_thread::sleep_for(1s);
    session.application.process.kill();
    ASSERT_TRUE(session.application.process.waitForFinished(10000));
    EXPECT_EQ(session.application.process.exitStatus(), QProcess::CrashExit);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(destination)) left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 1u) << "only the work folder, nothing published";
    EXPECT_TRUE(left[0].starts_with(workPrefix)) << left[0];

    session.application.process.start();
    ASSERT_TRUE(session.application.process.waitForStarted(10000));
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(destination); }, 60s)) << "the next start left the work folder";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fs::is_empty(destination)) << "the destination gains nothing";
}

bool desktopCinemaToolsMissing() {
    return DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}).has_value();
}

TEST(CinemaDesktop, UpmixFromTheRowsMenuWritesTheChannelFiles) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    startWithCinema(session);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "mix";
    fs::create_directories(folder);
    const fs::path mix = folder / "Trailer.wav";
    fs::copy_file(testing::MixerProgrammes::shared().at48, mix);
    handOverFiles(session, {mix});
    std::this_thread::sleep_for(3s);  // the row loads its facts
    const QProcessEnvironment& environment = session.environment;

    // The row's own menu, then Save Audio, Separate Stems and the 5.1 upmix by keys.
    openFirstRowMenu(session);
    tool("xdotool", {"key", "Down", "Down", "Down", "Return"}, environment);

    // The folder prompt: the destination typed into its folder field.
    const fs::path destination = session.home.path / "Delivery";
    fs::create_directories(destination);
    if (!typeIntoFolderPrompt(session, destination)) {
        cinemaScreenshot(session, "no-folder-prompt");
        FAIL() << "the upmix entry did not ask for a folder";
    }

    // Published whole under its final name: once there, it is complete.
    const fs::path output = destination / "Trailer \u2014 5.1 Vadezi Upmix";
    if (!waitFor([&] { return fs::exists(output); }, 180s)) {
        cinemaScreenshot(session, "no-upmix");
        FAIL() << "no upmix folder appeared";
    }
    std::vector<std::string> channelFiles, others;
    for (const auto& entry : fs::directory_iterator(output))
        (entry.path().extension() == ".wav" ? channelFiles : others).push_back(entry.path().filename().string());
    EXPECT_EQ(channelFiles.size(), 6u);
    EXPECT_EQ(others.size(), 1u) << "the report beside the channel files";
    for (const std::string& name : channelFiles) {
        const auto probe = testing::probeMedia(output / name);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "1") << name;
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "48000") << name;
    }
    // Nothing but the one folder reached the destination: no work folder stays.
    std::vector<std::string> delivered;
    for (const auto& entry : fs::directory_iterator(destination)) delivered.push_back(entry.path().filename().string());
    EXPECT_EQ(delivered, std::vector<std::string>{output.filename().string()});
}

TEST(CinemaDesktop, PackageSheetFromAGroupAndAPicture) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    startWithCinema(session);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    openPackageSheet(session, "24");
    const auto sheet = shownWindow(session, "Create Digital Cinema Package", 30s);
    if (!sheet) {
        cinemaScreenshot(session, "no-sheet");
        FAIL() << "the package sheet did not open";
    }
    // The preflight and the late measurement fill it; Create is its default button.
    std::this_thread::sleep_for(3s);
    tool("xdotool", {"windowactivate", "--sync", *sheet}, environment);
    tool("xdotool", {"key", "Return"}, environment);
    const fs::path destination = session.home.path / "Packages";
    fs::create_directories(destination);
    if (!typeIntoFolderPrompt(session, destination)) {
        cinemaScreenshot(session, "no-package-folder-prompt");
        FAIL() << "Create did not ask for a folder";
    }

    std::optional<fs::path> package;
    const bool built = waitFor([&] {
        for (const auto& entry : fs::directory_iterator(destination))
            if (!entry.path().filename().string().starts_with(".")) package = entry.path();
        return package && fs::exists(*package / "ASSETMAP.xml");
    }, 240s);
    if (!built) cinemaScreenshot(session, "no-package");
    ASSERT_TRUE(built) << "no package appeared";
    int trackFiles = 0;
    for (const auto& entry : fs::directory_iterator(*package)) trackFiles += entry.path().extension() == ".mxf";
    EXPECT_EQ(trackFiles, 2) << "a picture and a sound track file";
    EXPECT_NE(package->filename().string().find("_DE-XX_INT_51_"), std::string::npos) << *package;

    // The sheet's language and territory are remembered.
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    const auto store = Defaults::suite(std::string(Defaults::standardSuiteName));
    EXPECT_EQ(store->string(DCPPrefKey::language), "DE");
    EXPECT_EQ(store->string(DCPPrefKey::territory), "INT");
}

// 25 fps under maximum compatibility blocks: the sheet closes by itself with
// the finding as the notice, read off the screen, and no folder is asked.
TEST(CinemaDesktop, ABlockingPreflightClosesTheSheet) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    startWithCinema(session, "maximumCompatibility");
    if (::testing::Test::HasFatalFailure()) return;
    openPackageSheet(session, "25");
    // The sheet may close before it is ever drawn, and the notice slides in and
    // out within seconds: the screen is filmed first and read after.
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const fs::path frames = fs::path(build ? build : ".") / "test-output" / "CinemaDesktop" / "blocked";
    fs::remove_all(frames);
    fs::create_directories(frames);
    testing::runTool({testing::ffmpegTool().string(), "-v", "error", "-y", "-f", "x11grab", "-framerate", "4", "-t", "8",
                      "-i", session.environment.value("DISPLAY").toStdString(), (frames / "%02d.png").string()},
                     60s);
    bool noticed = false;
    for (int frame = 1; frame <= 32 && !noticed; ++frame) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.png", frame);
        if (!fs::exists(frames / name)) break;
        const auto read = testing::runTool({"/usr/bin/tesseract", (frames / name).string(), "stdout"}, 30s);
        // The capsule lies over the picture: a part of its text is read reliably.
        noticed = read.output.find("fps for maximum") != std::string::npos;
    }
    EXPECT_TRUE(noticed) << "the blocking finding was not shown";
    EXPECT_TRUE(waitFor([&] { return !shownWindow(session, "Create Digital Cinema Package", 100ms); }, 30s))
        << "the sheet stayed open";
    EXPECT_FALSE(shownWindow(session, "Find Directory", 1s));
}

TEST(CinemaDesktop, KilledMidUpmixTheNextStartRemovesTheWork) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    startWithCinema(session);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path mix = session.home.path / "mix" / "Long.wav";
    fs::create_directories(mix.parent_path());
    const auto made = testing::runTool(
        {"/usr/bin/sox", testing::MixerProgrammes::shared().at48.string(), mix.string(), "repeat", "30"}, 60s);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    handOverFiles(session, {mix});
    std::this_thread::sleep_for(3s);
    openFirstRowMenu(session);
    tool("xdotool", {"key", "Down", "Down", "Down", "Return"}, session.environment);
    const fs::path destination = session.home.path / "Delivery";
    fs::create_directories(destination);
    ASSERT_TRUE(typeIntoFolderPrompt(session, destination)) << "no folder prompt";
    killMidJobAndRestart(session, destination, ".TarvelloVadezi-temp-");
}

TEST(CinemaDesktop, KilledMidPackageTheNextStartRemovesTheWork) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    startWithCinema(session);
    if (::testing::Test::HasFatalFailure()) return;
    openPackageSheet(session, "24", 480);
    const auto sheet = shownWindow(session, "Create Digital Cinema Package", 30s);
    ASSERT_TRUE(sheet) << "the package sheet did not open";
    std::this_thread::sleep_for(3s);
    tool("xdotool", {"windowactivate", "--sync", *sheet}, session.environment);
    tool("xdotool", {"key", "Return"}, session.environment);
    const fs::path destination = session.home.path / "Packages";
    fs::create_directories(destination);
    ASSERT_TRUE(typeIntoFolderPrompt(session, destination)) << "no folder prompt";
    killMidJobAndRestart(session, destination, ".TarvelloDCP-temp-");
}

}  // namespace
}  // namespace tarvello
