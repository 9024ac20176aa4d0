#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ImportProjects.h"
#include "UI/DesktopSession.h"
#include "support/AAFSamples.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace testing::desktop;

// Files of the audio list's work folder below `folder` with these names, once all are there.
std::vector<fs::path> findAll(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& name : names)
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error))
            if (it->path().filename() == name && it->path().string().find("TarvelloAudioList") != std::string::npos) {
                found.push_back(it->path());
                break;
            }
    return found.size() == names.size() ? found : std::vector<fs::path>{};
}

bool holdsWorkFolder(const fs::path& root) {
    std::error_code error;
    return fs::exists(root, error) && !fs::is_empty(root, error);
}

// A second start of the program with `project`, as a file manager opens it:
// it hands the file to the running program and ends.
void handOver(const DesktopSession& session, const fs::path& project) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    Child second;
    QProcessEnvironment environment = session.environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    second.process.setProcessEnvironment(environment);
    second.process.start(QString::fromStdString((fs::path(build ? build : ".") / "bin" / "tarvello").string()),
                         {QString::fromStdString(project.string())});
    ASSERT_TRUE(second.process.waitForFinished(30000)) << "the second start did not hand over";
}

// The real program, handed an AAF and then an OMF project as a second start
// hands over dropped files: a preparation row while the import runs, then the
// three stems named after the project in the audio list's work folder.
TEST(ProjectImportDesktop, HandedOverProjectsBecomeStemsInTheRealProgram) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "projects";
    fs::create_directories(folder);
    testing::ImportMaterial material(folder / "material");
    ASSERT_TRUE(material.ok());
    const std::vector<testing::ProjectTrack> tracks = {{"Music", "music"}, {"SFX", "effects"}, {"Dialog", "speech"}};
    testing::writeAAFProject(folder / "Spot A.aaf", material, tracks);
    testing::writeOMFProject(folder / "Spot B.omf", material, tracks);
    const fs::path tmp = session.home.path / "tmp";
    const fs::path workRoot = tmp / "TarvelloAAF";

    for (const std::string base : {"Spot A", "Spot B"}) {
        SCOPED_TRACE(base);
        const fs::path project = folder / (base + (base == "Spot A" ? ".aaf" : ".omf"));
        handOver(session, project);
        if (HasFatalFailure()) return;
        // The row's import works in a folder of its own while it runs.
        EXPECT_TRUE(waitFor([&] { return holdsWorkFolder(workRoot); }, 30s)) << "no import started";
        const std::vector<std::string> names = {base + " \u2014 Music.wav", base + " \u2014 Sound.wav",
                                                base + " \u2014 Voice.wav"};
        std::vector<fs::path> stems;
        ASSERT_TRUE(waitFor([&] { return !(stems = findAll(tmp, names)).empty(); }, 240s)) << "no stems arrived";
        EXPECT_TRUE(waitFor([&] { return !holdsWorkFolder(workRoot); }, 30s)) << "the work folder stayed";
        for (const auto& stem : stems) {
            const auto probe = testing::probeMedia(stem);
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_type"), "audio") << stem;
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "32000") << stem;
        }
    }
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
}

// Stems of the audio list's work folder below `folder` whose names begin with `base`.
std::vector<fs::path> stemsNamed(const fs::path& folder, const std::string& base) {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(base + " \u2014 ") && name.ends_with(".wav") &&
            it->path().string().find("TarvelloAudioList") != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

// A project another application wrote, dragged from another toolkit's window
// (GTK, over XDND) onto the main window: its stems arrive in the audio list,
// its media found in "res" beside the project's folder.
TEST(ProjectImportDesktop, AProjectOfAnotherApplicationDroppedBecomesStems) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    const auto samples = testing::aafSamplesFolder();
    if (!samples) GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drag_source.py";
    {
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0) GTEST_SKIP() << "GTK for Python is not installed";
    }
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    Child gtk;
    const auto from = startGtkDragSource(gtk, script, *samples / "aaf" / "DR_Mono_Clip_Positioning.aaf", environment);
    ASSERT_TRUE(from);
    const QPoint start(from->x + from->width / 2, from->y + from->height / 2);
    const QPoint end(mainWindow->x + mainWindow->width / 2, mainWindow->y + mainWindow->height / 2);
    auto pointerTo = [&](const QPoint& at) {
        return tool("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}, environment);
    };
    ASSERT_TRUE(pointerTo(start));
    ASSERT_TRUE(tool("xdotool", {"mousedown", "1"}, environment));
    for (int step = 1; step <= 10; ++step) {
        pointerTo(start + (end - start) * step / 10);
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tool("xdotool", {"mouseup", "1"}, environment));

    const fs::path tmp = session.home.path / "tmp";
    std::vector<fs::path> stems;
    ASSERT_TRUE(waitFor([&] { return !(stems = stemsNamed(tmp, "DR_Mono_Clip_Positioning")).empty(); }, 240s))
        << "no stems arrived";
    for (const auto& stem : stems) {
        waitUntilStill(stem, 10s);
        const auto probe = testing::probeMedia(stem);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "44100") << stem;
    }
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
}

