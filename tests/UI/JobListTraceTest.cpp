// The preview's checks of finished outputs never touch the file system on
// the main thread: the outer test runs this executable again under strace -f
// and reads which thread asked about the outputs.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <QtTest/QTest>

#include "UI/JobListFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::JobListFixture;

// Launches this test executable a second time under strace and checks which thread looked at two
// output files. The outer test writes a.wav and b.wav, passes their folder in an environment
// variable and scans the log for path queries naming them. The inner test reads that variable,
// opens the preview on one file, deletes the other and steps to it; started without the variable,
// it skips.
constexpr const char* tracedFolderVariable = "TARVELLO_TRACED_PREVIEW_FOLDER";

TEST(JobListPreviewTrace, NoOutputIsStatedOnTheMainThread) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    testing::TempDir dir;
    testing::writeSineWav(dir / "a.wav", 8000, 1, 800, -12, 440);
    testing::writeSineWav(dir / "b.wav", 8000, 1, 800, -12, 440);
    const fs::path log = dir / "trace.log";
    const auto run = testing::runTool(
        {"/usr/bin/strace", "-f", "-qq", "-o", log.string(), "-e",
         "trace=execve,stat,lstat,newfstatat,statx,access,faccessat,faccessat2,readlink", "/usr/bin/env",
         // The leak checker cannot run under a tracer.
         "ASAN_OPTIONS=detect_leaks=0", std::string(tracedFolderVariable) + "=" + dir.path().string(), fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=JobListPreviewTraced.*"},
        std::chrono::seconds(240));
    ASSERT_FALSE(run.timedOut);
    if (run.output.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << "tracing is not allowed here";
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // A skipped test also exits with code 0, so the exit code alone would accept a run that did
    // nothing.
    ASSERT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    ASSERT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;

    // The test program is the last program the first process runs: its first thread is the main thread.
    std::ifstream in(log);
    std::string line;
    std::optional<long> mainThread;
    std::vector<long> askers;
    // Joining an empty name leaves a trailing separator, so the file names can be appended as
    // plain text to match the paths in the log.
    const std::string outputs = (dir / "").string();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long thread = 0;
        std::string call;
        fields >> thread >> call;
        // env replaces itself with the test program inside the same process, so the number in
        // front of the execve line is also that of the program's first thread. A later match
        // overwrites an earlier one.
        if (call.rfind("execve(", 0) == 0 && line.find("tests_UI") != std::string::npos) mainThread = thread;
        const bool asksAboutAnOutput = line.find(outputs + "a.wav") != std::string::npos ||
                                       line.find(outputs + "b.wav") != std::string::npos;
        if (mainThread && asksAboutAnOutput) askers.push_back(thread);
    }
    ASSERT_TRUE(mainThread) << "no start of the test program in the trace";
    // Without this check an empty list would let the loop below pass without comparing anything.
    EXPECT_FALSE(askers.empty()) << "the outputs were never checked";
    for (long thread : askers) EXPECT_NE(thread, *mainThread) << "an output was checked on the main thread";
}

using JobListPreviewTraced = JobListFixture;

TEST_F(JobListPreviewTraced, PreviewAndMoveToADeletedOutput) {
    const char* folder = std::getenv(tracedFolderVariable);
    if (!folder) GTEST_SKIP() << "runs under strace only";
    const fs::path dir(folder);
    manager().setJobs({done("b", 1, dir / "b.wav"), done("a", 2, dir / "a.wav")});
    ASSERT_TRUE(testing::becomesActive(view.get()));
    view->handleRowClick(named("a"), {});
    view->list()->viewport()->repaint();
    QTest::keyClick(view->responder(), Qt::Key_Space);
    ASSERT_TRUE(testing::spinUntil([] {
        const auto* panel = SharedPreviewPanel::existing();
        return panel && panel->isVisible() && panel->content().has_value();
    }));
    // b finished before a and so stands below it. Its file goes while the preview shows a, and the
    // Down key then lands on an output that is missing.
    ASSERT_EQ(::unlink((dir / "b.wav").c_str()), 0);
    QTest::keyClick(view->responder(), Qt::Key_Down);
    ASSERT_TRUE(testing::spinUntil([] { return !SharedPreviewPanel::existing()->isVisible(); }));
    EXPECT_EQ(named("b")->notes(), std::vector<std::string>{localized("task.outputMissing")});
}

}  // namespace
}  // namespace tarvello
