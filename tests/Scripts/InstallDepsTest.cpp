/*
 * Runs the install-deps script as a child process against fake package tools and checks its exit
 * code, its captured output and the calls the fakes record. Files under one temporary root are the
 * only link between the two sides: the fakes append to a log there and look for marker files,
 * while the tests create and remove the markers and read the log. A marker has to be in place
 * before the script starts. A test that lifts a lock first polls the log until the script has run
 * into it, then removes the marker and awaits the exit code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/Await.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stand-ins for apt-get, dpkg-query, dpkg and sudo that behave as the real ones
// do towards the locks: apt-get update fails at once while the package-list
// lock is held; apt-get install waits for the dpkg lock only as long as its
// DPkg::Lock::Timeout allows, and fails at once without one. The locks are
// files of the test; every call is logged.
constexpr const char* fakeAptGet = R"SH(#!/usr/bin/env bash
timeout=0
while [ $# -gt 0 ]; do
  case "$1" in
    -o) case "$2" in DPkg::Lock::Timeout=*) timeout=${2#*=} ;; esac; shift 2 ;;
    -*) shift ;;
    *) command=$1; shift; break ;;
  esac
done
log="$FAKE_ROOT/log"
case "$command" in
  update)
    if [ -e "$FAKE_ROOT/lists.lock" ]; then
      echo "update locked" >>"$log"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    echo "update" >>"$log" ;;
  install)
    tenths=0
    while [ -e "$FAKE_ROOT/dpkg.lock" ]; do
      if [ "$tenths" -ge $((timeout * 10)) ]; then
        echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
        exit 100
      fi
      [ "$tenths" -eq 0 ] && echo "install waiting" >>"$log"
      sleep 0.1
      tenths=$((tenths + 1))
    done
    if [ -e "$FAKE_ROOT/interrupted" ]; then
      echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
      exit 100
    fi
    echo "install $*" >>"$log" ;;
esac
)SH";

// The spaces around both the list and the name make only whole names match: with FAKE_MISSING
// "ccache ffmpeg", "ffmpeg" is missing but "ffm" is not. A name not listed counts as installed, so
// an empty list means nothing is missing. These queries are not logged.
constexpr const char* fakeDpkgQuery = R"SH(#!/usr/bin/env bash
shift 2  # -W -f=...
status=0
for package in "$@"; do
  if [[ " $FAKE_MISSING " == *" $package "* ]]; then
    echo "dpkg-query: no packages found matching $package" >&2
    status=1
  else
    echo "$package install ok installed"
  fi
done
exit $status
)SH";

// Removing the marker is what lets a later install get past its interrupted check.
constexpr const char* fakeDpkg = R"SH(#!/usr/bin/env bash
echo "dpkg $*" >>"$FAKE_ROOT/log"
rm -f "$FAKE_ROOT/interrupted"
)SH";

constexpr const char* fakeSudo = "#!/usr/bin/env bash\nexec \"$@\"\n";

// A file that can't be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class InstallDepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto [name, text] : {std::pair{"apt-get", fakeAptGet}, std::pair{"dpkg-query", fakeDpkgQuery},
                                  std::pair{"dpkg", fakeDpkg}, std::pair{"sudo", fakeSudo}}) {
            // Without the execute bit, the PATH search would pass over the fake and go on to the
            // real tool in /usr/bin.
            testing::writeText(bin() / name, text);
            ::chmod((bin() / name).c_str(), 0755);
        }
        testing::writeText(root / "log", "");
    }

    fs::path bin() const { return root / "bin"; }
    // Only the file's existence counts, so this also sets the "interrupted" state, which is no
    // lock.
    void hold(const std::string& lock) { testing::writeText(root / lock, ""); }
    void release(const std::string& lock) { fs::remove(root / lock); }
    std::string log() const { return readFile(root / "log"); }

    // Starts the script with the stand-ins first on PATH; the future holds its exit code.
    std::future<int> start(const std::string& missing, int lockTimeout = 60) {
        const std::string script = std::string(std::getenv("TARVELLO_SOURCE_ROOT")) + "/scripts/install-deps";
        // The variables are set for the child alone. A hung script is ended after 120 s with exit
        // code 124, ahead of the 150 s the tests allow.
        const std::string command = "env PATH='" + bin().string() + ":/usr/bin:/bin' FAKE_ROOT='" + root.path().string() +
                                    "' FAKE_MISSING='" + missing + "' TARVELLO_APT_LOCK_TIMEOUT=" +
                                    std::to_string(lockTimeout) + " timeout 120 bash '" + script + "' >'" +
                                    (root / "out").string() + "' 2>'" + (root / "err").string() + "'";
        // The command is captured by value because the thread outlives this call. The future's
        // destructor waits for the thread, so a test that fails early still sees the script end
        // before root is destroyed.
        return std::async(std::launch::async, [command] {
            // A death by signal gives -1, which no real exit code can equal.
            const int status = std::system(command.c_str());
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        });
    }

    // Waits (bounded) until the log holds the line; false once the run ended without it.
    bool logged(const std::string& line, std::future<int>& run) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (log().find(line + "\n") == std::string::npos) {
            // The log is read again because the line may have been written between the last look
            // and the end of the run. Polling leaves the result in the future for the caller.
            if (run.wait_for(0s) == std::future_status::ready) return log().find(line + "\n") != std::string::npos;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    testing::TempDir root;
};

TEST_F(InstallDepsTest, NothingMissingTouchesNoPackageManager) {
    auto run = start("");
    EXPECT_EQ(testing::awaitOrExit(run, "install-deps", 150s), 0);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(readFile(root / "out") + readFile(root / "err"), "");
}

TEST_F(InstallDepsTest, WaitsForThePackageListLockOfAnotherRun) {
    hold("lists.lock");
    auto run = start("ccache");
    ASSERT_TRUE(logged("update locked", run));
    release("lists.lock");
    EXPECT_EQ(testing::awaitOrExit(run, "install-deps", 150s), 0) << readFile(root / "err");
    // "update locked" can't match here, so this needs a successful update directly followed by the
    // install.
    EXPECT_NE(log().find("update\ninstall -y --no-install-recommends ccache\n"), std::string::npos) << log();
}

TEST_F(InstallDepsTest, WaitsForTheDpkgLockOfAnotherRun) {
    hold("dpkg.lock");
    auto run = start("ccache ffmpeg");
    // The fake logs this only with a timeout above zero, so it also shows that the script passed
    // one.
    ASSERT_TRUE(logged("install waiting", run)) << readFile(root / "err");
    release("dpkg.lock");
    EXPECT_EQ(testing::awaitOrExit(run, "install-deps", 150s), 0) << readFile(root / "err");
    EXPECT_NE(log().find("install -y --no-install-recommends ccache ffmpeg\n"), std::string::npos) << log();
}

TEST_F(InstallDepsTest, GivesUpWithAptsMessageWhenTheLockStaysHeld) {
    hold("dpkg.lock");
    // With a timeout of 1, the fake gives up after ten sleeps of 0.1 s.
    auto run = start("ccache", 1);
    EXPECT_NE(testing::awaitOrExit(run, "install-deps", 150s), 0);
    EXPECT_NE(readFile(root / "err").find("Could not get lock /var/lib/dpkg/lock-frontend"), std::string::npos);
    // "install waiting" may well be logged; "install -y" would mean that the install went through.
    EXPECT_EQ(log().find("install -y"), std::string::npos);
}

TEST_F(InstallDepsTest, FinishesAnInterruptedDpkgRunAndInstalls) {
    hold("interrupted");
    auto run = start("ccache");
    EXPECT_EQ(testing::awaitOrExit(run, "install-deps", 150s), 0) << readFile(root / "err");
    // While the marker exists, the fake install fails without logging, so its line can only follow
    // the dpkg call.
    EXPECT_NE(log().find("dpkg --configure -a\ninstall -y --no-install-recommends ccache\n"), std::string::npos)
        << log();
}

}  // namespace
}  // namespace tarvello
