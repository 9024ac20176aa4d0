// The inserts window and the player window in the real program on a virtual
// X display, driven by pointer and keys: a chain is built by search, drag and
// bypass, each edit one undo step; the next delivery runs through it, compared
// with the reference renderer lv2apply. The player plays to a private sound
// server, switches between two chains and compares them blind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QtGui/QImage>

#include <nlohmann/json.hpp>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "UI/DesktopSession.h"
#include "UI/ReferenceImages.h"
#include "support/MediaFixtures.h"
#include "support/PrivatePulseServer.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::desktop;
using nlohmann::json;

constexpr const char* overdriveURI = "http://plugin.org.uk/swh-plugins/foverdrive";
constexpr const char* foldoverURI = "http://plugin.org.uk/swh-plugins/foldover";

// Installed plug-in bundles copied into a plug-in folder of their own, so
// that the scan finds only them. It lies in the build tree: the plug-in
// sandbox refuses folders under /tmp.
std::optional<fs::path> pluginFolder(const std::string& name, std::initializer_list<const char*> bundles) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const fs::path folder = fs::path(build ? build : ".") / "test-output" / "InsertsPlayerDesktop" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* bundle : bundles) {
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

// A new file of the extension in the folder that is none of `known`.
std::optional<fs::path> newFileIn(const fs::path& folder, const std::set<fs::path>& known, const std::string& extension) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path& path = entry.path();
        if (!known.contains(path) && entry.is_regular_file() && !path.filename().string().starts_with(".") &&
            path.extension() == extension)
            return path;
    }
    return std::nullopt;
}

