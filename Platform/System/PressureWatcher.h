#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "Platform/System/SystemInfo.h"

namespace tarvello {

// Follows the machine's memory pressure, thermal state, power mode and
// processor stalls on a thread of its own, reading the process-wide
// SystemInfoSource. Linux sends no events for most of these, so it polls; where
// the kernel accepts a pressure-stall trigger it also wakes on that at once.
class PressureWatcher {
public:
    struct Handlers {
        // A memory-pressure event whose kind differs from the last one reported
        // (the first report is "normal" and is not sent).
        std::function<void(MemoryPressureEvent)> memoryEvent;
        // The thermal state, power mode or processor pressure changed.
        std::function<void()> stateChanged;
    };

    PressureWatcher(Handlers handlers, std::chrono::milliseconds interval, bool usePressureTrigger = true);
    ~PressureWatcher();  // ends the thread at once
    PressureWatcher(const PressureWatcher&) = delete;
    PressureWatcher& operator=(const PressureWatcher&) = delete;

    // The memory event kind the machine's figures give now.
    static MemoryPressureEvent memoryEventNow(SystemInfoSource& source);

private:
    struct MachineState {
        ThermalState thermal;
        bool lowPower;
        bool processorPressure;
        bool operator==(const MachineState&) const = default;
    };
    static MachineState machineState(SystemInfoSource& source);
    void run(std::stop_token stop);

    Handlers handlers_;
    std::chrono::milliseconds interval_;
    bool usePressureTrigger_;
    int wakeFd_ = -1;
    // Taken before the thread starts, so a change right after the owner's first
    // reading is still seen; then owned by the thread.
    MachineState lastState_;
    std::jthread thread_;
};

}  // namespace tarvello
