// Jobs a killed process left queued are offered by the next one: a second
// process of the application (its own per-user folders, offscreen) queues five
// extraction jobs and dies by SIGKILL; the next launch offers them and requeues
// or discards them.
#include <csignal>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "App/SecondProcess.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SecondProcess;

// Take i goes into a folder of its own, so pictures[0] is "Take 1/Take 1.mov" and pictures[3] is
// "Take 4/Take 4.mov". The separate folders let each extraction write beside its own source, and
// the AAC track gives it something to extract.
std::vector<fs::path> movies(const fs::path& folder, int count) {
    std::vector<fs::path> paths;
    for (int i = 1; i <= count; ++i) {
        const fs::path path = folder / ("Take " + std::to_string(i)) / ("Take " + std::to_string(i) + ".mov");
        fs::create_directories(path.parent_path());
        auto recipe = testing::pictureRecipe("mpeg4");
        recipe.audioCodec = "aac";
        testing::makeMediaFixture(path, recipe);
        paths.push_back(path);
    }
    return paths;
}

// The order matters to the helper: the command, then the chosen folder, then the pictures. A call
// with five pictures gives seven arguments.
std::vector<std::string> queueArguments(const fs::path& chosen, const std::vector<fs::path>& pictures) {
    std::vector<std::string> arguments{"queue", chosen.string()};
    for (const auto& picture : pictures) arguments.push_back(picture.string());
    return arguments;
}

TEST(RecoveryAcrossProcesses, KilledQueueIsOfferedAndRequeued) {
    testing::TempDir dir;
    const auto pictures = movies(dir / "media", 5);
    const fs::path chosen = dir / "Deliveries";
    fs::create_directories(chosen);
    SecondProcess app(dir / "home");

    app.start(queueArguments(chosen, pictures));
    // The kill has to wait for this line. A process killed earlier could leave fewer than five
    // jobs behind, and the "offered 5" check below would fail.
    ASSERT_TRUE(app.printed("queued 5")) << app.output();
    app.kill();

    // Between the runs one source goes and the chosen folder of another.
    fs::remove(pictures[3]);
    // Three jobs are expected beside their sources and Take 4 has lost its file, which leaves one
    // job, Take 5, for the notice about the output folder.
    fs::remove_all(chosen);

    app.start({"launch", "requeue"});
    // Twice the default limit of printed(), because this launch has three extractions to finish
    // before it is done.
    ASSERT_TRUE(app.printed("done", 120s)) << app.output();
    const auto exit = app.wait();
    ASSERT_TRUE(exit);
    // The process must have ended by itself with code 0, not by a signal as in the run before.
    EXPECT_EQ(*exit, (ChildProcess::Exit{false, 0})) << app.errors();
    const std::string output = app.output();
    // The newline belongs to the search: without it "offered 5" would also be found in "offered
    // 50".
    EXPECT_NE(output.find("offered 5\n"), std::string::npos) << output;
    EXPECT_NE(output.find("notice " + localizedFormat("error.sourceMissing", {std::string("Take 4.mov")}) + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("notice " + localized("task.retry.outputUnavailable") + "\n"), std::string::npos) << output;
    for (int i : {0, 1, 2}) {
        // The result is expected next to its source under the same stem, so "Take 1/Take 1.mov"
        // gives "Take 1/Take 1.m4a".
        const fs::path out = pictures[static_cast<std::size_t>(i)].parent_path() /
                             (pictures[static_cast<std::size_t>(i)].stem().string() + ".m4a");
        SCOPED_TRACE(out.string());
        EXPECT_NE(output.find("job done " + out.string() + "\n"), std::string::npos) << output;
        const auto probe = testing::probeMedia(out);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "aac");
    }
    // Requeuing must not bring the deleted folder back just to have somewhere to write.
    EXPECT_FALSE(fs::exists(chosen));

    // Nothing is left to offer.
    app.start({"launch", "requeue"});
    // Each start() switches output() to a new file, so the "done" of the previous launch cannot
    // satisfy this wait.
    ASSERT_TRUE(app.printed("done")) << app.output();
    EXPECT_NE(app.output().find("offered 0\n"), std::string::npos) << app.output();
    app.wait();
}

TEST(RecoveryAcrossProcesses, DiscardedQueueIsNotOfferedAgain) {
    testing::TempDir dir;
    const auto pictures = movies(dir / "media", 5);
    fs::create_directories(dir / "Deliveries");
    SecondProcess app(dir / "home");

    app.start(queueArguments(dir / "Deliveries", pictures));
    ASSERT_TRUE(app.printed("queued 5")) << app.output();
    app.kill();

    app.start({"launch", "discard"});
    ASSERT_TRUE(app.printed("done")) << app.output();
    EXPECT_NE(app.output().find("offered 5\n"), std::string::npos) << app.output();
    // Not a single job line may appear, whether for a start, an end or a failure: discarding runs
    // nothing.
    EXPECT_EQ(app.output().find("job "), std::string::npos) << app.output();
    app.wait();

    app.start({"launch", "requeue"});
    ASSERT_TRUE(app.printed("done")) << app.output();
    EXPECT_NE(app.output().find("offered 0\n"), std::string::npos) << app.output();
    app.wait();
    // The sources are all still there, so a missing .m4a shows that neither the discarding launch
    // nor the one after it ran an extraction.
    for (const auto& picture : pictures) EXPECT_FALSE(fs::exists(picture.parent_path() / (picture.stem().string() + ".m4a")));
}

}  // namespace
}  // namespace tarvello
