// The road of a sound editor delivering two spots, run as a user would in the
// real program on a virtual X display: files handed over by a second start of
// the program, Start by its key, outputs read back with ffprobe, and a
// screenshot of each step written to the test's output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QtGui/QColor>
#include <QtGui/QImage>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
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

// Seconds of picture (one unless told) and its stereo mix.
Spot makeSpot(const fs::path& folder, const std::string& name, int seconds = 1) {
    fs::create_directories(folder);
    Spot spot{folder / (name + ".mov"), folder / (name + " mix.wav")};
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    picture.videoFrames = 25 * seconds;
    testing::makeMediaFixture(spot.picture, picture);
    testing::FixtureRecipe mix;
    mix.frames = 48000 * seconds;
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
            session.pressStart();
            lastPress = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(200ms);
    }
    if (!written) return std::nullopt;
    // Published under its final name at once; read it back once it stands still.
    waitUntilStill(*written, 10s);
    return written;
}

// Presses Start's key, again each `interval`, until `done` holds; false when it
// did not within `timeout`.
bool pressStartUntil(const DesktopSession& session, const std::function<bool()>& done, std::chrono::seconds interval,
                     std::chrono::seconds timeout) {
    auto lastPress = std::chrono::steady_clock::now() - 2 * interval;
    return waitFor(
        [&] {
            if (done()) return true;
            if (std::chrono::steady_clock::now() - lastPress > interval) {
                session.pressStart();
                lastPress = std::chrono::steady_clock::now();
            }
            return false;
        },
        timeout);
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

// A setting of the program, written into the session's home before it starts.
void presetSetting(const DesktopSession& session, const std::string& key, const std::string& value) {
    for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(session.home.path / sub);
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    Defaults::suite(std::string(Defaults::standardSuiteName))->set(key, value);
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
        presetSetting(session, "Tarvello.PrimaryWindowMode", "miniQuickDrop");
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

// A quick drop of a picture that opens on two seconds of black: before anything
// is written the question about it stands over the quick-drop window the files
// were dropped on, which stays the only window; once it is read, the
// question's own Start lays the sound in, and the quick-drop window is still
// there for the next drop.
TEST(UserRoadDesktop, AQuickDropOfAPictureWithABlackLeadInAsksBeforeAnythingIsWritten) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    presetSetting(session, "Tarvello.PrimaryWindowMode", "miniQuickDrop");
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(settled->width, 344) << "not the quick-drop window";
    const QString quickDrop = session.window;
    const fs::path folder = session.home.path / "quick";
    fs::create_directories(folder);
    const fs::path picture = folder / "Spot 4.mov", mix = folder / "Spot 4 mix.wav";
    testing::FixtureRecipe sound;
    sound.frames = 4 * 48000;
    testing::makeMediaFixture(mix, sound);
    ASSERT_TRUE(testing::runFFmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=4", "-vf",
                                    "fade=t=in:st=2:d=0.04", "-c:v", "mpeg4", "-g", "25", picture.string()}));
    secondStartHandsOver(session, {picture, mix});
    const QString title = QStringLiteral("Black frames at the start");
    std::optional<QString> question;
    std::optional<fs::path> early;
    waitFor(
        [&] {
            if ((early = newDelivery(folder, {picture, mix}))) return true;
            return (question = visibleWindowNamed(title, session.environment)).has_value();
        },
        90s);
    screenshot(session, "light/8-quick-drop-black-lead-in");
    ASSERT_FALSE(early) << "the sound was laid in before the question";
    ASSERT_TRUE(question) << "no question about the black lead-in";
    // The program shows the quick-drop window and the question, nothing else.
    const auto shownWindows = [&] {
        std::set<QString> shown;
        if (const auto found = tool("xdotool", {"search", "--onlyvisible", "--classname", session.windowClass},
                                    session.environment))
            for (const QString& id : found->trimmed().split('\n', Qt::SkipEmptyParts)) shown.insert(id);
        return shown;
    };
    // Over the quick-drop window, the question's middle within it (once the window manager has placed both).
    const auto centredOver = [&] {
        const auto box = geometryOf(*question, session.environment), under = geometryOf(quickDrop, session.environment);
        if (!box || !under) return false;
        const int x = box->x + box->width / 2, y = box->y + box->height / 2;
        return x > under->x && x < under->x + under->width && y > under->y && y < under->y + under->height;
    };
    EXPECT_TRUE(waitFor(centredOver, 5s)) << "the question stands beside the quick-drop window";
    EXPECT_EQ(shownWindows(), (std::set<QString>{quickDrop, *question})) << "the quick-drop window was swapped";
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(newDelivery(folder, {picture, mix})) << "the sound was laid in while the question was open";
    // Read, the question offers Start beside its OK: taken, it delivers. Typed
    // into the focused question, as for the quit below: a lost Tab would take OK.
    tool("xdotool", {"windowactivate", "--sync", *question}, session.environment);
    tool("xdotool", {"key", "--clearmodifiers", "Tab"}, session.environment);
    tool("xdotool", {"key", "--clearmodifiers", "space"}, session.environment);
    ASSERT_TRUE(waitFor([&] { return !visibleWindowNamed(title, session.environment); }, 10s));
    const auto delivery = startAndAwaitDelivery(session, folder, {picture, mix}, false);
    screenshot(session, "light/9-quick-drop-black-lead-in-delivered");
    ASSERT_TRUE(delivery) << "Start in the question wrote nothing";
    EXPECT_EQ(testing::streamField(testing::probeMedia(*delivery), "audio", 0, "channels"), "2");
    EXPECT_EQ(shownWindows(), std::set<QString>{quickDrop}) << "the quick-drop window did not stay for the next drop";
}

