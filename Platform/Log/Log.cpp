/*
 * Writes log entries to the systemd journal and, from a chosen level up, to stderr as well. The
 * journal is sent each entry whatever the threshold; TARVELLO_LOG_LEVEL affects stderr alone.
 * logPrivate is for callers, who can put the short mark it makes into a message instead of the
 * value.
 */
#include "Platform/Log/Log.h"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>

namespace tarvello {
namespace {

// Syslog priorities fall as severity rises, the reverse of the order log relies on when it
// compares levels.
int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
    }
    return 6;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
    }
    return "info";
}

LogLevel stderrThreshold() {
    // Read once per process; an unset or unknown value means notice.
    static const LogLevel threshold = [] {
        const char* v = std::getenv("TARVELLO_LOG_LEVEL");
        if (!v) return LogLevel::notice;
        std::string_view s(v);
        if (s == "debug") return LogLevel::debug;
        if (s == "info") return LogLevel::info;
        if (s == "error") return LogLevel::error;
        if (s == "fault") return LogLevel::fault;
        return LogLevel::notice;
    }();
    return threshold;
}

std::mutex& stderrMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Logger::Logger(std::string category, std::string subsystem)
    : category_(std::move(category)), subsystem_(std::move(subsystem)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    // A string_view need not end in a null byte, so its length goes along. Passed as an argument
    // and not as the format, the message may contain percent signs.
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                    "PRIORITY=%d", syslogPriority(level),
                    "TARVELLO_SUBSYSTEM=%s", subsystem_.c_str(),
                    "TARVELLO_CATEGORY=%s", category_.c_str(), nullptr);
    if (level >= stderrThreshold()) {
        std::lock_guard lock(stderrMutex());
        std::fprintf(stderr, "[%s:%s] %s: %.*s\n", subsystem_.c_str(), category_.c_str(),
                     levelName(level), static_cast<int>(message.size()), message.data());
    }
}

std::string logPrivate(std::string_view value) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out = "<private:";
    // Six bytes of the SHA-256 digest give twelve hex digits; equal values give the same mark, so
    // entries can still be matched.
    for (unsigned i = 0; i < 6 && i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    out += ">";
    return out;
}

}  // namespace tarvello
