// The update wrapper: never started in a package build or a test host, and
// the relaunch that installs an update waits while work is in progress.
#include <gtest/gtest.h>

#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// An updater that could check, to show what the manager does with it.
class FakeUpdater final : public SoftwareUpdater {
public:
    explicit FakeUpdater(bool started) : started_(started) {}
    bool isStarted() const override { return started_; }
    bool canCheckForUpdates() const override { return started_; }
    void checkForUpdates() override { ++checks; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    int checks = 0;

private:
    bool started_;
};

TEST(UpdateManager, NotStartedUnderATestHostAndTheCheckDoesNothing) {
    testing::uiApplication();
    AppState state;
    FakeUpdater* made = nullptr;
    std::optional<bool> startFlag;
    TarvelloUpdateManager manager(state.jobManager(), &state, [&](bool start) {
        startFlag = start;
        auto updater = std::make_unique<FakeUpdater>(true);
        made = updater.get();
        return updater;
    });
    EXPECT_EQ(startFlag, false);
    EXPECT_FALSE(manager.isConfigured());
    manager.checkForUpdates();
    EXPECT_EQ(made->checks, 0);
    // The can-check answer arrives after the constructor, as every later one.
    EXPECT_FALSE(manager.canCheckForUpdates());
    EXPECT_TRUE(testing::spinUntil([&] { return manager.canCheckForUpdates(); }, 2s));
    made->onCanCheckChanged(false);
    EXPECT_FALSE(manager.canCheckForUpdates());
}

TEST(UpdateManager, RelaunchWaitsForRunningWorkAndResumesOnce) {
    testing::uiApplication();
    AppState state;
    TarvelloUpdateManager manager(state.jobManager(), &state);
    auto& delegate = manager.updaterDelegate();
    int resumed = 0;
    EXPECT_FALSE(delegate.deferRelaunch([&] { ++resumed; }));  // idle: at once
    EXPECT_FALSE(delegate.isHolding());

    auto& jobs = state.jobManager();
    jobs.insertMediaAdmission("pending", std::make_shared<AdmissionBox>(JobManager::PathSet{}));
    int dropped = 0;
    EXPECT_TRUE(delegate.deferRelaunch([&] { ++dropped; }));
    EXPECT_TRUE(delegate.deferRelaunch([&] { ++resumed; }));  // replaces the first
    testing::spinUntil([] { return false; }, 600ms);
    EXPECT_EQ(resumed, 0);
    EXPECT_TRUE(delegate.isHolding());

    jobs.removeMediaAdmission("pending");
    EXPECT_TRUE(testing::spinUntil([&] { return resumed == 1; }, 2s));
    testing::spinUntil([] { return false; }, 600ms);
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_FALSE(delegate.isHolding());
}

}  // namespace
}  // namespace tarvello