// The same two spots on a desktop that prefers dark: every step's screenshot
// shows the main window dark. The quick drop is left to the light road.
TEST(UserRoadDesktop, TwoSpotsOnADarkDesktop) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    if (DesktopSession::missingTool({"dbus-daemon"})) GTEST_SKIP() << "dbus-daemon is not installed";
    twoSpotsWithoutReset(Desktop::dark);
}

// The deliveries in the folder that are none of `known`.
std::vector<fs::path> newDeliveries(const fs::path& folder, const std::set<fs::path>& known) {
    std::vector<fs::path> found;
    std::set<fs::path> seen = known;
    while (const auto next = newDelivery(folder, seen)) {
        found.push_back(*next);
        seen.insert(*next);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Where tesseract reads each of `words` in the screenshot: the centre of its
// first box. The picture is read three times its size as sparse text, where
// small button titles still read.
std::map<std::string, QPoint> wordsOnScreen(const fs::path& picture, const std::set<std::string>& words) {
    constexpr int scale = 3;
    std::map<std::string, QPoint> found;
    const fs::path large = picture.parent_path() / (picture.stem().string() + "-large.png");
    const auto scaled = testing::runTool({testing::ffmpegTool().string(), "-v", "error", "-y", "-i", picture.string(), "-vf",
                                          "scale=iw*" + std::to_string(scale) + ":ih*" + std::to_string(scale),
                                          large.string()},
                                         30s);
    if (scaled.exitCode != 0) return found;
    const auto run = testing::runTool(
        {"/usr/bin/env", "OMP_THREAD_LIMIT=1", "/usr/bin/tesseract", large.string(), "stdout", "--psm", "11", "tsv"}, 60s);
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (fields.size() < 12 || !words.contains(fields[11]) || found.contains(fields[11])) continue;
        found[fields[11]] = QPoint((std::stoi(fields[6]) + std::stoi(fields[8]) / 2) / scale,
                                   (std::stoi(fields[7]) + std::stoi(fields[9]) / 2) / scale);
    }
    return found;
}

std::optional<QPoint> wordOnScreen(const fs::path& picture, const std::string& word) {
    const auto found = wordsOnScreen(picture, {word});
    if (found.empty()) return std::nullopt;
    return found.begin()->second;
}

// The text tesseract reads on the screen, read at twice its size, with its
// lines joined by spaces (an alert wraps its text where it likes).
std::string textOnScreen(const fs::path& picture) {
    const fs::path large = picture.parent_path() / (picture.stem().string() + "-large.png");
    const auto scaled = testing::runTool(
        {testing::ffmpegTool().string(), "-v", "error", "-y", "-i", picture.string(), "-vf", "scale=iw*2:ih*2", large.string()}, 30s);
    if (scaled.exitCode != 0) return {};
    std::string text = readScreenText(large, 60s);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Start's key until `count` deliveries are written (with `answering`, every
// question answered with its default on the way); then, a moment later, the
// deliveries there are, to see that none came twice.
std::vector<fs::path> startUntilDelivered(const DesktopSession& session, const fs::path& folder,
                                          const std::set<fs::path>& known, std::size_t count, bool answering,
                                          std::chrono::seconds timeout) {
    return startUntilWritten(session, [&] { return newDeliveries(folder, known); }, count, answering, timeout);
}

// The delivery named after `mix`, read back once it stands still; none when there is none.
std::optional<fs::path> deliveryOf(const std::vector<fs::path>& written, const fs::path& mix) {
    const auto delivery = std::find_if(written.begin(), written.end(), [&](const fs::path& file) {
        return file.stem().string().starts_with(mix.stem().string());
    });
    if (delivery == written.end()) return std::nullopt;
    waitUntilStill(*delivery, 10s);
    return *delivery;
}

// Two spots dropped at once, each with a stereo and a 5.1 mix (24 bit, 48 kHz),
// and the first spot's older v2 picture beside its v3: each mix is laid into its
// own spot's newest picture, and Reset held afterwards, while a stray mix is
// still listed as unmatched, leaves the program running.
TEST(UserRoadDesktop, TwoSpotsWithStereoAndSurroundMixesAndAnOlderPictureThenReset) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    if (DesktopSession::missingTool({"tesseract"})) GTEST_SKIP() << "tesseract is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "formats";
    fs::create_directories(folder);
    struct Mix {
        fs::path file;
        fs::path picture;
        int channels;
        double seconds;
    };
    const auto picture = [&](const std::string& name, int frames) {
        testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
        recipe.videoFrames = frames;
        const fs::path file = folder / (name + ".mov");
        testing::makeMediaFixture(file, recipe);
        return file;
    };
    const fs::path olderA = picture("Spot A v2", 25), spotA = picture("Spot A v3", 25), spotB = picture("Spot B", 50);
    std::vector<Mix> mixes = {{folder / "Spot A v3 stereo.wav", spotA, 2, 1.0},
                              {folder / "Spot A v3 5.1.wav", spotA, 6, 1.0},
                              {folder / "Spot B stereo.wav", spotB, 2, 2.0},
                              {folder / "Spot B 5.1.wav", spotB, 6, 2.0}};
    std::set<fs::path> known{olderA, spotA, spotB};
    std::vector<fs::path> dropped{olderA, spotA, spotB};
    for (const Mix& mix : mixes) {
        testing::FixtureRecipe sound;
        sound.audioCodec = "pcm_s24le";
        sound.channels = mix.channels;
        sound.frames = std::int64_t(mix.seconds * 48000);
        testing::makeMediaFixture(mix.file, sound);
        known.insert(mix.file);
        dropped.push_back(mix.file);
    }
    // And a mix that fits no picture: it stays listed as unmatched until Reset.
    const fs::path stray = folder / "Teaser mix.wav";
    testing::FixtureRecipe teaser;
    teaser.frames = 3 * 48000;
    testing::makeMediaFixture(stray, teaser);
    known.insert(stray);
    dropped.push_back(stray);
    secondStartHandsOver(session, dropped);
    std::this_thread::sleep_for(2000ms);
    screenshot(session, "formats/1-listed");

    // Start's key until all four are written, continuing past the question
    // that the 5.1 mixes go into their pictures as stereo; none of them twice.
    const std::vector<fs::path> written = startUntilDelivered(session, folder, known, mixes.size(), true, 120s);
    screenshot(session, "formats/2-delivered");
    ASSERT_GE(written.size(), mixes.size()) << written.size() << " of four mixes were delivered";
    EXPECT_EQ(written.size(), mixes.size()) << "a mix was delivered twice";
    // Each delivery is named after its mix and holds its own spot's picture.
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.file.filename().string());
        const auto delivery = deliveryOf(written, mix.file);
        ASSERT_TRUE(delivery) << "no delivery of this mix";
        const auto probe = testing::probeMedia(*delivery);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "mpeg4") << "the picture is kept as it was";
        const std::string duration = testing::streamField(probe, "video", 0, "duration");
        ASSERT_FALSE(duration.empty());
        EXPECT_NEAR(std::stod(duration), mix.seconds, 0.05) << "not its own spot's picture";
        EXPECT_FALSE(testing::streamField(probe, "audio", 0, "channels").empty()) << "no sound laid in";
    }

    // Hold Reset as a user does: press, wait past the hold, release.
    std::optional<QPoint> reset;
    waitFor(
        [&] {
            reset = wordOnScreen(screenshot(session, "formats/3-before-reset"), "Reset");
            return reset.has_value();
        },
        20s);
    ASSERT_TRUE(reset) << "Reset cannot be found on the screen";
    const auto x = QString::number(reset->x()), y = QString::number(reset->y());
    tool("xdotool", {"mousemove", "--sync", x, y}, session.environment);
    tool("xdotool", {"mousedown", "1"}, session.environment);
    std::this_thread::sleep_for(1200ms);
    tool("xdotool", {"mouseup", "1"}, session.environment);
    std::this_thread::sleep_for(2000ms);
    screenshot(session, "formats/4-after-reset");
    EXPECT_FALSE(session.application.process.waitForFinished(3000)) << "the program ended on Reset";
    EXPECT_TRUE(geometryOf(session.window, session.environment).has_value()) << "the main window is gone";
}

