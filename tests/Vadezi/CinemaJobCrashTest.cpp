// A process killed in the middle of a cinema job: the upmix through the render
// tool or the in-process engine, and the package build. Nothing half-written is
// published, and the next start's clean-up of working files removes the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DCP/DCPFixturePackage.h"
#include "DCP/DCPPlannedBuild.h"
#include "JobManager/ManagerFixtures.h"
#include "Vadezi/VadeziMixerProgrammes.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the job in the role's folder until `reached` of it is done, tells its
// settings suite (or "finished" when the job ended first) and waits to be killed.
int runCinemaJobUntilKilled(const std::function<JobPtr(testing::ManagerHarness&, const fs::path&)>& enqueue,
                            double reached) {
    setLanguageOverride("en");
    const fs::path folder = std::getenv("TARVELLO_TEST_FOLDER");
    testing::ManagerHarness h;
    const JobPtr job = enqueue(h, folder);
    testing::runUntil([&] { return job->state().isTerminal() || job->state().progress >= reached; }, 300s);
    testing::report(job->state().isTerminal() ? "finished " + job->state().reason : TarvelloTestEnvironment::testSuiteName());
    testing::waitForParent();
    return 0;
}

const VadeziUpmixConfiguration crashFiveOne{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false,
                                            VadeziLoudnessMode::trailer, VadeziAnalysisQuality::parametric};

TARVELLO_TEST_ROLE(CinemaUpmixKilled) {
    const bool throughTool = std::string(std::getenv("TARVELLO_TEST_ROAD")) == "tool";
    if (!throughTool) {
        // What the launch installs: the engine's work folders join the register.
        // The engine renders in memory and makes its folder only to write the
        // channel files: the kill comes while it writes them.
        VadeziArbeitsstandRegister::installHandlers(
            [](const fs::path& work) {
                OutputTransaction::registerWorkingFile(work, *TarvelloTestEnvironment::defaults());
                testing::report(TarvelloTestEnvironment::testSuiteName());
                std::this_thread::sleep_for(120s);
            },
            [](const fs::path& work) { OutputTransaction::unregisterWorkingFile(work, *TarvelloTestEnvironment::defaults()); });
    }
    return runCinemaJobUntilKilled(
        [&](testing::ManagerHarness& h, const fs::path& folder) {
            if (!throughTool) h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
            return testing::await(h.manager->enqueueVadeziUpmix(folder / "Mix.wav", folder / "Out", crashFiveOne,
                                                                std::nullopt));
        },
        throughTool ? 0.35 : 2.0);
}

TARVELLO_TEST_ROLE(CinemaPackageKilled) {
    return runCinemaJobUntilKilled(
        [](testing::ManagerHarness& h, const fs::path& folder) {
            const DCPAuthoringPlan plan = testing::plannedBuild(folder, {640, 360, "24", 24});
            h.manager->dcpBackend = [] { return std::make_shared<ToolchainDCPBackend>(dcptest::cinemaTools()); };
            return h.manager->enqueueDCPJob(plan, plan.picture.url, plan.audioSlots.begin()->second, std::nullopt);
        },
        0.2);
}

struct KilledRun {
    const char* name;
    const char* role;
    const char* road;
    std::string workPrefix;
    // Times the shared programme is played into the source: the tool must still
    // be at work when the kill comes. The engine waits in its work folder's
    // hook whatever the length, so it renders the programme once.
    int plays;
};

TEST(CinemaJobCrash, KilledJobsPublishNothingAndTheNextStartRemovesTheirWork) {
    const std::vector<KilledRun> runs{
        {"upmix through the tool", "CinemaUpmixKilled", "tool", std::string(VadeziUpmixExporter::temporaryFolderPrefix),
         21},
        {"upmix in process", "CinemaUpmixKilled", "engine", std::string(VadeziUpmixExporter::temporaryFolderPrefix), 1},
        {"package build", "CinemaPackageKilled", "", ".TarvelloDCP-temp-", 0},
    };
    ASSERT_TRUE(VadeziMixerToolRunner::locateTool()) << "the render tool is built beside the tests";
    for (const KilledRun& run : runs) {
        SCOPED_TRACE(run.name);
        testing::TempDir dir;
        const bool package = std::string(run.role) == "CinemaPackageKilled";
        const fs::path destination = package ? dir / "out" : dir / "Out";
        fs::create_directories(destination);
        const fs::path source = dir / "Mix.wav";
        if (run.plays == 1) {
            fs::copy_file(testing::MixerProgrammes::shared().at48, source);
        } else if (run.plays > 1) {
            const auto made = testing::runTool({"/usr/bin/sox", testing::MixerProgrammes::shared().at48.string(),
                                                source.string(), "repeat", std::to_string(run.plays - 1)},
                                               60s);
            ASSERT_EQ(made.exitCode, 0) << made.output;
        }
        const auto sourceHash = package ? std::optional<std::string>("") : sha256HexOfFile(source);
        ASSERT_TRUE(sourceHash);

        testing::RoleProcess role(run.role, {{"TARVELLO_TEST_FOLDER", dir.path().string()}, {"TARVELLO_TEST_ROAD", run.road}});
        const auto suite = role.readReport(300s);
        ASSERT_TRUE(suite) << "the job never got under way";
        ASSERT_FALSE(suite->starts_with("finished")) << "the job ended before it could be killed: " << *suite;
        ASSERT_TRUE(role.killAndReap());
        // A tool the job left running ends with it or fails on the removed folder.
        std::this_thread::sleep_for(500ms);

        const auto names = namesIn(destination);
        ASSERT_EQ(names.size(), 1u) << "only the work folder is there";
        EXPECT_TRUE(names[0].starts_with(run.workPrefix)) << names[0];
        const auto store = Defaults::suite(*suite);
        const auto listed = OutputTransaction::readList(*store);
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [&](const std::string& entry) { return entry.find(names[0]) != std::string::npos; }))
            << "the work folder is in the register of working files";

        OutputTransaction::cleanUpPreviousSession(*store);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(namesIn(destination).empty()) << "the destination gains nothing";
        if (!package) {
            EXPECT_EQ(sha256HexOfFile(source), sourceHash);
        }
        Defaults::removeSuite(*suite);
    }
}

bool hasPackageWork(const fs::path& folder) {
    const auto names = namesIn(folder);
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.starts_with(".TarvelloDCP-temp-"); });
}

// A kill can come at any instant, also between making the package's work folder
// and writing it into the register: the entry comes first. The test holds the
// register, so the build waits at its entry.
TEST(CinemaJobCrash, APackagesWorkFolderIsInTheRegisterBeforeItExists) {
    testing::TempDir dir;
    const DCPAuthoringPlan plan = testing::plannedBuild(dir.path(), {640, 360, "24", 24});
    ToolchainDCPBackend backend(dcptest::cinemaTools());
    std::optional<OutputTransaction::RegisterLock> held;
    held.emplace();
    std::atomic<bool> cancelled{false};
    std::thread build([&] {
        try {
            backend.run(plan, {}, [&] { return cancelled.load(); });
        } catch (const std::exception&) {
        }
    });
    bool appeared = false;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !appeared && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        appeared = hasPackageWork(plan.destination);
    cancelled = true;
    held.reset();
    build.join();
    EXPECT_FALSE(appeared) << "the work folder stood in the destination before the register held it";
    EXPECT_FALSE(hasPackageWork(plan.destination)) << "a cancelled build removes its work";
}

}  // namespace
}  // namespace tarvello
