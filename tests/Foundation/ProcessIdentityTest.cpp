/*
 * Checks the text that identifies a process by its pid and start time, and the two questions asked
 * of it, alive and gone. They are not opposites: for text that is no valid identity both answers
 * are no, so nothing is taken for abandoned by mistake.
 */
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "Platform/Process/ProcessInfo.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "WorkspaceChildProcess.h"

namespace tarvello {

TEST(ProcessIdentity, LiveEndedAndReusedProcesses) {
    auto own = currentProcessIdentity();
    ASSERT_TRUE(own);
    // With a start position of 0, rfind tests for a prefix: the pid and a dot come first.
    EXPECT_EQ(own->rfind(std::to_string(::getpid()) + ".", 0), 0u);
    EXPECT_EQ(processIdentity(::getpid()), own);
    EXPECT_TRUE(isProcessIdentityAlive(*own));
    EXPECT_FALSE(isProcessIdentityGone(*own));

    std::string ended = testing::endedProcessIdentity();
    EXPECT_FALSE(isProcessIdentityAlive(ended));
    EXPECT_TRUE(isProcessIdentityGone(ended));

    // The own pid with another start time is a process that reused the pid.
    std::string reused = std::to_string(::getpid()) + ".1.0";
    EXPECT_FALSE(isProcessIdentityAlive(reused));
    EXPECT_TRUE(isProcessIdentityGone(reused));
    EXPECT_EQ(processIdentity(0), std::nullopt);
    EXPECT_EQ(processIdentity(-4), std::nullopt);
}

// The last value has three numeric parts like a real identity, but its pid is too large for a
// 32-bit pid_t.
TEST(ProcessIdentity, MalformedIdentitiesAreNeverGone) {
    for (const char* owner : {"", "123", "123.4", "0.1.2", "-5.1.2", "abc.1.2", "12.x.3", "12..3", "12.3.", "1.2.3.4",
                              "99999999999.1.2"}) {
        EXPECT_FALSE(isProcessIdentityGone(owner)) << owner;
        EXPECT_FALSE(isProcessIdentityAlive(owner)) << owner;
    }
}

TEST(ProcessIdentity, AZombieHasEnded) {
    testing::SleepingProcess child;
    auto identity = processIdentity(child.pid());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(isProcessIdentityAlive(*identity));
    child.kill(false);
    // The signal takes effect some time after the call, so the state is polled for up to ten
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!processIsZombie(child.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(processIsZombie(child.pid()));
    // The pid still exists until the parent reaps it, so a check for the pid alone would call this
    // process alive.
    EXPECT_FALSE(isProcessIdentityAlive(*identity));
    EXPECT_TRUE(isProcessIdentityGone(*identity));
}

}  // namespace tarvello