// How the six files of two spots came to the disk: as `cp -p` leaves them (the
// older v2 picture three days older by its date, every birth the copy's), as a
// plain copy leaves them (every date the copy's, v2 copied last), or without v2.
enum class SpotCopy { keptDates, plainCopy, withoutOlderPicture };

// The hash of each packet of a stream, in order.
std::vector<std::string> packetHashes(const fs::path& file, const std::string& selector) {
    std::vector<std::string> hashes;
    for (const std::string& line : testing::packetDigests(file, selector)) hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// ACME's 30 s ProRes spot (2 s of black first, its stereo mix as guide sound)
// with its stereo and 5.1 mixes (one programme), the older v2 of its picture (another picture,
// the same guide), and BOLT's 20 s spot with its stereo mix, dropped at once:
// both ACME mixes are laid into the v3 picture, BOLT's into its own.
void deliverTwoSpotsInChannelFormats(SpotCopy copy) {
    DesktopSession session;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "delivery";
    fs::create_directories(folder);
    const auto ffmpeg = [](const std::vector<std::string>& arguments) {
        ASSERT_TRUE(testing::runFFmpeg(arguments));
    };
    // A programme whose channels each have a rhythm of their own: no mono question.
    const auto mix = [&](const fs::path& file, int seconds, int channels, double pace) {
        std::string expression;
        for (int c = 0; c < channels; ++c) {
            if (c > 0) expression += "|";
            expression += "0.2*sin(2*PI*" + std::to_string(220 + 110 * c) + "*t)*abs(sin(" + std::to_string(pace + 0.3 * c) +
                          "*t))+0.05*sin(2*PI*" + std::to_string(3000 + 250 * c) + "*t)*gt(sin(" + std::to_string(5 * pace) +
                          "*t)\\,0.6)";
        }
        ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expression + ":s=48000:d=" + std::to_string(seconds), "-c:a",
                "pcm_s24le", file.string()});
    };
    // Low-raster ProRes, black for the first `black` seconds, with the guide sound.
    const auto picture = [&](const fs::path& file, const std::string& source, int seconds, int black, const fs::path& guide) {
        // A fade in shows black before it starts.
        ffmpeg({"-f", "lavfi", "-i", source + "=s=64x48:r=25:d=" + std::to_string(seconds), "-i", guide.string(), "-vf",
                "fade=t=in:st=" + std::to_string(black) + ":d=0.04", "-c:v", "prores_ks", "-profile:v", "0", "-c:a",
                "pcm_s16le", "-shortest", file.string()});
    };
    const fs::path stereo = folder / "ACME_Summer_30s_v3_MIX_ST.wav", surround = folder / "ACME_Summer_30s_v3_MIX_51.wav";
    const fs::path v3 = folder / "ACME_Summer_30s_v3_PIC.mov", v2 = folder / "ACME_Summer_30s_v2_PIC.mov";
    const fs::path bolt = folder / "BOLT_Energy_20s_v1_PIC.mov", boltMix = folder / "BOLT_Energy_20s_v1_MIX_ST.wav";
    mix(stereo, 30, 2, 0.7);
    // The 5.1 carries the stereo's programme on six channels of their own, as
    // a spot's two mixes do: its sound agrees with the picture's guide.
    ffmpeg({"-i", stereo.string(), "-af",
            "pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=0.3*c0+0.3*c1|BL=0.8*c0+0.2*c1|BR=0.2*c0+0.8*c1", "-c:a",
            "pcm_s24le", surround.string()});
    mix(boltMix, 20, 2, 1.3);
    picture(v3, "testsrc", 30, 2, stereo);
    const auto v3Born = std::chrono::steady_clock::now();
    picture(bolt, "testsrc2", 20, 0, boltMix);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<fs::path> dropped{v3, bolt, stereo, surround, boltMix};
    if (copy != SpotCopy::withoutOlderPicture) {
        // Born (and, as a plain copy, written) well after v3: a birth time that says v2 is the newer.
        std::this_thread::sleep_until(v3Born + 3s);
        picture(v2, "smptebars", 30, 2, stereo);
        if (::testing::Test::HasFatalFailure()) return;
        dropped.push_back(v2);
    }
    if (copy == SpotCopy::keptDates) {
        const auto kept = fs::last_write_time(v3) - 24h;
        for (const fs::path& file : {v3, bolt, stereo, surround, boltMix}) fs::last_write_time(file, kept);
        fs::last_write_time(v2, kept - 72h);
    }
    std::set<fs::path> known(dropped.begin(), dropped.end());
    secondStartHandsOver(session, dropped);
    std::this_thread::sleep_for(2000ms);
    screenshot(session, "channel-formats/1-listed");

    // Start's key, and every question answered with its default, until all three are written.
    const std::vector<fs::path> written = startUntilDelivered(session, folder, known, 3, true, 180s);
    screenshot(session, "channel-formats/2-delivered");
    ASSERT_GE(written.size(), 3u) << written.size() << " of three mixes were delivered";
    EXPECT_EQ(written.size(), 3u) << "a mix was delivered twice";
    const std::vector<std::string> v3Packets = packetHashes(v3, "v:0");
    std::map<fs::path, std::vector<std::string>> soundOf;
    for (const auto& [mixFile, pictureFile] : {std::pair{stereo, v3}, std::pair{surround, v3}, std::pair{boltMix, bolt}}) {
        SCOPED_TRACE(mixFile.filename().string());
        const auto delivery = deliveryOf(written, mixFile);
        ASSERT_TRUE(delivery) << "no delivery of this mix";
        EXPECT_EQ(packetHashes(*delivery, "v:0"), packetHashes(pictureFile, "v:0")) << "not its spot's newest picture";
        const std::string seconds = testing::streamField(testing::probeMedia(*delivery), "audio", 0, "duration");
        ASSERT_FALSE(seconds.empty()) << "no sound laid in";
        EXPECT_NEAR(std::stod(seconds), pictureFile == bolt ? 20.0 : 30.0, 0.1);
        soundOf[mixFile] = packetHashes(*delivery, "a:0");
    }
    EXPECT_NE(soundOf[stereo], soundOf[surround]) << "both ACME deliveries carry the same mix";
    if (copy != SpotCopy::withoutOlderPicture) {
        EXPECT_NE(packetHashes(v2, "v:0"), v3Packets) << "the two pictures must differ for this road to tell them apart";
    }
}

