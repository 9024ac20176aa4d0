/*
 * Combines heat, low-power mode, processor stalls and the last memory event into one pressure
 * level and publishes it when it changes. The watcher started here drives this: a memory event is
 * stored first and then applied, while its other callback just applies. A publication goes to the
 * installed handler or, without one, to every TaskLimiter. Callbacks run after the locks are
 * released, so they may call back into the monitor.
 */
#include "Tarvello/Foundation/Resources/SystemPressure.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/System/PressureWatcher.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"

namespace tarvello {
namespace {

constexpr std::uint64_t gibibyte = 1ull << 30;

// Memory pressure arrives as events, so the last one is kept here for evaluations that other
// sources trigger.
struct MemoryLevel {
    std::mutex mutex;
    SystemPressure level = SystemPressure::nominal;
};

MemoryLevel& memoryLevel() {
    static MemoryLevel level;
    return level;
}

void setMemoryLevel(SystemPressure level) {
    auto& memory = memoryLevel();
    std::lock_guard lock(memory.mutex);
    memory.level = level;
}

// Two locks divide this state: startMutex() guards started and watcher, while the mutex inside
// guards application and publish.
struct MonitorState {
    std::mutex mutex;
    SystemPressureMonitor::Application application;
    std::function<void(SystemPressure, std::uint64_t)> publish;
    bool started = false;
    std::unique_ptr<PressureWatcher> watcher;
};

MonitorState& monitor() {
    static MonitorState state;
    return state;
}

// Guards starting and stopping the watcher; apply() never takes it, so joining
// the watcher cannot wait on a publication.
std::mutex& startMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string_view toString(SystemPressure pressure) {
    switch (pressure) {
        case SystemPressure::nominal: return "nominal";
        case SystemPressure::elevated: return "elevated";
        case SystemPressure::critical: return "critical";
    }
    return "nominal";
}

std::int64_t scaledWidth(SystemPressure pressure, std::int64_t width) {
    switch (pressure) {
        case SystemPressure::nominal: return width;
        // Half the width, rounded up without the overflow that adding 1 first could cause: 5 gives
        // 3, 1 stays 1, and 0 becomes 1.
        case SystemPressure::elevated: return std::max<std::int64_t>(width / 2 + width % 2, 1);
        case SystemPressure::critical: return 1;
    }
    return width;
}

SystemPressure currentSystemPressure() {
    auto source = systemInfo();
    SystemPressure level = SystemPressure::nominal;
    switch (source->thermalState()) {
        case ThermalState::critical: level = SystemPressure::critical; break;
        case ThermalState::serious: level = SystemPressure::elevated; break;
        default: break;
    }
    // Low-power mode and stalls can raise the level to elevated at most, so they are read only
    // while heat leaves it nominal. A missing stall reading counts as no pressure.
    if (level == SystemPressure::nominal) {
        auto stall = source->processorPressureStall();
        if (source->lowPowerModeEnabled() || (stall && isProcessorPressureHigh(*stall))) level = SystemPressure::elevated;
    }
    // The worse source wins: serious heat with a critical memory event gives critical. This relies
    // on the enumerators ascending in severity.
    return std::max(level, systemMemoryPressureLevel());
}

SystemPressure systemMemoryPressureLevel() {
    auto& memory = memoryLevel();
    std::lock_guard lock(memory.mutex);
    return memory.level;
}

std::uint64_t physicalMemoryBytes() {
    // Determined once per process and then fixed, even when both sources fail and the result is 0.
    // sysconf reports failure as -1, hence the checks before the casts.
    static const std::uint64_t bytes = [] {
        if (auto physical = systemInfo()->physicalMemory()) return *physical;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    }();
    return bytes;
}

std::optional<std::int64_t> availableMemoryBytes() { return systemInfo()->availableMemory(); }

std::uint64_t inMemoryByteLimitFor(std::uint64_t physicalMemory) {
    // An eighth of memory, capped at 1 GiB: 4 GiB gives 512 MiB, and the two branches meet at 8
    // GiB.
    return physicalMemory >= 8 * gibibyte ? gibibyte : physicalMemory / 8;
}

std::uint64_t inMemoryByteLimit() {
    static const std::uint64_t limit = inMemoryByteLimitFor(physicalMemoryBytes());
    return limit;
}

namespace {
std::mutex& memoryHandlerMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::function<void()>>& memoryHandlers() {
    static std::vector<std::function<void()>> handlers;
    return handlers;
}
}  // namespace

// Later calls return early and their options are ignored until resetForTesting clears started. The
// first evaluation runs after the start lock is released, without waiting for the watcher to
// report.
void SystemPressureMonitor::start(Options options) {
    // Made before the monitor's state so they outlive its watcher at exit.
    TaskLimiter::all();
    {
        std::lock_guard startLock(startMutex());
        auto& state = monitor();
        if (state.started) return;
        state.started = true;
        state.watcher = std::make_unique<PressureWatcher>(
            PressureWatcher::Handlers{[](MemoryPressureEvent event) { handleMemoryEvent(event); }, [] { apply(); }},
            options.pollInterval, options.usePressureTrigger);
    }
    apply();
}

void SystemPressureMonitor::handleMemoryEvent(MemoryPressureEvent event) {
    const SystemPressure level = event == MemoryPressureEvent::critical  ? SystemPressure::critical
                                 : event == MemoryPressureEvent::warning ? SystemPressure::elevated
                                                                         : SystemPressure::nominal;
    // Stored before apply(), which reads it back through currentSystemPressure(). A normal event
    // thus lowers the level too, but ends before the handlers; warning and critical events run
    // them each time, even when the combined level did not change.
    setMemoryLevel(level);
    apply();
    if (level == SystemPressure::nominal) return;
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(memoryHandlerMutex());
        // Copied so that a handler can register another without deadlocking on this mutex; the
        // newcomer first runs at a later event.
        handlers = memoryHandlers();
    }
    for (const auto& handler : handlers) handler();
}

void SystemPressureMonitor::addMemoryPressureHandler(std::function<void()> handler) {
    // Calling an empty function would throw, so it is never stored.
    if (!handler) return;
    std::lock_guard lock(memoryHandlerMutex());
    memoryHandlers().push_back(std::move(handler));
}

void SystemPressureMonitor::apply() {
    auto& state = monitor();
    SystemPressure pressure;
    std::uint64_t generation;
    std::function<void(SystemPressure, std::uint64_t)> publish;
    {
        // The level is read inside the lock so each change is published once.
        std::lock_guard lock(state.mutex);
        // This takes the memory level's mutex while the monitor's is held, so code holding the
        // former must never wait for the latter.
        pressure = currentSystemPressure();
        if (state.application.pressure == pressure) return;
        state.application.pressure = pressure;
        // Publishing happens after unlocking, so two threads may deliver out of order; the higher
        // generation marks the newer level.
        generation = ++state.application.generation;
        publish = state.publish;
    }
    static const Logger log("app");
    log.info("Systemdruck: " + std::string(toString(pressure)) + " — Analysebreite angepasst.");
    if (publish)
        publish(pressure, generation);
    else
        TaskLimiter::applyToAll(pressure, generation);
}

SystemPressureMonitor::Application SystemPressureMonitor::state() {
    auto& state = monitor();
    std::lock_guard lock(state.mutex);
    return state.application;
}

// An empty handler brings back direct delivery to the limiters. The current level is not published
// again, and a publication already under way may still use the previous handler.
void SystemPressureMonitor::setPublicationHandler(std::function<void(SystemPressure, std::uint64_t)> handler) {
    auto& state = monitor();
    std::lock_guard lock(state.mutex);
    state.publish = std::move(handler);
}

void SystemPressureMonitor::resetForTesting() {
    std::unique_ptr<PressureWatcher> watcher;
    {
        std::lock_guard startLock(startMutex());
        auto& state = monitor();
        // Moved out so that the join happens without the start lock held.
        watcher = std::move(state.watcher);
        state.started = false;
    }
    watcher.reset();  // joins the thread, which may be publishing
    auto& state = monitor();
    {
        std::lock_guard lock(state.mutex);
        // Cleared only after the join, since a last publication from the watcher would otherwise
        // overwrite the fresh state. Registered memory handlers stay.
        state.application = {};
        state.publish = nullptr;
    }
    setMemoryLevel(SystemPressure::nominal);
    for (TaskLimiter* limiter : TaskLimiter::all()) limiter->resetPressureForTesting();
}

}  // namespace tarvello
