#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvello {

enum class ThermalState { nominal, fair, serious, critical };

// Kind of a memory-pressure event, as the pressure watcher reports it.
enum class MemoryPressureEvent { normal, warning, critical };

// Pressure stall information of one resource: shares of time in percent.
struct PressureStall {
    double someAvg10 = 0;
    double someAvg60 = 0;
    double fullAvg10 = 0;
    double fullAvg60 = 0;
    bool operator==(const PressureStall&) const = default;
};

// Parses the text of /proc/pressure/<resource>; absent when no "some" line is there.
std::optional<PressureStall> parsePressureStall(std::string_view text);

// Memory-pressure event kind of a stall record and the share of memory that is
// still available (available / physical, absent when unknown).
MemoryPressureEvent classifyMemoryPressure(const std::optional<PressureStall>& stall,
                                           std::optional<double> availableShare);

// Whether processor stalls are high enough to count as system pressure.
bool isProcessorPressureHigh(const PressureStall& stall);

// Facts about the machine and its load. Every source is behind this interface
// so tests can drive pressure, memory and processor counts by hand.
class SystemInfoSource {
public:
    virtual ~SystemInfoSource() = default;
    virtual std::optional<std::uint64_t> physicalMemory() = 0;
    virtual std::optional<std::int64_t> availableMemory() = 0;
    virtual std::int64_t activeProcessorCount() = 0;
    virtual ThermalState thermalState() = 0;
    virtual bool lowPowerModeEnabled() = 0;
    virtual std::optional<PressureStall> memoryPressureStall() = 0;
    virtual std::optional<PressureStall> processorPressureStall() = 0;
};

// The machine as Linux shows it, read afresh on every call from files below
// the given roots (the real ones by default).
class LinuxSystemInfo : public SystemInfoSource {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path sys = "/sys";
        std::filesystem::path cgroup = "/sys/fs/cgroup";
        // The power-profiles-daemon keeps its chosen profile here.
        std::filesystem::path powerProfilesState = "/var/lib/power-profiles-daemon/state.ini";
        // Processors this process may run on; sched_getaffinity when empty.
        std::function<std::int64_t()> affinityCount;
    };

    LinuxSystemInfo();
    explicit LinuxSystemInfo(Roots roots);

    // MemTotal, lowered to the smallest cgroup v2 memory.max on the way to the root.
    std::optional<std::uint64_t> physicalMemory() override;
    // MemAvailable, lowered to the least room (memory.max - memory.current) of the cgroups.
    std::optional<std::int64_t> availableMemory() override;
    // Affinity count, lowered to the cgroups' cpu.max quota (rounded up); at least 1.
    std::int64_t activeProcessorCount() override;
    // The worst thermal zone: its temperature against its trip points.
    ThermalState thermalState() override;
    // power-profiles-daemon's "power-saver", else the firmware's "low-power" platform profile.
    bool lowPowerModeEnabled() override;
    std::optional<PressureStall> memoryPressureStall() override;
    std::optional<PressureStall> processorPressureStall() override;

    const Roots& roots() const { return roots_; }

private:
    // The folders of this process's cgroup and of its ancestors, leaf first.
    std::vector<std::filesystem::path> cgroupChain() const;

    Roots roots_;
};

// A source whose values are set by hand (tests, tools without a machine view).
class FixedSystemInfo : public SystemInfoSource {
public:
    std::optional<std::uint64_t> physicalMemory() override;
    std::optional<std::int64_t> availableMemory() override;
    std::int64_t activeProcessorCount() override { return processors.load(); }
    ThermalState thermalState() override { return thermal.load(); }
    bool lowPowerModeEnabled() override { return lowPower.load(); }
    std::optional<PressureStall> memoryPressureStall() override;
    std::optional<PressureStall> processorPressureStall() override;

    void setPhysicalMemory(std::optional<std::uint64_t> bytes);
    void setAvailableMemory(std::optional<std::int64_t> bytes);
    void setMemoryPressureStall(std::optional<PressureStall> stall);
    void setProcessorPressureStall(std::optional<PressureStall> stall);

    std::atomic<std::int64_t> processors{8};
    std::atomic<ThermalState> thermal{ThermalState::nominal};
    std::atomic<bool> lowPower{false};

private:
    std::mutex mutex_;
    std::optional<std::uint64_t> physical_ = 16ull << 30;
    std::optional<std::int64_t> available_ = std::int64_t{8} << 30;
    std::optional<PressureStall> memoryStall_;
    std::optional<PressureStall> processorStall_;
};

// The process-wide source: LinuxSystemInfo unless one was set.
std::shared_ptr<SystemInfoSource> systemInfo();
// Replaces the process-wide source; returns the one before.
std::shared_ptr<SystemInfoSource> setSystemInfo(std::shared_ptr<SystemInfoSource> source);

}  // namespace tarvello
