/*
 * Checks the path from machine readings to narrowed work. LinuxSystemInfo is read against a
 * temporary tree of plain files, classifyMemoryPressure turns stalls and free memory into an
 * event, and SystemPressureMonitor combines that event with heat, power mode and processor stall
 * into one level. A changed level is published with a generation number, either to a recording
 * handler or to the task limiters. The monitor, the model manager and the installed system source
 * are shared across the process, so the fixture resets the monitor and restores the source around
 * each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/System/PressureWatcher.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::writeText;
constexpr std::uint64_t gibibyte = 1ull << 30;

template <class Condition>
bool eventually(Condition condition) {
    // The steady clock keeps adjustments of the system time from shortening or stretching the ten
    // seconds. The condition is tested before the deadline, so it runs at least once even on a
    // stalled machine.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A fake machine tree: /proc, /sys and the cgroup hierarchy as plain files.
class LinuxSystemInfoTest : public ::testing::Test {
protected:
    testing::TempDir root;
    // Builds a fresh reader on each call, so files written between two calls are seen by the
    // second. The fixed affinity count of 8 keeps the host's own processors out of the results.
    LinuxSystemInfo info() {
        LinuxSystemInfo::Roots roots;
        roots.proc = root / "proc";
        roots.sys = root / "sys";
        roots.cgroup = root / "cgroup";
        roots.powerProfilesState = root / "ppd/state.ini";
        roots.affinityCount = [] { return std::int64_t{8}; };
        return LinuxSystemInfo(roots);
    }
    void write(const std::string& relative, const std::string& text) { writeText(root / relative, text); }
};

TEST_F(LinuxSystemInfoTest, MemoryAndProcessorsHonourTheCgroups) {
    // With no files at all the memory figures are unknown, not zero, while the processor count
    // falls back to the affinity count.
    EXPECT_EQ(info().physicalMemory(), std::nullopt);
    EXPECT_EQ(info().availableMemory(), std::nullopt);
    EXPECT_EQ(info().activeProcessorCount(), 8);

    write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n");
    EXPECT_EQ(info().physicalMemory(), 16'000'000ull * 1024);
    EXPECT_EQ(info().availableMemory(), 8'000'000ll * 1024);

    write("proc/self/cgroup", "0::/user.slice/app.scope\n");
    // The limit sits on the parent group and the process's own group says max, so the reader has
    // to walk up the hierarchy and take the tighter value. 4294967296 bytes are 4 GiB, well below
    // the machine's 16,000,000 kB.
    write("cgroup/user.slice/memory.max", "4294967296\n");
    write("cgroup/user.slice/memory.current", "2147483648\n");
    write("cgroup/user.slice/memory.stat", "anon 1\ninactive_file 536870912\nactive_file 2\n");
    write("cgroup/user.slice/app.scope/memory.max", "max\n");
    write("cgroup/user.slice/cpu.max", "max 100000\n");
    write("cgroup/user.slice/app.scope/cpu.max", "150000 100000\n");
    EXPECT_EQ(info().physicalMemory(), 4 * gibibyte);
    // Inactive file cache can be reclaimed, so it does not count as used: 2 GiB in use less 0.5
    // GiB of cache leaves 2.5 GiB of the 4 GiB limit. That is below MemAvailable and therefore
    // wins.
    EXPECT_EQ(info().availableMemory(), static_cast<std::int64_t>(4 * gibibyte - (2 * gibibyte - gibibyte / 2)));
    EXPECT_EQ(info().activeProcessorCount(), 2) << "a quota of 1.5 processors rounds up";

    // A quota that cannot be parsed counts as no quota, which brings back the affinity count.
    write("cgroup/user.slice/app.scope/cpu.max", "garbage\n");
    EXPECT_EQ(info().activeProcessorCount(), 8);
}

TEST_F(LinuxSystemInfoTest, ThermalZonesAgainstTripPoints) {
    EXPECT_EQ(info().thermalState(), ThermalState::nominal) << "no zones";
    // Trip temperatures are in thousandths of a degree Celsius. Reaching the active point gives
    // fair, the passive one serious and the critical one critical.
    write("sys/class/thermal/thermal_zone0/trip_point_0_type", "active\n");
    write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "60000\n");
    write("sys/class/thermal/thermal_zone0/trip_point_1_type", "passive\n");
    write("sys/class/thermal/thermal_zone0/trip_point_1_temp", "80000\n");
    write("sys/class/thermal/thermal_zone0/trip_point_2_type", "critical\n");
    write("sys/class/thermal/thermal_zone0/trip_point_2_temp", "100000\n");
    write("sys/class/thermal/cooling_device0/type", "Fan\n");
    // 60000 equals the active trip exactly and already counts as fair, so the comparison includes
    // the limit. A temperature that is not a number is treated like a missing zone.
    const std::pair<const char*, ThermalState> cases[] = {{"45000", ThermalState::nominal},
                                                          {"60000", ThermalState::fair},
                                                          {"85000", ThermalState::serious},
                                                          {"101000", ThermalState::critical},
                                                          {"unreadable", ThermalState::nominal}};
    for (auto [temperature, state] : cases) {
        write("sys/class/thermal/thermal_zone0/temp", temperature);
        EXPECT_EQ(info().thermalState(), state) << temperature;
    }
    // The worst zone decides.
    write("sys/class/thermal/thermal_zone0/temp", "85000");
    write("sys/class/thermal/thermal_zone1/temp", "95000");
    // Zone 1 is at 95000, past its hot trip of 90000, and hot ranks as critical. Zone 0 at 85000
    // would give just serious.
    write("sys/class/thermal/thermal_zone1/trip_point_0_type", "hot");
    write("sys/class/thermal/thermal_zone1/trip_point_0_temp", "90000");
    EXPECT_EQ(info().thermalState(), ThermalState::critical);
}

TEST_F(LinuxSystemInfoTest, LowPowerFromProfileDaemonElseFirmware) {
    EXPECT_FALSE(info().lowPowerModeEnabled());
    // The firmware profile decides while the daemon's state file is absent. Once that file exists
    // its profile is used, even when the firmware still says low-power.
    write("sys/firmware/acpi/platform_profile", "low-power\n");
    EXPECT_TRUE(info().lowPowerModeEnabled());
    write("ppd/state.ini", "[State]\nDriver=platform_profile\nProfile=balanced\n");
    EXPECT_FALSE(info().lowPowerModeEnabled()) << "the daemon's choice wins";
    write("ppd/state.ini", "[State]\nProfile=power-saver\n");
    EXPECT_TRUE(info().lowPowerModeEnabled());
}

TEST_F(LinuxSystemInfoTest, PressureStallFiles) {
    EXPECT_EQ(info().memoryPressureStall(), std::nullopt);
    write("proc/pressure/memory",
          "some avg10=12.50 avg60=3.00 avg300=1.00 total=123\nfull avg10=6.00 avg60=1.50 avg300=0.00 total=45\n");
    write("proc/pressure/cpu", "some avg10=90.00 avg60=85.00 avg300=20.00 total=1\n");
    // The four values are the 10 and 60 second averages of the some line, then those of the full
    // line; avg300 and total are not kept. The processor file has no full line here, which leaves
    // zeros.
    EXPECT_EQ(info().memoryPressureStall(), (PressureStall{12.5, 3.0, 6.0, 1.5}));
    EXPECT_EQ(info().processorPressureStall(), (PressureStall{90, 85, 0, 0}));
    // The some line is required, so a full line alone yields nothing. A value of nan is rejected
    // too, since comparisons with it are false and would hide a stall.
    EXPECT_EQ(parsePressureStall("full avg10=1 avg60=1 avg300=1 total=1\n"), std::nullopt);
    EXPECT_EQ(parsePressureStall("some avg10=nan avg60=1\n"), std::nullopt);
}

TEST(LinuxSystemInfo, ThisMachineAnswers) {
    LinuxSystemInfo machine;
    EXPECT_GE(machine.activeProcessorCount(), 1);
    // Systems without this file have no figures to check. The cast below turns a negative
    // available figure into a huge one, so the comparison rejects that as well.
    if (std::filesystem::exists("/proc/meminfo")) {
        ASSERT_TRUE(machine.physicalMemory().has_value());
        ASSERT_TRUE(machine.availableMemory().has_value());
        EXPECT_GT(*machine.physicalMemory(), 0u);
        EXPECT_LE(static_cast<std::uint64_t>(*machine.availableMemory()), *machine.physicalMemory());
    }
}

TEST(MemoryPressureClassification, StallsAndFreeMemory) {
    struct Case {
        std::optional<PressureStall> stall;
        std::optional<double> share;
        MemoryPressureEvent expected;
    };
    // For the 10 second averages, some warns from 20 and is critical from 50, while full does so
    // from 5 and 20; 19.9 with 4.9 is still normal. The share of free memory is judged separately
    // and the worse result wins, as in the last case, where a stall of 50 outweighs the mere
    // warning for 0.09.
    const Case cases[] = {
        {std::nullopt, std::nullopt, MemoryPressureEvent::normal},
        {PressureStall{19.9, 0, 4.9, 0}, 0.5, MemoryPressureEvent::normal},
        {PressureStall{20, 0, 0, 0}, 0.5, MemoryPressureEvent::warning},
        {PressureStall{0, 0, 5, 0}, std::nullopt, MemoryPressureEvent::warning},
        {PressureStall{50, 0, 0, 0}, 0.5, MemoryPressureEvent::critical},
        {PressureStall{0, 0, 20, 0}, 0.5, MemoryPressureEvent::critical},
        {std::nullopt, 0.09, MemoryPressureEvent::warning},
        {std::nullopt, 0.04, MemoryPressureEvent::critical},
        {PressureStall{50, 0, 0, 0}, 0.09, MemoryPressureEvent::critical},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyMemoryPressure(c.stall, c.share), c.expected);
}

// The monitor against a machine whose every figure the test sets.
class SystemPressureMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The source goes in before the reset, so the monitor starts out against this machine and
        // not the host. TearDown undoes the two steps in reverse order.
        machine->processors = 14;
        previous = setSystemInfo(machine);
        SystemPressureMonitor::resetForTesting();
    }
    void TearDown() override {
        SystemPressureMonitor::resetForTesting();
        setSystemInfo(previous);
    }
    void recordPublications() {
        // The handler may run on the watcher's thread, so the list is guarded by the mutex and
        // publications returns a copy made under the same lock.
        SystemPressureMonitor::setPublicationHandler([this](SystemPressure pressure, std::uint64_t generation) {
            std::lock_guard lock(mutex);
            published.emplace_back(pressure, generation);
        });
    }
    std::vector<std::pair<SystemPressure, std::uint64_t>> publications() {
        std::lock_guard lock(mutex);
        return published;
    }
    // The one hour interval keeps polling out of the way, so levels change just when a test calls
    // apply or handleMemoryEvent.
    static SystemPressureMonitor::Options manualOnly() { return {std::chrono::hours(1), false}; }

    std::shared_ptr<FixedSystemInfo> machine = std::make_shared<FixedSystemInfo>();
    std::shared_ptr<SystemInfoSource> previous;
    std::mutex mutex;
    std::vector<std::pair<SystemPressure, std::uint64_t>> published;
};

TEST_F(SystemPressureMonitorTest, CurrentLevelCombinesItsSources) {
    struct Case {
        ThermalState thermal;
        bool lowPower;
        double processorStall;
        MemoryPressureEvent memory;
        SystemPressure expected;
    };
    using T = ThermalState;
    using M = MemoryPressureEvent;
    using P = SystemPressure;
    // The worst source decides. Low power, processor stall and a memory warning reach elevated at
    // most, while critical heat or a critical memory event gives critical; fair heat changes
    // nothing.
    const Case cases[] = {
        {T::nominal, false, 0, M::normal, P::nominal},     {T::fair, false, 0, M::normal, P::nominal},
        {T::serious, false, 0, M::normal, P::elevated},    {T::critical, false, 0, M::normal, P::critical},
        {T::nominal, true, 0, M::normal, P::elevated},     {T::nominal, false, 85, M::normal, P::elevated},
        {T::nominal, false, 0, M::warning, P::elevated},   {T::nominal, false, 0, M::critical, P::critical},
        {T::serious, true, 0, M::critical, P::critical},   {T::critical, false, 0, M::warning, P::critical},
    };
    recordPublications();
    for (const auto& c : cases) {
        machine->thermal = c.thermal;
        machine->lowPower = c.lowPower;
        machine->setProcessorPressureStall(PressureStall{c.processorStall, c.processorStall, 0, 0});
        // The machine's figures are set first because handling the event, even a normal one, also
        // reevaluates the other sources.
        SystemPressureMonitor::handleMemoryEvent(c.memory);
        EXPECT_EQ(currentSystemPressure(), c.expected);
        EXPECT_EQ(SystemPressureMonitor::state().pressure, c.expected);
    }
}

TEST_F(SystemPressureMonitorTest, PublishesOnlyChangesWithGrowingGenerations) {
    recordPublications();
    SystemPressureMonitor::start(manualOnly());
    EXPECT_EQ(publications(), (std::vector<std::pair<SystemPressure, std::uint64_t>>{{SystemPressure::nominal, 1}}))
        << "the first publication comes even at nominal";

    SystemPressureMonitor::apply();  // a notification that changes nothing
    // Fair heat still maps to nominal, so a changed reading with an unchanged level must not use
    // up a generation.
    machine->thermal = ThermalState::fair;
    SystemPressureMonitor::apply();
    EXPECT_EQ(SystemPressureMonitor::state().generation, 1u);

    machine->lowPower = true;
    SystemPressureMonitor::apply();
    SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent::warning);  // still elevated
    SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent::normal);
    EXPECT_EQ(SystemPressureMonitor::state().pressure, SystemPressure::elevated) << "low power keeps it elevated";
    // The memory level is tracked apart from the combined one: it is back to nominal here although
    // low power holds the overall level at elevated.
    EXPECT_EQ(systemMemoryPressureLevel(), SystemPressure::nominal);
    machine->lowPower = false;
    SystemPressureMonitor::apply();
    SystemPressureMonitor::start(manualOnly());  // only the first start counts
    EXPECT_EQ(publications(), (std::vector<std::pair<SystemPressure, std::uint64_t>>{
                                  {SystemPressure::nominal, 1}, {SystemPressure::elevated, 2}, {SystemPressure::nominal, 3}}));
}

TEST_F(SystemPressureMonitorTest, MemoryWarningUnloadsIdleModelsEvenWhenAlreadyCritical) {
    recordPublications();
    auto& models = DudarEzeduModelManager::shared();
    std::atomic<int> cleared{0};
    // The callbacks refer to a local counter while the manager outlives the test, so the models
    // have to be gone before it returns.
    models.addResidentModel("idle", [&] { ++cleared; });
    models.addResidentModel("busy", [&] { ++cleared; });
    models.addResidentModel("loading", [&] { ++cleared; });
    models.setUseCount("busy", 1);
    models.setLoading("loading", true);

    machine->thermal = ThermalState::critical;
    SystemPressureMonitor::start(manualOnly());
    // Heat has already made the level critical, so the warning publishes nothing and the
    // generation stays at 1. Unloading must therefore follow from the event itself, not from a
    // change of level.
    SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent::warning);
    EXPECT_EQ(SystemPressureMonitor::state(), (SystemPressureMonitor::Application{SystemPressure::critical, 1}));
    // Just the idle model goes: a use count above zero or a loading mark protects the other two.
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(models.residentModelKeys(), (std::vector<std::string>{"busy", "loading"}));

    // A normal event unloads nothing.
    models.setUseCount("busy", 0);
    SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent::normal);
    EXPECT_EQ(cleared, 1);
    // The first call removes busy, which is idle by now, and leaves the model still marked as
    // loading; that one goes with the second call once the mark is cleared.
    models.unloadIdleModels();
    models.setLoading("loading", false);
    models.unloadIdleModels();
    EXPECT_TRUE(models.residentModelKeys().empty());
}

TEST_F(SystemPressureMonitorTest, PressureNarrowsAndWidensTheSixLimiters) {
    SystemPressureMonitor::start(manualOnly());  // publishes to the real limiters
    const auto limiters = TaskLimiter::all();
    auto widths = [&] {
        std::vector<std::int64_t> out;
        for (auto* limiter : limiters) out.push_back(limiter->width());
        return out;
    };
    std::vector<std::int64_t> bases;
    for (auto* limiter : limiters) bases.push_back(limiter->baseWidth());
    // Base widths come from the processor count that SetUp fixes at 14, so the literals hold on
    // any host.
    EXPECT_EQ(bases, (std::vector<std::int64_t>{8, 1, 8, 4, 2, 6})) << "14 processors";
    EXPECT_EQ(widths(), bases);

    machine->thermal = ThermalState::serious;
    SystemPressureMonitor::apply();
    // Elevated halves and rounds up, so 8 becomes 4 and 6 becomes 3, while the limiter with base 1
    // stays at 1.
    EXPECT_EQ(widths(), (std::vector<std::int64_t>{4, 1, 4, 2, 1, 3}));
    SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent::critical);
    EXPECT_EQ(widths(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1}));
    // Clearing the memory event alone brings the level down to elevated, as the heat is still
    // serious; full width returns after the next apply.
    SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent::normal);
    machine->thermal = ThermalState::nominal;
    SystemPressureMonitor::apply();
    EXPECT_EQ(widths(), bases);
    // A limiter carrying an older generation would have missed the last change, even if its width
    // happened to look right.
    for (auto* limiter : limiters) EXPECT_EQ(limiter->pressureGeneration(), SystemPressureMonitor::state().generation);
}

TEST_F(SystemPressureMonitorTest, WatcherFollowsTheMachineByPolling) {
    recordPublications();
    SystemPressureMonitor::start({5ms, false});
    // Both figures are past their critical limits, 60 against 50 for some and 25 against 20 for
    // full.
    machine->setMemoryPressureStall(PressureStall{60, 30, 25, 10});
    ASSERT_TRUE(eventually([] { return SystemPressureMonitor::state().pressure == SystemPressure::critical; }));
    EXPECT_EQ(systemMemoryPressureLevel(), SystemPressure::critical);

    machine->setMemoryPressureStall(std::nullopt);
    // The stall is cleared first, so free memory alone decides: 1 of 16 GiB is a share of 0.0625,
    // between the 0.04 that is critical and the 0.09 that warns.
    machine->setAvailableMemory(static_cast<std::int64_t>(gibibyte));  // 1 of 16 GiB left: a warning
    ASSERT_TRUE(eventually([] { return SystemPressureMonitor::state().pressure == SystemPressure::elevated; }));

    machine->setAvailableMemory(static_cast<std::int64_t>(8 * gibibyte));
    ASSERT_TRUE(eventually([] { return SystemPressureMonitor::state().pressure == SystemPressure::nominal; }));
    machine->lowPower = true;
    ASSERT_TRUE(eventually([] { return SystemPressureMonitor::state().pressure == SystemPressure::elevated; }));

    const auto seen = publications();
    // A poll may land between two setter calls and publish an extra step, so neighbours are
    // compared instead of a fixed list: generations rise by one and no level is published twice in
    // a row.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, seen[i - 1].second + 1);
        EXPECT_NE(seen[i].first, seen[i - 1].first);
    }
}

}  // namespace
}  // namespace tarvello
