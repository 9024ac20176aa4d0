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
#include "Platform/Process/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

extern char** environ;

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path helper() { return fs::read_symlink("/proc/self/exe").parent_path() / "tarvello-recovery-helper"; }

// A process of the application in per-user folders of its own, never a test host.
class SecondProcess {
public:
    explicit SecondProcess(const fs::path& home) : home_(home) {
        for (const char* sub : {"config", "data", "cache", "tmp", "run"}) fs::create_directories(home / sub);
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    // Starts it; its standard output goes to a file of its own.
    void start(const std::vector<std::string>& arguments) {
        output_ = home_ / ("output-" + std::to_string(++runs_) + ".txt");
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        const fs::path errorsFile = home_ / ("errors-" + std::to_string(runs_) + ".txt");
        const int errors = ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errors, 0);
        ChildProcess::Options options;
        options.arguments = arguments;
        options.environment = environment();
        options.standardOutput = out;
        options.standardError = errors;
        child_ = ChildProcess::launch(helper(), options);
        ::close(out);
        ::close(errors);
    }

    std::string output() const {
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string errors() const {
        std::ifstream in(home_ / ("errors-" + std::to_string(runs_) + ".txt"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool printed(const std::string& line, std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void kill() {
        child_->signal(SIGKILL);
        const auto exit = child_->wait(10s);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->signalled);
    }
    std::optional<ChildProcess::Exit> wait() { return child_->wait(120s); }

private:
    std::vector<std::string> environment() const {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            // The test host's marks and folders stay behind.
            if (text.rfind("XCTest", 0) == 0 || text.rfind("XDG_", 0) == 0 || text.rfind("TMPDIR=", 0) == 0 ||
                text.rfind("TARVELLO_TEST_LOCATIONS_SET=", 0) == 0 || text.rfind("ASAN_OPTIONS=", 0) == 0 ||
                text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0)
                continue;
            entries.push_back(text);
        }
        entries.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        entries.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        entries.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
        entries.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
        entries.push_back("TMPDIR=" + (home_ / "tmp").string());
        // The font library's own caches outlive a sanitized process's leak check.
        entries.push_back("ASAN_OPTIONS=detect_leaks=0");
        return entries;
    }

    fs::path home_;
    fs::path output_;
    int runs_ = 0;
    std::shared_ptr<ChildProcess> child_;
};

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
    ASSERT_TRUE(app.printed("queued 5")) << app.output();
    app.kill();

    // Between the runs one source goes and the chosen folder of another.
    fs::remove(pictures[3]);
    fs::remove_all(chosen);

    app.start({"launch", "requeue"});
    ASSERT_TRUE(app.printed("done", 120s)) << app.output();
    const auto exit = app.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ChildProcess::Exit{false, 0})) << app.errors();
    const std::string output = app.output();
    EXPECT_NE(output.find("offered 5\n"), std::string::npos) << output;
    EXPECT_NE(output.find("notice " + localizedFormat("error.sourceMissing", {std::string("Take 4.mov")}) + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("notice " + localized("task.retry.outputUnavailable") + "\n"), std::string::npos) << output;
    for (int i : {0, 1, 2}) {
        const fs::path out = pictures[static_cast<std::size_t>(i)].parent_path() /
                             (pictures[static_cast<std::size_t>(i)].stem().string() + ".m4a");
        SCOPED_TRACE(out.string());
        EXPECT_NE(output.find("job done " + out.string() + "\n"), std::string::npos) << output;
        const auto probe = testing::probeMedia(out);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "aac");
    }
    EXPECT_FALSE(fs::exists(chosen));

    // Nothing is left to offer.
    app.start({"launch", "requeue"});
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
    EXPECT_EQ(app.output().find("job "), std::string::npos) << app.output();
    app.wait();

    app.start({"launch", "requeue"});
    ASSERT_TRUE(app.printed("done")) << app.output();
    EXPECT_NE(app.output().find("offered 0\n"), std::string::npos) << app.output();
    app.wait();
    for (const auto& picture : pictures) EXPECT_FALSE(fs::exists(picture.parent_path() / (picture.stem().string() + ".m4a")));
}

}  // namespace
}  // namespace tarvello
