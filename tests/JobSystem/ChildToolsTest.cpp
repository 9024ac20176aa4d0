// Child tools: the launcher and the registry that ends them all at quit.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "Platform/Process/ProcessInfo.h"
#include "Tarvello/Jobs/Tools/Kindprozessregister.h"
#include "JobSystemRoles.h"
#include "support/TestRoles.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;
using Bilanz = Kindprozessregister::Bilanz;

// Takes the options by value and overwrites only their arguments, so a caller can reuse one
// Options object for several scripts.
std::shared_ptr<ChildProcess> shell(const std::string& script, ChildProcess::Options options = {}) {
    options.arguments = {"-c", script};
    return ChildProcess::launch("/bin/sh", options);
}

// The iterator's own descriptor is counted too. The number is therefore good for comparing two
// calls, not as an absolute figure.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Gone, or a zombie nobody reaps (orphans may go to a parent that never waits).
bool endedWithin(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A zombie still has a process entry, so checking for existence alone would run into the
    // time-out when no parent reaps it.
    while (processExists(pid) && !processIsZombie(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Both ways of starting a tool: by posix_spawn, and by vfork with the
// parent-death signal armed before the exec.
TEST(ChildProcess, StartsFromAnArgumentVectorWithCleanSignalsAndDescriptors) {
    for (const bool endsWithStarter : {false, true}) {
        SCOPED_TRACE(endsWithStarter ? "ends with its starter" : "spawned");
        testing::TempDir folder;
        int kept[2];
        // Both ends close on exec, so the child can get the write end only through
        // inheritedDescriptors.
        ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
        // A descriptor this process leaves open to children is not passed on.
        const int leaked = ::open("/dev/null", O_RDONLY);
        ChildProcess::Options options;
        options.endsWithStarter = endsWithStarter;
        options.workingDirectory = folder.path();
        // The value holds a space, a semicolon and a command substitution. It must arrive
        // literally, which shows that no shell has expanded it on the way.
        options.environment = std::vector<std::string>{"GREETING=two words; $(not run)"};
        options.inheritedDescriptors = {kept[1]};
        // The checks are chained with &&, so exit code 7 is reached only when the leaked
        // descriptor is absent, the folder and the variable are right and the write to descriptor
        // 3 worked. A failing check ends the script with another code.
        auto child = shell("[ ! -e /proc/$$/fd/" + std::to_string(leaked) + " ] && [ \"$PWD\" = '" +
                               folder.path().string() +
                               "' ] && [ \"$GREETING\" = 'two words; $(not run)' ] && echo kept >&3 && exit 7",
                           options);
        // The flag in Exit tells whether a signal ended the child. With false the number is an
        // exit code, with true, as further down, it is the signal.
        EXPECT_EQ(child->wait(std::chrono::seconds(30)), (ChildProcess::Exit{false, 7}));
        ::close(kept[1]);
        char got[8] = {};
        // The pipe keeps the text after the child has ended: "kept" and its newline make 5 bytes.
        // The zeroed buffer supplies the terminator that the string comparison needs.
        EXPECT_EQ(::read(kept[0], got, sizeof got), 5);
        EXPECT_STREQ(got, "kept\n") << "an inherited descriptor arrives as 3";
        ::close(kept[0]);
        ::close(leaked);

        // A thread that blocks SIGTERM (as a signal-handling thread does) starts tools that take it.
        sigset_t term, previous;
        // A blocked signal stays blocked across exec. If the launcher did not reset the mask,
        // terminate() would leave SIGTERM pending and the sleep would run on.
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &previous);
        ChildProcess::Options sleeping;
        sleeping.endsWithStarter = endsWithStarter;
        sleeping.arguments = {"30"};
        auto sleeper = ChildProcess::launch("/bin/sleep", sleeping);
        // Restores the mask at once, so the rest of the test and later tests run with the signals
        // they had.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // The child leads a process group of its own, which lets a signal reach its descendants as
        // well.
        EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());
        EXPECT_TRUE(sleeper->isRunning());
        sleeper->terminate();
        EXPECT_EQ(sleeper->wait(std::chrono::seconds(30)), (ChildProcess::Exit{true, SIGTERM}));
        // Once the child has been waited for, its pid may belong to another process, so signal()
        // must refuse and report false.
        EXPECT_FALSE(sleeper->signal(SIGKILL));

        // A bare name is not looked up in PATH; the caller has to give the tool's path.
        EXPECT_THROW(ChildProcess::launch("sleep", sleeping), std::system_error);
        ChildProcess::Options missing;
        missing.endsWithStarter = endsWithStarter;
        // The failed exec must reach the caller as an exception in both ways of starting, not as a
        // child that ends with an error code.
        EXPECT_THROW(ChildProcess::launch("/nonexistent/tool", missing), std::system_error);
    }

    // One armed to end with its starter ends when the thread that started it does.
    std::shared_ptr<ChildProcess> orphan;
    // On Linux the parent-death signal follows the thread that created the child, not the whole
    // process, so a thread that launches and returns is enough to set it off. The join also makes
    // orphan ready to read.
    std::thread([&] {
        ChildProcess::Options options;
        options.endsWithStarter = true;
        options.arguments = {"30"};
        orphan = ChildProcess::launch("/bin/sleep", options);
    }).join();
    EXPECT_EQ(orphan->wait(std::chrono::seconds(30)), (ChildProcess::Exit{true, SIGKILL}));
}

TEST(Kindprozessregister, NothingOrOnlyEndedChildrenNeedNoSignal) {
    Kindprozessregister registry;
    EXPECT_EQ(registry.terminateAll(1.0), Bilanz{});
    auto waited = ChildProcess::launch("/bin/true", {});
    auto dropped = ChildProcess::launch("/bin/true", {});
    registry.registerChild(waited);
    // Registering the same child twice keeps one entry, so the two children give a count of 2.
    registry.registerChild(waited);
    registry.registerChild(dropped);
    EXPECT_EQ(registry.count(), 2u);
    waited->wait();
    // Waiting for a child removes its entry without a call to the registry.
    EXPECT_EQ(registry.count(), 1u);
    // The pidfd turns readable once the child has ended; a loaded machine may take a while.
    pollfd ended{dropped->pollDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
    // Drops the test's handle without a wait. The child must still turn up in the tally as already
    // ended.
    dropped.reset();
    // Bilanz holds, in this order, the children sent SIGTERM, those that had already ended and
    // those forced with SIGKILL. Both children count as ended here, and the next call starts again
    // from an empty tally.
    EXPECT_EQ(registry.terminateAll(1.0), (Bilanz{0, 2, 0}));
    EXPECT_EQ(registry.terminateAll(1.0), Bilanz{});
}

TEST(Kindprozessregister, NoChildOutlivesTerminateAll) {
    Kindprozessregister registry;
    auto [readEnd, writeEnd] = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
    }();
    ChildProcess::Options reporting;
    // Passes the bare descriptor number; writeEnd still owns it and is closed once the scripts
    // have started.
    reporting.standardOutput = writeEnd.get();
    ChildProcess::Options sharedGroup;
    sharedGroup.ownProcessGroup = false;
    sharedGroup.arguments = {"30"};

    auto polite = shell("exec sleep 30");
    // An ignored signal stays ignored in the processes a shell starts, so neither this shell nor
    // its sleep reacts to SIGTERM.
    auto stubborn = shell("trap '' TERM; sleep 30 & echo $!; wait", reporting);
    auto family = shell("sleep 30 & echo $!; sleep 30 & echo $!; wait", reporting);
    // The leader ends on SIGTERM, a member of its group ignores it.
    auto survivorLeft = shell("(trap '' TERM; exec sleep 30) & echo $!; exec sleep 30", reporting);
    auto ungrouped = ChildProcess::launch("/bin/sleep", sharedGroup);
    // With the test's own copy closed, the read below returns 0 if all the reporting children are
    // gone, and the assertion fails instead of the test hanging.
    writeEnd.reset();
    std::vector<pid_t> grandchildren;
    std::string text;
    // Four pids are due: one from stubborn, two from family and one from survivorLeft. The whole
    // text is parsed afresh after each read. Stubborn prints its pid after its trap, so the trap
    // is in place by the time the loop ends.
    while (grandchildren.size() < 4) {
        char chunk[256];
        const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
        ASSERT_GT(got, 0);
        text.append(chunk, static_cast<std::size_t>(got));
        grandchildren.clear();
        std::istringstream lines(text);
        for (pid_t pid; lines >> pid;) grandchildren.push_back(pid);
    }
    const std::vector<std::shared_ptr<ChildProcess>> children{polite, stubborn, family, survivorLeft, ungrouped};
    for (const auto& child : children) registry.registerChild(child);

    // Five children get SIGTERM, none had ended before, and one, stubborn, has to be forced. The
    // group member that survivorLeft leaves behind does not add to that number, since its leader
    // ended on SIGTERM.
    EXPECT_EQ(registry.terminateAll(1.0), (Bilanz{5, 0, 1}));
    for (const auto& child : children) EXPECT_TRUE(child->wait(std::chrono::seconds(30)));
    EXPECT_EQ(stubborn->exitStatus(), (ChildProcess::Exit{true, SIGKILL}));
    // This child shares the test's process group, so it has to be signalled by itself: a signal to
    // the group would hit the test as well.
    EXPECT_EQ(ungrouped->exitStatus(), (ChildProcess::Exit{true, SIGTERM}));
    // Grandchildren cannot be waited for from here, so they are watched by pid.
    for (pid_t pid : grandchildren) EXPECT_TRUE(endedWithin(pid, std::chrono::seconds(10))) << pid;
    EXPECT_EQ(registry.count(), 0u);

    // Without a grace period survivors are killed at once.
    auto another = shell("trap '' TERM; sleep 30");
    registry.registerChild(another);
    // Gives the shell time to set its trap. Before that, SIGTERM would end it and no SIGKILL would
    // be needed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The child counts as notified and as forced: SIGTERM is sent even when there is no time to
    // react to it.
    EXPECT_EQ(registry.terminateAll(-1), (Bilanz{1, 0, 1}));
    EXPECT_EQ(another->wait(std::chrono::seconds(30)), (ChildProcess::Exit{true, SIGKILL}));
}

TEST(Kindprozessregister, ShortLivedChildrenLeaveNoEntryAndNoDescriptor) {
    Kindprozessregister registry;
    // The tally's first log line opens the journal's socket: count from after it.
    registry.registerChild(ChildProcess::launch("/bin/true", {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Takes the warm-up child out of the tally, so it is missing from the total at the end.
    registry.terminateAll(1.0);
    const int before = openDescriptors();
    // Launchers register from several threads at once, as tool runners do.
    std::vector<std::thread> launchers;
    for (int t = 0; t < 4; ++t)
        launchers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto child = ChildProcess::launch("/bin/true", {});
                registry.registerChild(child);
                // The wait comes after the registration, so each entry is gone again before its
                // thread ends and the count below must be 0.
                child->wait();
            }
        });
    for (auto& launcher : launchers) launcher.join();
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(openDescriptors(), before);
    // Children whose runners dropped them unwaited are reaped as registration goes on.
    std::vector<pid_t> unwaited;
    for (int i = 0; i < 200; ++i) {
        auto child = ChildProcess::launch("/bin/true", {});
        unwaited.push_back(child->pid());
        registry.registerChild(child);
    }
    // Fewer than 200 entries before terminateAll shows that registering new children clears out
    // ended ones.
    EXPECT_LT(registry.count(), 200u);
    for (pid_t pid : unwaited) EXPECT_TRUE(endedWithin(pid, std::chrono::seconds(30)));
    // Four threads with 500 children each and the 200 unwaited ones make 2200. Children whose
    // entries are long gone must still be counted.
    EXPECT_EQ(registry.terminateAll(1.0), (Bilanz{0, 2200, 0}));
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(openDescriptors(), before);
}

// Runs the registry in a process of its own, so that its log can be read as that process's output.
TEST(Kindprozessregister, LogsTheTallyOnlyWhenThereIsOne) {
    const std::map<std::string, std::string> environment{{"TARVELLO_LOG_LEVEL", "info"}};
    testing::JobSystemRole role("TerminateTally", environment);
    ASSERT_TRUE(role.waitForEnd());
    const std::string& output = role.output();
    const std::string line = "info: Beenden: 0 Werkzeugprozess(e) mit SIGTERM benachrichtigt, 0 per SIGKILL erzwungen, 1 bereits beendet";
    const auto first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    // Searches behind the first hit, so a second tally line of any content fails the test.
    EXPECT_EQ(output.find("Beenden:", first + line.size()), std::string::npos) << output;
}

// Calls terminateAll with nothing registered, after one ended child, and again with the tally used
// up. Only the middle call has something to log.
TARVELLO_TEST_ROLE(TerminateTally) {
    Kindprozessregister registry;
    registry.terminateAll(1.0);
    auto child = ChildProcess::launch("/bin/true", {});
    registry.registerChild(child);
    child->wait();
    registry.terminateAll(1.0);
    registry.terminateAll(1.0);
    return 0;
}

}  // namespace
}  // namespace tarvello
