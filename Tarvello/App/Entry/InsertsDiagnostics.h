#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello::PostInsertsPlayerDiagnostics {

inline constexpr std::string_view flag = "--diagnose-inserts";
inline constexpr std::string_view componentFlag = "--component";
inline constexpr int usageExitStatus = 64;
inline constexpr int passedExitStatus = 0;
inline constexpr int failedExitStatus = 1;
// The report could not be written (also when the file exists), or the run returned.
inline constexpr int unfinishedExitStatus = 2;
inline constexpr int watchdogExitStatus = 124;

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

// The player's audition of one case, as the self-test drives it: built for
// an input file and a chain, playing once started.
class Audition {
public:
    virtual ~Audition() = default;
    virtual void start() = 0;
    // The output peak since the last call, as linear amplitude (0: nothing metered).
    virtual float takePeak() = 0;
    virtual double position() = 0;
    virtual std::optional<std::string> audibleIdentity() = 0;
    virtual void installChain(const InsertsConfig& chain, const std::string& identity) = 0;
    virtual void requestIdentity(const std::string& identity) = 0;
    virtual bool isTransitioning() = 0;
    virtual bool needsRebuild() = 0;
    // Whether each live unit runs inside this process (always false here).
    virtual std::vector<bool> liveUnitsInProcess() = 0;
    // "deviceID", "deviceBufferFrames", "outputSampleRate", "latencySeconds",
    // "underflows", "dropouts", "lead", "producerCount".
    virtual nlohmann::json diagnostics() = 0;
    virtual void shutdown() = 0;
};

// Prepares the input of `source` and builds its audition with `chain` and a
// true-peak ceiling; throws what prevents it. The temporary folder of the
// input is the audition's to remove when it is shut down.
using AuditionFactory =
    std::function<std::unique_ptr<Audition>(const std::filesystem::path& source, const InsertsConfig& chain, double ceilingDBTP)>;
// The player installs its audition engine here; without one, every case with
// an audition fails with a clear error.
void installAuditionFactory(AuditionFactory factory);

// The case list: ("none", none), ("AUDelay", aufx dely appl), ("AUGraphicEQ",
// aufx greq appl), and the requested unit under `requestedName`.
struct Case {
    std::string name;
    std::optional<AudioUnitID> unit;
};
std::vector<Case> caseList(const std::optional<AudioUnitID>& requested, const std::string& requestedName);

// The 30-second 1 kHz test tone at -80 dBFS, stereo 32-bit float.
void writeSourceFile(const std::filesystem::path& path, double sampleRate);

// Every case at both rates; the top-level report.
nlohmann::json run(const std::optional<AudioUnitID>& additionalComponent);
// The build number the program was built with, else its version, else "unknown".
std::string buildText();
// Removes the process's own temporary workspace, unless it was inherited.
void releaseOwnWorkspace();
// Opens and closes slot 0's editor with a host and store of its own, on a
// settings suite that is removed, file and all, afterwards.
nlohmann::json runEditorCase(bool chainEnabled, const std::vector<AudioEffectSlotConfig>& slots);
// "PASS" when there are cases and each passed.
std::string overallResult(const nlohmann::json& cases);
// Writes the report (refusing an existing file; none: standard output) and
// gives the exit status.
int writeReport(const nlohmann::json& report, const std::optional<std::filesystem::path>& path);

// Returns when the diagnostics mode is not asked for; otherwise runs the
// self-test with its own application object and ends the process: 0 when every
// case passed, 1 when one failed, 2 when the report could not be written,
// 64 for malformed arguments, 124 when the watchdog fired.
void runIfRequested(int argc, char** argv);

}  // namespace tarvello::PostInsertsPlayerDiagnostics
