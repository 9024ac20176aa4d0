// The inserts window and the player window in the real program on a virtual
// X display, driven by pointer and keys: a chain is built by search, drag and
// bypass, each edit one undo step; the next delivery runs through it, compared
// with the reference renderer lv2apply.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QtGui/QImage>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"
#include "support/PrivatePulseServer.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::desktop;

constexpr const char* overdriveURI = "http://plugin.org.uk/swh-plugins/foverdrive";
constexpr const char* foldoverURI = "http://plugin.org.uk/swh-plugins/foldover";

// Two installed plug-ins whose order is heard (both bend the curve), copied
// into a plug-in folder of their own so that the scan finds only them. It lies
// in the build tree: the plug-in sandbox refuses folders under /tmp.
std::optional<fs::path> pluginFolder() {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const fs::path folder = fs::path(build ? build : ".") / "test-output" / "InsertsPlayerDesktop" / "lv2";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* bundle : {"foverdrive-swh.lv2", "foldover-swh.lv2"}) {
        const fs::path from = fs::path("/usr/lib/lv2") / bundle;
        if (!fs::exists(from)) return std::nullopt;
        fs::copy(from, folder / bundle, fs::copy_options::recursive);
    }
    return folder;
}

std::optional<QString> visibleWindowNamed(const QString& title, const QProcessEnvironment& environment) {
    const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, environment);
    if (!found || found->trimmed().isEmpty()) return std::nullopt;
    return found->trimmed().split('\n').last();
}

// Settings for the program, stored before it starts.
void programSettings(const DesktopSession& session, const std::function<void(Defaults&)>& write) {
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    write(*Defaults::suite(std::string(Defaults::standardSuiteName)));
}

// The chain the program stored, in one line: "on:" or "off:", then each
// slot's unit ("-" when empty, "(name)" when bypassed).
std::string storedChain(const DesktopSession& session) {
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    const auto chain = InsertsLivePersistence::persistedActive(*Defaults::suite(std::string(Defaults::standardSuiteName)));
    std::string line = chain.enabled ? "on:" : "off:";
    for (std::size_t i = 0; i < chain.slots.size(); ++i) {
        const auto& slot = chain.slots[i];
        line += (i ? "," : "") + (!slot.component ? std::string("-") : slot.bypassed ? "(" + slot.name + ")" : slot.name);
    }
    return line;
}

// lv2apply's render of `input` through `uris` one after the other, read back.
std::vector<float> referenceChain(const fs::path& input, const std::vector<std::string>& uris, const fs::path& folder,
                                  const std::string& lv2Path) {
    fs::path current = input;
    for (std::size_t i = 0; i < uris.size(); ++i) {
        const fs::path next = folder / ("reference-" + std::to_string(i) + ".wav");
        ChildProcess::Options options;
        options.arguments = {"-i", current.string(), "-o", next.string(), uris[i]};
        options.environment = std::vector<std::string>{"LV2_PATH=" + lv2Path, "PATH=/usr/bin:/bin"};
        const auto exit = ChildProcess::launch("/usr/bin/lv2apply", options)->wait(std::chrono::seconds(60));
        EXPECT_TRUE(exit && !exit->signalled && exit->value == 0) << uris[i];
        current = next;
    }
    return SampleReader(current).readAll();
}

// A new picture file in the folder that is none of `known`, read once it stands still.
std::optional<fs::path> awaitDelivery(const fs::path& folder, const std::set<fs::path>& known,
                                      const std::function<void()>& press) {
    std::optional<fs::path> written;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    while (!written && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const fs::path& path = entry.path();
            if (!known.contains(path) && entry.is_regular_file() && !path.filename().string().starts_with(".") &&
                path.extension() == ".mov")
                written = path;
        }
        if (!written && std::chrono::steady_clock::now() - lastPress > 3s) {
            press();
            lastPress = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(200ms);
    }
    if (!written) return std::nullopt;
    waitUntilStill(*written, 10s);
    return written;
}

struct InsertsDesktop {
    DesktopSession session;
    QString inserts;
    std::optional<WindowGeometry> insertsFrame;

