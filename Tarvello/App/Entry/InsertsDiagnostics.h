#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello::PostInsertsPlayerDiagnostics {

inline constexpr std::string_view flag = "--diagnose-inserts";
inline constexpr std::string_view componentFlag = "--component";
inline constexpr int usageExitStatus = 64;
// The self-test ended without reporting, or could not run.
inline constexpr int unfinishedExitStatus = 2;

// A plug-in named by type, subtype and manufacturer, each a four-character code.
struct ComponentCode {
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    std::uint32_t manufacturer = 0;
    friend bool operator==(const ComponentCode&, const ComponentCode&) = default;
};

struct Request {
    std::optional<std::filesystem::path> report;
    std::optional<ComponentCode> component;
    friend bool operator==(const Request&, const Request&) = default;
};

enum class Outcome { notRequested, malformed, accepted };

struct Parsed {
    Outcome outcome = Outcome::notRequested;
    Request request;
};

// Exactly four printable ASCII characters (0x20 to 0x7E), read big-endian.
std::optional<std::uint32_t> fourCharCode(std::string_view text);

// `arguments` as the process got them, its own name first. Accepted after the
// flag: nothing; a report path; or a report path, "--component" and three codes.
Parsed parseArguments(const std::vector<std::string>& arguments);

// Returns when the diagnostics mode is not asked for; otherwise ends the process:
// 64 for malformed arguments, 2 for an accepted request, since this build has
// no inserts self-test to run.
void runIfRequested(int argc, char** argv);

}  // namespace tarvello::PostInsertsPlayerDiagnostics
