/*
 * Takes leases on input paths from a registry and checks that a path counts as being read until
 * the last lease that names it ends. A lease ends when it is released or destroyed, and each end
 * runs the callback given to the registry. Leases can also carry a record owner, which puts off
 * the end of the reading, or point into a temporary workspace, which the lease then has to hold. A
 * lease without permission shows it only when checkValid throws, not when it is acquired.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Jobs/Recovery/InputReadRegistry.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "RecoveryFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;

void expectNoPermission(const InputReadRegistry::Lease& lease) {
    try {
        lease.checkValid();
        // Reached only when checkValid returns normally; without this line a lease that is still
        // valid would pass unnoticed.
        ADD_FAILURE() << "lease is valid";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), FileOperationError::Code::fileReadNoPermission);
    }
}

TEST(InputReadRegistry, CountsReadersAndEndsEachReadingOnce) {
    std::atomic<int> finished{0};
    auto registry = InputReadRegistry::make([&] { ++finished; });
    auto first = registry->acquireLease({"/in/a.wav", "/in/b.wav"});
    auto second = registry->acquireLease({"/in/a.wav"});
    EXPECT_NO_THROW(first->checkValid());
    first->release();
    // The second release must change nothing: the count below stays at 1.
    first->release();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(registry->isReading("/in/a.wav"));
    EXPECT_FALSE(registry->isReading("/in/b.wav"));
    expectNoPermission(*first);

    auto copy = second->duplicate();
    // Only the original handle goes here; the duplicate alone has to keep the path counted.
    second.reset();
    EXPECT_TRUE(registry->isReading("/in/a.wav"));
    copy.reset();
    EXPECT_FALSE(registry->isReading("/in/a.wav"));
    // One end each from first, second and the duplicate of second: 1 + 1 + 1 = 3.
    EXPECT_EQ(finished, 3);

    // An empty reading still reports its end; another spelling is another file.
    registry->acquireLease({})->release();
    EXPECT_EQ(finished, 4);
    auto linked = registry->acquireLease({"/in/link/a.wav"});
    EXPECT_FALSE(registry->isReading("/in/real/a.wav"));
}

TEST(InputReadRegistry, ARecordOwnerDefersTheEndOfTheReading) {
    testing::TempDir base;
    testing::PrivateSettings settings;
    auto store = std::make_shared<JobRecoveryStore>(settings.defaults, base / "JobRecovery", false);
    auto registry = InputReadRegistry::make();
    std::promise<void> released;
    auto owner = std::make_shared<JobRecoveryRecordOwner>(makeUUIDString(), store, nullptr, [&] { released.set_value(); });
    auto lease = registry->acquireLease({"/in/a.wav"}, nullptr, owner);
    auto copy = lease->duplicate();
    lease->release();
    copy->release();
    // Both leases are released, but the test still holds the record owner, so the path is still
    // counted.
    EXPECT_TRUE(registry->isReading("/in/a.wav"));
    owner.reset();
    // The callback may run after reset has returned, so the test waits for it; the limit turns a
    // callback that does not come into a failure instead of a hang.
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(registry->isReading("/in/a.wav"));
}

TEST(InputReadRegistry, InputsInWorkspacesAreHeldOrTheLeaseIsRefused) {
    const fs::path temporary = TarvelloAuditIsolation::temporaryDirectory();
    auto made = OwnedTemporaryWorkspace::make(temporary);
    const fs::path workspace = made->directory();
    // Gives up the maker's own hold while the folder stays, so the hold tested below can come only
    // from the lease.
    made.reset();
    auto registry = InputReadRegistry::make();
    auto lease = registry->acquireLease({workspace / "Inserts-1.wav"});
    EXPECT_NO_THROW(lease->checkValid());
    EXPECT_THROW(OwnedTemporaryWorkspace::acquire(workspace, true), FileOperationError);
    lease->release();
    EXPECT_NO_THROW(OwnedTemporaryWorkspace::acquire(workspace, true));
    fs::remove_all(workspace);

    // A folder that claims to be a workspace but is none cannot be held.
    const fs::path impostor = temporary / std::string(OwnedTemporaryWorkspace::containerName) / makeUUIDString();
    fs::create_directories(impostor);
    auto refused = registry->acquireLease({impostor / "a.wav"});
    // A refused lease still registers its path as being read; only checkValid tells it from a
    // granted one.
    EXPECT_TRUE(registry->isReading(impostor / "a.wav"));
    expectNoPermission(*refused);
    fs::remove_all(impostor);
}

}  // namespace
}  // namespace tarvello