    fs::path shot(const std::string& name) const { return session.screenshot("InsertsPlayerDesktop", name); }
    void key(const QString& window, const QString& keys) const {
        tool("xdotool", {"windowactivate", "--sync", window}, session.environment);
        // Through the X test extension, to the focused window: a key sent to a
        // window has been seen to stay down and repeat.
        tool("xdotool", {"key", "--clearmodifiers", keys}, session.environment);
    }
    void click(int x, int y) const {
        tool("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y)}, session.environment);
        std::this_thread::sleep_for(150ms);
        tool("xdotool", {"click", "1"}, session.environment);
    }
    // A point of the inserts window's content.
    void clickInserts(int x, int y) const { click(insertsFrame->x + x, insertsFrame->y + y); }
    // The middle of the slot row at `index`, in the content.
    static int rowY(int index) { return 130 + 52 * index; }
    // Waits until the stored chain reads `expected`.
    bool chainReads(const std::string& expected, std::string& last) const {
        return waitFor([&] { return (last = storedChain(session)) == expected; }, 15s);
    }
    // Picks the unit found by `search` for the empty slot at `index`: the
    // picker opens on a click, takes the text, and the list takes the pick.
    void pick(int index, const QString& search) {
        clickInserts(200, rowY(index));
        std::this_thread::sleep_for(1500ms);
        shot("picker-" + search.toStdString());
        tool("xdotool", {"type", "--delay", "40", search}, session.environment);
        std::this_thread::sleep_for(500ms);
        shot("pick-" + search.toStdString());
        tool("xdotool", {"key", "Tab", "Down", "Return"}, session.environment);
        std::this_thread::sleep_for(1500ms);
    }
    // Drags the slot at `from` by its name until the pointer stands over row `to`.
    void drag(int from, int to) const {
        const int x = insertsFrame->x + 200;
        tool("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(insertsFrame->y + rowY(from))},
             session.environment);
        tool("xdotool", {"mousedown", "1"}, session.environment);
        const int step = to > from ? 4 : -4;
        for (int y = rowY(from); (step > 0 ? y <= rowY(to) : y >= rowY(to)); y += step) {
            tool("xdotool", {"mousemove", QString::number(x), QString::number(insertsFrame->y + y)}, session.environment);
            std::this_thread::sleep_for(15ms);
        }
        std::this_thread::sleep_for(300ms);
        tool("xdotool", {"mouseup", "1"}, session.environment);
    }
    // The main window's text as read from the screen.
    std::string mainWindowText(const std::string& name) const {
        const fs::path picture = shot(name);
        const auto frame = geometryOf(session.window, session.environment);
        if (!frame) return {};
        const fs::path crop = picture.parent_path() / (name + "-main.png");
        testing::runTool({testing::ffmpegTool().string(), "-v", "error", "-y", "-i", picture.string(), "-vf",
                 "crop=" + std::to_string(frame->width) + ":" + std::to_string(frame->height) + ":" +
                     std::to_string(frame->x) + ":" + std::to_string(frame->y) + ",scale=iw*3:ih*3",
                 crop.string()},
                30s);
        return testing::runTool({"/usr/bin/tesseract", crop.string(), "-"}, 60s).output;
    }
    // The active window when it is neither the main nor the inserts window: an alert.
    std::optional<QString> alert() const {
        const auto active = tool("xdotool", {"getactivewindow"}, session.environment);
        if (!active) return std::nullopt;
        const QString window = active->trimmed();
        if (window.isEmpty() || window == session.window || window == inserts) return std::nullopt;
        return window;
    }
    // Opens the inserts window by its key in the main window.
    bool openInserts() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            key(session.window, "ctrl+alt+i");
            if (waitFor([&] { return (inserts = visibleWindowNamed("Inserts", session.environment).value_or("")) != ""; },
                        3s))
                break;
        }
        if (inserts.isEmpty()) return false;
        return waitFor([&] { return (insertsFrame = geometryOf(inserts, session.environment)).has_value(); }, 10s);
    }
};

