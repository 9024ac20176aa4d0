#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "UI/DesktopSession.h"

namespace tarvello::testing::desktop {
namespace {

// A start that shows no window says why the wait gave up, and gives up at once
// when the program has ended instead of waiting out its time.
TEST(DesktopSessionWait, SaysWhyNoWindowShowed) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    session.program = "/bin/sh";
    session.arguments = {"-c", "exit 3"};
    std::optional<WindowGeometry> settled;
    ::testing::TestPartResultArray results;
    const auto start = std::chrono::steady_clock::now();
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        session.start(settled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_EQ(results.size(), 1);
    const std::string message = results.GetTestPartResult(0).message();
    EXPECT_NE(message.find("no window of class tarvello showed within"), std::string::npos) << message;
    EXPECT_NE(message.find("the program ended (exit code 3)"), std::string::npos) << message;
    EXPECT_FALSE(settled);
}

}  // namespace
}  // namespace tarvello::testing::desktop
