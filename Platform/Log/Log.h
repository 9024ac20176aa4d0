#pragma once

#include <string>
#include <string_view>

namespace tarvello {

enum class LogLevel { debug, info, notice, error, fault };

// A logger for one category of the application's subsystem. Messages go to the
// systemd journal and to stderr (stderr only from `notice` up, unless
// TARVELLO_LOG_LEVEL lowers it).
class Logger {
public:
    explicit Logger(std::string category, std::string subsystem = std::string(defaultSubsystem));

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void fault(std::string_view message) const { log(LogLevel::fault, message); }

    const std::string& category() const { return category_; }
    const std::string& subsystem() const { return subsystem_; }

    static constexpr std::string_view defaultSubsystem = "de.morvane.Tarvello";

private:
    std::string category_;
    std::string subsystem_;
};

// A private value (a path, user data) as it may appear in a log: a short hash,
// never the value itself.
std::string logPrivate(std::string_view value);

}  // namespace tarvello
