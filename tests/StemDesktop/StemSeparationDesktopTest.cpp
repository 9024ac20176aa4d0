// The stems road in the real program on a virtual X display: a mix handed over
// as a second start hands over dropped files, the row's menu asks for vocals and
// instrumental, the tiny model's weights come from a loopback server, and the
// row becomes its stems; Ctrl+Z brings the row back.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "App/TinyStemSeams.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "UI/DesktopSession.h"
#include "helpers/LookOnStandardInput.h"
#include "support/LoopbackHTTPServer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace testing::desktop;
using nlohmann::json;

// Returns a copy of the first row with that text, so its coordinates stay usable after the next
// look replaces the snapshot.
std::optional<json> rowNamed(const json& shown, const std::string& text) {
    for (const auto& row : shown["rows"])
        if (row["text"] == text) return row;
    return std::nullopt;
}

// A disabled entry counts as absent, so callers that poll keep waiting until it can be clicked.
std::optional<json> menuEntry(const json& shown, const std::string& text) {
    for (const auto& entry : shown["menu"])
        if (entry["text"] == text && entry["enabled"] == true) return entry;
    return std::nullopt;
}

std::vector<std::string> rowTexts(const json& shown) {
    std::vector<std::string> texts;
    for (const auto& row : shown["rows"]) texts.push_back(row["text"]);
    return texts;
}

void pointAt(const DesktopSession& session, const json& where) {
    tool("xdotool", {"mousemove", QString::number(where["x"].get<int>()), QString::number(where["y"].get<int>())},
         session.environment);
    // Gives the program time to take in the new pointer position before a click follows.
    std::this_thread::sleep_for(200ms);
}

// The file of that name in an audio-list work folder below `folder`.
std::optional<fs::path> workFile(const fs::path& folder, const std::string& name) {
    // With an error code, a folder that is missing or changes during the walk ends the search
    // instead of throwing; the program under test is still running and may be writing there.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->path().filename() == name && it->path().string().find("TarvelloAudioList") != std::string::npos)
            return it->path();
    return std::nullopt;
}

// The engine's own stems of `source`, with the same model, outside the program.
std::vector<DudarEzeduAudioBuffer> engineStems(const fs::path& source) {
    // Both folders are temporary: one receives the tiny model's weights, the other stays empty, so
    // no model from the machine can slip in.
    testing::TempDir weights, shipped;
    testing::installTinyStemWeights(weights.path());
    // The backend factory is shared by the whole process. The old one is kept here and put back
    // after the run, so later tests do not inherit the tiny backend.
    const auto saved = DudarEzeduModelManager::backendFactory().get();
    testing::useTinyStemBackend();
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{weights.path(), shipped.path()}};
    DudarEzeduScheduler scheduler{8};
    const DudarEzeduModelManifest model = testing::tinyStemModel();
    DudarEzeduEngine engine;
    engine.sourceURL = source;
    engine.assetID = makeUUIDString();
    engine.workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
    engine.models = &manager;
    engine.scheduler = &scheduler;
    // Whatever mode is asked for, the answer is the tiny model.
    engine.primaryFor = [&](DudarEzeduMode) -> std::optional<DudarEzeduModelManifest> { return model; };
    testing::onAnIdleRoomyMachine(engine);
    const auto result = engine.run();
    std::vector<DudarEzeduAudioBuffer> stems;
    // The stems are read into memory here because the workspace holding them is deleted just
    // below. The frame limit of 1 << 30 is far above the 144000 frames of the test mix, so each
    // stem is read whole.
    for (const auto& stem : result.stems) stems.push_back(DudarEzeduAudioBuffer::read(stem.url, 0, 1 << 30));
    std::error_code ignored;
    fs::remove_all(engine.workspace->root(), ignored);
    DudarEzeduModelManager::backendFactory().set(saved);
    return stems;
}

// Largest sample difference over all channels. A different channel count or length gives infinity,
// which fails any finite tolerance instead of comparing only the common part.
float worstDifference(const DudarEzeduAudioBuffer& a, const DudarEzeduAudioBuffer& b) {
    if (a.channels.size() != b.channels.size()) return INFINITY;
    float worst = 0;
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        if (a.channels[c].size() != b.channels[c].size()) return INFINITY;
        for (std::size_t i = 0; i < a.channels[c].size(); ++i)
            worst = std::max(worst, std::abs(a.channels[c][i] - b.channels[c][i]));
    }
    return worst;
}

