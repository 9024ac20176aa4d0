#pragma once

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdint>
#include <optional>

#include <sys/prctl.h>
#include <unistd.h>

namespace tarvello::cinematool {

// A tool ends with the process that started it: a killed application leaves no
// encoder or wrapper running. A parent already gone before the call counts too.
inline void endWithParent(int signalNumber = SIGTERM) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, signalNumber);
    if (::getppid() != parent) ::raise(signalNumber);
}

// Reads like atoi (leading blanks, an optional sign, decimal digits up to the
// first other character; no digits read as 0) but answers none where atoi's
// result would be undefined: a value outside the range of int.
inline std::optional<int> readDecimal(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' || *text == '\r') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<std::int64_t>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace tarvello::cinematool
