#include <filesystem>

#include <gtest/gtest.h>

#include <QtCore/QStandardPaths>
#include <QtWidgets/QApplication>

#include "GameView/GameViewScript.h"
#include "UI/DesktopSession.h"
#include "support/TestRoles.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* referenceOutputVariable = "TARVELLO_GAME_GL_OUTPUT";

}  // namespace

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
        if (picture.isNull() || ::testing::Test::HasFailure()) {
            report("failed");
            return 1;
        }
        picture.save(QString::fromStdString((fs::path(output) / (dark ? "gl-dark.png" : "gl-light.png")).string()));
    }
    report("done");
    return 0;
}

namespace {

TEST(VortaneWorldRenderer, ScriptedMomentThroughOpenGLMatchesReferences) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "no Xvfb";
    desktop::Child server;
    const QString display = desktop::startVirtualDisplay(server);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
    const fs::path output = buildRoot() / "test-home" / "game-gl";
    fs::remove_all(output);
    fs::create_directories(output);
    RoleProcess role("VortaneWorldRendererReference",
                     {{"DISPLAY", ":" + display.toStdString()},
                      {"QT_QPA_PLATFORM", "xcb"},
                      {"LIBGL_ALWAYS_SOFTWARE", "1"},
                      {"GALLIUM_DRIVER", "llvmpipe"},
                      {"LP_NUM_THREADS", "2"},
                      {"ASAN_OPTIONS", "detect_leaks=0"},
                      {referenceOutputVariable, output.string()}});
    const auto said = role.readReport(std::chrono::seconds(240));
    ASSERT_EQ(said, std::optional<std::string>("done"));
    EXPECT_EQ(role.finish(), std::optional<int>(0));
    for (const char* name : {"gl-light.png", "gl-dark.png"}) {
        const QImage picture(QString::fromStdString((output / name).string()));
        ASSERT_FALSE(picture.isNull()) << name;
        compareWithReference(picture.convertToFormat(QImage::Format_RGB32), name);
    }
}

}  // namespace
}  // namespace tarvello::testing
