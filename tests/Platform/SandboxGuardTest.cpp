#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Sandbox/SandboxGuard.h"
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
// asked to end. It ends as the sandbox did, and hands the sandbox the
// descriptors it was given without keeping them itself.
TEST(SandboxGuard, EndsWhatTheSandboxLeavesAndEndsAsItDid) {
    TempDir dir;
    const auto guard = Bundle::toolPath(SandboxGuard::toolName);
    ASSERT_TRUE(std::filesystem::exists(guard)) << guard;
    int endSignal = 0;
    const auto run = [&](const std::string& script, std::vector<int> inherited = {}) {
        ChildProcess::Options options;
        options.arguments = {"-c", script};
        options.inheritedDescriptors = std::move(inherited);
        options.endsWithStarter = true;
        auto launched = SandboxGuard::launch("/bin/sh", options);
        endSignal = launched.endSignal;
        return launched.process;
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

    // Asked to end, it ends the sandbox and what runs in it. The sandbox
    // writes to the descriptor it got as 3 and closes it: the pipe then reads
    // as closed, although the guard still runs.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const auto inside = dir.path() / "inside";
    auto asked = run("echo through >&3; exec 3>&-; sleep 1000 & echo $! > " + inside.string() + "; wait",
                     {writeEnd.get()});
    writeEnd.reset();
    EXPECT_EQ(endSignal, SIGTERM);
    std::string passed;
    for (;;) {
        pollfd p{readEnd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the pipe stays open: " << passed;
        char chunk[64];
        const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        passed.append(chunk, std::size_t(got));
    }
    EXPECT_EQ(passed, "through\n");
    const pid_t sleeper = pidIn(inside, std::chrono::seconds(10));
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(asked->isRunning());
    asked->signal(endSignal);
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
