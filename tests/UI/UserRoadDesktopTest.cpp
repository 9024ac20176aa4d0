#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "UI/DesktopSession.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace testing::desktop;

// Hands files to the running program as a second start does.
void handOver(DesktopSession& session, const std::vector<fs::path>& files) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const fs::path program = fs::path(build ? build : ".") / "bin" / "tarvello";
    QStringList arguments;
    for (const auto& file : files) arguments << QString::fromStdString(file.string());
    QProcessEnvironment environment = session.environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QString::fromStdString(program.string()), arguments);
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
}

std::optional<QString> visibleWindowNamed(const QString& title, const QProcessEnvironment& environment) {
    const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", title}, environment);
    if (!found || found->trimmed().isEmpty()) return std::nullopt;
    return found->trimmed().split('\n').last();
}

// The whole screen as a picture beside the test's files, to see what a failure looked like.
void snapshot(const QProcessEnvironment& environment, const std::string& name) {
    const fs::path out = fs::temp_directory_path() / ("user-road-" + name + ".png");
    QProcess grab;
    grab.setProcessEnvironment(environment);
    grab.start("ffmpeg", {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i",
                          environment.value("DISPLAY"), "-frames:v", "1", QString::fromStdString(out.string())});
    grab.waitForFinished(15000);
    std::fprintf(stderr, "screen: %s\n", out.c_str());
}

#define TARVELLO_NEEDS_DESKTOP()                                                                         \
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})) \
    GTEST_SKIP() << *missing << " is not installed"

// Text named like a sound never becomes a row: the intake's alert names it.
TEST(UserRoadDesktop, ABrokenSoundFileIsRefusedWithTheIntakesText) {
    TARVELLO_NEEDS_DESKTOP();
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path fake = session.home.path / "tmp" / "Mix final.wav";
    { std::ofstream(fake) << "this is a text file, not a sound"; }
    handOver(session, {fake});
    EXPECT_TRUE(waitFor([&] { return visibleWindowNamed("File Cannot Be Added", session.environment).has_value(); }, 30s))
        << "the broken file was not refused";
}

// Start with the picture and its mix in a folder nobody may write to brings
// the folder chooser; cancelling it says that nothing was written.
TEST(UserRoadDesktop, AReadOnlyDestinationBringsTheFolderChooserAndItsCancelIsShown) {
    TARVELLO_NEEDS_DESKTOP();
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;

    auto mount = testing::ScratchMount::make(session.home.path / "Delivery", "16m");
    if (!mount) GTEST_SKIP() << "no volume can be mounted here";
    const fs::path picture = mount->path() / "Spot 30.mov";
    const fs::path mix = mount->path() / "Spot 30 Mix.wav";
    testing::FixtureRecipe recipe = testing::pictureRecipe("mjpeg");
    recipe.videoFrames = 25;
    testing::makeMediaFixture(picture, recipe);
    testing::FixtureRecipe sound;  // a tone of its own on each channel: no mono question
    sound.frames = 48000;
    testing::makeMediaFixture(mix, sound);
    ASSERT_TRUE(mount->remountReadOnly());

    handOver(session, {picture, mix});
    std::this_thread::sleep_for(2s);  // the rows load their facts
    tool("xdotool", {"windowactivate", "--sync", session.window}, environment);
    ASSERT_TRUE(tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", "ctrl+b"}, environment));

    std::optional<QString> chooser;
    EXPECT_TRUE(waitFor([&] { return (chooser = visibleWindowNamed("Choose Folder", environment)).has_value(); }, 30s))
        << "Start did not ask for a folder it may write to";
    if (!chooser) return snapshot(environment, "no-chooser");
    tool("xdotool", {"windowactivate", "--sync", *chooser}, environment);
    ASSERT_TRUE(tool("xdotool", {"key", "--window", *chooser, "Escape"}, environment));
    EXPECT_TRUE(waitFor([&] { return visibleWindowNamed("Folder Not Writable", environment).has_value(); }, 20s))
        << "the cancelled chooser ended in silence";
    if (::testing::Test::HasFailure()) snapshot(environment, "no-refusal");
    EXPECT_FALSE(fs::exists(mount->path() / "Spot 30 Mix.mov"));
}

}  // namespace
}  // namespace tarvello
