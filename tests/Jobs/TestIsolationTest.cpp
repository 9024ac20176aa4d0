/*
 * Checks how a test host is told from the application, and that a test run gets settings and a
 * support folder of its own. Detection is tried first as a function of a given environment, then
 * on the running process. One case starts this executable again and reads the line PrintRun
 * writes, so the two depend on the same test name and output format.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Tarvello/Jobs/Workspace/TestIsolation.h"

namespace tarvello {
namespace fs = std::filesystem;

TEST(TestHostDetection, RulesInOrder) {
    struct Case {
        Environment env;
        bool classLoaded;
        bool expected;
    };
    // The rows show which rule wins. The unit test bundle is enough by itself, even with a
    // trailing slash, while the UI test bundle says no although configuration and class are
    // present. A non-empty inject entry needs a configuration but no class; an empty one is passed
    // over. What remains needs the class and a configuration entry, which may be empty, and is
    // overruled by the UI test flag set to 1.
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
    ASSERT_TRUE(currentProcessIsTestHost());
    const auto& id = TarvelloTestEnvironment::runIdentifier();
    EXPECT_EQ(TarvelloTestEnvironment::testSuiteName(), "de.morvane.Tarvello.tests." + id);
    auto dir = TarvelloTestEnvironment::applicationSupportDirectory();
    EXPECT_EQ(dir.filename(), "TarvelloTests-" + id);
    EXPECT_EQ(dir.parent_path(), TarvelloAuditIsolation::temporaryDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Masking leaves the permission bits: the folder is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(TarvelloTestEnvironment::defaults()->suiteName(), TarvelloTestEnvironment::testSuiteName());
    EXPECT_NE(TarvelloTestEnvironment::defaults()->suiteName(), Defaults::standardSuiteName);
}

TEST(TestIsolation, TwoRunsNeverShareSettingsOrFolders) {
    // Set before the child starts: with shared settings the child would print "parent" instead of
    // "absent".
    TarvelloTestEnvironment::defaults()->set("probe", "parent");
    // A fresh process started from the same executable is the real check.
    std::string self = fs::read_symlink("/proc/self/exe");
    // The filter keeps the child from running this case too and starting further children. The
    // grep drops the lines GoogleTest prints itself.
    std::string cmd = "'" + self + "' --gtest_filter=TestIsolation.PrintRun 2>/dev/null | grep RUN=";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256] = {};
    ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
    ::pclose(p);
    std::string other(buf);
    EXPECT_EQ(other.find(TarvelloTestEnvironment::runIdentifier()), std::string::npos);
    EXPECT_NE(other.find("probe=absent"), std::string::npos) << other;
}

TEST(TestIsolation, PrintRun) {
    auto probe = TarvelloTestEnvironment::defaults()->string("probe");
    std::printf("RUN=%s probe=%s\n", TarvelloTestEnvironment::runIdentifier().c_str(),
                probe ? probe->c_str() : "absent");
}

TEST(TestIsolation, OutsideATestHostTheStandardPlacesAreUsed) {
    ::setenv("TARVELLO_UITEST", "1", 1);
    EXPECT_FALSE(currentProcessIsTestHost());
    auto dir = TarvelloTestEnvironment::applicationSupportDirectory();
    EXPECT_EQ(dir.filename(), "Tarvello");
    ::unsetenv("TARVELLO_UITEST");
    // The answer follows the environment at the time of the call. The variable is removed again
    // because the tests after this one share the process and need the test places.
    EXPECT_TRUE(currentProcessIsTestHost());
}

}  // namespace tarvello