TEST(UserRoadDesktop, ASpotsStereoAndSurroundMixesShareItsNewestPictureInACopyThatKeptTheDates) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    deliverTwoSpotsInChannelFormats(SpotCopy::keptDates);
}

TEST(UserRoadDesktop, ASpotsStereoAndSurroundMixesShareItsNewestPictureInAPlainCopy) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    deliverTwoSpotsInChannelFormats(SpotCopy::plainCopy);
}

TEST(UserRoadDesktop, ASpotsStereoAndSurroundMixesShareItsPictureWithoutAnOlderVersion) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    deliverTwoSpotsInChannelFormats(SpotCopy::withoutOlderPicture);
}

// The program's job list as it keeps it for a resume: every queued job that has
// not ended, by its id. Read from the session's settings store, which several
// processes share.
class JobListWatch {
public:
    explicit JobListWatch(const DesktopSession& session) {
        ::tarvello::testing::ScopedEnvironment scoped;
        scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
        store_ = Defaults::suite(std::string(Defaults::standardSuiteName));
    }
    // The jobs listed now; each is remembered among those ever seen.
    std::set<std::string> listed() {
        std::set<std::string> ids;
        const auto value = store_->storedObject(JobRecoveryStore::descriptorsKey);
        if (const auto* data = value ? value->get<DefaultsData>() : nullptr) {
            const auto parsed = nlohmann::json::parse(data->bytes.begin(), data->bytes.end(), nullptr, false);
            if (parsed.is_array())
                for (const auto& descriptor : parsed)
                    if (descriptor.is_object() && descriptor.contains("id") && descriptor["id"].is_string())
                        ids.insert(descriptor["id"].get<std::string>());
        }
        seen_.insert(ids.begin(), ids.end());
        return ids;
    }
    const std::set<std::string>& seen() const { return seen_; }

private:
    std::shared_ptr<Defaults> store_;
    std::set<std::string> seen_;
};

// Every entry of the folder that is none of `known`, hidden ones (a file being written) included.
std::vector<fs::path> newEntries(const fs::path& folder, const std::set<fs::path>& known) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (!known.contains(entry.path())) found.push_back(entry.path());
    return found;
}