// Another application's 5.1 project, handed to the real program with its
// recording in "res" beside the project's folder: one stem arrives, and it
// holds the whole clip folded down (each channel of the stand-in recording is
// a tone of its own), not the surrounds in one stem and the fronts in another.
TEST(ProjectImportDesktop, AFiveOneClipArrivesAsOneStemWhole) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    const auto samples = testing::aafSamplesFolder();
    if (!samples) GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    DesktopSession session;
    std::optional<WindowGeometry> settled;
    session.start(settled);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string base = "DR_Multichannel_5.1_single_source";
    const fs::path folder = session.home.path / "projects";
    fs::create_directories(folder / "aaf");
    fs::create_directories(folder / "res");
    // A copy in the session's home, so that "res" beside it holds the stand-in.
    fs::copy_file(*samples / "aaf" / (base + ".aaf"), folder / "aaf" / (base + ".aaf"));
    const std::vector<double> tones = {300, 500, 700, 110, 1100, 1300};  // L R C LFE Ls Rs
    testing::writeTones(folder / "res" / "5.1-SMPTE-channel-identif.wav", 44100, 311952, tones, 0.1);
    handOver(session, folder / "aaf" / (base + ".aaf"));
    if (HasFatalFailure()) return;

    const fs::path tmp = session.home.path / "tmp";
    std::vector<fs::path> stems;
    ASSERT_TRUE(waitFor([&] { return !(stems = stemsNamed(tmp, base)).empty(); }, 240s)) << "no stems arrived";
    // Adoption takes every stem at once and then removes the import's folder.
    EXPECT_TRUE(waitFor([&] { return !holdsWorkFolder(tmp / "TarvelloAAF"); }, 30s)) << "the import did not end";
    stems = stemsNamed(tmp, base);
    ASSERT_EQ(stems.size(), 1u) << "the 5.1 clip was split between stems";
    waitUntilStill(stems.front(), 10s);
    const auto frames = testing::readAllSamples(stems.front());
    const auto left = testing::stereoChannel(frames, 0), right = testing::stereoChannel(frames, 1);
    std::int64_t onset = 0;
    while (onset < static_cast<std::int64_t>(left.size()) && std::fabs(left[static_cast<std::size_t>(onset)]) < 1e-6f) ++onset;
    const std::int64_t from = onset + 44100, count = 44100;
    ASSERT_GE(static_cast<std::int64_t>(left.size()), from + count) << "the stem is shorter than the clip";
    auto level = [&](const std::vector<float>& side, std::size_t channel) {
        return testing::toneAmplitude(side, from, count, tones[channel], 44100) / 0.1;
    };
    EXPECT_NEAR(level(left, 0), 1.0, 0.02) << "L";
    EXPECT_NEAR(level(right, 1), 1.0, 0.02) << "R";
    EXPECT_GT(level(left, 2), 0.5) << "C";
    EXPECT_NEAR(level(left, 4), 0.7071, 0.02) << "Ls";
    EXPECT_NEAR(level(right, 5), 0.7071, 0.02) << "Rs";
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
}

// The program killed while it imports: its work folder outlives it until the
// next start of the program sweeps it.
TEST(ProjectImportDesktop, AKilledProgramsWorkFolderGoesAtTheNextStart) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    testing::ShortTempFolder shared("tarvello-aaf-kill");
    const fs::path tmp = shared.path / "tmp";
    fs::create_directories(tmp);
    const fs::path workRoot = tmp / "TarvelloAAF";
    // Three hundred clips over one external file: minutes of analysis, no large file.
    const fs::path project = shared.path / "Long.aaf";
    testing::ImportMaterial material(shared.path / "material");
    ASSERT_TRUE(material.ok());
    {
        testing::AAFBuilder aaf;
        const auto file = testing::AAFBuilder::mobID(20);
        const auto master = testing::AAFBuilder::mobID(10);
        aaf.addFileMob({file, "speech", testing::AAFBuilder::Media::wave, testing::ImportMaterial::rate, 1, 16, {}, {},
                        "file://" + material.path("speech").string(), {}, {}});
        aaf.addMasterMob(master, "speech", file, std::int64_t(testing::ImportMaterial::rate) * testing::ImportMaterial::seconds);
        std::vector<testing::AAFBuilder::Seg> clips;
        for (int c = 0; c < 300; ++c) clips.push_back(testing::AAFBuilder::clip(master, 25 * testing::ImportMaterial::seconds));
        aaf.addComposition(testing::AAFBuilder::mobID(1), "Reel", {{"Dialog", {25, 1}, testing::AAFBuilder::sequence(clips), 1}});
        aaf.write(project);
    }
    fs::path left;
    {
        DesktopSession session;
        session.arguments = {QString::fromStdString(project.string())};
        std::optional<WindowGeometry> settled;
        session.start(settled, {{"TMPDIR", tmp.c_str()}});
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(waitFor([&] { return holdsWorkFolder(workRoot); }, 60s)) << "no import started";
        session.application.process.kill();
        ASSERT_TRUE(session.application.process.waitForFinished(10000));
        left = fs::directory_iterator(workRoot)->path();
    }
    ASSERT_TRUE(fs::exists(left)) << "the folder went with the program";
    DesktopSession next;
    std::optional<WindowGeometry> settled;
    next.start(settled, {{"TMPDIR", tmp.c_str()}});
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return !fs::exists(left); }, 30s)) << "the next start left " << left;
}

}  // namespace
}  // namespace tarvello
