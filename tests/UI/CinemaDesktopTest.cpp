// Cinema work in the real program on a virtual X display, started from the
// audio rows' menus: the 5.1 upmix of a stereo mix, the package sheet of a
// split-mono group with a picture, the preflights that refuse, and what the
// next start does with a job the program died in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPVerifier.h"
#include "DCP/DCPFixturePackage.h"
#include "DCP/DCPPlannedBuild.h"
#include "UI/DesktopSession.h"
#include "UI/ScreenReaderSession.h"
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

using CinemaSession = ScreenReaderSession;

// Waits until the audio row `name` (any row, when empty) has loaded: its
// description, read out, names its channels.
bool rowLoaded(const DesktopSession& session, const std::string& name, const std::string& channels) {
    return screenReaderFinds(session, {"row", name, channels}, 60s);
}

// The program started with the cinema features on, in `compatibility`.
void startWithCinema(CinemaSession& cinema, const std::string& compatibility = "standardSMPTE") {
    DesktopSession& session = cinema.desktop;
    startSessionBus(cinema);
    if (::testing::Test::HasFatalFailure()) return;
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
    session.start(settled, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
}

// Opens the menu of the first audio row.
void openFirstRowMenu(const DesktopSession& session) {
    const auto window = geometryOf(session.window, session.environment);
    ASSERT_TRUE(window);
    const int rowX = window->x + window->width * 70 / 100, rowY = window->y + 100;
    const int before = session.shownWindowCount();
    tool("xdotool", {"mousemove", "--sync", QString::number(rowX), QString::number(rowY)}, session.environment);
    tool("xdotool", {"click", "3"}, session.environment);
    // The menu is a window of its own: once it shows, a moment for it to take the keys.
    waitFor([&] { return session.shownWindowCount() > before; }, 5s);
    std::this_thread::sleep_for(200ms);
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

// The folder prompts say what they ask for.
const QString upmixFolderTitle = "Choose a Folder for the Upmix";
const QString packageFolderTitle = "Choose a Folder for the Cinema Package";

// Answers the folder prompt titled `title` with `folder`, typed into its folder field.
bool typeIntoFolderPrompt(const DesktopSession& session, const fs::path& folder, const QString& title) {
    const auto chooser = shownWindow(session, title, 30s);
    if (!chooser) return false;
    std::this_thread::sleep_for(500ms);
    tool("xdotool", {"windowactivate", "--sync", *chooser}, session.environment);
    tool("xdotool", {"type", "--delay", "20", QString::fromStdString(folder.string())}, session.environment);
    tool("xdotool", {"key", "Return"}, session.environment);
    return true;
}

// A picture the sheet accepts, at `rate`, and the package planned from it.
DCPAuthoringPlan acceptedPicture(const DesktopSession& session, const std::string& rate, int frames = 24) {
    return testing::plannedBuild(session.home.path / "film" / "picture", {640, 360, rate, frames});
}

// A loud 5.1 split-mono group of `samples` beside `picture` handed over, and
// the sheet opened from the group's row, where the package comes second, after
// Save Audio. `gone` names a channel file deleted once the group is listed.
void openPackageSheet(const DesktopSession& session, const fs::path& picture, std::int64_t samples,
                      const std::string& gone = {}) {
    const fs::path folder = session.home.path / "film";
    std::vector<fs::path> files{picture};
    double hz = 220;
    for (const char* suffix : {"L", "R", "C", "LFE", "Ls", "Rs"}) {
        files.push_back(folder / (std::string("Mix_") + suffix + ".wav"));
        testing::writeSineWav(files.back(), 48000, 1, samples, -4, hz *= 1.25);
    }
    secondStartHandsOver(session, files);
    // The group is assembled into one row, which then loads its facts.
    ASSERT_TRUE(rowLoaded(session, "", "6 channels")) << "the group's row never loaded";
    if (!gone.empty()) fs::remove(folder / gone);
    openFirstRowMenu(session);
    tool("xdotool", {"key", "Down", "Down", "Return"}, session.environment);
}

bool sheetCanCreate(const DesktopSession& session) {
    return screenReaderFinds(session, {"enabled", localized("vadezi.dcp.sheet.create", "en")}, 60s);
}

void openPackageSheet(const DesktopSession& session, const DCPAuthoringPlan& film) {
    openPackageSheet(session, film.picture.url, film.audioSampleCount);
}

fs::path cinemaOutput(const std::string& name) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    return fs::path(build ? build : ".") / "test-output" / "CinemaDesktop" / name;
}

// The command that grabs the screen's region `at` into `output` at three times
// its size, so that its small text is read whole: one picture, or with `timing`
// a film.
std::vector<std::string> grabCommand(const DesktopSession& session, const WindowGeometry& at, const fs::path& output,
                                     const std::vector<std::string>& timing = {"-frames:v", "1"}) {
    // Probed by the first frame alone: the film starts at once, not seconds late.
    std::vector<std::string> arguments{testing::ffmpegTool().string(), "-v", "error", "-y", "-f", "x11grab",
                                       "-probesize", "32", "-analyzeduration", "0", "-framerate", "4", "-video_size",
                                       std::to_string(at.width) + "x" + std::to_string(at.height), "-i",
                                       session.environment.value("DISPLAY").toStdString() + "+" +
                                           std::to_string(at.x) + "," + std::to_string(at.y)};
    arguments.insert(arguments.end(), timing.begin(), timing.end());
    for (const char* argument : {"-vf", "scale=iw*3:ih*3:flags=lanczos"}) arguments.push_back(argument);
    arguments.push_back(output.string());
    return arguments;
}

void grabRegion(const DesktopSession& session, const WindowGeometry& at, const fs::path& output) {
    testing::runTool(grabCommand(session, at, output), 60s);
}

// What tesseract reads in `window`.
std::string readWindow(const DesktopSession& session, const QString& window, const std::string& name) {
    const auto at = geometryOf(window, session.environment);
    if (!at) return {};
    const fs::path picture = cinemaOutput(name + ".png");
    fs::create_directories(picture.parent_path());
    grabRegion(session, *at, picture);
    return readScreenText(picture);
}

// Whether `fragment` is read in the main window's top band, where notices show,
// within eight seconds. A notice slides in and out within seconds: the band is
// filmed, and each frame is read once the next one is written (or the film
// ends); the film stops at the first frame that shows it.
bool noticeShownWithin8s(const DesktopSession& session, const std::string& name, const std::string& fragment) {
    auto band = geometryOf(session.window, session.environment);
    if (!band) return false;
    band->height = std::min(band->height, 200);
    const fs::path frames = cinemaOutput(name);
    fs::remove_all(frames);
    fs::create_directories(frames);
    const auto command = grabCommand(session, *band, frames / "%02d.png", {"-t", "8"});
    Child film;
    QStringList arguments;
    for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
    film.process.start(QString::fromStdString(command[0]), arguments);
    if (!film.process.waitForStarted(10000)) return false;
    const auto frameFile = [&](int frame) {
        char file[16];
        std::snprintf(file, sizeof file, "%02d.png", frame);
        return frames / file;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int frame = 1; frame <= 40 && std::chrono::steady_clock::now() < deadline;) {
        const bool filming = film.process.state() != QProcess::NotRunning && !film.process.waitForFinished(0);
        if (filming && !fs::exists(frameFile(frame + 1))) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        if (!fs::exists(frameFile(frame))) break;
        if (readScreenText(frameFile(frame)).find(fragment) != std::string::npos) return true;
        ++frame;
    }
    return false;
}

// A finished upmix folder: six mono 48 kHz channel files and the report.
void expectUpmixFolder(const fs::path& output) {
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
    // The program publishes the work: stopped, it cannot, while its tool writes
    // on for a second. A build without the sanitizers ends a short job sooner.
    ASSERT_EQ(::kill(static_cast<pid_t>(session.application.process.processId()), SIGSTOP), 0);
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
    return DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}).has_value() ||
           screenReaderMissing();
}

