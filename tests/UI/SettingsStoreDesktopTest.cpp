// The real program on a virtual X display, started where the folders of its
// settings and its data cannot be used: it shows its window and the notice,
// and ends when told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "Platform/Localization/Localization.h"
#include "UI/DesktopSession.h"
#include "support/FileAccessOverride.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::desktop;

// The settings' XDG folder one the program may not enter (for root too,
// without its override) and the data's XDG folder a file.
TEST(SettingsStoreDesktop, AProgramThatCannotUseItsFoldersShowsItsWindowAndTheNotice) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    const fs::path config = session.home.path / "closed-config";
    const fs::path data = session.home.path / "data-file";
    fs::create_directories(config);
    fs::permissions(config, fs::perms::none);
    std::ofstream(data) << "not a folder";
    const auto launcher = testing::withoutFileAccessOverride();
    if (!launcher.empty()) {
        session.program = launcher.front();
        for (std::size_t i = 1; i < launcher.size(); ++i) session.arguments << QString::fromStdString(launcher[i]);
        session.arguments << QString::fromStdString((buildFolder() / "bin" / "tarvello").string());
    }
    std::optional<WindowGeometry> settled;
    session.start(settled, {{"XDG_CONFIG_HOME", config.c_str()}, {"XDG_DATA_HOME", data.c_str()}});
    std::error_code ignored;
    fs::permissions(config, fs::perms::owner_all, ignored);
    if (::testing::Test::HasFatalFailure()) return;

    setLanguageOverride("en");
    const QString title = QString::fromStdString(localized("settings.store.unsaved.title"));
    setLanguageOverride("");
    // By the window's name as the program gives it (xdotool's own search takes no UTF-8 pattern).
    const auto noticeShown = [&] {
        const auto found = tool("xdotool", {"search", "--onlyvisible", "--classname", session.windowClass}, session.environment);
        for (const QString& id : found ? found->trimmed().split('\n', Qt::SkipEmptyParts) : QStringList{})
            if (tool("xdotool", {"getwindowname", id}, session.environment).value_or(QString()).trimmed() == title)
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor(noticeShown, 30s)) << "no notice titled " << title.toStdString();
    session.application.process.terminate();
    ASSERT_TRUE(session.application.process.waitForFinished(30000));
    EXPECT_EQ(session.application.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(session.application.process.exitCode(), 0);
}

}  // namespace
}  // namespace tarvello
