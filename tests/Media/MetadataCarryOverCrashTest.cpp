// A carry-over killed at any point leaves nothing that the next start-up cleanup
// does not find: a real child process runs it and is killed with SIGKILL, then
// the cleanup runs on the child's register as the child's next launch would.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/WavMetadata.h"
#include "Media/WavTestFixtures.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

extern char** environ;

namespace tarvello {
namespace {
using namespace tarvello::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char folderVariable[] = "TARVELLO_TEST_CARRY_FOLDER";

ByteVector sourceBytes() {
    Bytes bext;
    bext.ascii("Scene 4").zeros(600);
    return wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("bext", bext),
                    riffChunk("data", pcm16({1, 2})), riffChunk("iXML", {'<', 'B', 'W', 'F', 'X', 'M', 'L', '/', '>'})});
}

ByteVector targetBytes() {
    return wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("data", ByteVector(256 << 10, 7))});
}

void carryOver(const fs::path& folder) {
    WavMetadata::copyChunks(folder / "source.wav", folder / "target.wav", {{"ICMT", "crash"}});
}

// The child: reports its run (whose register it uses), then on one byte from the
// parent carries over once ('1') or again and again ('L') until it is killed.
TARVELLO_TEST_ROLE(CarryOverChild) {
    const fs::path folder = std::getenv(folderVariable);
    // Opens the register's lock file, so that the parent can hold it.
    OutputTransaction::unregisterWorkingFile(folder / "nothing", *TarvelloTestEnvironment::defaults());
    std::printf("RUN:%s\n", TarvelloTestEnvironment::runIdentifier().c_str());
    std::fflush(stdout);
    char mode = 0;
    if (::read(0, &mode, 1) != 1) return 0;
    do {
        writeBytes(folder / "target.next", targetBytes());
        fs::rename(folder / "target.next", folder / "target.wav");
        carryOver(folder);
    } while (mode == 'L');
    return 0;
}

// This test executable, running the child above with `folder`.
class CarryOverChild {
public:
    explicit CarryOverChild(const fs::path& folder) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // The folder reaches the child through its own environment, never ours.
        std::vector<std::string> environment;
        std::string assignment(folderVariable);
        assignment += '=';
        for (char** entry = environ; *entry; ++entry)
            if (std::string_view(*entry).rfind(assignment, 0) != 0) environment.emplace_back(*entry);
        environment.push_back(assignment + folder.string());
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe");
        std::string role = "--tarvello-test-role=CarryOverChild";
        char* argv[] = {self.data(), role.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_.reset(in[1]);
        output_.reset(out[0]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
    }
    ~CarryOverChild() { kill(); }

    // The child's run identifier; nothing when it does not report within the time-out.
    std::optional<std::string> run() {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto at = text.find("RUN:"); at != std::string::npos) {
                if (auto end = text.find('\n', at); end != std::string::npos) return text.substr(at + 4, end - at - 4);
            }
            pollfd p{output_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    void start(char mode) { ASSERT_EQ(::write(input_.get(), &mode, 1), 1); }
    // SIGKILL, then reaped; false when it did not end in time.
    bool kill() {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        return true;
    }

private:
    pid_t pid_ = -1;
    UniqueFd input_, output_;
};

class CarryOverCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir_ / "source.wav", sourceBytes());
        writeBytes(dir_ / "target.wav", targetBytes());
    }

    static fs::path runDirectory(const std::string& run) {
        return TarvelloAuditIsolation::temporaryDirectory() / ("TarvelloTests-" + run);
    }

    // The start-up cleanup on the ended child's register; answers the entries
    // left in it, and removes the child's store and folder.
    std::vector<std::string> cleanUpAfter(const std::string& run) {
        const std::string suite = "de.morvane.Tarvello.tests." + run;
        std::vector<std::string> left;
        {
            auto store = Defaults::suite(suite);
            OutputTransaction::cleanUpPreviousSession(*store);
            left = OutputTransaction::readList(*store);
        }
        Defaults::removeSuite(suite);
        fs::remove_all(runDirectory(run));
        return left;
    }

    bool temporaryFileLeft() const {
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().filename().string().starts_with(".tarvello-meta-")) return true;
        return false;
    }

    TempDir dir_;
};

// Whether /proc/locks shows a process waiting for a lock on the file `path`.
bool someoneWaitsFor(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

TEST_F(CarryOverCrashTest, KilledAtItsFirstRegistrationLeavesNothing) {
    CarryOverChild child(dir_.path());
    auto run = child.run();
    ASSERT_TRUE(run);
    // Holding the child's register lock stops it when it first registers.
    const auto lockFile = runDirectory(*run) / "output-register.lock";
    auto lock = FileLock::tryLock(lockFile, FileLock::Kind::exclusive, 0600, false);
    ASSERT_TRUE(lock);
    child.start('1');
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!someoneWaitsFor(lockFile) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(someoneWaitsFor(lockFile));
    ASSERT_TRUE(child.kill());
    lock.reset();

    EXPECT_TRUE(cleanUpAfter(*run).empty());
    EXPECT_FALSE(temporaryFileLeft());
    EXPECT_EQ(readBytes(dir_ / "target.wav"), targetBytes());
}

TEST_F(CarryOverCrashTest, KilledAtRandomPointsLeavesNothing) {
    // What a whole carry-over gives, made beside the test's own files.
    fs::create_directory(dir_ / "whole");
    writeBytes(dir_ / "whole" / "source.wav", sourceBytes());
    writeBytes(dir_ / "whole" / "target.wav", targetBytes());
    carryOver(dir_ / "whole");
    const auto carried = readBytes(dir_ / "whole" / "target.wav");
    ASSERT_NE(carried, targetBytes());

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 150'000);
    for (int trial = 0; trial < 6; ++trial) {
        CarryOverChild child(dir_.path());
        auto run = child.run();
        ASSERT_TRUE(run);
        child.start('L');
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ASSERT_TRUE(child.kill());

        EXPECT_TRUE(cleanUpAfter(*run).empty()) << "seed " << seed << ", trial " << trial;
        EXPECT_FALSE(temporaryFileLeft()) << "seed " << seed << ", trial " << trial;
        // The target is replaced whole or not at all.
        const auto bytes = readBytes(dir_ / "target.wav");
        EXPECT_TRUE(bytes == targetBytes() || bytes == carried) << "seed " << seed << ", trial " << trial;
    }
}

}  // namespace
}  // namespace tarvello
