#include "Platform/Process/ReaderToolEntry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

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