// Return is never Start's own key in the main window's lists, boxes and
// controls: not after an alert was answered, nor in a focused combo box (its
// list just closed with Escape), nor after a click on an audio row, a picture
// tile, the empty list below the rows or the processing panel's background, nor
// on the processing section's header reached with Tab from a row. The job list
// stays empty through every Return; Start's own key then queues exactly one
// job, which delivers exactly one movie.
TEST(UserRoadDesktop, AReturnInTheMainWindowsListsAndBoxesStartsNoDelivery) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    if (DesktopSession::missingTool({"tesseract"})) GTEST_SKIP() << "tesseract is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    JobListWatch jobs(session);
    const fs::path folder = session.home.path / "spot";
    const Spot spot = makeSpot(folder, "Spot R");
    const fs::path fake = folder / "Notes.wav";
    { std::ofstream(fake) << "this is a text file, not a sound"; }
    const std::set<fs::path> known{spot.picture, spot.mix, fake};
    secondStartHandsOver(session, {spot.picture, spot.mix, fake});
    // The refusal of the text file, answered; the next Return is no answer to the window below.
    ASSERT_TRUE(waitFor([&] { return visibleWindowNamed("File Cannot Be Added", session.environment).has_value(); }, 30s));
    ASSERT_TRUE(session.answerAlert("Return", 10s));
    ASSERT_TRUE(waitFor([&] { return !visibleWindowNamed("File Cannot Be Added", session.environment); }, 10s));
    std::this_thread::sleep_for(1500ms);
    // Each Return is watched on the job list, where a start shows at once, and in
    // the folder, where even a job already ended leaves its file.
    const auto returns = [&](const char* where) {
        for (int press = 0; press < 2; ++press) {
            tool("xdotool", {"key", "Return"}, session.environment);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_FALSE(waitFor([&] { return !jobs.listed().empty() || !newEntries(folder, known).empty(); }, 3s))
            << "Return " << where << " started a delivery";
    };
    const auto click = [&](const QPoint& at) {
        tool("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}, session.environment);
        tool("xdotool", {"click", "1"}, session.environment);
        std::this_thread::sleep_for(500ms);
    };
    returns("after the alert was answered");
    // The Video box reads "Keep Original" above the Audio box's; the tile names
    // its picture, and the mix's row stands beside the tile, in the audio lane.
    std::map<std::string, QPoint> seen;
    ASSERT_TRUE(waitFor(
        [&] {
            seen = wordsOnScreen(screenshot(session, "return-listed"), {"Keep", "R.mov"});
            return seen.size() == 2;
        },
        60s))
        << "the boxes or the tile are not on the screen";
    const QPoint row = seen["R.mov"] + QPoint(480, -142);
    click(seen["Keep"]);
    tool("xdotool", {"key", "Escape"}, session.environment);
    std::this_thread::sleep_for(500ms);
    returns("in a combo box");
    click(row);
    returns("after a click on an audio row");
    click(seen["R.mov"]);
    returns("after a click on a picture tile");
    click(row + QPoint(0, 220));
    returns("after a click below the rows");
    // Right of the Video box, in the processing panel, no control stands.
    click(seen["Keep"] + QPoint(420, 0));
    returns("after a click on the processing panel's background");
    click(row);
    tool("xdotool", {"key", "Tab"}, session.environment);
    std::this_thread::sleep_for(500ms);
    returns("on the processing section's header after Tab from a row");
    screenshot(session, "return-pressed");
    ASSERT_TRUE(jobs.seen().empty() && newEntries(folder, known).empty()) << "Return queued a job";

    // Start's key, pressed again only while no job has come of it.
    ASSERT_TRUE(pressStartUntil(
        session, [&] { return !jobs.listed().empty() || !newEntries(folder, known).empty(); }, 5s, 90s))
        << "Start's key queued no job";
    // Once the job list is empty again, everything queued has ended.
    ASSERT_TRUE(waitFor([&] { return jobs.listed().empty(); }, 120s)) << "the delivery did not end";
    screenshot(session, "return-delivered");
    // A job short enough may come and go between two looks; its file stays.
    EXPECT_LE(jobs.seen().size(), 1u) << "Start queued more than one job";
    const std::vector<fs::path> written = newDeliveries(folder, known);
    ASSERT_EQ(written.size(), 1u) << "not exactly one delivery";
    EXPECT_EQ(newEntries(folder, known).size(), 1u) << "a file is left beside the delivery";
    waitUntilStill(written.front(), 10s);
    expectPictureWithMix(written.front(), spot);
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

// Three unusable files dropped together (random bytes named like a movie, an
// empty WAV and a WAV that is a header alone): the one alert names each of them.
TEST(UserRoadDesktop, EveryFileOfADropThatIsRefusedIsNamed) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    if (DesktopSession::missingTool({"tesseract"})) GTEST_SKIP() << "tesseract is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "tmp";
    const fs::path noise = folder / "Noise.mov", empty = folder / "Empty.wav", header = folder / "Header.wav";
    {
        std::ofstream out(noise, std::ios::binary);
        std::mt19937 random(120);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(random() & 0xFF));
    }
    { std::ofstream out(empty, std::ios::binary); }
    // A header that announces a second of sound, and nothing after it.
    testing::writePCMWav(header, 48000, 2, 16, std::vector<std::int32_t>(2 * 48000, 0));
    fs::resize_file(header, 44);
    secondStartHandsOver(session, {noise, empty, header});
    std::optional<QString> alert;
    ASSERT_TRUE(waitFor([&] { return (alert = visibleWindowNamed("File Cannot Be Added", session.environment)).has_value(); }, 30s))
        << "nothing was refused";
    // What the alert says, read off the screen; the refusals after a file's inspection join it.
    std::string said;
    const bool named = waitFor(
        [&] {
            said = textOnScreen(screenshot(session, "refused-files"));
            return said.find("Noise.mov") != std::string::npos && said.find("Empty.wav") != std::string::npos &&
                   said.find("Header.wav") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(named) << "the alert says: " << said;
}

// A picture and its mix on a volume nobody may write to, handed to the program,
// and Start's key until the folder chooser shows; none when it did not.
std::optional<QString> bringFolderChooser(const DesktopSession& session, testing::ScratchMount& mount) {
    const fs::path picture = mount.path() / "Spot 30.mov";
    const fs::path mix = mount.path() / "Spot 30 Mix.wav";
    testing::FixtureRecipe recipe = testing::pictureRecipe("mjpeg");
    recipe.videoFrames = 25;
    testing::makeMediaFixture(picture, recipe);
    testing::FixtureRecipe sound;  // a tone of its own on each channel: no mono question
    sound.frames = 48000;
    testing::makeMediaFixture(mix, sound);
    if (!mount.remountReadOnly()) {
        ADD_FAILURE() << "the volume stays writable";
        return std::nullopt;
    }
    secondStartHandsOver(session, {picture, mix});
    // Start waits for the rows' facts: its key again until the chooser shows.
    std::optional<QString> chooser;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    waitFor(
        [&] {
            if ((chooser = visibleWindowNamed("Choose Folder", session.environment))) return true;
            if (std::chrono::steady_clock::now() - lastPress > 2s) {
                session.pressStart();
                lastPress = std::chrono::steady_clock::now();
            }
            return false;
        },
        30s);
    return chooser;
}

// Escape to whichever chooser window is shown, again, until the refusal
// appears. The dialog can still be mapping when it is first seen, and its
// window id may not take keys yet.
bool cancelChooserUntilRefused(const DesktopSession& session) {
    return waitFor(
        [&] {
            if (visibleWindowNamed("Folder Not Writable", session.environment)) return true;
            if (const auto shown = visibleWindowNamed("Choose Folder", session.environment)) {
                tool("xdotool", {"windowactivate", "--sync", *shown}, session.environment);
                tool("xdotool", {"key", "--window", *shown, "Escape"}, session.environment);
                // A completion list open over a typed name may take the keys sent
                // to the window: pressed as a user would, the key closes it first.
                tool("xdotool", {"key", "Escape"}, session.environment);
                std::this_thread::sleep_for(300ms);
            }
            return false;
        },
        20s);
}

// Start with the picture and its mix in a folder nobody may write to brings
// the folder chooser; cancelling it says that nothing was written.
TEST(UserRoadDesktop, AReadOnlyDestinationBringsTheFolderChooserAndItsCancelIsShown) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    auto mount = testing::ScratchMount::make(session.home.path / "Delivery", "16m");
    if (!mount) GTEST_SKIP() << "no volume can be mounted here";
    const auto chooser = bringFolderChooser(session, *mount);
    EXPECT_TRUE(chooser) << "Start did not ask for a folder it may write to";
    if (!chooser) {
        screenshot(session, "no-chooser");
        return;
    }
    EXPECT_TRUE(cancelChooserUntilRefused(session)) << "the cancelled chooser ended in silence";
    if (::testing::Test::HasFailure()) screenshot(session, "no-refusal");
    EXPECT_FALSE(fs::exists(mount->path() / "Spot 30 Mix.mov"));
}

// A DTS WAV of about 4 GB: three seconds of IEC 61937 bursts, then silence as
// a sparse hole (the padding between bursts), which the decoder reads to its
// end for many seconds and which takes no room on the disk.
bool makeLongCodedWav(const fs::path& wav) {
    const fs::path seed = wav.string() + ".seed.wav";
    if (!testing::makeCodedSoundWav(seed, {"dca", true, 48000, 3})) return false;
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(seed);
    // The fmt and data chunks of the seed.
    std::string format, bursts;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = std::uint8_t(bytes[at + 4]) | std::uint8_t(bytes[at + 5]) << 8 |
                                   std::uint8_t(bytes[at + 6]) << 16 | std::uint32_t(std::uint8_t(bytes[at + 7])) << 24;
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt ") format = bytes.substr(at, 8 + size);
        if (id == "data") bursts = bytes.substr(at + 8, std::min<std::size_t>(size, bytes.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    if (format.empty() || bursts.empty()) return false;
    const std::uint32_t dataSize = 4'000'000'000u;
    const auto word = [](std::uint32_t value) {
        std::string text(4, '\0');
        for (int i = 0; i < 4; ++i) text[std::size_t(i)] = char(value >> (8 * i));
        return text;
    };
    {
        std::ofstream out(wav, std::ios::binary);
        out << "RIFF" << word(std::uint32_t(4 + format.size() + 8 + dataSize)) << "WAVE" << format << "data"
            << word(dataSize) << bursts;
        if (!out) return false;
    }
    std::error_code error;
    fs::resize_file(wav, 12 + format.size() + 8 + dataSize, error);
    return !error;
}

// Processor seconds the process has used.
double processorSeconds(qint64 pid) {
    const std::string stat = testing::readProcessFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t after = stat.rfind(") ");
    if (after == std::string::npos) return 0;
    const QStringList fields = QString::fromStdString(stat.substr(after + 2)).split(' ');
    return fields.size() > 12 ? (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK)) : 0;
}

// Quitting while a dropped coded WAV is still being decoded, by the quit key
// or by closing the main window: the decode stops and the program ends within
// a second of a processor, with status 0. Counted in the program's processor
// time, which the way a close takes through a busy display and window manager
// does not stretch; a decode run on to its end spends many seconds of it.
// The window is closed by the window manager's close request (what its title
// bar's button and a task bar send): alt+F4 pressed through the X test
// extension was dropped by openbox beside busy processes about once in fifty
// (no key at the window, no close at the program, the program idle, a second
// press a minute later closing it at once).
TEST(UserRoadDesktop, QuittingWhileACodedWavStillLoadsEndsWithinASecond) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    for (const char* key : {"ctrl+q", "close"}) {
        SCOPED_TRACE(key);
        // Only the close way needs the window manager's close request; the key way runs without it.
        if (std::string_view(key) == "close")
            if (const auto missing = DesktopSession::missingTool({"wmctrl"})) GTEST_SKIP() << *missing << " is not installed";
        DesktopSession session;
        std::optional<WindowGeometry> mainWindow;
        session.start(mainWindow);
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path wav = session.home.path / "tmp" / "Reel 1 DTS.wav";
        ASSERT_TRUE(makeLongCodedWav(wav));
        const qint64 pid = session.application.process.processId();
        secondStartHandsOver(session, {wav});
        // Decoding: the program has spent a second and a half of a processor on it,
        // however little of one a busy machine leaves it at a time.
        const double handedOver = processorSeconds(pid);
        bool decoding = false;
        for (int i = 0; i < 120 && !decoding; ++i) {
            std::this_thread::sleep_for(500ms);
            decoding = processorSeconds(pid) - handedOver > 1.5;
        }
        ASSERT_TRUE(decoding) << "the program never set to decode the WAV";
        tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
        const auto pressed = std::chrono::steady_clock::now();
        const double atTheKey = processorSeconds(pid);
        if (std::string_view(key) == "close")
            ASSERT_TRUE(tool("wmctrl", {"-i", "-c", session.window}, session.environment)) << "wmctrl could not ask for the close";
        else
            tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", key}, session.environment);
        // Its processor time as last read before it ended.
        double spent = atTheKey;
        while (!session.application.process.waitForFinished(10)) {
            spent = std::max(spent, processorSeconds(pid));
            // A close lost on the way leaves the program idle with its window up; a hang at the end does not.
            ASSERT_LT(std::chrono::steady_clock::now() - pressed, 60s)
                << "still running a minute after the key, "
                << (session.shownWindowCount() > 0 ? "its window shown" : "no window shown")
                << "; its main thread: " << testing::waits::mainThreadStack(pid_t(pid), 12);
        }
        const auto took = std::chrono::steady_clock::now() - pressed;
        EXPECT_LE(spent - atTheKey, 1.0) << "processor seconds after the key, in "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(session.application.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(session.application.process.exitCode(), 0);
    }
}

// The end of the program by a termination signal, as a logout sends it, while
// Start's folder chooser is up: it ends at once with status 0, the chooser
// answered as its cancel and the admission waiting on it gone, nothing written.
TEST(UserRoadDesktop, ASignalWhileTheFolderChooserIsUpEndsTheProgramAtOnce) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    auto mount = testing::ScratchMount::make(session.home.path / "Delivery", "16m");
    if (!mount) GTEST_SKIP() << "no volume can be mounted here";
    ASSERT_TRUE(bringFolderChooser(session, *mount)) << "Start did not ask for a folder it may write to";
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid_t(session.application.process.processId()), SIGTERM);
    ASSERT_TRUE(session.application.process.waitForFinished(30000)) << "still running 30 s after the signal";
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LE(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(session.application.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(session.application.process.exitCode(), 0);
    EXPECT_FALSE(fs::exists(mount->path() / "Spot 30 Mix.mov"));
}

// A writable folder typed into the chooser does not hold the destination: it is
// not taken, and an alert over the chooser says so, naming the folder.
TEST(UserRoadDesktop, AWritableFolderTypedIntoTheFolderChooserIsRefusedAloud) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    if (DesktopSession::missingTool({"tesseract"})) GTEST_SKIP() << "tesseract is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    auto mount = testing::ScratchMount::make(session.home.path / "Delivery", "16m");
    if (!mount) GTEST_SKIP() << "no volume can be mounted here";
    const fs::path elsewhere = session.home.path / "Writable Elsewhere";
    fs::create_directories(elsewhere);
    const auto chooser = bringFolderChooser(session, *mount);
    ASSERT_TRUE(chooser) << "Start did not ask for a folder it may write to";
    std::this_thread::sleep_for(1000ms);
    const QString typed = QString::fromStdString(elsewhere.string());
    std::optional<QString> refusal;
    const bool refused = waitFor(
        [&] {
            if ((refusal = visibleWindowNamed("Folder Not Taken", session.environment))) return true;
            const auto shown = visibleWindowNamed("Choose Folder", session.environment);
            if (!shown) return false;
            tool("xdotool", {"windowactivate", "--sync", *shown}, session.environment);
            // The name field: everything in it replaced by the typed folder, then Return.
            tool("xdotool", {"key", "--window", *shown, "--clearmodifiers", "ctrl+a"}, session.environment);
            tool("xdotool", {"type", "--window", *shown, "--delay", "5", typed}, session.environment);
            tool("xdotool", {"key", "--window", *shown, "Return"}, session.environment);
            // Typed again before the alert is up, the next Return would answer it.
            return waitFor([&] { return (refusal = visibleWindowNamed("Folder Not Taken", session.environment)).has_value(); },
                           15s);
        },
        60s);
    ASSERT_TRUE(refused) << "the typed folder was ignored without a word";
    // It names the typed folder: the alert alone read off the screen, magnified, so
    // that the chooser's field, which shows the name too, does not count.
    std::string said;
    const auto readsRefusal = [&] {
        return said.find("Writable Elsewhere") != std::string::npos && said.find("does not hold the output") != std::string::npos;
    };
    // One reading takes tens of seconds on a busy two-core machine, and the
    // first may catch the alert before it is painted: room for a few.
    std::string unread;
    waitFor(
        [&] {
            const auto shown = visibleWindowNamed("Folder Not Taken", session.environment);
            if (!shown) return unread = "the alert is gone", false;
            refusal = shown;
            const auto frame = geometryOf(*refusal, session.environment);
            if (!frame) return unread = "the alert has no geometry", false;
            const fs::path picture = screenshot(session, "typed-folder");
            const fs::path alert = picture.parent_path() / "typed-folder-alert.png";
            const auto cropped = testing::runTool(
                {testing::ffmpegTool().string(), "-v", "error", "-y", "-i", picture.string(), "-vf",
                 "crop=" + std::to_string(frame->width) + ":" + std::to_string(frame->height) + ":" +
                     std::to_string(frame->x) + ":" + std::to_string(frame->y),
                 alert.string()},
                30s);
            if (cropped.exitCode != 0) return unread = "the crop failed: " + cropped.output, false;
            said = textOnScreen(alert);
            return readsRefusal();
        },
        120s);
    EXPECT_NE(said.find("does not hold the output"), std::string::npos) << "the alert says: " << said << unread;
    EXPECT_NE(said.find("Writable Elsewhere"), std::string::npos) << "the alert says: " << said << unread;
    // Answered, the chooser is still there; cancelled, nothing was written anywhere.
    // A key sent before the alert takes keys is lost, and the chooser under it takes none.
    const auto alertGone = [&] { return !visibleWindowNamed("Folder Not Taken", session.environment).has_value(); };
    EXPECT_TRUE(waitFor([&] { return alertGone() || (session.answerAlert("Return", 5s) && waitFor(alertGone, 2s)); }, 30s))
        << "the alert was not answered";
    const bool cancelled = cancelChooserUntilRefused(session);
    EXPECT_TRUE(cancelled) << "the cancelled chooser ended in silence";
    if (!cancelled) screenshot(session, "typed-folder-no-refusal");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(mount->path() / "Spot 30 Mix.mov"));
}

