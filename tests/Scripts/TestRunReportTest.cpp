#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "support/AAFSamples.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

void writeTextFile(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

std::string ownProgram() { return fs::read_symlink("/proc/self/exe").string(); }

// A case as the tests that need the shared folders write it: it skips without them.
TEST(SharedFolderSkip, RunsWhereTheSamplesAre) {
    if (!testing::aafSamplesFolder())
        GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    SUCCEED();
}

TEST(SharedFolderSkip, IsAFailureWhereCIRuns) {
    const std::string filter = "--gtest_filter=SharedFolderSkip.RunsWhereTheSamplesAre";
    const auto ci = testing::runTool({"/usr/bin/env", "CI=true", "TARVELLO_AAF_SAMPLES=/nonexistent/aaf-samples",
                                      ownProgram(), filter});
    EXPECT_EQ(ci.exitCode, 1) << ci.output;
    EXPECT_NE(ci.output.find("TARVELLO_AAF_SAMPLES=/nonexistent/aaf-samples"), std::string::npos) << ci.output;
    EXPECT_NE(ci.output.find("[  FAILED  ] SharedFolderSkip.RunsWhereTheSamplesAre skipped"), std::string::npos)
        << ci.output;
    // Elsewhere the same skip stays a skip: the whole group skipped.
    const auto local = testing::runTool({"/usr/bin/env", "-u", "CI", "TARVELLO_TEST_ALL_SKIPPED_CODE=77",
                                         "TARVELLO_AAF_SAMPLES=/nonexistent/aaf-samples", ownProgram(), filter});
    EXPECT_EQ(local.exitCode, 77) << local.output;
}

// A build tree outside the checkout: its program stands where no shared
// folder is above it, its resources link into the source tree. The shared
// folders are found from the source tree, and the case runs where CI needs it.
TEST(SharedFolderSkip, ABuildTreeOutsideTheCheckoutFindsThemFromItsSourceTree) {
    if (!testing::aafSamplesFolder())
        GTEST_SKIP() << "the AAF files of other applications (shared/aaf-samples) are not beside the checkout";
    std::string pattern = "/tmp/tarvello-build-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tree = pattern;
    struct Remove {
        fs::path folder;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{tree};
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share");
    fs::create_directory_symlink(fs::canonical(Bundle::resourceDirectory()), tree / "share" / "tarvello");
    const fs::path program = tree / "bin" / fs::path(ownProgram()).filename();
    fs::copy_file(ownProgram(), program);
    const auto run = testing::runTool({"/usr/bin/env", "-u", "TARVELLO_AAF_SAMPLES", "-u", "TARVELLO_SOURCE_ROOT", "-u",
                                       "TARVELLO_TEST_BUILD_DIR", "CI=true", program.string(),
                                       "--gtest_filter=SharedFolderSkip.RunsWhereTheSamplesAre"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("Skipped"), std::string::npos) << run.output;
}

// ctest itself runs three entries (one skipped whole, one with a skipped case
// among passing ones, one passing) and the report reads its JUnit file.
TEST(SkippedReport, NamesEverySkippedEntryAndCaseWithItsReason) {
    testing::TempDir dir;
    const auto gtestOutput = [](const std::string& cases) { return "printf '" + cases + "'"; };
    const std::string skippedCase =
        "[ RUN      ] Peers.ReadSamples\\n/src/PeersTest.cpp:12: Skipped\\npyaaf2 (shared/peers) is not beside the "
        "checkout\\n\\n[  SKIPPED ] Peers.ReadSamples (0 ms)\\n[==========] 1 test from 1 test suite ran.\\n"
        "[  SKIPPED ] 1 test, listed below:\\n[  SKIPPED ] Peers.ReadSamples\\n";
    const std::string passedCase = "[ RUN      ] Peers.Writes\\n[       OK ] Peers.Writes (3 ms)\\n";
    const std::string displayCase =
        "[ RUN      ] Screen.Shows\\n/src/ScreenTest.cpp:40: Skipped\\nno display\\n[  SKIPPED ] Screen.Shows (0 ms)\\n";
    writeTextFile(dir.path() / "CTestTestfile.cmake",
                  "add_test([==[AAFTool:Peers]==] /bin/sh -c [==[" + gtestOutput(skippedCase) + "; exit 77]==])\n"
                  "set_tests_properties([==[AAFTool:Peers]==] PROPERTIES SKIP_RETURN_CODE 77)\n"
                  "add_test([==[UI:Screen+Writes]==] /bin/sh -c [==[" + gtestOutput(passedCase + displayCase) +
                      "]==])\n"
                  "add_test([==[Media:All]==] /bin/sh -c [==[" + gtestOutput(passedCase) + "]==])\n");
    const auto ctest = testing::runTool({"/usr/bin/env", "-C", dir.path().string(), "ctest", "--output-junit",
                                         "results.xml"});
    ASSERT_EQ(ctest.exitCode, 0) << ctest.output;

    const std::string script = std::string(std::getenv("TARVELLO_SOURCE_ROOT")) + "/scripts/skipped-report";
    const auto report =
        testing::runTool({"/usr/bin/python3", script, (dir.path() / "results.xml").string()}, std::chrono::seconds(30));
    ASSERT_EQ(report.exitCode, 0) << report.output;
    EXPECT_EQ(report.output,
              "Skipped (2): AAFTool:Peers › Peers.ReadSamples (pyaaf2 (shared/peers) is not beside the checkout); "
              "UI:Screen+Writes › Screen.Shows (no display)\n");

    writeTextFile(dir.path() / "CTestTestfile.cmake",
                  "add_test([==[Media:All]==] /bin/sh -c [==[" + gtestOutput(passedCase) + "]==])\n");
    ASSERT_EQ(testing::runTool({"/usr/bin/env", "-C", dir.path().string(), "ctest", "--output-junit", "results.xml"})
                  .exitCode,
              0);
    EXPECT_EQ(testing::runTool({"/usr/bin/python3", script, (dir.path() / "results.xml").string()}).output,
              "Skipped: none\n");
}

}  // namespace
}  // namespace tarvello