TEST(InsertsPlayerDesktop, AChainBuiltByPointerIsUndoneStepByStepAndTheNextDeliveryRunsThroughIt) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "lv2apply"}))
        GTEST_SKIP() << *missing << " is not installed";
    InsertsDesktop desk;
    const auto plugins = pluginFolder();
    if (!plugins) GTEST_SKIP() << "the swh plug-ins are not installed";
    // Plug-ins of other makers than the program's own are offered.
    programSettings(desk.session, [](Defaults& settings) { settings.set(AudioUnitScan::appleOnlyKey, false); });
    std::optional<WindowGeometry> settled;
    const std::string lv2 = plugins->string();
    desk.session.start(settled, {{"LV2_PATH", lv2.c_str()}});
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(desk.openInserts()) << "the inserts window did not open";
    // Out of the main window's way, so that its status line shows.
    tool("xdotool", {"windowmove", "--sync", desk.inserts, "1300", "120"}, desk.session.environment);
    ASSERT_TRUE(waitFor([&] { return (desk.insertsFrame = geometryOf(desk.inserts, desk.session.environment)) &&
                                     desk.insertsFrame->x >= 1300; }, 10s));
    std::this_thread::sleep_for(2s);
    desk.shot("1-inserts-open");
    std::string last;
    desk.clickInserts(409, 34);  // the chain's switch
    EXPECT_TRUE(desk.chainReads("on:-,-,-,-,-,-", last)) << last;
    desk.pick(0, "foldover");
    desk.shot("2-picked");
    EXPECT_TRUE(desk.chainReads("on:Foldover distortion,-,-,-,-,-", last)) << last;
    desk.pick(1, "overdrive");
    EXPECT_TRUE(desk.chainReads("on:Foldover distortion,Fast overdrive,-,-,-,-", last)) << last;
    desk.pick(2, "foldover");
    EXPECT_TRUE(desk.chainReads("on:Foldover distortion,Fast overdrive,Foldover distortion,-,-,-", last)) << last;
    // One drag over two rows is one edit.
    desk.drag(1, 0);
    EXPECT_TRUE(desk.chainReads("on:Fast overdrive,Foldover distortion,Foldover distortion,-,-,-", last)) << last;
    desk.clickInserts(40, InsertsDesktop::rowY(2));  // the power button
    const std::vector<std::string> steps{
        "off:-,-,-,-,-,-",
        "on:-,-,-,-,-,-",
        "on:Foldover distortion,-,-,-,-,-",
        "on:Foldover distortion,Fast overdrive,-,-,-,-",
        "on:Foldover distortion,Fast overdrive,Foldover distortion,-,-,-",
        "on:Fast overdrive,Foldover distortion,Foldover distortion,-,-,-",
        "on:Fast overdrive,Foldover distortion,(Foldover distortion),-,-,-",
    };
    ASSERT_TRUE(desk.chainReads(steps.back(), last)) << last;
    desk.shot("3-chain");
    const std::string status = desk.mainWindowText("3-chain");
    EXPECT_NE(status.find("2 inserts active"), std::string::npos) << status;

    // Every edit is one step back, and one step forward again.
    for (std::size_t i = steps.size() - 1; i-- > 0;) {
        desk.key(desk.inserts, "ctrl+z");
        EXPECT_TRUE(desk.chainReads(steps[i], last)) << "undo to step " << i << ": " << last;
    }
    for (std::size_t i = 1; i < steps.size(); ++i) {
        desk.key(desk.inserts, "ctrl+shift+z");
        EXPECT_TRUE(desk.chainReads(steps[i], last)) << "redo to step " << i << ": " << last;
    }

    // A spot started now is delivered through the chain as it stands.
    const fs::path folder = desk.session.home.path / "spot";
    fs::create_directories(folder);
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    picture.videoFrames = 25;
    testing::makeMediaFixture(folder / "Spot.mov", picture);
    {
        std::vector<float> tone(48000);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.6f * float(std::sin(2 * M_PI * 440.0 * double(i) / 48000));
        InsertsOutputFile mix(folder / "Spot mix.wav", 48000, 1);
        mix.write(tone);
        mix.finish();
    }
    const std::vector<float> expected =
        referenceChain(folder / "Spot mix.wav", {overdriveURI, foldoverURI}, plugins->parent_path(), lv2);
    secondStartHandsOver(desk.session, {folder / "Spot.mov", folder / "Spot mix.wav"});
    std::this_thread::sleep_for(1500ms);
    desk.shot("4-listed");
    // A mono mix is asked about before it starts: it is processed anyway.
    const auto delivery = awaitDelivery(folder, {folder / "Spot.mov"}, [&] {
        const auto alert = desk.alert();
        if (alert) desk.key(*alert, "Return");
        else desk.key(desk.session.window, "ctrl+b");
    });
    desk.shot("4-delivered");
    ASSERT_TRUE(delivery) << "no delivery";
    const std::vector<float> delivered = SampleReader(*delivery).readAll();
    ASSERT_EQ(delivered.size(), expected.size());
    const auto worstDifference = [&](const std::vector<float>& other) {
        double worst = 0;
        for (std::size_t i = 0; i < std::min(delivered.size(), other.size()); ++i)
            worst = std::max(worst, double(std::abs(delivered[i] - other[i])));
        return worst;
    };
    EXPECT_LT(worstDifference(expected), 1e-4) << "the delivery is not the chain's render";
    // The order is heard: the chain before the drag would have sounded otherwise.
    fs::create_directories(plugins->parent_path() / "undragged");
    EXPECT_GT(worstDifference(referenceChain(folder / "Spot mix.wav", {foldoverURI, overdriveURI},
                                             plugins->parent_path() / "undragged", lv2)),
              1e-3);
}

