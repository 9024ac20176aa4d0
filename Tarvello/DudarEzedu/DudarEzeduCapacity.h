#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"

namespace tarvello {

class DudarEzeduWorkspace;

namespace DudarEzeduCapacity {

inline constexpr std::int64_t gib = 1073741824;
inline constexpr std::int64_t shortestSegmentFrames = 5292000;
inline constexpr std::int64_t longestSegmentFrames = 79380000;
inline constexpr std::int64_t segmentStepFrames = 1323000;
inline constexpr std::int64_t safetyMarginBytes = 536870912;

struct InMemory {
    friend bool operator==(const InMemory&, const InMemory&) = default;
};
struct Segmented {
    std::int64_t segmentFrames = 0;
    friend bool operator==(const Segmented&, const Segmented&) = default;
};
using MemoryPlan = std::variant<InMemory, Segmented, DudarEzeduError>;

std::int64_t memoryBudget(std::int64_t physicalMemory, std::optional<std::int64_t> availableMemory,
                          SystemPressure pressure);
// The budget with neither current availability nor pressure: what the machine could ever give.
std::int64_t staticBudget(std::int64_t physicalMemory);
// Saturates at the largest 64-bit value instead of overflowing: a header may claim any length.
std::int64_t estimatedPeakBytes(std::int64_t residentBytes, std::int64_t workingSetBytes, std::int64_t frames,
                                std::int64_t stems);
std::int64_t estimatedPeakBytes(const DudarEzeduModelManifest& manifest, std::int64_t frames, std::int64_t stems);

struct PlanInputs {
    std::int64_t physicalMemory = 0;
    std::optional<std::int64_t> availableMemory;
    SystemPressure pressure = SystemPressure::nominal;
    std::int64_t reservedBytes = 0;
    std::int64_t modelFrames = 0;
    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
    std::int64_t stemCount = 2;
    std::int64_t residentBytes = 0;
    std::int64_t workingSetBytes = 0;
    std::int64_t chunkSamples = 0;
};

struct PlanResult {
    MemoryPlan plan;
    std::int64_t plannedBufferBytes = 0;  // 0 when rejected
};

// The memory decision of a preflight: whole, in the largest segment that fits, or refused.
PlanResult planMemory(const PlanInputs& inputs);

}  // namespace DudarEzeduCapacity

namespace DudarEzeduValidator {

struct PreflightReport {
    std::int64_t sourceFrames = 0;
    std::int64_t sourceChannels = 0;
    double sourceSampleRate = 0;
    std::string sourceHash;
    std::int64_t estimatedOutputBytes = 0;
    DudarEzeduCapacity::MemoryPlan memoryPlan;
    std::int64_t plannedBufferBytes = 0;
};

// What the preflight asks of the machine; the defaults read the real one.
struct MachineFacts {
    std::optional<std::int64_t> physicalMemory;
    std::optional<std::int64_t> availableMemory;
    bool availableKnown = false;
    std::optional<SystemPressure> pressure;
    std::optional<std::int64_t> diskAvailable;
};

// Throws DudarEzeduError, CancellationError or std::system_error from the digest.
PreflightReport preflight(const std::filesystem::path& source, DudarEzeduMode mode, std::int64_t stemCount,
                          const DudarEzeduWorkspace& workspace, const DudarEzeduModelManifest& manifest,
                          std::int64_t reservedBytes, std::stop_token stop = {}, const MachineFacts& facts = {});

// Throws DudarEzeduError (outputValidationFailed) for a stem that is not what it must be.
void validateOutput(const std::filesystem::path& file, std::int64_t frames, std::int64_t channels, double sampleRate,
                    std::stop_token stop = {});

// 64 lowercase hex digits, read in 1 MiB blocks. Throws std::system_error or CancellationError.
std::string sha256Hex(const std::filesystem::path& file, std::stop_token stop = {});

// Free bytes for an unprivileged user on the volume of `path`; -1 when unknown.
std::int64_t availableCapacity(const std::filesystem::path& path);

}  // namespace DudarEzeduValidator

}  // namespace tarvello
