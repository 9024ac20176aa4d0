/*
 * Identifies a process by its pid and start time, written as "pid.seconds.micros", so that a later
 * process with the same pid is not mistaken for it. The alive and gone checks both rebuild this
 * text for the running pid and compare it with the stored one. They are not opposites: malformed
 * text is neither alive nor gone.
 */
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <vector>

#include <unistd.h>

#include "Platform/Process/ProcessInfo.h"

namespace tarvello {
namespace {

std::vector<std::string_view> split(std::string_view text, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces;
}

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" stops early and an overflowing value reports an
    // error, and both give nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<pid_t> ownerPid(std::string_view owner) {
    auto pieces = split(owner, false);
    if (pieces.empty()) return std::nullopt;
    return parseDecimal<std::int32_t>(pieces[0]);
}

// The pid cannot be handed on while its zombie exists, so an identity that still
// matches after the zombie was seen belongs to that zombie.
bool isZombieOf(pid_t pid, std::string_view owner) {
    return processIsZombie(pid) && processIdentity(pid) == owner;
}

}  // namespace

std::optional<std::string> processIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto ticks = processStartTicks(pid);
    if (!ticks) return std::nullopt;
    const auto perSecond = static_cast<std::uint64_t>(clockTicksPerSecond());
    std::uint64_t seconds = *ticks / perSecond;
    // At 100 ticks per second, 12345 ticks give 123 seconds and 450000 micros. The micros are not
    // padded with zeros, so compare identities as whole text.
    std::uint64_t micros = (*ticks % perSecond) * 1000000 / perSecond;
    return std::to_string(pid) + "." + std::to_string(seconds) + "." + std::to_string(micros);
}

std::optional<std::string> currentProcessIdentity() { return processIdentity(::getpid()); }

bool isProcessIdentityAlive(std::string_view owner) {
    auto pid = ownerPid(owner);
    if (!pid) return false;
    auto live = processIdentity(*pid);
    if (!live || *live != owner) return false;
    // A zombie still has its pid and start time but runs no more code, so it does not count as
    // alive.
    return !isZombieOf(*pid, owner);
}

bool isProcessIdentityGone(std::string_view owner) {
    auto pieces = split(owner, true);
    if (pieces.size() != 3) return false;
    auto pid = parseDecimal<std::int32_t>(pieces[0]);
    // kill treats 0 and negative numbers as process groups, so they must not reach the call below.
    if (!pid || *pid <= 0) return false;
    if (!parseDecimal<std::uint64_t>(pieces[1]) || !parseDecimal<std::uint64_t>(pieces[2])) return false;
    if (auto live = processIdentity(*pid)) return *live != owner || isZombieOf(*pid, owner);
    // Signal 0 only probes. ESRCH proves that the pid is unused, while EPERM means that a process
    // exists.
    return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

}  // namespace tarvello
