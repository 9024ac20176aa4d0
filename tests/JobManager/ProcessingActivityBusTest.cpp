// The processing activity against a logind stand-in (python3-dbusmock) on a
// private bus: the outer test starts this executable again under
// dbus-run-session, where the tests of ProcessingActivityOnBus run with that
// bus as their system bus; started any other way they skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include "support/PrivateSessionBus.h"
#include "JobManager/JobBodies.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Jobs/Manager/ProcessingActivity.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManagerHarness;
using testing::runUntil;

// Only the presence of this variable is checked, not its value.
constexpr const char* privateBusMarker = "TARVELLO_PRIVATE_LOGIND_BUS";

// The filter matches the fixture's tests but not this one, so the inner run does not start itself
// again.
TEST(ProcessingActivityBus, RunsUnderAPrivateBusWithALogindStandIn) {
    testing::expectPassesUnderPrivateSessionBus(privateBusMarker, "ProcessingActivityOnBus.*", std::chrono::seconds(120));
}

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

class ProcessingActivityOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a plain run of the executable never
        // touches the machine's real system bus here.
        if (!std::getenv(privateBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
        // The private bus stands in for the system bus, before anything connects to it.
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
        testing::application();
        ASSERT_TRUE(QDBusConnection::systemBus().isConnected());
    }

    void startLogind() {
        ChildProcess::Options options;
        options.arguments = {"-m", "dbusmock", "--template", "logind"};
        logind_ = ChildProcess::launch("/usr/bin/python3", options);
        // launch() returns before Python has claimed the bus name, and a call made earlier would
        // find no service. Waits up to 30 seconds for the name.
        ASSERT_TRUE(runUntil(
            [] { return QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")); },
            30s));
    }

    // Asks logind itself, not the manager, what is held. An error reply gives the same empty list
    // as no inhibitors do.
    static std::vector<Inhibitor> inhibitors() {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors"));
        const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 5000);
        std::vector<Inhibitor> found;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
        const auto list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            // User and process id must be read to get through the structure, but they differ from
            // run to run and are dropped, so an entry can be compared with a fixed tuple.
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            found.emplace_back(what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString());
        }
        list.endArray();
        return found;
    }

    std::shared_ptr<ChildProcess> logind_;
};

// The whole entry is compared, so a change to the text or mode passed to logind has to be made
// here too.
const Inhibitor ours{"idle:sleep", "Tarvello", "Tarvello verarbeitet Auftraege", "block"};

// Media jobs whose bodies wait until the test lets each one end.
struct HeldJobs {
    std::vector<std::promise<void>> releases;
    std::vector<std::shared_future<void>> released;
    int next = 0;

    // get_future() may be called only once per promise, so each future is shared here and the job
    // bodies copy it.
    explicit HeldJobs(int count) : releases(static_cast<std::size_t>(count)) {
        for (auto& release : releases) released.push_back(release.get_future().share());
    }

    std::function<void(MediaJobRun)> body() {
        // The body keeps a pointer to this object, which must therefore stay alive for as long as
        // jobs can start or wait.
        return [this](MediaJobRun launch) {
            // Jobs start one after the other on the main thread, so their order is known.
            const auto mine = released.at(static_cast<std::size_t>(std::stoi(launch.destination.stem().string())));
            // The index is the destination's stem: the job writing 1.wav waits on released[1], and
            // at() throws if there is no such promise. The limit of 60 seconds lets the body end
            // even when a failed test never releases it.
            mine.wait_for(60s);
            launch.cancelWatchdog();
            testing::finishLater(launch);
        };
    }
};

// The number names the output file and so ties the job to its promise in HeldJobs; it must be
// below the count given there and used once.
JobPtr heldJob(ManagerHarness& h, int number) {
    const fs::path source = h.dir / ("source" + std::to_string(number) + ".wav");
    std::ofstream(source) << "RIFF";
    auto job = h.audioJob(source, h.dir / (std::to_string(number) + ".wav"));
    // The demand is kept small, with 1 << 20 = 1048576 bytes of memory, because a test below needs
    // two of these jobs running at once.
    JobResourceDemand demand;
    demand.cpuUnits = 1;
    demand.memoryBytes = 1 << 20;
    demand.ioUnits = 1;
    job->setPreparedProfile(PreparedJobProfile{demand, JobManager::neutralValidationContract()});
    return job;
}