TEST(CinemaDesktop, UpmixFromTheRowsMenuWritesTheChannelFiles) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    CinemaSession cinema;
    DesktopSession& session = cinema.desktop;
    startWithCinema(cinema);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "mix";
    fs::create_directories(folder);
    const fs::path mix = folder / "Trailer.wav";
    fs::copy_file(testing::MixerProgrammes::shared().at48, mix);
    secondStartHandsOver(session, {mix});
    ASSERT_TRUE(rowLoaded(session, "Trailer.wav", "Stereo")) << "the row never loaded";
    const QProcessEnvironment& environment = session.environment;

    // The row's own menu, then Save Audio, Separate Stems and the 5.1 upmix by keys.
    openFirstRowMenu(session);
    tool("xdotool", {"key", "Down", "Down", "Down", "Return"}, environment);

    // The folder prompt: the destination typed into its folder field.
    const fs::path destination = session.home.path / "Delivery";
    fs::create_directories(destination);
    if (!typeIntoFolderPrompt(session, destination, upmixFolderTitle)) {
        cinemaScreenshot(session, "no-folder-prompt");
        FAIL() << "the upmix entry did not ask for a folder";
    }

    // Published whole under its final name: once there, it is complete.
    const fs::path output = destination / "Trailer \u2014 5.1 Vadezi Upmix";
    if (!waitFor([&] { return fs::exists(output); }, 180s)) {
        cinemaScreenshot(session, "no-upmix");
        FAIL() << "no upmix folder appeared";
    }
    expectUpmixFolder(output);
    // Nothing but the one folder reached the destination: no work folder stays.
    std::vector<std::string> delivered;
    for (const auto& entry : fs::directory_iterator(destination)) delivered.push_back(entry.path().filename().string());
    EXPECT_EQ(delivered, std::vector<std::string>{output.filename().string()});
    // The channel files take the mix's place in the list as one row, which the
    // package is made from.
    EXPECT_TRUE(rowLoaded(session, "", "6 channels")) << "the upmix was not listed as one group";
}

