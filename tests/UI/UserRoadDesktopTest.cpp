// The road of a sound editor delivering two spots, run as a user would in the
// real program on a virtual X display: files handed over by a second start of
// the program, Start by its key, outputs read back with ffprobe, and a
// screenshot of each step written to the test's output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <QtGui/QColor>
#include <QtGui/QImage>

#include "Platform/Defaults/Defaults.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::desktop;

fs::path screenshot(const DesktopSession& session, const std::string& name) {
    return session.screenshot("UserRoadDesktop", name);
}

// The main window's usual lightness in a screenshot (0 black, 255 white): the
// median of a grid of points across it, so rows and buttons do not count.
int mainWindowLightness(const DesktopSession& session, const fs::path& picture) {
    const QImage image(QString::fromStdString(picture.string()));
    const auto window = geometryOf(session.window, session.environment);
    if (image.isNull() || !window) return -1;
    std::vector<int> samples;
    for (int column = 1; column < 12; ++column)
        for (int row = 1; row < 12; ++row) {
            const QPoint point(window->x + window->width * column / 12, window->y + window->height * row / 12);
            if (image.valid(point)) samples.push_back(QColor(image.pixel(point)).lightness());
        }
    if (samples.empty()) return -1;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

enum class Desktop { light, dark };

// A step of the road on the screen; the main window wears the desktop's appearance in it.
void showStep(const DesktopSession& session, Desktop desktop, const std::string& step) {
    const std::string folder = desktop == Desktop::dark ? "dark/" : "light/";
    const fs::path picture = screenshot(session, folder + step);
    const int lightness = mainWindowLightness(session, picture);
    SCOPED_TRACE(picture.string());
    ASSERT_GE(lightness, 0) << "the main window cannot be found in the screenshot";
    if (desktop == Desktop::dark)
        EXPECT_LT(lightness, 80) << "the main window stays light on a dark desktop";
    else
        EXPECT_GT(lightness, 170) << "the main window is dark on a light desktop";
}

struct Spot {
    fs::path picture;
    fs::path mix;
};

// One second of picture and its stereo mix.
Spot makeSpot(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    Spot spot{folder / (name + ".mov"), folder / (name + " mix.wav")};
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    picture.videoFrames = 25;
    testing::makeMediaFixture(spot.picture, picture);
    testing::FixtureRecipe mix;
    mix.frames = 48000;
    testing::makeMediaFixture(spot.mix, mix);
    return spot;
}

// A finished delivery in the folder: a visible file that is none of `known`.
std::optional<fs::path> newDelivery(const fs::path& folder, const std::set<fs::path>& known) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const fs::path& path = entry.path();
        if (known.contains(path) || !entry.is_regular_file() || path.filename().string().starts_with(".")) continue;
        const std::string extension = path.extension().string();
        if (extension == ".mov" || extension == ".mp4") return path;
    }
    return std::nullopt;
}

// Presses Start's key until a delivery appears; nothing ever appears when Start stays disabled.
std::optional<fs::path> startAndAwaitDelivery(const DesktopSession& session, const fs::path& folder,
                                              const std::set<fs::path>& known, bool pressStart) {
    std::optional<fs::path> written;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((written = newDelivery(folder, known))) break;
        if (pressStart && std::chrono::steady_clock::now() - lastPress > 3s) {
            tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
            tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", "ctrl+b"}, session.environment);
            lastPress = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(200ms);
    }
    if (!written) return std::nullopt;
    // Published under its final name at once; read it back once it stands still.
    waitUntilStill(*written, 10s);
    return written;
}

void expectPictureWithMix(const fs::path& delivery, const Spot& spot) {
    SCOPED_TRACE(delivery.string());
    const auto probe = testing::probeMedia(delivery);
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "mpeg4") << "the picture is kept as it was";
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
    const auto seconds = [&](const fs::path& file, const char* kind) {
        const std::string duration = testing::streamField(testing::probeMedia(file), kind, 0, "duration");
        return duration.empty() ? -1.0 : std::stod(duration);
    };
    EXPECT_NEAR(seconds(delivery, "video"), seconds(spot.picture, "video"), 0.05);
    EXPECT_NEAR(seconds(delivery, "audio"), 1.0, 0.05);
}

std::optional<QString> visibleWindowNamed(const QString& title, const QProcessEnvironment& environment) {
    const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", title}, environment);
    if (!found || found->trimmed().isEmpty()) return std::nullopt;
    return found->trimmed().split('\n').last();
}

bool desktopToolsMissing() {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})) {
        std::cerr << *missing << " is not installed\n";
        return true;
    }
    return false;
}

