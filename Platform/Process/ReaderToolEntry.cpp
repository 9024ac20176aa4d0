#include "Platform/Process/ReaderToolEntry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Sandbox/ToolSandbox.h"

namespace tarvello::ReaderToolEntry {
namespace {

void limitResource(int resource, rlim_t most) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) throw std::system_error(EINVAL, std::generic_category(), "getrlimit");
    const rlim_t value = std::min({current.rlim_cur, current.rlim_max, most});
    rlimit wanted{value, value};
    if (::setrlimit(resource, &wanted) != 0) throw std::system_error(EPERM, std::generic_category(), "setrlimit");
}

}  // namespace

void writeWhole(int fd, const std::string& text) {
    // A stream that cannot be written to has nobody left to tell.
    try {
        writeAll(fd, text);
    } catch (const std::system_error&) {
    }
}

void installResourceLimits() {
    limitResource(RLIMIT_CORE, 0);
    limitResource(RLIMIT_CPU, 600);
    limitResource(RLIMIT_NOFILE, 512);
    // A project reader never needs to start a program.
    ToolSandbox::refuseFurtherPrograms();
}

namespace {

// Written before it is needed: where memory has run out, making a text may fail too.
char memoryRefusal[256];
std::size_t memoryRefusalLength = 0;

[[noreturn]] void refuseMemory() {
    std::size_t done = 0;
    while (done < memoryRefusalLength) {
        const ssize_t n = ::write(2, memoryRefusal + done, memoryRefusalLength - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    std::_Exit(2);
}

std::uint64_t residentBytes() {
    // The second field of statm: resident pages.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void limitMemory(std::string_view tool, std::uint64_t bytes) {
    // A limit the reader was started under may be lower than its own: the text names the one it runs under.
    for (const int resource : {RLIMIT_DATA, RLIMIT_AS}) {
        rlimit current{};
        if (::getrlimit(resource, &current) == 0 && current.rlim_cur != RLIM_INFINITY)
            bytes = std::min<std::uint64_t>(bytes, current.rlim_cur);
    }
    const int length = std::snprintf(memoryRefusal, sizeof memoryRefusal,
                                     "%.*s: the project takes more than the %llu MB of memory the reader may use; "
                                     "import it with fewer clips, tracks or level and pan points\n",
                                     static_cast<int>(tool.size()), tool.data(), static_cast<unsigned long long>(bytes >> 20));
    memoryRefusalLength = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof memoryRefusal - 1) : 0;
    // An allocation the limit refuses ends here, wherever it was asked for.
    std::set_new_handler([] { refuseMemory(); });
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' shadow memory lies in the data a limit counts: there only the watch holds.
    limitResource(RLIMIT_DATA, bytes);
#endif
    // What is resident, watched as the program watches it.
    std::thread([bytes] {
        for (;;) {
            if (residentBytes() > bytes) refuseMemory();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }).detach();
}

std::string readRequest() {
    std::string held;
    std::string chunk(maximumRequestBytes + 1, '\0');
    for (;;) {
        ssize_t n = ::read(0, chunk.data(), maximumRequestBytes + 1 - std::min(held.size(), maximumRequestBytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "standard input");
        if (n == 0) break;
        held.append(chunk.data(), static_cast<std::size_t>(n));
        if (held.size() > maximumRequestBytes) throw std::length_error("the request is larger than 1048576 bytes");
    }
    if (held.empty()) throw std::length_error("the request is empty");
    return held;
}

void emitProgress(std::string_view phase, double fraction) {
    if (!std::isfinite(fraction)) return;
    nlohmann::ordered_json progress;
    progress["phase"] = phase;
    progress["fraction"] = fraction;
    writeWhole(2, "TARVELLO-AAF-PROGRESS " + progress.dump() + "\n");
}

void fail(std::string_view tool, const std::string& message, int code) {
    writeWhole(2, std::string(tool) + ": " + message + "\n");
    std::_Exit(code);
}

}  // namespace tarvello::ReaderToolEntry