TEST(CinemaDesktop, PackageSheetFromAGroupAndAPicture) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    CinemaSession cinema;
    DesktopSession& session = cinema.desktop;
    startWithCinema(cinema);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;
    // Half a second: every frame is encoded, and the sound still fills a loudness block.
    const DCPAuthoringPlan film = acceptedPicture(session, "24", 12);
    openPackageSheet(session, film);
    const auto sheet = shownWindow(session, "Create Digital Cinema Package", 30s);
    if (!sheet) {
        cinemaScreenshot(session, "no-sheet");
        FAIL() << "the package sheet did not open";
    }
    // The preflight and the late measurement fill it; Create, its default
    // button, is enabled once they have.
    ASSERT_TRUE(sheetCanCreate(session)) << "Create never became enabled";
    tool("xdotool", {"windowactivate", "--sync", *sheet}, environment);
    tool("xdotool", {"key", "Return"}, environment);
    const fs::path destination = session.home.path / "Packages";
    fs::create_directories(destination);
    if (!typeIntoFolderPrompt(session, destination, packageFolderTitle)) {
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

    // Published only once whole: the package passes the verifier and reads as a package.
    EXPECT_TRUE(waitFor([&] { return !entryStartingWith(destination, ".TarvelloDCP-temp-"); }, 30s));
    const VadeziDCPVerifier::Expectation expected{film.frameCount, film.editRate, film.placement, VadeziLayout::fiveOne};
    EXPECT_EQ(VadeziDCPVerifier::verify(*package, expected, dcptest::cinemaTools()), std::vector<std::string>{});
    auto tracks = dcptest::mediainfoTracks(*package);
    ASSERT_FALSE(tracks.empty()) << "mediainfo did not read the package";
    EXPECT_EQ(tracks["General"].value("Format", ""), "DCP AM");
    EXPECT_EQ(tracks["Video"].value("Format", ""), "JPEG 2000");
    EXPECT_EQ(tracks["Video"].value("Width", ""), std::to_string(film.placement.containerWidth));
    EXPECT_EQ(tracks["Audio"].value("Channels", ""), "6");
    EXPECT_EQ(tracks["Audio"].value("SamplingRate", ""), "48000");
    for (const char* kind : {"Video", "Audio"})
        EXPECT_EQ(tracks[kind].value("FrameCount", ""), std::to_string(film.frameCount)) << kind;

    // The sheet's language and territory are remembered.
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    const auto store = Defaults::suite(std::string(Defaults::standardSuiteName));
    EXPECT_EQ(store->string(DCPPrefKey::language), "DE");
    EXPECT_EQ(store->string(DCPPrefKey::territory), "INT");
}

// A picture at `rate` (frames over seconds) tagged with the colour `tags`:
// the picture and the number of sound samples of its length.
std::pair<fs::path, std::int64_t> taggedPicture(const fs::path& folder, int frames, std::int64_t rateNumerator,
                                                std::int64_t rateDenominator, std::vector<std::string> tags) {
    fs::create_directories(folder);
    auto recipe = testing::pictureRecipe("mpeg4");
    recipe.width = 640;
    recipe.height = 360;
    recipe.frameRate = std::to_string(rateNumerator) + "/" + std::to_string(rateDenominator);
    recipe.videoFrames = frames;
    recipe.videoExtra = {"-q:v", "2", "-g", "25"};
    recipe.videoExtra.insert(recipe.videoExtra.end(), tags.begin(), tags.end());
    const fs::path picture = folder / "spot.mov";
    testing::makeMediaFixture(picture, recipe);
    return {picture, frames * rateDenominator * 48000 / rateNumerator};
}