// Spot 1 and then spot 2 in one session, without Reset, and two pictures
// that wait for pairing.
void twoSpotsWithoutReset(Desktop desktop) {
    DesktopSession session;
    session.darkDesktop = desktop == Desktop::dark;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "spots";
    const Spot first = makeSpot(folder, "Spot 1");
    const Spot second = makeSpot(folder, "Spot 2");
    std::set<fs::path> known{first.picture, first.mix, second.picture, second.mix};

    for (const int number : {1, 2}) {
        const Spot& spot = number == 1 ? first : second;
        const std::string name = "spot-" + std::to_string(number);
        secondStartHandsOver(session, {spot.picture, spot.mix});
        std::this_thread::sleep_for(1500ms);
        showStep(session, desktop, std::to_string(2 * number - 1) + "-" + name + "-listed");
        const auto delivery = startAndAwaitDelivery(session, folder, known, true);
        ASSERT_TRUE(delivery) << name << " gave no delivery" << (number > 1 ? " without a Reset" : "");
        expectPictureWithMix(*delivery, spot);
        known.insert(*delivery);
        // The finished spot leaves the list a moment after its job.
        std::this_thread::sleep_for(1500ms);
        showStep(session, desktop, std::to_string(2 * number) + "-" + name + "-delivered");
    }

    // Two pictures with one mix wait for pairing: the notice and Start's reason say so.
    secondStartHandsOver(session, {first.picture, second.picture, second.mix});
    std::this_thread::sleep_for(1500ms);
    showStep(session, desktop, "5-two-pictures-wait-for-pairing");
}

TEST(UserRoadDesktop, TwoSpotsOneAfterTheOtherWithoutResetThenAQuickDrop) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    twoSpotsWithoutReset(Desktop::light);
    if (::testing::Test::HasFatalFailure()) return;
    {
        // The same program started in its quick-drop window.
        DesktopSession session;
        for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(session.home.path / sub);
        {
            testing::ScopedEnvironment scoped;
            scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
            Defaults::suite(std::string(Defaults::standardSuiteName))
                ->set("Tarvello.PrimaryWindowMode", std::string("miniQuickDrop"));
        }
        // Written into the session's home, not into a store this process already had open.
        ASSERT_TRUE(fs::exists(session.home.path / "config" / "Tarvello" / "defaults" /
                               (std::string(Defaults::standardSuiteName) + ".sqlite")));
        std::optional<WindowGeometry> settled;
        session.start(settled);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(settled->width, 344) << "not the quick-drop window";
        const fs::path folder = session.home.path / "quick";
        const Spot spot = makeSpot(folder, "Spot 3");
        screenshot(session, "light/6-quick-drop-empty");
        secondStartHandsOver(session, {spot.picture, spot.mix});
        const auto delivery = startAndAwaitDelivery(session, folder, {spot.picture, spot.mix}, false);
        screenshot(session, "light/7-quick-drop-delivered");
        ASSERT_TRUE(delivery) << "the quick-drop window started no job";
        expectPictureWithMix(*delivery, spot);
    }
}

// The same two spots on a desktop that prefers dark: every step's screenshot
// shows the main window dark. The quick drop is left to the light road.
TEST(UserRoadDesktop, TwoSpotsOnADarkDesktop) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    if (DesktopSession::missingTool({"dbus-daemon"})) GTEST_SKIP() << "dbus-daemon is not installed";
    twoSpotsWithoutReset(Desktop::dark);
}

// Text named like a sound never becomes a row: the intake's alert names it.
TEST(UserRoadDesktop, ABrokenSoundFileIsRefusedWithTheIntakesText) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path fake = session.home.path / "tmp" / "Mix final.wav";
    { std::ofstream(fake) << "this is a text file, not a sound"; }
    secondStartHandsOver(session, {fake});
    EXPECT_TRUE(waitFor([&] { return visibleWindowNamed("File Cannot Be Added", session.environment).has_value(); }, 30s))
        << "the broken file was not refused";
}

// Start with the picture and its mix in a folder nobody may write to brings
// the folder chooser; cancelling it says that nothing was written.
TEST(UserRoadDesktop, AReadOnlyDestinationBringsTheFolderChooserAndItsCancelIsShown) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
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

    secondStartHandsOver(session, {picture, mix});
    // Start waits for the rows' facts: its key again until the chooser shows.
    std::optional<QString> chooser;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    EXPECT_TRUE(waitFor(
        [&] {
            if ((chooser = visibleWindowNamed("Choose Folder", environment))) return true;
            if (std::chrono::steady_clock::now() - lastPress > 2s) {
                tool("xdotool", {"windowactivate", "--sync", session.window}, environment);
                tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", "ctrl+b"}, environment);
                lastPress = std::chrono::steady_clock::now();
            }
            return false;
        },
        30s))
        << "Start did not ask for a folder it may write to";
    if (!chooser) {
        screenshot(session, "no-chooser");
        return;
    }
    // The dialog can still be mapping when it is first seen, and its window id
    // may not take keys yet: Escape goes to whichever chooser window is shown,
    // again, until the refusal appears.
    EXPECT_TRUE(waitFor(
        [&] {
            if (visibleWindowNamed("Folder Not Writable", environment)) return true;
            if (const auto shown = visibleWindowNamed("Choose Folder", environment)) {
                tool("xdotool", {"windowactivate", "--sync", *shown}, environment);
                tool("xdotool", {"key", "--window", *shown, "Escape"}, environment);
                std::this_thread::sleep_for(300ms);
            }
            return false;
        },
        20s))
        << "the cancelled chooser ended in silence";
    if (::testing::Test::HasFailure()) screenshot(session, "no-refusal");
    EXPECT_FALSE(fs::exists(mount->path() / "Spot 30 Mix.mov"));
}

}  // namespace
}  // namespace tarvello
