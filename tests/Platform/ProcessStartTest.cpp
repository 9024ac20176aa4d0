// A process starts once, as it was started: a test program started by hand
// keeps the test home it made for its whole life, and the linear algebra
// library comes with its first use, bounded, however the process was started.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/System/LinearAlgebra.h"
#include "support/TestRoles.h"
#include "support/ThreadCount.h"

namespace {

bool linearAlgebraLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libopenblas") != std::string::npos) return true;
    return false;
}

}  // namespace

// Reports the test home this program runs in and waits for the parent.
TARVELLO_TEST_ROLE(ReportTheTestHome) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    tarvello::testing::report(config ? std::filesystem::path(config).parent_path().string() : "");
    tarvello::testing::waitForParent();
    return 0;
}

// Reports the executable this program takes itself for, and whether it finds
// its resources beside it.
TARVELLO_TEST_ROLE(ReportTheProgramsOwnFiles) {
    tarvello::testing::report(tarvello::Bundle::executablePath().string());
    std::error_code ec;
    tarvello::testing::report(std::filesystem::is_directory(tarvello::Bundle::resourceDirectory(), ec) ? "resources"
                                                                                                       : "no resources");
    return 0;
}

// Reports whether the linear algebra library was loaded before its first
// use, then how many threads the first product added to the process.
TARVELLO_TEST_ROLE(MultiplyOnceAsStarted) {
    tarvello::testing::report(linearAlgebraLoaded() ? "loaded at the start" : "not loaded");
    const std::size_t before = tarvello::testing::threadCount();
    const int n = 256;
    std::vector<float> a(std::size_t(n) * n, 1.0f), b(std::size_t(n) * n, 2.0f), c(std::size_t(n) * n, 0.0f);
    tarvello::linearAlgebra::multiply(true, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    tarvello::testing::report(c[0] == 2.0f * n ? "multiplied" : "wrong product");
    tarvello::testing::report(std::to_string(tarvello::testing::threadCount() - before));
    return 0;
}

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Started from a shell, without the variables ctest sets.
const std::vector<std::string> byHand{"/usr/bin/env",    "-u", "TARVELLO_TEST_LOCATIONS_SET", "-u", "XDG_CONFIG_HOME",
                                      "-u",              "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME", "-u",
                                      "OMP_THREAD_LIMIT", "-u", "OPENBLAS_NUM_THREADS"};

TEST(ProcessStart, ATestProgramStartedByHandHoldsItsTestHomeUntilItEnds) {
    testing::RoleProcess role("ReportTheTestHome", {}, byHand);
    const auto home = role.readReport();
    ASSERT_TRUE(home);
    ASSERT_FALSE(home->empty());
    ASSERT_TRUE(fs::is_directory(*home));
    {
        // Another test program would take a home whose lock is free for one left behind.
        const int fd = ::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the running program's home is not held";
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(fd);
    }
    EXPECT_EQ(role.finish(), 0);
    EXPECT_FALSE(fs::exists(*home)) << "the home stays after the program ended";
}

// Started through the dynamic loader, the process's executable is the
// loader: the program still finds its own files.
TEST(ProcessStart, AProgramStartedThroughTheDynamicLoaderFindsItsOwnFiles) {
    const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
    if (!fs::exists(loader)) GTEST_SKIP() << "no dynamic loader at " << loader;
    testing::RoleProcess role("ReportTheProgramsOwnFiles", {}, {loader.string()});
    EXPECT_EQ(role.readReport(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(role.readReport(), "resources");
    EXPECT_EQ(role.finish(), 0);
}

TEST(ProcessStart, TheLinearAlgebraLoadsAtItsFirstUseOnTheCallersThread) {
    testing::RoleProcess role("MultiplyOnceAsStarted", {}, byHand);
    EXPECT_EQ(role.readReport(), "not loaded");
    EXPECT_EQ(role.readReport(), "multiplied");
    EXPECT_EQ(role.readReport(), "0");
    EXPECT_EQ(role.finish(), 0);
}

}  // namespace
}  // namespace tarvello