// Each blocking finding closes the sheet by itself with the finding as the
// notice, read off the screen, and no folder is asked.
TEST(CinemaDesktop, BlockingPreflightsCloseTheSheetWithTheirNotice) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    const std::vector<std::string> sdr{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
    const std::vector<std::string> pq{"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"};
    struct Case {
        const char* name;
        const char* compatibility;
        std::int64_t rateNumerator, rateDenominator;
        std::vector<std::string> tags;
        const char* gone;
        // A part of the notice.
        const char* shown;
    };
    const Case cases[] = {
        {"25-under-maximum-compatibility", "maximumCompatibility", 25, 1, sdr, "", "fps for maximum"},
        {"hdr", "standardSMPTE", 24, 1, pq, "", "PQ or HLG"},
        {"29.97", "standardSMPTE", 30000, 1001, sdr, "", "29.970 frames"},
        {"channel-file-gone", "standardSMPTE", 24, 1, sdr, "Mix_Rs.wav", "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CinemaSession cinema;
        DesktopSession& session = cinema.desktop;
        startWithCinema(cinema, c.compatibility);
        if (::testing::Test::HasFatalFailure()) return;
        const auto [picture, samples] =
            taggedPicture(session.home.path / "film" / "picture", 24, c.rateNumerator, c.rateDenominator, c.tags);
        openPackageSheet(session, picture, samples, c.gone);
        // The sheet may close before it is ever drawn.
        EXPECT_TRUE(noticeShownWithin8s(session, std::string("blocked-") + c.name, c.shown))
            << "the blocking finding was not shown";
        EXPECT_TRUE(waitFor([&] { return !shownWindow(session, "Create Digital Cinema Package", 100ms); }, 30s))
            << "the sheet stayed open";
        EXPECT_FALSE(shownWindow(session, packageFolderTitle, 1s));
    }
}

TEST(CinemaDesktop, KilledMidUpmixTheNextStartRemovesTheWork) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    CinemaSession cinema;
    DesktopSession& session = cinema.desktop;
    startWithCinema(cinema);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path mix = session.home.path / "mix" / "Long.wav";
    fs::create_directories(mix.parent_path());
    // Four plays of the programme: the upmix is still at work a second after its
    // work folder appears, and the upmix offered again runs to its end.
    const auto made = testing::runTool(
        {"/usr/bin/sox", testing::MixerProgrammes::shared().at48.string(), mix.string(), "repeat", "3"}, 60s);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    secondStartHandsOver(session, {mix});
    ASSERT_TRUE(rowLoaded(session, "Long.wav", "Stereo")) << "the row never loaded";
    openFirstRowMenu(session);
    tool("xdotool", {"key", "Down", "Down", "Down", "Return"}, session.environment);
    const fs::path destination = session.home.path / "Delivery";
    fs::create_directories(destination);
    ASSERT_TRUE(typeIntoFolderPrompt(session, destination, upmixFolderTitle)) << "no folder prompt";
    killMidJobAndRestart(session, destination, ".TarvelloVadezi-temp-");
    if (::testing::Test::HasFatalFailure()) return;

    // The upmix was queued when the program died: the start offers it again,
    // and nothing runs before the answer.
    if (!waitFor([&] { return session.shownAlert().has_value(); }, 90s)) cinemaScreenshot(session, "no-recovery-offer");
    ASSERT_TRUE(session.shownAlert()) << "the killed upmix was not offered";
    const std::string offer = readWindow(session, session.shownAlert().value_or(QString()), "recovery-offer");
    EXPECT_NE(offer.find("1 job was left unfinished"), std::string::npos) << offer;
    EXPECT_TRUE(fs::is_empty(destination));
    ASSERT_TRUE(session.answerAlert("Return", 90s));
    const fs::path output = destination / "Long \u2014 5.1 Vadezi Upmix";
    if (!waitFor([&] { return fs::exists(output); }, 300s)) cinemaScreenshot(session, "no-requeued-upmix");
    ASSERT_TRUE(fs::exists(output)) << "the requeued upmix did not finish";
    expectUpmixFolder(output);
}

TEST(CinemaDesktop, KilledMidPackageTheNextStartRemovesTheWork) {
    if (desktopCinemaToolsMissing()) GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    CinemaSession cinema;
    DesktopSession& session = cinema.desktop;
    startWithCinema(cinema);
    if (::testing::Test::HasFatalFailure()) return;
    openPackageSheet(session, acceptedPicture(session, "24", 240));
    const auto sheet = shownWindow(session, "Create Digital Cinema Package", 30s);
    ASSERT_TRUE(sheet) << "the package sheet did not open";
    ASSERT_TRUE(sheetCanCreate(session)) << "Create never became enabled";
    tool("xdotool", {"windowactivate", "--sync", *sheet}, session.environment);
    tool("xdotool", {"key", "Return"}, session.environment);
    const fs::path destination = session.home.path / "Packages";
    fs::create_directories(destination);
    ASSERT_TRUE(typeIntoFolderPrompt(session, destination, packageFolderTitle)) << "no folder prompt";
    killMidJobAndRestart(session, destination, ".TarvelloDCP-temp-");
    if (::testing::Test::HasFatalFailure()) return;
    // A package job keeps no description for a later start: nothing is offered.
    EXPECT_FALSE(waitFor([&] { return session.shownAlert().has_value(); }, 10s)) << "a package build was offered again";
    EXPECT_TRUE(fs::is_empty(destination));
}

}  // namespace
}  // namespace tarvello