// Quit while a queue of spots is being delivered, as the question allows, and
// start again: the main window stands where it stood, the queue is offered,
// Resume delivers the rest, and every spot is delivered exactly once.
TEST(UserRoadDesktop, AQueueLeftByAQuitIsResumedAtTheNextStartAndEverySpotIsDeliveredOnce) {
    if (desktopToolsMissing()) GTEST_SKIP() << "the X tools are not installed";
    DesktopSession session;
    // Pictures converted on the way: a queue that takes a while.
    presetSetting(session, "processing.video", "h480");
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "queue";
    std::vector<Spot> spots;
    std::set<fs::path> known;
    std::vector<fs::path> dropped;
    int seconds = 0;
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliett",
                             "Kilo", "Lima"}) {
        // Each of its own length, so that every mix finds its picture, and
        // long enough together that an idle machine is still converting them
        // when the quit is answered (one to twelve seconds were all written).
        seconds += 4;
        spots.push_back(makeSpot(folder, std::string("Reel ") + name, seconds));
        for (const fs::path& file : {spots.back().picture, spots.back().mix}) {
            known.insert(file);
            dropped.push_back(file);
        }
    }
    // Where the window manager shows the main window: the next start puts it there again.
    const auto frameBefore = session.frameOfWindow();
    ASSERT_TRUE(frameBefore);
    secondStartHandsOver(session, dropped);
    std::this_thread::sleep_for(2s);

    // Start's key until the first spot is written, and at once the quit's key.
    ASSERT_TRUE(pressStartUntil(session, [&] { return newDelivery(folder, known).has_value(); }, 3s, 90s))
        << "Start delivered nothing";
    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", "ctrl+q"}, session.environment);
    std::optional<QString> question;
    const bool asked = waitFor([&] { return (question = session.shownAlert()).has_value(); }, 10s);
    screenshot(session, "quit/1-question");
    ASSERT_TRUE(asked) << "no question before quitting; " << newDeliveries(folder, known).size() << " of "
                       << spots.size() << " written, the program "
                       << (session.application.process.state() == QProcess::NotRunning ? "ended" : "runs");
    // Cancel is the default: the user takes Quit, the next button. The keys
    // are typed into the question once it has the focus, as a user types
    // them: a Tab sent to the window by its id was now and then lost, and
    // the space then took Cancel.
    tool("xdotool", {"windowactivate", "--sync", *question}, session.environment);
    tool("xdotool", {"key", "--clearmodifiers", "Tab"}, session.environment);
    tool("xdotool", {"key", "--clearmodifiers", "space"}, session.environment);
    // Quitting cancels the running conversions and waits for their tools: on a
    // machine busy with other tests that takes a while.
    const bool quit = session.application.process.waitForFinished(90000);
    if (!quit) screenshot(session, "quit/1-not-quit");
    ASSERT_TRUE(quit) << "the program did not quit; its question " << (session.shownAlert() ? "still shows" : "is gone");
    std::vector<fs::path> written = newDeliveries(folder, known);
    ASSERT_LT(written.size(), spots.size()) << "nothing was left to resume";

    std::optional<WindowGeometry> again;
    session.startAgain(again);
    if (::testing::Test::HasFatalFailure()) return;
    const auto frameAfter = session.frameOfWindow();
    ASSERT_TRUE(frameAfter);
    EXPECT_EQ(std::pair(frameAfter->x, frameAfter->y), std::pair(frameBefore->x, frameBefore->y))
        << "the main window moved between starts";
    ASSERT_TRUE(waitFor([&] { return session.shownAlert().has_value(); }, 30s)) << "the next start offered nothing";
    screenshot(session, "quit/2-offered");
    // Resume is the offer's default.
    ASSERT_TRUE(session.answerAlert("Return", 10s));
    written = startUntilDelivered(session, folder, known, spots.size(), false, 180s);
    screenshot(session, "quit/3-resumed");
    EXPECT_EQ(written.size(), spots.size()) << "not every spot was delivered once";
    for (const Spot& spot : spots) {
        const auto count = std::count_if(written.begin(), written.end(), [&](const fs::path& file) {
            return file.stem().string().starts_with(spot.mix.stem().string());
        });
        EXPECT_EQ(count, 1) << spot.mix.filename();
    }
}

}  // namespace
}  // namespace tarvello