TEST(StemSeparationDesktop, AMixBecomesItsStemsInTheMainWindowAndUndoBringsItBack) {
    // A machine without these desktop tools skips the test instead of failing it.
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    // Fixes the language, because the row names and the notice are compared as English text; the
    // override is cleared at the end.
    setLanguageOverride("en");
    testing::LoopbackHTTPServer server;
    // The weights must be on offer before the program starts, since it learns the address from its
    // environment at launch.
    server.serve("/tiny-stem-model.safetensors", {200, testing::tinyRoFormerWeights()});
    const std::string address = server.url("/tiny-stem-model.safetensors");

    DesktopSession session;
    session.program = buildFolder() / "bin" / "tarvello-stem-program";
    session.windowClass = QStringLiteral("tarvello-stem-program");
    std::optional<WindowGeometry> settled;
    session.start(settled, {{"TARVELLO_STEM_WEIGHTS_URL", address.c_str()}});
    // A fatal assertion inside a helper leaves only that helper, so the test has to stop itself
    // before using a session that did not start.
    if (::testing::Test::HasFatalFailure()) return;

    // Three seconds of a tone in pink noise, 48 kHz 24-bit stereo.
    const fs::path mix = session.home.path / "Mix.wav";
    const auto sox = testing::runTool({"/usr/bin/sox", "-n", "-r", "48000", "-b", "24", "-c", "2", mix.string(), "synth",
                                       "3", "sine", "440", "synth", "3", "pinknoise", "mix", "gain", "-6"});
    ASSERT_EQ(sox.exitCode, 0) << sox.output;
    // Taken before the program sees the file, so the comparison at the end covers everything it
    // did, the undo included.
    const std::string mixHash = sha256Hex(std::string(std::istreambuf_iterator<char>(std::ifstream(mix, std::ios::binary).rdbuf()), {}));
    secondStartHandsOver(session, {mix});
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<json> row;
    // The assignment inside the condition keeps the row that was found; its coordinates are needed
    // for the right-click.
    ASSERT_TRUE(waitFor([&] { return (row = rowNamed(lookAt(session), "Mix.wav")).has_value(); }, 30s)) << "no row";

    // The row's menu, its stems submenu, and the two-stem mode.
    const std::string submenu = localized("dudarEzedu.menu.title");
    const std::string mode = localized("dudarEzedu.menu.vocalsInstrumental");
    std::optional<json> entry;
    // Repeats the whole gesture: each round points, right-clicks and gives the menu 3 s, for up to
    // 30 s in all. A click that came too early is thus made up for by the next one.
    ASSERT_TRUE(waitFor(
        [&] {
            pointAt(session, *row);
            tool("xdotool", {"click", "3"}, session.environment);
            return waitFor([&] { return (entry = menuEntry(lookAt(session), submenu)).has_value(); }, 3s);
        },
        30s))
        << "the row's menu offers no stems";
    pointAt(session, *entry);
    tool("xdotool", {"click", "1"}, session.environment);
    // Overwrites the submenu's entry with the mode's entry, so the following click lands on the
    // mode.
    ASSERT_TRUE(waitFor([&] { return (entry = menuEntry(lookAt(session), mode)).has_value(); }, 10s)) << "no modes";
    pointAt(session, *entry);
    tool("xdotool", {"click", "1"}, session.environment);

    // The tile reads out its progress, then the row is its stems.
    const std::string progress = localized("dudarEzedu.progress.label");
    bool moved = false;
    json shown;
    ASSERT_TRUE(waitFor(
        [&] {
            shown = lookAt(session);
            // Stays true once progress has been seen, because the last look, at the finished rows,
            // no longer shows any.
            if (const auto busy = rowNamed(shown, "Mix.wav"))
                moved = moved || (*busy)["description"].get<std::string>().starts_with(progress);
            // Both conditions are needed: before the work starts nothing may be separating yet
            // while the row is still there. A missing count is read as 1, which means not
            // finished.
            return shown.value("separating", 1) == 0 && !rowNamed(shown, "Mix.wav");
        },
        180s))
        << "the separation did not end: " << shown.dump();
    EXPECT_TRUE(moved) << "no progress was shown on the row";
    // The second row reads "Vocals" although its file, looked up below, is called "Mix -
    // vocals.wav".
    EXPECT_EQ(rowTexts(shown), (std::vector<std::string>{"Mix - instrumental.wav", "Vocals"}));
    EXPECT_EQ(shown.value("notice", ""), localizedFormat("dudarEzedu.notice.done", {std::string("Mix.wav"),
                                                                                    std::string("Instrumental and Vocals")}));
    EXPECT_EQ(server.hits("/tiny-stem-model.safetensors"), 1) << "the weights come from the catalogue's address";

    // The stems in the work folder: the source's format, and what the engine itself makes of the mix.
    const auto instrumental = workFile(session.home.path / "tmp", "Mix - instrumental.wav");
    const auto vocals = workFile(session.home.path / "tmp", "Mix - vocals.wav");
    // Guards the dereferencing in the loop that follows.
    ASSERT_TRUE(instrumental && vocals);
    for (const fs::path& stem : {*instrumental, *vocals}) {
        SCOPED_TRACE(stem.string());
        const auto probe = testing::probeMedia(stem);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "48000");
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "bits_per_sample"), "24");
        // 3 s at 48000 frames per second are 144000, so no frame may be lost or added.
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "duration_ts"), "144000");
    }
    const auto own = engineStems(mix);
    ASSERT_EQ(own.size(), 2u);
    // 8388608 is 2 to the power of 23, so the tolerance is two steps of a 24-bit sample, about
    // 0.00000024. The engine's list has the instrumental first and the vocals second.
    EXPECT_LE(worstDifference(DudarEzeduAudioBuffer::read(*instrumental, 0, 1 << 30), own[0]), 2.0f / 8388608);
    EXPECT_LE(worstDifference(DudarEzeduAudioBuffer::read(*vocals, 0, 1 << 30), own[1]), 2.0f / 8388608);

    // Ctrl+Z: the row and its selection are back; the source was never touched.
    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", "ctrl+z"}, session.environment);
    EXPECT_TRUE(waitFor([&] { return rowTexts(shown = lookAt(session)) == std::vector<std::string>{"Mix.wav"}; }, 20s))
        << shown.dump();
    EXPECT_EQ(shown["selected"], json::array({"Mix.wav"}));
    EXPECT_EQ(sha256Hex(std::string(std::istreambuf_iterator<char>(std::ifstream(mix, std::ios::binary).rdbuf()), {})),
              mixHash);
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    // Checked while the program is still running: its helper processes must be gone by now or
    // still belong to it.
    EXPECT_EQ(session.processesOutsideTheTest(), std::vector<std::string>{}) << "the program left these to the system";
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