// That new file, read once it stands still; `press` starts it again every few
// seconds until it shows, and `answer` (when given) answers at once what the
// start asks, saying whether it did.
std::optional<fs::path> awaitDelivery(const fs::path& folder, const std::set<fs::path>& known, const std::string& extension,
                                      const std::function<void()>& press, const std::function<bool()>& answer = {}) {
    std::optional<fs::path> written;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    while (!(written = newFileIn(folder, known, extension)) && std::chrono::steady_clock::now() < deadline) {
        if (answer && answer()) {
            lastPress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastPress > 3s) {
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
    // A control the program says it shows, in its window brought to the front.
    void clickOn(const QString& window, const json& control) const {
        tool("xdotool", {"windowactivate", "--sync", window}, session.environment);
        click(control.value("x", 0), control.value("y", 0));
    }
    // What the program says its windows show.
    json look() { return lookAt(session); }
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
        return readScreenText(crop, 60s);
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
    // Two plug-ins whose order is heard: both bend the curve.
    const auto plugins = pluginFolder("lv2", {"foverdrive-swh.lv2", "foldover-swh.lv2"});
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
    const auto delivery = awaitDelivery(
        folder, {folder / "Spot.mov"}, ".mov", [&] { desk.key(desk.session.window, "ctrl+b"); },
        [&] {
            const auto alert = desk.alert();
            if (alert) desk.key(*alert, "Return");
            return alert.has_value();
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

// The level the sink hears over `span`.
double heardLevel(const testing::PrivatePulseServer& pulse, const fs::path& file, std::chrono::milliseconds span) {
    testing::PrivatePulseServer::Recording recording(pulse, "tarvello_a", file);
    std::this_thread::sleep_for(span);
    return levelOf(recording.finish(), 0);
}

// Listens in short spans until the level heard is `wanted`, for ten seconds at most.
bool levelTurns(const testing::PrivatePulseServer& pulse, const fs::path& file, const std::function<bool(double)>& wanted,
                double& last) {
    return waitFor([&] { return wanted(last = heardLevel(pulse, file, 400ms)); }, 10s);
}

// The controls the program says the window of that title shows.
json controlsIn(const json& shown, const std::string& title) {
    for (const json& window : shown.value("windows", json::array()))
        if (window.value("title", std::string()) == title) return window.value("controls", json::array());
    return json::array();
}

std::optional<json> controlNamed(const json& shown, const std::string& title, const std::string& name) {
    for (const json& control : controlsIn(shown, title))
        if (control.value("name", std::string()) == name) return control;
    return std::nullopt;
}

// The two segments of the window's A/B switch as they read, "-" for one not shown.
std::string segmentsIn(const json& shown, const std::string& title) {
    std::string read;
    for (const char* name : {"inserts.compare.segment.0", "inserts.compare.segment.1"})
        read += controlNamed(shown, title, name).value_or(json::object()).value("text", std::string("-"));
    return read;
}

std::optional<json> menuEntryReading(const json& shown, const std::string& text) {
    for (const json& entry : shown.value("menu", json::array()))
        if (entry.value("text", std::string()) == text) return entry;
    return std::nullopt;
}

// The window's content on a picture of the whole screen.
QImage windowIn(const fs::path& screen, const WindowGeometry& frame) {
    return QImage(QString::fromStdString(screen.string()))
        .copy(frame.x, frame.y, frame.width, frame.height)
        .convertToFormat(QImage::Format_RGB32);
}

// Blocks of 8 by 8 pixels whose mean colour differs by more than a shade in a
// channel. Glyph edges smoothed a little otherwise move a block's mean far
// less; a control in another place or another colour scheme moves many
// blocks by much more.
int changedBlocks(const QImage& a, const QImage& b) {
    constexpr int side = 8;
    int changed = 0;
    for (int top = 0; top < a.height(); top += side)
        for (int left = 0; left < a.width(); left += side) {
            double red = 0, green = 0, blue = 0;
            int count = 0;
            for (int y = top; y < std::min(top + side, a.height()); ++y)
                for (int x = left; x < std::min(left + side, a.width()); ++x, ++count) {
                    const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                    red += qRed(p) - qRed(q);
                    green += qGreen(p) - qGreen(q);
                    blue += qBlue(p) - qBlue(q);
                }
            if (std::max({std::abs(red), std::abs(green), std::abs(blue)}) / count > 16) ++changed;
        }
    return changed;
}

// The picture against the committed reference of that name: one block in two
// hundred may differ. TARVELLO_UPDATE_REFERENCES=1 writes it as the new reference.
void expectLooksLikeReference(const QImage& picture, const std::string& name, const fs::path& outputs) {
    const fs::path reference = testing::referenceFolder() / (name + ".png");
    if (std::getenv("TARVELLO_UPDATE_REFERENCES")) {
        ASSERT_TRUE(picture.save(QString::fromStdString(reference.string()), "PNG"));
    }
    const fs::path actual = outputs / (name + "-actual.png");
    picture.save(QString::fromStdString(actual.string()));
    const QImage expected = QImage(QString::fromStdString(reference.string())).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(expected.isNull()) << reference;
    ASSERT_EQ(picture.width(), expected.width()) << name;
    ASSERT_EQ(picture.height(), expected.height()) << name;
    const int blocks = ((picture.width() + 7) / 8) * ((picture.height() + 7) / 8);
    EXPECT_LE(changedBlocks(picture, expected), blocks / 200) << name << " looks otherwise, see " << actual;
}

// Both windows once they stand still (and are `accepted`): the same in three
// screenshots a second apart, within forty seconds; the last pictures in any case.
std::pair<QImage, QImage> stillWindows(InsertsDesktop& desk, const std::string& name, const WindowGeometry& first,
                                       const WindowGeometry& second,
                                       const std::function<bool(const std::pair<QImage, QImage>&)>& accepted = {}) {
    std::pair<QImage, QImage> last;
    int same = 0;
    waitFor(
        [&] {
            const fs::path screen = desk.shot(name);
            std::pair<QImage, QImage> now{windowIn(screen, first), windowIn(screen, second)};
            same = !last.first.isNull() && now == last && (!accepted || accepted(now)) ? same + 1 : 0;
            last = std::move(now);
            if (same >= 2) return true;
            std::this_thread::sleep_for(1s);
            return false;
        },
        40s);
    return last;
}

constexpr const char* equalizerURI = "http://gareus.org/oss/lv2/fil4#stereo";
constexpr const char* equalizerName = "x42-eq - Parametric Equalizer Stereo";

// The player plays the selected file to the sound server through the chain
// heard when Space is pressed, its picture moves while it plays and it stops at
// the file's end; a loop dragged on the waveform repeats until Space pauses it.
// B and the window's switch change the chain heard;
// a blind comparison hides which chain plays and refuses deliveries until it
// ends. Both windows look as their references, dark and light.
TEST(InsertsPlayerDesktop, ThePlayerPlaysSwitchesChainsComparesBlindAndLooksAsItsReferences) {
    if (const auto missing = DesktopSession::missingTool(
            {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "parec", "dbus-daemon"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    const auto plugins = pluginFolder("player-lv2", {"fil4.lv2"});
    if (!plugins) GTEST_SKIP() << "the x42 equalizer is not installed";
    const std::string lv2 = plugins->string();
    // Chain A is switched on but holds nothing; chain B takes 12 dB off, as the sink hears.
    InsertsWorkspace workspace;
    workspace.a = testing::chainOf({});
    {
        testing::ScopedEnvironment path("LV2_PATH", lv2);
        workspace.b = testing::chainOf({testing::pluginSlot(equalizerURI, equalizerName, {{"gain", -12.0}})});
    }
    workspace.aID = makeUUIDString();
    workspace.bID = makeUUIDString();
    workspace = workspace.normalized();

    testing::PrivatePulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "the sound server did not start";
    InsertsDesktop desk;
    // A desktop that can turn from dark to light while the program runs.
    desk.session.darkDesktop = true;
    desk.session.program = buildFolder() / "bin" / "tarvello-inserts-player-program";
    desk.session.windowClass = QStringLiteral("tarvello-inserts-player-program");
    programSettings(desk.session, [&](Defaults& settings) {
        settings.set("inserts.postInsertPlayerEnabled", true);
        settings.set(InsertsStore::advancedKey, true);
        settings.set(AudioUnitScan::appleOnlyKey, false);
        settings.set("processing.audioFormat", std::string("wav"));
        settings.set(InsertsLivePersistence::configKey,
                     DefaultsData{InsertsWorkspaceEnvelope::of(workspace, makeUUIDString()).encoded()});
    });
    std::optional<WindowGeometry> settled;
    const std::string server = pulse.server();
    desk.session.start(settled, {{"PULSE_SERVER", server.c_str()}, {"LV2_PATH", lv2.c_str()}});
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
    ASSERT_TRUE(desk.openInserts()) << "the inserts window did not open";
    // Side by side, clear of each other.
    tool("xdotool", {"windowmove", "--sync", *player, "760", "90"}, desk.session.environment);
    tool("xdotool", {"windowmove", "--sync", desk.inserts, "1400", "90"}, desk.session.environment);
    std::optional<WindowGeometry> frame;
    ASSERT_TRUE(waitFor([&] {
        return (frame = geometryOf(*player, desk.session.environment)) && frame->x >= 760 &&
               (desk.insertsFrame = geometryOf(desk.inserts, desk.session.environment)) && desk.insertsFrame->x >= 1400;
    }, 10s));
    // It prepares the file and both chains by itself.
    json shown;
    ASSERT_TRUE(waitFor([&] {
        shown = desk.look();
        const auto transport = controlNamed(shown, "Player", "postInsertsPlayer.transport");
        return transport && transport->value("enabled", false) && segmentsIn(shown, "Player") == "AB" &&
               segmentsIn(shown, "Inserts") == "AB";
    }, 60s)) << shown.dump();

    // Both windows as committed, on a dark desktop and after it turned light.
    tool("xdotool", {"windowactivate", "--sync", *player}, desk.session.environment);
    tool("xdotool", {"mousemove", "--sync", "1915", "1075"}, desk.session.environment);
    const fs::path outputs = desk.shot("look").parent_path();
    const auto dark = stillWindows(desk, "look-dark", *desk.insertsFrame, *frame);
    expectLooksLikeReference(dark.first, "desktop-inserts-window-dark", outputs);
    expectLooksLikeReference(dark.second, "desktop-player-window-dark", outputs);
    desk.session.portal.process.write("l");
    desk.session.portal.process.waitForBytesWritten(5000);
    const auto light = stillWindows(desk, "look-light", *desk.insertsFrame, *frame, [&](const auto& now) {
        return now.first != dark.first && now.second != dark.second;
    });
    expectLooksLikeReference(light.first, "desktop-inserts-window-light", outputs);
    expectLooksLikeReference(light.second, "desktop-player-window-light", outputs);

    // The transport's spoken name is the program's word for what it does next.
    const std::string playWord = localized("postInsertsPlayer.play", "en");
    const std::string pauseWord = localized("postInsertsPlayer.pause", "en");
    const auto transportSays = [&](const std::string& word) {
        return waitFor([&] {
            const auto transport = controlNamed(desk.look(), "Player", "postInsertsPlayer.transport");
            return transport && transport->value("spoken", std::string()) == word;
        }, 10s);
    };
    testing::PrivatePulseServer::Recording playing(pulse, "tarvello_a", folder / "playing.raw");
    desk.key(*player, "space");
    ASSERT_TRUE(transportSays(pauseWord)) << "Space did not start the player";
    std::this_thread::sleep_for(500ms);
    const fs::path first = desk.shot("player-playing-1");
    std::this_thread::sleep_for(300ms);
    const fs::path second = desk.shot("player-playing-2");
    const auto heard = playing.finish();
    EXPECT_GT(levelOf(heard, 0), 0.05) << "nothing reached the sink";
    EXPECT_GT(changedShare(first, second, *frame), 0.001) << "the player's picture stood still while it played";
    // The spectrum fills the lower part of the window while it plays.
    const WindowGeometry spectrum{frame->x + 40, frame->y + 270, frame->width - 80, 130};
    EXPECT_GT(changedShare(first, second, spectrum), 0.01) << "the spectrum did not move";
    // Without a loop the three seconds play out and the player stops by itself.
    ASSERT_TRUE(transportSays(playWord)) << "the player did not stop at the end of the file";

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

    // While the loop plays on, B switches to the quieter chain and back, and so
    // does the window's switch.
    double level = 0;
    ASSERT_TRUE(levelTurns(pulse, folder / "chain.raw", [](double heard) { return heard > 0.1; }, level)) << level;
    const double levelA = level;
    const auto asB = [&](double heard) { return heard < levelA * 0.5; };
    const auto asA = [&](double heard) { return heard > levelA * 0.75; };
    desk.key(*player, "b");
    EXPECT_TRUE(levelTurns(pulse, folder / "chain.raw", asB, level)) << "B gave " << level << " after " << levelA;
    desk.key(*player, "b");
    EXPECT_TRUE(levelTurns(pulse, folder / "chain.raw", asA, level)) << "B again gave " << level << " after " << levelA;
    // B works as well where the chains are edited.
    desk.key(desk.inserts, "b");
    EXPECT_TRUE(levelTurns(pulse, folder / "chain.raw", asB, level)) << "B in the inserts window gave " << level;
    desk.key(desk.inserts, "b");
    EXPECT_TRUE(levelTurns(pulse, folder / "chain.raw", asA, level)) << "B again there gave " << level;

    // Space pauses the loop, which would otherwise play on for ever. (A button
    // clicked in the window would take Space for itself.)
    desk.key(*player, "space");
    ASSERT_TRUE(transportSays(playWord)) << "Space did not pause the player";
    std::this_thread::sleep_for(500ms);  // what the sound server still held
    testing::PrivatePulseServer::Recording paused(pulse, "tarvello_a", folder / "paused.raw");
    std::this_thread::sleep_for(800ms);
    desk.shot("player-paused");
    const auto silence = paused.finish();
    EXPECT_LT(levelOf(silence, 0), 0.001) << "the player went on after Space";

    // The transport's button plays the loop on, the switch changes the chain
    // heard, and the button pauses again.
    shown = desk.look();
    const auto segmentB = controlNamed(shown, "Player", "inserts.compare.segment.1");
    const auto segmentA = controlNamed(shown, "Player", "inserts.compare.segment.0");
    const auto transport = controlNamed(shown, "Player", "postInsertsPlayer.transport");
    ASSERT_TRUE(segmentA && segmentB && transport) << shown.dump();
    desk.clickOn(*player, *transport);
    ASSERT_TRUE(transportSays(pauseWord)) << "the transport's button did not play";
    desk.clickOn(*player, *segmentB);
    EXPECT_TRUE(levelTurns(pulse, folder / "chain.raw", asB, level)) << "the switch's B gave " << level;
    desk.clickOn(*player, *segmentA);
    EXPECT_TRUE(levelTurns(pulse, folder / "chain.raw", asA, level)) << "the switch's A gave " << level;
    desk.clickOn(*player, *transport);
    EXPECT_TRUE(transportSays(playWord)) << "the transport's button did not pause";

    // A blind comparison, started from the inserts window's menu.
    const std::string blindStart = localized("inserts.compare.blindStart", "en");
    ASSERT_TRUE(waitFor([&] {
        const auto menu = controlNamed(desk.look(), "Inserts", "inserts.compare.menu");
        if (!menu) return false;
        desk.clickOn(desk.inserts, *menu);
        std::optional<json> entry;
        if (!waitFor([&] { return (entry = menuEntryReading(desk.look(), blindStart)) && entry->value("enabled", false); },
                     3s)) {
            tool("xdotool", {"key", "Escape"}, desk.session.environment);
            return false;
        }
        desk.click(entry->value("x", 0), entry->value("y", 0));
        return waitFor([&] { return segmentsIn(shown = desk.look(), "Player") == "XY"; }, 5s);
    }, 40s)) << "no blind comparison: " << shown.dump();
    desk.shot("blind");
    // Neither window names the chain that plays.
    for (const char* title : {"Player", "Inserts"}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(segmentsIn(shown, title), "XY");
        EXPECT_TRUE(controlNamed(shown, title, "inserts.compare.blind")) << "no blind placeholder";
        for (const json& control : controlsIn(shown, title)) {
            const std::string text = control.value("text", std::string()), spoken = control.value("spoken", std::string());
            EXPECT_TRUE(text != "A" && text != "B" && spoken != "A" && spoken != "B") << control.dump();
        }
    }
    EXPECT_FALSE(controlNamed(shown, "Inserts", "inserts.slots.scroll")) << "the chain's slots show";
    for (const char* hidden : {"postInsertsPlayer.meters", "postInsertsPlayer.spectrum", "postInsertsPlayer.insertsBypass"})
        EXPECT_FALSE(controlNamed(shown, "Player", hidden)) << hidden << " shows";
    const std::regex namesAChain("(^|[^\\w-])[AB]([^\\w-]|$)");
    for (const char* status : {"postInsertsPlayer.statusLine", "postInsertsPlayer.status"})
        if (const auto line = controlNamed(shown, "Player", status)) {
            EXPECT_FALSE(std::regex_search(line->value("text", std::string()), namesAChain)) << line->dump();
        }

    // Meanwhile Start delivers nothing and says why; after the reveal it delivers
    // through the chain that was heard last, which the switch now shows chosen.
    const std::string refusal = localized("inserts.compare.exportBlockedDuringBlind", "en");
    desk.key(desk.session.window, "ctrl+b");
    EXPECT_TRUE(waitFor([&] { return (shown = desk.look()).value("notice", std::string()) == refusal; }, 10s))
        << shown.dump();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(newFileIn(folder, {folder / "Tones.wav"}, ".wav")) << "a delivery was made during the blind comparison";
    const auto reveal = controlNamed(shown, "Player", "inserts.compare.reveal");
    ASSERT_TRUE(reveal) << shown.dump();
    desk.clickOn(*player, *reveal);
    ASSERT_TRUE(waitFor([&] { return segmentsIn(shown = desk.look(), "Player") == "AB"; }, 10s)) << shown.dump();
    EXPECT_TRUE(controlNamed(shown, "Player", "postInsertsPlayer.meters")) << "the meters are still hidden";
    const bool keptB = controlNamed(shown, "Player", "inserts.compare.segment.1")->value("checked", false);
    const auto delivery = awaitDelivery(folder, {folder / "Tones.wav"}, ".wav",
                                        [&] { desk.key(desk.session.window, "ctrl+b"); });
    desk.shot("delivered");
    ASSERT_TRUE(delivery) << "no delivery after the blind comparison ended";
    const double sine = 0.4 / std::sqrt(2.0);
    EXPECT_NEAR(levelOf(SampleReader(*delivery).readAll(), 0), keptB ? sine * std::pow(10.0, -12.0 / 20) : sine, 0.01)
        << "not delivered through chain " << (keptB ? "B" : "A");
}

}  // namespace
}  // namespace tarvello
