// tarvello-omf: reads one request JSON on standard input, writes the project's
// timeline as one result JSON on standard output, progress and at most one log
// line on standard error. Exit status 0, 1 (bad request) or 2 (processing error).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Sandbox/ToolSandbox.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"

namespace {

using namespace tarvello;

constexpr std::size_t maximumRequestBytes = 1048576;

// A stream that cannot be written to has nobody left to tell.
void writeWhole(int fd, const std::string& text) {
    try {
        writeAll(fd, text);
    } catch (const std::system_error&) {
    }
}

void emitProgress(const char* phase, double fraction) {
    if (!std::isfinite(fraction)) return;
    nlohmann::ordered_json progress;
    progress["phase"] = phase;
    progress["fraction"] = fraction;
    writeWhole(2, "TARVELLO-AAF-PROGRESS " + progress.dump() + "\n");
}

[[noreturn]] void fail(const std::string& message, int code) {
    writeWhole(2, "tarvello-omf: " + message + "\n");
    std::_Exit(code);
}

struct RequestTooLarge : std::runtime_error {
    RequestTooLarge() : std::runtime_error("the request is empty or larger than 1048576 bytes") {}
};

void limit(int resource, rlim_t most) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) throw std::system_error(EINVAL, std::generic_category(), "getrlimit");
    const rlim_t value = std::min({current.rlim_cur, current.rlim_max, most});
    rlimit wanted{value, value};
    if (::setrlimit(resource, &wanted) != 0) throw std::system_error(EPERM, std::generic_category(), "setrlimit");
}

void installResourceLimits() {
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, 600);
    limit(RLIMIT_NOFILE, 512);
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
        if (held.size() > maximumRequestBytes) throw RequestTooLarge();
    }
    if (held.empty()) throw RequestTooLarge();
    return held;
}

}  // namespace

int main() {
    std::string requestData;
    try {
        installResourceLimits();
        requestData = readRequest();
    } catch (const std::exception& error) {
        fail(std::string("request/resource limit: ") + error.what(), 1);
    }
    AAFWorkerProtocol::Request request;
    try {
        request = AAFWorkerProtocol::decodeRequest(nlohmann::json::parse(requestData));
    } catch (const std::exception& error) {
        fail(std::string("invalid request JSON: ") + error.what(), 1);
    }
    if (request.protocolVersion != AAFWorkerProtocol::version)
        fail("unsupported protocol version " + std::to_string(request.protocolVersion), 1);

    emitProgress("opening", 0.05);
    std::string encoded;
    try {
        auto result = OMFReader::process(request, [](double fraction) {
            emitProgress(fraction < 0.3 ? "reconstructing" : "resolving", fraction);
        });
        emitProgress("finishing", 0.95);
        // Object keys come out sorted at every level, compact.
        encoded = nlohmann::json(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const OMFIOError& error) {
        fail(error.what(), 2);
    } catch (const std::exception& error) {
        fail(std::string("unexpected failure: ") + error.what(), 2);
    }
    writeWhole(1, encoded);
    emitProgress("done", 1.0);
    return 0;
}
