#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Platform/System/SystemInfo.h"

namespace tarvello {

// How hard the machine is pressed; narrows the concurrency widths.
enum class SystemPressure { nominal, elevated, critical };

std::string_view toString(SystemPressure pressure);

// The width allowed under a level: nominal keeps it, elevated halves it
// (rounding up, at least 1), critical allows 1.
std::int64_t scaledWidth(SystemPressure pressure, std::int64_t width);

// The level at this moment, read afresh: the thermal state (critical ->
// critical, serious -> elevated), low-power mode and sustained processor stalls
// (elevated), and the memory level, whichever is highest.
SystemPressure currentSystemPressure();

// The level of the last memory-pressure event; nominal until one arrives.
SystemPressure systemMemoryPressureLevel();

// The machine's physical memory (cgroup limits applied), read once.
std::uint64_t physicalMemoryBytes();
// The memory available now; absent when the system does not tell.
std::optional<std::int64_t> availableMemoryBytes();

// The largest buffer a component may hold in memory at once: 1 GiB from 8 GiB
// of physical memory up, else an eighth of it.
std::uint64_t inMemoryByteLimitFor(std::uint64_t physicalMemory);
std::uint64_t inMemoryByteLimit();

// Follows the machine's pressure from launch on and hands every change of level,
// numbered by generation, to the task limiters.
class SystemPressureMonitor {
public:
    struct Application {
        std::optional<SystemPressure> pressure;  // the level last published
        std::uint64_t generation = 0;            // published changes so far
        bool operator==(const Application&) const = default;
    };

    struct Options {
        std::chrono::milliseconds pollInterval{2000};
        bool usePressureTrigger = true;
    };

    // Starts the watcher and publishes the first level (generation 1). Only the
    // first call of a process counts.
    static void start(Options options);
    static void start() { start(Options{}); }

    // A memory-pressure event: stores its level, publishes, and on warning or
    // critical runs the memory handlers (the stem models unload their idle ones).
    static void handleMemoryEvent(MemoryPressureEvent event);

    // Adds a handler run on every warning or critical memory event, for the life
    // of the process. Handlers run on the publishing thread, outside any lock.
    static void addMemoryPressureHandler(std::function<void()> handler);

    // Recomputes the level and publishes it when it changed.
    static void apply();

    static Application state();

    // Receives each publication after the monitor's lock is released; the six
    // task limiters by default. An empty handler restores the default.
    static void setPublicationHandler(std::function<void(SystemPressure, std::uint64_t)> handler);

    // Stops the watcher and forgets every level, for tests that run in one process.
    static void resetForTesting();
};

}  // namespace tarvello
