/*
 * Runs a loop on its own thread that waits in poll, then asks the current SystemInfoSource for
 * fresh figures and calls the handlers only on a difference. The wait ends at the interval, on a
 * kernel memory-stall trigger or on a write to wakeFd_, which the destructor uses to end it early.
 * Handlers run on the watcher's thread, so the destructor waits for one in progress.
 */
#include "Platform/System/PressureWatcher.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvello {
namespace {

// A stall of 150 ms within 2 s; unprivileged triggers need a window of whole
// seconds, multiples of 2 s.
constexpr char memoryTrigger[] = "some 150000 2000000";

// Gives -1 when the source is not LinuxSystemInfo or the kernel refuses the trigger; run() then
// works by interval alone.
int openMemoryTrigger() {
    auto linuxInfo = std::dynamic_pointer_cast<LinuxSystemInfo>(systemInfo());
    if (!linuxInfo) return -1;
    const auto path = linuxInfo->roots().proc / "pressure/memory";
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The trigger lives as long as this descriptor stays open, so the caller must keep it and
    // close it.
    if (::write(fd, memoryTrigger, sizeof(memoryTrigger)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

PressureWatcher::MachineState PressureWatcher::machineState(SystemInfoSource& source) {
    auto stall = source.processorPressureStall();
    // A missing stall record counts as no processor pressure.
    return {source.thermalState(), source.lowPowerModeEnabled(), stall && isProcessorPressureHigh(*stall)};
}

MemoryPressureEvent PressureWatcher::memoryEventNow(SystemInfoSource& source) {
    std::optional<double> share;
    auto physical = source.physicalMemory();
    auto available = source.availableMemory();
    // A zero total would divide by zero; the share then stays absent and the stall record decides
    // alone.
    if (physical && *physical > 0 && available)
        share = static_cast<double>(*available) / static_cast<double>(*physical);
    return classifyMemoryPressure(source.memoryPressureStall(), share);
}

PressureWatcher::PressureWatcher(Handlers handlers, std::chrono::milliseconds interval, bool usePressureTrigger)
    : handlers_(std::move(handlers)),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      usePressureTrigger_(usePressureTrigger),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      lastState_(machineState(*systemInfo())) {
    // Started last, because run() uses the other members at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

PressureWatcher::~PressureWatcher() {
    thread_.request_stop();
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // Written after request_stop(), so the woken loop finds the stop already requested.
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since the loop polls this descriptor until it ends.
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PressureWatcher::run(std::stop_token stop) {
    int triggerFd = usePressureTrigger_ ? openMemoryTrigger() : -1;
    MemoryPressureEvent lastEvent = MemoryPressureEvent::normal;
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {triggerFd, POLLPRI, 0}};
        ::poll(fds, triggerFd >= 0 ? 2 : 1, static_cast<int>(interval_.count()));
        if (stop.stop_requested()) break;
        if (triggerFd >= 0 && (fds[1].revents & (POLLERR | POLLNVAL))) {
            // A broken trigger would wake the loop without pause: poll only.
            ::close(triggerFd);
            triggerFd = -1;
        }
        auto source = systemInfo();
        const MemoryPressureEvent event = memoryEventNow(*source);
        if (event != lastEvent) {
            lastEvent = event;
            if (handlers_.memoryEvent) handlers_.memoryEvent(event);
        }
        const MachineState state = machineState(*source);
        if (!(state == lastState_)) {
            lastState_ = state;
            if (handlers_.stateChanged) handlers_.stateChanged();
        }
    }
    if (triggerFd >= 0) ::close(triggerFd);
}

}  // namespace tarvello
