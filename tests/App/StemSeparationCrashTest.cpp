// A launch killed while it separates leaves its work behind in its own temporary
// workspace; the next start's clean-up removes it, and nothing of it ever reaches
// the audio list or the source.
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "App/SecondProcess.h"
#include "App/TinyStemSeams.h"
#include "Platform/Crypto/Digest.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SecondProcess;

// The folder after "workspace " in a helper's output.
fs::path printedWorkspace(const std::string& output) {
    const std::string tag = "workspace ";
    const auto at = output.find(tag);
    // With no such line the path is empty, and the caller has to stop there.
    if (at == std::string::npos) return {};
    // The length runs from behind the tag to the line end: in "workspace /tmp/a" plus a newline,
    // the newline is at 16, and 16 - 0 - 10 leaves the 6 characters of "/tmp/a".
    return output.substr(at + tag.size(), output.find('\n', at) - at - tag.size());
}

// Errors end the walk instead of throwing, so a folder that was never made counts as one without
// stems.
std::vector<fs::path> wavFilesBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".wav") found.push_back(it->path());
    return found;
}

TEST(StemSeparationCrash, KilledRunsLeaveNoStemAndTheNextStartClearsTheirWork) {
    testing::TempDir dir;
    const fs::path source = testing::writeStemSource(dir / "Mix.wav", 1);
    const auto sourceHash = sha256HexOfFile(source);
    ASSERT_TRUE(sourceHash);
    const fs::path home = dir / "home", weights = dir / "weights";
    fs::create_directories(weights);
    const std::vector<std::string> separate{"separate", weights.string(), source.string()};

    // A run that is left alone: its stems land, and it shows how long a run takes.
    SecondProcess live(home, "tarvello-stem-helper");
    // This helper keeps running until the last line of the test; the sweep has to meet a living
    // owner as well as dead ones.
    live.start(separate);
    ASSERT_TRUE(live.printed("started")) << live.errors();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(live.printed("adopted", 120s)) << live.output() << live.errors();
    const auto runTime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const fs::path liveWorkspace = printedWorkspace(live.output());
    ASSERT_EQ(wavFilesBelow(liveWorkspace / "TarvelloAudioList").size(), 2u) << liveWorkspace;

    std::mt19937 random(std::random_device{}());
    // With a run time of 1000 ms the kills fall between 0 and 800 ms, which favours moments before
    // the stems are adopted.
    std::uniform_int_distribution<std::int64_t> moment(0, runTime.count() * 4 / 5);
    std::vector<fs::path> dead;
    int leftSeparationWork = 0;
    for (int run = 0; run < 5; ++run) {
        SecondProcess app(home, "tarvello-stem-helper");
        app.start(separate);
        ASSERT_TRUE(app.printed("started")) << app.errors();
        const auto wait = std::chrono::milliseconds(moment(random));
        std::this_thread::sleep_for(wait);
        app.kill();
        const std::string output = app.output();
        SCOPED_TRACE("killed after " + std::to_string(wait.count()) + " ms: " + output);
        dead.push_back(printedWorkspace(output));
        // An empty path would turn the checks below into lookups relative to the current
        // directory.
        ASSERT_FALSE(dead.back().empty());
        // A run may still finish before its kill, and then its stems belong in the list.
        if (output.find("adopted\n") == std::string::npos) {
            EXPECT_TRUE(wavFilesBelow(dead.back() / "TarvelloAudioList").empty()) << "a stem reached the audio list";
        }
        // Counted rather than demanded of each run, because a kill can come before the folder is
        // made or after the work is done.
        if (fs::exists(dead.back() / "TarvelloDudarEzedu")) ++leftSeparationWork;
        EXPECT_EQ(sha256HexOfFile(source), sourceHash);
    }
    // Without one such leftover the sweep below would prove nothing about interrupted work.
    EXPECT_GT(leftSeparationWork, 0) << "no run was killed while it separated";

    // The clean-up spares what is younger than a day: the runs are made older.
    for (const fs::path& workspace : dead) fs::last_write_time(workspace, fs::last_write_time(workspace) - 48h);
    // The living run is aged too, so its youth cannot be what saves it.
    fs::last_write_time(liveWorkspace, fs::last_write_time(liveWorkspace) - 48h);
    SecondProcess next(home, "tarvello-stem-helper");
    next.start({"sweep"});
    // The count covers the five killed runs and leaves out the living one.
    ASSERT_TRUE(next.printed("swept " + std::to_string(dead.size()))) << next.output() << next.errors();
    for (const fs::path& workspace : dead) EXPECT_FALSE(fs::exists(workspace)) << workspace;
    EXPECT_EQ(wavFilesBelow(liveWorkspace / "TarvelloAudioList").size(), 2u) << "a running launch keeps its work";
    EXPECT_EQ(sha256HexOfFile(source), sourceHash);
    live.kill();
}

}  // namespace
}  // namespace tarvello
