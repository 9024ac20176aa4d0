/*
 * Declares the request, the result and the entry points of a cinema upmix export, and defines the
 * check that rejects a source with nothing to work on. A caller fills VadeziUpmixRequest, passes
 * it to run or runLongform with a progress and a cancel callback, and gets folder, channel files
 * and report back in VadeziUpmixOutcome. Both take the same arguments and differ in where a render
 * lives. The ForTesting objects are shared by the whole program, so a value set there stays in
 * force until it is cleared.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Engine/VadeziUpmixPhase.h"
#include "VadeziMixer/VadeziQC/VadeziQCReport.h"

namespace tarvello {

struct VadeziUpmixRequest {
    std::filesystem::path sourceURL;
    // The whole frames a copy cut short of its header holds, as the
    // application's facts found them: the source is read to there. None for a whole file.
    std::optional<std::int64_t> sourceFrames;
    std::filesystem::path destinationFolder;
    VadeziUpmixConfiguration configuration{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false};
    std::optional<VadeziSemanticEvidence> semanticEvidence;
    std::optional<VadeziSemanticTimeline> semanticTimeline;
    // Written into, never published, when present.
    std::optional<std::filesystem::path> workFolderURL;
};

struct VadeziUpmixOutcome {
    std::filesystem::path folder;
    std::vector<VadeziChannelFile> channelFiles;
    std::filesystem::path reportURL;
    VadeziQCReportData report;
};

const char* vadeziPhaseWord(VadeziUpmixPhase phase);

// One whole cinema upmix: source to published channel files and report.
namespace VadeziUpmixExporter {

using Progress = std::function<void(VadeziUpmixPhase, double)>;
using CancelCheck = std::function<bool()>;

inline constexpr std::uint64_t ditherSeedBase = 0x5C1E4A5ED00DF00Dull;
inline constexpr std::uint64_t ditherSeedStep = 40503;
inline constexpr std::string_view temporaryFolderPrefix = ".TarvelloVadezi-temp-";

enum class LongformFaultPoint { spoolCreate, spoolWrite, qcRead, finalWAVWrite, limiterRead, limiterWrite, limiterFlush };

extern std::optional<VadeziSignalBuffer::Backing> scratchBackingOverrideForTesting;
extern std::optional<bool> longformPathOverrideForTesting;
extern std::optional<std::function<void(LongformFaultPoint)>> longformFaultForTesting;

// Throws VadeziUpmixError, VadeziPublishedOutput::CleanupFailure or LoudnessMeasurementError.
VadeziUpmixOutcome run(const VadeziUpmixRequest& request, const Progress& progress, const CancelCheck& isCancelled);
// The disk-backed road for renders too large for a quarter of physical memory.
VadeziUpmixOutcome runLongform(const VadeziUpmixRequest& request, const Progress& progress,
                               const CancelCheck& isCancelled);

std::optional<VadeziSemanticEvidence> effectiveSemanticEvidence(const VadeziUpmixRequest& request);

// Throws sourceTooShort, silentSource or cancelled.
template <VadeziSignalReadable L, VadeziSignalReadable R>
void requireAnalyzableSource(const L& left, const R& right, double sampleRate, const CancelCheck& isCancelled);
std::int64_t minimumAnalyzableFrames(double sampleRate);

std::string baseName(const std::filesystem::path& sourceURL);
std::string folderName(const std::string& base, VadeziLayout layout);
std::string reportName(const std::string& base, VadeziLayout layout);
// The name of one channel's file in the result folder.
std::string channelFileName(const std::string& base, VadeziChannel channel, VadeziLayout layout);
std::filesystem::path uniqueFolderURL(const std::filesystem::path& directory, const std::string& name);
std::uint64_t ditherSeed(std::size_t layoutPosition);

// Throws scratchSpaceUnavailable when the figure overflows.
std::int64_t longformScratchRequirement(std::int64_t frames, std::int64_t channelCount);
struct MemoryPlan {
    std::int64_t memoryBytes = 0;
    std::int64_t scratchBytes = 0;
    // Two plans are equal only when both byte figures match.
    friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
};
std::optional<MemoryPlan> geplanterBedarf(std::int64_t sourceFrames, double sourceRate, std::int64_t channelCount,
                                          std::optional<std::uint64_t> physicalMemory = std::nullopt);

}  // namespace VadeziUpmixExporter

// Stops at the first frame that carries signal, so an ordinary source costs few reads and only a
// silent one is read to its end. The body stands in the header because callers instantiate it with
// their own readable types.
template <VadeziSignalReadable L, VadeziSignalReadable R>
void VadeziUpmixExporter::requireAnalyzableSource(const L& left, const R& right, double sampleRate,
                                                  const CancelCheck& isCancelled) {
    // An empty callback means the run cannot be cancelled. It is tested first because calling an
    // empty std::function throws bad_function_call.
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (cancelled()) throw VadeziUpmixError::cancelled();
    const std::int64_t minimum = minimumAnalyzableFrames(sampleRate);
    // The shorter channel sets the length, so neither index in the loop below runs past its
    // channel.
    const std::int64_t n = std::min<std::int64_t>(left.count, right.count);
    // The error carries the minimum in milliseconds, rounded up: 1000 frames at 44100 Hz are 22.68
    // ms and are reported as 23.
    if (n < minimum)
        throw VadeziUpmixError::sourceTooShort(std::int64_t(std::ceil(double(minimum) * 1000.0 / sampleRate)));
    for (std::int64_t i = 0; i < n; ++i) {
        // Polled at frames 0, 4096, 8192 and so on, which keeps a long silent source cancellable
        // without a callback per frame.
        if (i % 4096 == 0 && cancelled()) throw VadeziUpmixError::cancelled();
        const double l = double(left[i]);
        const double r = double(right[i]);
        // Written as a negated equality so that NaN counts as signal, while negative zero still
        // counts as silence.
        if (!(l == 0) || !(r == 0)) return;
    }
    // A cancel that arrives after the last poll in the loop is reported as cancelled, not as
    // silence.
    if (cancelled()) throw VadeziUpmixError::cancelled();
    throw VadeziUpmixError::silentSource();
}

}  // namespace tarvello
