/*
 * Answers questions about a process by pid, from its stat entry in /proc or by sending signal 0.
 * Each answer is a snapshot: the process may end right after it.
 */
#include "Platform/Process/ProcessInfo.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <unistd.h>

#include "Platform/Files/FileOps.h"

namespace tarvello {
namespace {

// The fields after the command name, which may itself hold spaces and parentheses.
std::optional<std::string> statFieldsAfterName(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    // The last parenthesis ends the name: "42 (a) b) S 1" gives "S 1".
    auto close = text->rfind(')');
    if (close == std::string::npos || close + 2 > text->size()) return std::nullopt;
    return text->substr(close + 2);
}

}  // namespace

std::optional<std::uint64_t> processStartTicks(pid_t pid) {
    auto rest = statFieldsAfterName(pid);
    if (!rest) return std::nullopt;
    // `rest` starts at field 3 (state); the start time is field 22.
    size_t pos = 0;
    // Each pass steps over one field, so 19 passes lead from field 3 to field 22.
    for (int field = 3; field < 22; ++field) {
        pos = rest->find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
    }
    size_t end = rest->find(' ', pos);
    std::string value = rest->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // stoull alone would accept a sign or trailing text; after this check only an overflow can
    // still throw.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoull(value);
    } catch (...) {
        return std::nullopt;
    }
}

long clockTicksPerSecond() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 100;
}

bool processExists(pid_t pid) {
    // kill gives 0 and negative pids a wider meaning, such as the caller's own group.
    if (pid <= 0) return false;
    if (::kill(pid, 0) == 0) return true;
    return errno == EPERM;
}

bool processGroupExists(pid_t pgid) {
    if (pgid <= 0) return false;
    if (::kill(-pgid, 0) == 0) return true;
    return errno == EPERM;
}

// False also when the entry cannot be read. processExists() is still true for a zombie, so a
// caller asking whether a process is alive needs both.
bool processIsZombie(pid_t pid) {
    auto rest = statFieldsAfterName(pid);
    return rest && !rest->empty() && (*rest)[0] == 'Z';
}

}  // namespace tarvello
