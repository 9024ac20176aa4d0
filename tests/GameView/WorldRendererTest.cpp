/*
 * Checks the game's OpenGL world drawing in child processes, because it needs a display and a Qt
 * application of its own. Each test that draws starts a virtual X display, launches a role on it
 * with a prepared environment, reads the role's report lines and then its exit code. The roles
 * show or render the game and report in short fixed strings that the tests compare word for word,
 * so both sides have to change together. Pictures travel through a folder named in an environment
 * variable.
 */
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <QtCore/QStandardPaths>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtWidgets/QApplication>

#include "GameView/GameViewScript.h"
#include "UI/DesktopSession.h"
#include "support/TestRoles.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;

// Tells the reference role where to save its pictures. The parent sets it, and the role exits with
// 2 when it is missing.
constexpr const char* referenceOutputVariable = "TARVELLO_GAME_GL_OUTPUT";

// The role's process on the virtual display, drawing through the software rasteriser.
std::map<std::string, std::string> worldRendererRoleEnvironment(const QString& display) {
    // The display comes as a bare number, so 99 becomes ":99". LIBGL_ALWAYS_SOFTWARE and
    // GALLIUM_DRIVER do more than pick the rasteriser: they also count as asking for it, and
    // without them the game falls back to its overlay. Leak detection is turned off for the role's
    // process.
    return {{"DISPLAY", ":" + display.toStdString()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"GALLIUM_DRIVER", "llvmpipe"},
            {"LP_NUM_THREADS", "2"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// A role's small game, shown through OpenGL where it may be; Qt keeps the arguments' address.
struct ShownRoleGame {
    static inline int argc = 1;
    static inline char name[] = "tests_GameView";
    static inline char* argv[] = {name, nullptr};
    // Has to come before the view, since a QWidget needs a living QApplication; the reverse order
    // of destruction then takes the view down first.
    QApplication app{argc, argv};
    VortaneGameView view{[] {}, nullptr, scriptedOptions(true)};
    ShownRoleGame() {
        view.resize(320, 200);
        view.show();
        view.tickNow();
    }
};

}  // namespace

// On the virtual display: a small game whose frames reach the screen, then frames whose
// commands the driver refuses (an invalid call left in the surface's context before each).
TARVELLO_TEST_ROLE(VortaneWorldRendererFailures) {
    ShownRoleGame game;
    VortaneGameView& view = game.view;
    VortaneWorldSurface* world = view.worldSurface();
    // Waiting for either outcome lets a failed surface end the wait at once instead of using up
    // the 30 seconds. The last condition then tells ready from failed. A null surface means the
    // view does not draw through OpenGL.
    if (!world || !spinUntil([world] { return world->isReady() || world->hasFailed(); }, std::chrono::seconds(30)) ||
        !world->isReady()) {
        report("no surface");
        return 1;
    }
    // The handler holds its own share of the counter, because the surface outlives this local
    // variable. It is atomic so that the handler may run on another thread.
    auto presented = std::make_shared<std::atomic<int>>(0);
    world->presentedHandler = [presented] { ++*presented; };
    // Each look that finds the condition unmet draws one more frame.
    const auto ticking = [&view](auto condition) {
        // The condition is tested before the tick, so no extra frame is drawn once it holds. It is
        // copied into the returned function, while the view is held by reference and must outlive
        // it.
        return [&view, condition] {
            if (condition()) return true;
            view.tickNow();
            return false;
        };
    };
    if (!spinUntil(ticking([&] { return *presented > 0; }), std::chrono::seconds(60))) {
        report("never presented");
        return 1;
    }
    // Taken before the first invalid call, so clean=1 means at least one frame was drawn and no
    // command error was counted.
    report("presented clean=" + std::to_string(world->commandErrorCount() == 0 && world->framesDrawn() >= 1u));
    for (int i = 0; i < 4; ++i) {
        // Read before the error is planted, so that the wait below ends with a frame drawn after
        // it.
        const auto drawn = world->framesDrawn();
        // The surface's context must be current, or the invalid call would not land in the error
        // state that its next frame finds. OpenGL keeps the error until it is read.
        world->makeCurrent();
        QOpenGLContext::currentContext()->functions()->glEnable(0x7FFF);
        world->doneCurrent();
        // One frame has to pass per planted error. OpenGL need not record a second error of the
        // same kind while the first is unread, so calls without a frame between them could count
        // as one.
        if (!spinUntil(ticking([&] { return world->framesDrawn() > drawn; }), std::chrono::seconds(30))) {
            report("not drawn");
            return 1;
        }
    }
    // Refused frames change nothing but the count: the game still draws through OpenGL.
    report("errors=" + std::to_string(world->commandErrorCount()) +
           " world=" + std::to_string(view.core().metalWorldRenderedThisFrame && !world->hasFailed()));
    report("done");
    return 0;
}

// On the virtual display: the scripted moment through OpenGL, light and dark, saved for the parent.
TARVELLO_TEST_ROLE(VortaneWorldRendererReference) {
    static int argc = 1;
    static char name[] = "tests_GameView";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const char* output = std::getenv(referenceOutputVariable);
    if (!output) return 2;
    for (const bool dark : {false, true}) {
        const QImage picture = renderScriptedMoment(dark, scriptedOptions(true));
        // A test failure recorded while rendering stays inside this process, so it is turned into
        // a report the parent can see.
        if (picture.isNull() || ::testing::Test::HasFailure()) {
            report("failed");
            return 1;
        }
        // The parent opens these two file names and also uses them to name the references.
        picture.save(QString::fromStdString((fs::path(output) / (dark ? "gl-dark.png" : "gl-light.png")).string()));
    }
    report("done");
    return 0;
}

// On the virtual display: whether the game would draw its world through OpenGL here.
TARVELLO_TEST_ROLE(VortaneWorldRendererChoice) {
    ShownRoleGame game;
    // Context choice and surface are reported separately, so a disagreement such as "gl
    // no-surface" would show in the parent's comparison.
    report(std::string(VortaneWorldSurface::contextAvailable() ? "gl" : "overlay") +
           (game.view.worldSurface() ? " surface" : " no-surface"));
    return 0;
}

namespace {

// The name and value checks need no display and run first, so they still count on a machine where
// the rest is skipped.
TEST(VortaneWorldRenderer, ASoftwareRasteriserDrawsTheWorldOnlyWhenAskedFor) {
    struct Renderer {
        const char* name;
        bool software;
    };
    // The rasteriser's name may stand inside another, as in the zink entry. "LLVM" alone proves
    // nothing, since the AMD hardware entry contains it too. An empty name is not taken for
    // software.
    for (const auto& [name, software] : {Renderer{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Renderer{"softpipe", true},
                                         Renderer{"Software Rasterizer", true}, Renderer{"SWR (LLVM 11.0.1, 256 bits)", true},
                                         Renderer{"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
                                         Renderer{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                                         Renderer{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false},
                                         Renderer{"NVIDIA GeForce RTX 3060/PCIe/SSE2", false}, Renderer{"", false}})
        EXPECT_EQ(VortaneWorldSurface::softwareRenderer(name), software) << name;
    // A null value stands for an unset variable. The message replaces it with "unset", because
    // streaming a null char pointer is undefined.
    for (const auto& [value, asked] : {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"0", false},
                                       {"false", false}, {"No", false}, {"1", true}, {"true", true}, {"yes", true}})
        EXPECT_EQ(VortaneWorldSurface::softwareRequested(value), asked) << (value ? value : "unset");

    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb";
    desktop::Child server;
    const QString display = desktop::startVirtualDisplay(server, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
    // A virtual display has no GPU: its OpenGL is the library's software rasteriser.
    auto plain = worldRendererRoleEnvironment(display);
    // Same display, but the software rasteriser is no longer asked for, so the role must choose
    // the overlay.
    plain.erase("LIBGL_ALWAYS_SOFTWARE");
    plain.erase("GALLIUM_DRIVER");
    for (const auto& [environment, expected] :
         {std::pair{plain, "overlay no-surface"}, std::pair{worldRendererRoleEnvironment(display), "gl surface"}}) {
        RoleProcess role("VortaneWorldRendererChoice", environment);
        EXPECT_EQ(role.readReport(std::chrono::seconds(60)), std::optional<std::string>(expected));
        EXPECT_EQ(role.finish(), std::optional<int>(0));
    }
}

TEST(VortaneWorldRenderer, ScriptedMomentThroughOpenGLMatchesReferences) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb";
    desktop::Child server;
    const QString display = desktop::startVirtualDisplay(server);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
    const fs::path output = buildRoot() / "test-home" / "game-gl";
    // Clears pictures of an earlier run, which could otherwise pass for the ones this role has to
    // write.
    fs::remove_all(output);
    fs::create_directories(output);
    auto environment = worldRendererRoleEnvironment(display);
    environment[referenceOutputVariable] = output.string();
    RoleProcess role("VortaneWorldRendererReference", environment);
    // The role's first report is "done" or "failed", so a single read settles the outcome. The
    // pictures are opened only after "done".
    const auto said = role.readReport(std::chrono::seconds(240));
    ASSERT_EQ(said, std::optional<std::string>("done"));
    EXPECT_EQ(role.finish(), std::optional<int>(0));
    for (const char* name : {"gl-light.png", "gl-dark.png"}) {
        const QImage picture(QString::fromStdString((output / name).string()));
        ASSERT_FALSE(picture.isNull()) << name;
        // Converted to a format without alpha, so the comparison is about the visible colours.
        compareWithReference(picture.convertToFormat(QImage::Format_RGB32), name);
    }
}

TEST(VortaneWorldRenderer, PresentedFramesAreToldAndRefusedFramesLoggedThrottled) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb";
    desktop::Child server;
    const QString display = desktop::startVirtualDisplay(server, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
    RoleProcess role("VortaneWorldRendererFailures", worldRendererRoleEnvironment(display));
    // Every line of the role, its log included, up to its last report.
    std::vector<std::string> reports;
    int described = 0, throttled = 0, otherFailures = 0;
    // One deadline for the whole conversation: each read gets what is left of the 180 seconds, not
    // a fresh allowance.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (reports.empty() || reports.back() != "done") {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The empty prefix lets log lines through along with the reports. Once the time is used up
        // no read is tried, and the missing line fails the assertion below.
        const auto line = left.count() > 0 ? role.readLine("", left) : std::nullopt;
        ASSERT_TRUE(line) << "the role ended early or timed out after: " << (reports.empty() ? "" : reports.back());
        if (line->starts_with("ROLE:")) {
            // Drops the five characters of "ROLE:".
            reports.push_back(line->substr(5));
            // Another report, such as "no surface" or "not drawn", is the role giving up, and its
            // text becomes the failure message.
            if (reports.back() != "done" && !reports.back().starts_with("presented") &&
                !reports.back().starts_with("errors"))
                FAIL() << reports.back();
        } else if (line->find("Raster-Command-Buffer fehlgeschlagen: GL_INVALID_ENUM") != std::string::npos) {
            ++described;
        } else if (line->find("Weitere Raster-Metal-Fehler werden für diese Renderer-Instanz gedrosselt") !=
                   std::string::npos) {
            ++throttled;
        } else if (line->find("Raster-Command-Buffer") != std::string::npos) {
            // The described failures contain this text too, so this branch has to stay behind the
            // more exact one or it would never see just the remainder.
            ++otherFailures;
        }
    }
    EXPECT_EQ(role.finish(), std::optional<int>(0));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "presented clean=1") << "a frame reached the screen before any failure";
    // The count covers the four refusals although just three of them leave a line in the log: two
    // descriptions and one throttling notice.
    EXPECT_EQ(reports[1], "errors=4 world=1");
    EXPECT_EQ(described, 2) << "the first two refusals are described";
    EXPECT_EQ(throttled, 1) << "the third says the rest are throttled";
    EXPECT_EQ(otherFailures, 0) << "the fourth logs nothing";
}

}  // namespace
}  // namespace tarvello::testing
