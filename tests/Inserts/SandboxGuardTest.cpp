#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/InsertsHelperProtocol.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

bool gone(pid_t pid, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ::kill(pid, 0) != 0;
}

pid_t pidIn(const std::filesystem::path& file, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        pid_t pid = 0;
        if (std::ifstream(file) >> pid && pid > 0) return pid;
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The guard runs the sandbox as its child and ends all of it: what the
// sandbox's first process leaves when it is cut off (as a sandbox killed in
// its set-up leaves a process waiting for good), and everything when it is
// asked to end. It ends as the sandbox did.
TEST(SandboxGuard, EndsWhatTheSandboxLeavesAndEndsAsItDid) {
    TempDir dir;
    const auto guard = Bundle::toolPath(InsertsHelperProtocol::sandboxGuardName);
    ASSERT_TRUE(std::filesystem::exists(guard)) << guard;
    const auto run = [&](const std::string& script) {
        ChildProcess::Options options;
        options.arguments = {"/bin/sh", "-c", script};
        options.endsWithStarter = true;
        return ChildProcess::launch(guard, options);
    };

    // The first process dies, its child stays behind: the guard ends it.
    const auto left = dir.path() / "left";
    auto cut = run("sleep 1000 & echo $! > " + left.string() + "; sleep 0.2; kill -9 $$");
    const pid_t stranded = pidIn(left, std::chrono::seconds(10));
    ASSERT_GT(stranded, 0);
    const auto cutExit = cut->wait(std::chrono::seconds(10));
    ASSERT_TRUE(cutExit);
    EXPECT_TRUE(cutExit->signalled);
    EXPECT_EQ(cutExit->value, SIGKILL);
    EXPECT_TRUE(gone(stranded, std::chrono::seconds(5)));

    // Asked to end, it ends the sandbox and what runs in it.
    const auto inside = dir.path() / "inside";
    auto asked = run("sleep 1000 & echo $! > " + inside.string() + "; wait");
    const pid_t sleeper = pidIn(inside, std::chrono::seconds(10));
    ASSERT_GT(sleeper, 0);
    asked->signal(SIGTERM);
    const auto askedExit = asked->wait(std::chrono::seconds(10));
    ASSERT_TRUE(askedExit);
    EXPECT_TRUE(askedExit->signalled);
    EXPECT_TRUE(gone(sleeper, std::chrono::seconds(5)));

    // A sandbox that ends by itself passes its exit code on.
    const auto plain = run("exit 3")->wait(std::chrono::seconds(10));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->signalled);
    EXPECT_EQ(plain->value, 3);
}

}  // namespace
}  // namespace tarvello
