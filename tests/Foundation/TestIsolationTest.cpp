/*
 * Checks that a test run keeps its settings, folders and mounted volumes apart from other runs and
 * from the normal application. Detection of a test host comes first, since it decides which places
 * are used. Separation is then tested with real second processes: this program writes a value,
 * starts another copy and compares what each of them sees. The last pair of tests kills a copy
 * while its volume is mounted and looks for traces.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace fs = std::filesystem;

TEST(TestHostDetection, RulesInOrder) {
    struct Case {
        Environment env;
        bool classLoaded;
        bool expected;
    };
    // The bundle path is decisive when it names a known bundle: TarvelloTests.xctest gives true
    // without the class, and TarvelloUITests.xctest gives false with it. Otherwise
    // XCInjectBundleInto with a configuration path is enough, while a configuration path alone
    // also needs the class loaded. TARVELLO_UITEST set to 1 then turns the answer to false, but 0
    // does not.
    const Case cases[] = {
        {{}, false, false},
        {{}, true, false},
        {{{"XCTestBundlePath", "/x/TarvelloTests.xctest/"}}, false, true},
        {{{"XCTestBundlePath", "/x/TarvelloUITests.xctest"}, {"XCTestConfigurationFilePath", ""}}, true, false},
        {{{"XCTestBundlePath", "/x/other"}, {"XCTestConfigurationFilePath", ""}}, true, true},
        {{{"XCInjectBundleInto", "/a"}, {"XCTestConfigurationFilePath", "c"}}, false, true},
        {{{"XCInjectBundleInto", "/a"}}, true, false},
        {{{"XCInjectBundleInto", ""}, {"XCTestConfigurationFilePath", "c"}}, true, true},
        {{{"XCTestConfigurationFilePath", ""}}, true, true},
        {{{"XCTestConfigurationFilePath", "c"}}, false, false},
        {{{"XCTestConfigurationFilePath", "c"}, {"TARVELLO_UITEST", "1"}}, true, false},
        {{{"XCTestConfigurationFilePath", "c"}, {"TARVELLO_UITEST", "0"}}, true, true},
    };
    int i = 0;
    for (const auto& c : cases) EXPECT_EQ(isRunningAsTestHost(c.env, c.classLoaded), c.expected) << "case " << i++;
}

TEST(TestIsolation, TestRunIsPrivate) {
    // Fatal on purpose: outside a test host the calls below would lead to the application's
    // ordinary places.
    ASSERT_TRUE(currentProcessIsTestHost());
    const auto& id = TarvelloTestEnvironment::runIdentifier();
    EXPECT_EQ(TarvelloTestEnvironment::testSuiteName(), "de.morvane.Tarvello.tests." + id);
    auto dir = TarvelloTestEnvironment::applicationSupportDirectory();
    EXPECT_EQ(dir.filename(), "TarvelloTests-" + id);
    EXPECT_EQ(dir.parent_path(), TarvelloAuditIsolation::temporaryDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask removes the file type bits. What remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(TarvelloTestEnvironment::defaults()->suiteName(), TarvelloTestEnvironment::testSuiteName());
    EXPECT_NE(TarvelloTestEnvironment::defaults()->suiteName(), Defaults::standardSuiteName);
}

// What a second run of this executable sees of its own isolation.
TARVELLO_TEST_ROLE(PrintRun) {
    auto probe = TarvelloTestEnvironment::defaults()->string("probe");
    testing::report(TarvelloTestEnvironment::runIdentifier() + " " + probe.value_or("absent") + " " +
                    TarvelloTestEnvironment::applicationSupportDirectory().string());
    return 0;
}

TEST(TestIsolation, TwoRunsNeverShareSettingsOrFolders) {
    // Written before the other process starts, so a shared store would make it report "parent" and
    // not "absent".
    TarvelloTestEnvironment::defaults()->set("probe", "parent");
    // A fresh process started from the same executable is the real check.
    testing::RoleProcess other("PrintRun");
    auto line = other.readReport();
    ASSERT_TRUE(line);
    std::istringstream fields(*line);
    std::string run, probe, folder;
    // Extraction stops at white space, so the folder arrives whole only if its path contains no
    // space.
    fields >> run >> probe >> folder;
    EXPECT_TRUE(isUUIDString(run)) << *line;
    EXPECT_NE(run, TarvelloTestEnvironment::runIdentifier());
    EXPECT_EQ(probe, "absent");
    EXPECT_EQ(fs::path(folder).filename(), "TarvelloTests-" + run);
    EXPECT_NE(fs::path(folder), TarvelloTestEnvironment::applicationSupportDirectory());
    EXPECT_EQ(other.finish(), 0);
}

// What a test program started beside this one writes and finds in its standard settings.
TARVELLO_TEST_ROLE(PrintStandardSettings) {
    const auto standard = Defaults::standard();
    // Read before the write below, so the report shows what the store held at the start and not
    // this process's own value.
    testing::report(standard->string("tests.sharedProbe").value_or("absent"));
    standard->set("tests.sharedProbe", std::string("other"));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const char* value = std::getenv(name);
        testing::report(value ? value : "");
    }
    return 0;
}

// ctest runs test programs side by side: each has a standard settings store,
// data and caches of its own, gone when it ends.
TEST(TestIsolation, TestProgramsSideBySideShareNoHome) {
    const auto standard = Defaults::standard();
    standard->set("tests.sharedProbe", std::string("parent"));
    // Declared outside the block so that the child outlives the changed environment it is started
    // in.
    std::optional<testing::RoleProcess> other;
    {
        // Started as ctest starts a program, not as a test's own child.
        testing::ScopedEnvironment fresh;
        // With these variables inherited, the child would use this program's folders and the
        // comparison would prove nothing. They are back once the block ends, which the getenv
        // calls below rely on.
        for (const char* name : {"TARVELLO_TEST_LOCATIONS_SET", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            fresh.unset(name);
        other.emplace("PrintStandardSettings");
    }
    // Reports are read in the order in which the role writes them: the probe first, then the three
    // folders.
    EXPECT_EQ(other->readReport(), std::optional<std::string>("absent"));
    std::vector<fs::path> folders;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const auto folder = other->readReport();
        ASSERT_TRUE(folder) << name;
        EXPECT_NE(*folder, std::getenv(name)) << name;
        folders.emplace_back(*folder);
    }
    // The child has to end before its folders are looked for, since they are removed only then.
    EXPECT_EQ(other->finish(), 0);
    // The child stored "other" under the same key, so "parent" here shows that its write did not
    // reach this store.
    EXPECT_EQ(standard->string("tests.sharedProbe"), std::optional<std::string>("parent"));
    for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder << " outlived its program";
    standard->remove("tests.sharedProbe");
}

TEST(TestIsolation, OutsideATestHostTheStandardPlacesAreUsed) {
    {
        // The variable is looked at on each call and not remembered: the answer changes inside the
        // block and changes back after it.
        testing::ScopedEnvironment uiTest("TARVELLO_UITEST", "1");
        EXPECT_FALSE(currentProcessIsTestHost());
        auto dir = TarvelloTestEnvironment::applicationSupportDirectory();
        EXPECT_EQ(dir.filename(), "Tarvello");
    }
    EXPECT_TRUE(currentProcessIsTestHost());
}

// Run again by the case below: mounts a scratch volume and is killed, as a
// time-out kills a test program.
TEST(TestIsolation, KilledWhileItsVolumeIsMounted) {
    // Without the variable this is an ordinary run of the whole suite, which must not kill itself.
    const char* at = std::getenv("TARVELLO_KILLED_VOLUME_AT");
    if (!at) GTEST_SKIP() << "run by TestIsolation.AKilledTestProgramLeavesNoVolumeMounted";
    const auto volume = testing::ScratchMount::make(at);
    // Exit code 3 tells a failed mount apart from the kill, for which the caller expects -1.
    if (!volume) std::_Exit(3);
    ::kill(::getpid(), SIGKILL);
}

TEST(TestIsolation, AKilledTestProgramLeavesNoVolumeMounted) {
    TempDir dir;
    // Tries a mount first, so a process without the right to mount skips instead of failing. The
    // result is a temporary that is gone before the real run starts.
    if (!testing::ScratchMount::make(dir.path() / "probe")) GTEST_SKIP() << "this process may not mount";
    const fs::path at = dir.path() / "volume";
    // Runs this same executable with a filter for the one case above. The variable is set through
    // env, so it reaches only that run.
    const auto run = testing::runTool({"/usr/bin/env", "TARVELLO_KILLED_VOLUME_AT=" + at.string(),
                                       fs::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=TestIsolation.KilledWhileItsVolumeIsMounted"},
                                      std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, -1) << "not killed: " << run.output;
    // The spaces around the path make it match a whole field, so a mount at a longer path such as
    // volume2 is not mistaken for it.
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        EXPECT_EQ(line.find(" " + at.string() + " "), std::string::npos) << line;
    // A volume still mounted below would make the removal fail. The error code form turns that
    // into a failed check with a message instead of an exception.
    std::error_code error;
    fs::remove_all(dir.path(), error);
    EXPECT_FALSE(error) << error.message();
}

}  // namespace tarvello
