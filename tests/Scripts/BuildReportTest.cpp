#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// One line of a Ninja log: times in milliseconds from the start of the run
// that wrote it, the output's modification time in nanoseconds.
std::string ninjaLine(long long runStartSeconds, int startMs, int endMs, const std::string& output,
                      const std::string& digest) {
    const long long mtime = runStartSeconds * 1000000000LL + endMs * 1000000LL;
    return std::to_string(startMs) + "\t" + std::to_string(endMs) + "\t" + std::to_string(mtime) + "\t" + output +
           "\t" + digest + "\n";
}

// The report's output for the log, bounded in time.
std::string buildReportOf(const fs::path& log) {
    const std::string script = std::string(std::getenv("TARVELLO_SOURCE_ROOT")) + "/scripts/build-report";
    const std::string command = "timeout 60 python3 '" + script + "' '" + log.string() + "' 2>&1";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

TEST(BuildReport, ReadsTheLastRunOnly) {
    testing::TempDir dir;
    std::string log = "# ninja log v5\n";
    // An earlier run, an hour before: its long compile is no part of the report.
    log += ninjaLine(1000000, 0, 90000, "old/CMakeFiles/Old.dir/Slow.cpp.o", "a1");
    // The last run: two compiles side by side, then a link; a step with two
    // outputs logs a line per output and counts once.
    log += ninjaLine(1003600, 0, 4000, "Tarvello/CMakeFiles/TarvelloCore.dir/Unity/unity_0_cxx.cxx.o", "b1");
    log += ninjaLine(1003600, 1000, 3000, "tests/CMakeFiles/tests_App.dir/App/Jobs.cpp.o", "b2");
    log += ninjaLine(1003600, 4000, 4500, "bin/tests_App", "b3");
    log += ninjaLine(1003600, 4500, 4600, "gen/a.h", "b4");
    log += ninjaLine(1003600, 4500, 4600, "gen/b.h", "b4");
    {
        std::FILE* file = std::fopen((dir.path() / ".ninja_log").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(log.c_str(), file);
        std::fclose(file);
    }
    const std::string report = buildReportOf(dir.path());
    EXPECT_EQ(report.find("Slow.cpp"), std::string::npos) << report;
    EXPECT_NE(report.find("     4.0 s  TarvelloCore/Unity/unity_0_cxx.cxx\n"), std::string::npos) << report;
    EXPECT_NE(report.find("     2.0 s  App/Jobs.cpp\n"), std::string::npos) << report;
    EXPECT_NE(report.find("     0.5 s  bin/tests_App\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Steps:           4 (2 compiles, 1 links)"), std::string::npos) << report;
    EXPECT_NE(report.find("Compile time:          6.0 s"), std::string::npos) << report;
    EXPECT_NE(report.find("Wall time:             4.6 s"), std::string::npos) << report;
    EXPECT_NE(report.find("Most at once:    2 steps"), std::string::npos) << report;
}

TEST(BuildReport, RefusesWhatIsNoNinjaLog) {
    testing::TempDir dir;
    EXPECT_NE(buildReportOf(dir.path()).find("no Ninja log"), std::string::npos);
    {
        std::FILE* file = std::fopen((dir.path() / ".ninja_log").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("[1/2] Building\n", file);
        std::fclose(file);
    }
    EXPECT_NE(buildReportOf(dir.path()).find("not a Ninja log"), std::string::npos);
}

} // namespace
} // namespace tarvello