TEST_F(ProcessingActivityOnBus, WithoutLogindNothingIsHeldAndJobsStillRun) {
    ManagerHarness h;
    auto& m = *h.manager;
    HeldJobs held(1);
    m.mediaJobBody = held.body();
    auto job = heldJob(h, 0);
    h.append({job});
    m.pumpQueue();
    // The manager holds an activity object even though nothing on the bus can answer it.
    EXPECT_NE(m.processingActivity(), nullptr);
    // Gives the failed bus call a chance to be handled while the job is still held.
    testing::settle(20);
    held.releases[0].set_value();
    ASSERT_TRUE(runUntil([&] { return job->state() == JobState::done(); }));
    EXPECT_EQ(m.processingActivity(), nullptr);
}

TEST_F(ProcessingActivityOnBus, AnIdleSleepInhibitorExistsExactlyWhileJobsRun) {
    startLogind();
    EXPECT_TRUE(inhibitors().empty());
    ManagerHarness h;
    auto& m = *h.manager;
    HeldJobs held(3);
    m.mediaJobBody = held.body();
    auto first = heldJob(h, 0), second = heldJob(h, 1);
    h.append({first, second});
    m.pumpQueue();
    ASSERT_EQ(m.running(), 2);
    // The jobs run as soon as the queue is pumped, but the inhibitor depends on logind's answer
    // and has to be waited for.
    ASSERT_TRUE(runUntil([&] { return !inhibitors().empty(); }, 20s));
    EXPECT_EQ(inhibitors(), std::vector<Inhibitor>{ours});  // one for all running jobs

    held.releases[0].set_value();
    ASSERT_TRUE(runUntil([&] { return first->state() == JobState::done(); }));
    // Leaves time for a wrong early release to show up before the list is read again.
    testing::settle(20);
    EXPECT_EQ(inhibitors(), std::vector<Inhibitor>{ours});  // one job still runs

    held.releases[1].set_value();
    ASSERT_TRUE(runUntil([&] { return second->state() == JobState::done(); }));
    // The manager drops its activity at once; logind's list follows later, which is why the next
    // check waits.
    EXPECT_EQ(m.processingActivity(), nullptr);
    EXPECT_TRUE(runUntil([&] { return inhibitors().empty(); }, 20s));

    // The next batch takes a new one.
    auto third = heldJob(h, 2);
    // The third job uses promise 2, since the first two are already fulfilled and a promise can be
    // set only once.
    h.append({third});
    m.pumpQueue();
    EXPECT_TRUE(runUntil([&] { return inhibitors() == std::vector<Inhibitor>{ours}; }, 20s));
    held.releases[2].set_value();
    ASSERT_TRUE(runUntil([&] { return third->state() == JobState::done(); }));
    EXPECT_TRUE(runUntil([&] { return inhibitors().empty(); }, 20s));
}

TEST_F(ProcessingActivityOnBus, AnActivityDroppedBeforeLogindAnswersHoldsNothing) {
    startLogind();
    // Each activity is dropped right after it is begun, before the event loop has had a turn to
    // deliver logind's answer.
    for (int i = 0; i < 5; ++i) beginLogindProcessingActivity(QDBusConnection::systemBus()).reset();
    auto kept = beginLogindProcessingActivity(QDBusConnection::systemBus());
    ASSERT_TRUE(runUntil([&] { return inhibitors().size() == 1; }, 20s));
    // The wait above ends at the first moment with one entry. A late answer to a dropped activity
    // could still add another, so the count is taken again after a pause.
    testing::settle(20);
    EXPECT_EQ(inhibitors().size(), 1u);
    kept.reset();
    EXPECT_TRUE(runUntil([&] { return inhibitors().empty(); }, 20s));
}

}  // namespace
}  // namespace tarvello