// The share of pixels that differ between the same rectangle of two screenshots.
double changedShare(const fs::path& first, const fs::path& second, const WindowGeometry& area) {
    const QImage a(QString::fromStdString(first.string())), b(QString::fromStdString(second.string()));
    if (a.isNull() || b.isNull() || a.size() != b.size()) return -1;
    int changed = 0, all = 0;
    for (int y = area.y; y < area.y + area.height && y < a.height(); ++y)
        for (int x = area.x; x < area.x + area.width && x < a.width(); ++x, ++all)
            if (a.pixel(x, y) != b.pixel(x, y)) ++changed;
    return all ? double(changed) / all : -1;
}

// Root mean square of the interleaved samples from `skip` on.
double levelOf(const std::vector<float>& samples, std::size_t skip) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = skip; i < samples.size(); ++i, ++count) sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0;
}

// The player plays the selected file to the sound server, its picture moves
// while it plays, and Space pauses it.
TEST(InsertsPlayerDesktop, ThePlayerPlaysTheSelectedFileToTheSinkAndSpacePausesIt) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "parec"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    testing::PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "the sound server did not start";
    InsertsDesktop desk;
    const std::string server = pulse.server();
    programSettings(desk.session, [](Defaults& settings) { settings.set("inserts.postInsertPlayerEnabled", true); });
    std::optional<WindowGeometry> settled;
    desk.session.start(settled, {{"PULSE_SERVER", server.c_str()}});
    if (::testing::Test::HasFatalFailure()) return;

    // Three seconds of two tones, one a channel, so that nothing asks about
    // mono; the left one rises an octave each second, so a passage is told by its pitch.
    const fs::path folder = desk.session.home.path / "sound";
    fs::create_directories(folder);
    {
        std::vector<float> tones(2 * 3 * 48000);
        for (std::size_t i = 0; i < tones.size() / 2; ++i) {
            const double second = std::floor(double(i) / 48000);
            tones[2 * i] = 0.4f * float(std::sin(2 * M_PI * 440.0 * std::exp2(second) * double(i) / 48000));
            tones[2 * i + 1] = 0.4f * float(std::sin(2 * M_PI * 660.0 * double(i) / 48000));
        }
        InsertsOutputFile file(folder / "Tones.wav", 48000, 2);
        file.write(tones);
        file.finish();
    }
    secondStartHandsOver(desk.session, {folder / "Tones.wav"});
    std::this_thread::sleep_for(1500ms);
    const auto main = geometryOf(desk.session.window, desk.session.environment);
    ASSERT_TRUE(main);
    desk.click(main->x + main->width * 70 / 100, main->y + 100);  // selects the file's row
    std::optional<QString> player;
    ASSERT_TRUE(waitFor([&] {
        desk.key(desk.session.window, "ctrl+alt+p");
        return waitFor([&] { return (player = visibleWindowNamed("Player", desk.session.environment)).has_value(); }, 3s);
    }, 30s)) << "the player window did not open";
    std::optional<WindowGeometry> frame;
    ASSERT_TRUE(waitFor([&] { return (frame = geometryOf(*player, desk.session.environment)).has_value(); }, 10s));
    std::this_thread::sleep_for(3s);  // it prepares the file by itself

    testing::PrivatePulseServer::Recording playing(pulse, "tarvello_a", folder / "playing.raw");
    desk.key(*player, "space");
    std::this_thread::sleep_for(1200ms);
    const fs::path first = desk.shot("player-playing-1");
    std::this_thread::sleep_for(300ms);
    const fs::path second = desk.shot("player-playing-2");
    const auto heard = playing.finish();
    EXPECT_GT(levelOf(heard, 0), 0.05) << "nothing reached the sink";
    EXPECT_GT(changedShare(first, second, *frame), 0.001) << "the player's picture stood still while it played";
    // The spectrum fills the lower part of the window while it plays.
    const WindowGeometry spectrum{frame->x + 40, frame->y + 270, frame->width - 80, 130};
    EXPECT_GT(changedShare(first, second, spectrum), 0.01) << "the spectrum did not move";

    desk.key(*player, "space");
    std::this_thread::sleep_for(2500ms);  // held peaks fall away
    testing::PrivatePulseServer::Recording paused(pulse, "tarvello_a", folder / "paused.raw");
    std::this_thread::sleep_for(800ms);
    desk.shot("player-paused");
    const auto silence = paused.finish();
    EXPECT_LT(levelOf(silence, 0), 0.001) << "the player went on after Space";

    // A loop dragged over the first three quarters of the first second repeats:
    // the higher tones of the later seconds are never heard.
    const int waveformY = frame->y + 101, left = frame->x + 32, right = frame->x + frame->width - 32;
    const int loopEnd = left + (right - left) * 3 / 4 / 3;
    tool("xdotool", {"mousemove", "--sync", QString::number(left + 4), QString::number(waveformY)}, desk.session.environment);
    tool("xdotool", {"mousedown", "1"}, desk.session.environment);
    for (int x = left + 4; x <= loopEnd; x += 6) {
        tool("xdotool", {"mousemove", QString::number(x), QString::number(waveformY)}, desk.session.environment);
        std::this_thread::sleep_for(15ms);
    }
    tool("xdotool", {"mouseup", "1"}, desk.session.environment);
    std::this_thread::sleep_for(1500ms);
    desk.shot("player-loop");
    testing::PrivatePulseServer::Recording looping(pulse, "tarvello_a", folder / "looping.raw");
    desk.key(*player, "space");
    std::this_thread::sleep_for(2500ms);
    const auto looped = looping.finish();
    desk.key(*player, "space");
    // The left channel's pitch in windows of 50 ms, from its zero crossings.
    int heardWindows = 0;
    double highest = 0;
    for (std::size_t start = 0; start + 2 * 2400 <= looped.size(); start += 2 * 2400) {
        int crossings = 0;
        double power = 0;
        for (std::size_t i = start + 2; i < start + 2 * 2400; i += 2) {
            crossings += (looped[i - 2] < 0) != (looped[i] < 0);
            power += double(looped[i]) * looped[i];
        }
        if (power / 2400 < 0.01) continue;  // the seams and the start
        ++heardWindows;
        highest = std::max(highest, crossings / 2.0 / 0.05);
    }
    EXPECT_GT(heardWindows, 30) << "the loop was not played";
    EXPECT_LT(highest, 600) << "the player went past the loop's end";
}

}  // namespace
}  // namespace tarvello
