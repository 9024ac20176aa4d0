/*
 * Decides before a separation whether disk and memory suffice, and checks the written stems
 * afterwards. The preflight reads the source's header, turns its length into frames at the model's
 * rate and lets the memory planner choose between whole, segmented and refused; a refusal leaves
 * as an exception. The planner works purely on the numbers handed to it, while the preflight
 * gathers them from the machine or from the facts passed in. Sizes derived from a claimed length
 * saturate, so an absurd header leads to a refusal and not to a wrapped, small figure.
 */
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"

namespace tarvello {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// A sum overflows only when both operands have the same sign, so the sign of a tells which limit
// to return.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    return __builtin_add_overflow(a, b, &out) ? (a < 0 ? std::numeric_limits<std::int64_t>::min() : int64Max) : out;
}

std::int64_t satMul(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : int64Max;
}

// Grows with frames and stems: two stems cost 8 * (2 * 2 + 6) = 80 bytes a frame, four stems 112.
std::int64_t bufferBytes(std::int64_t frames, std::int64_t stems) {
    return satMul(satMul(frames, 8), satAdd(satMul(2, stems), 6));
}

// Doubles as the program's messages print them: "44100.0", "0.5".
std::string decimal(double value) {
    // Non-finite values leave early, since their text has neither a dot nor an e and would end up
    // as "inf.0".
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

DudarEzeduError invalid(std::string text) {
    return DudarEzeduError::withText(DudarEzeduError::Case::outputValidationFailed, std::move(text));
}

}  // namespace

namespace DudarEzeduCapacity {

std::int64_t staticBudget(std::int64_t physical) {
    // Both branches meet at 12 GiB, where the reserve is 3 GiB. A machine of 8 GiB gets 5 and one
    // of 16 GiB gets 12; the floor of 1 GiB applies when the reserve would eat up nearly
    // everything, as with 2 GiB.
    const std::int64_t reserve = physical <= 12 * gib ? 3 * gib : physical / 4;
    return std::max(physical - reserve, gib);
}

std::int64_t memoryBudget(std::int64_t physical, std::optional<std::int64_t> available, SystemPressure pressure) {
    std::int64_t budget = staticBudget(physical);
    if (available) {
        // Current availability can lower the static budget but not raise it. With 16 GiB installed
        // and 6 available, 1 GiB is held back and 5 remain; elevated pressure then cuts that to
        // 3.75. Without a reading, the static budget is used and pressure still applies.
        const std::int64_t headroom = physical <= 16 * gib ? gib : physical / 16;
        const std::int64_t free = *available - headroom;
        budget = free < 0 ? 0 : std::min(free, budget);
    }
    switch (pressure) {
    case SystemPressure::nominal: return budget;
    case SystemPressure::elevated: return satMul(budget, 3) / 4;
    case SystemPressure::critical: return budget / 2;
    }
    return budget;
}

std::int64_t estimatedPeakBytes(std::int64_t resident, std::int64_t workingSet, std::int64_t frames, std::int64_t stems) {
    // Takes the larger of two loads, as they are not added together: the working set with 32 bytes
    // a frame, or the stem buffers. For two stems the buffers cost 48 bytes a frame more, so they
    // overtake a working set of 480,000,000 bytes beyond 10,000,000 frames.
    const std::int64_t s = std::max<std::int64_t>(stems, 2);
    const std::int64_t whole = satAdd(satAdd(resident, workingSet), satMul(frames, 32));
    const std::int64_t buffers = satAdd(resident, bufferBytes(frames, s));
    return std::max(whole, buffers);
}

std::int64_t estimatedPeakBytes(const DudarEzeduModelManifest& manifest, std::int64_t frames, std::int64_t stems) {
    return estimatedPeakBytes(manifest.approximateResidentBytes, manifest.approximateInferenceWorkingSetBytes, frames,
                              stems);
}

PlanResult planMemory(const PlanInputs& in) {
    const std::int64_t budget = memoryBudget(in.physicalMemory, in.availableMemory, in.pressure);
    // A negative reservation must not enlarge the budget, and a reservation above the budget
    // leaves zero, not a negative amount.
    const std::int64_t free = std::max<std::int64_t>(budget - std::max<std::int64_t>(in.reservedBytes, 0), 0);
    const std::int64_t s = in.mode == DudarEzeduMode::vocalsAndInstrumental ? 2 : in.stemCount;
    const auto peak = [&](std::int64_t frames, std::int64_t stems) {
        return estimatedPeakBytes(in.residentBytes, in.workingSetBytes, frames, stems);
    };
    const std::int64_t need = peak(in.modelFrames, s);
    const std::int64_t plannedStems = std::max<std::int64_t>(s, 2);
    // Whole processing is tried first and, unlike a segment, needs no safety margin on top.
    if (free >= need) return {InMemory{}, bufferBytes(in.modelFrames, plannedStems)};

    const std::int64_t machine = staticBudget(in.physicalMemory);
    // A length no machine could hold is refused outright, not cut into countless segments.
    if (need == int64Max) return {DudarEzeduError::insufficientMemory(need, machine), 0};
    std::int64_t required = need;
    const std::int64_t chunk = in.chunkSamples;
    // Segments are open to the two-stem mode alone, and only when the audio is longer than the
    // shortest segment plus one chunk. Otherwise required stays at the need of the whole length
    // and the code falls through to the refusals.
    if (in.mode == DudarEzeduMode::vocalsAndInstrumental && satAdd(chunk, shortestSegmentFrames) < in.modelFrames) {
        std::int64_t segment = std::min(in.modelFrames, longestSegmentFrames);
        for (;;) {
            // A segment is charged with two extra chunks: 5,292,000 frames and chunks of 352,800
            // are planned as 5,997,600.
            const std::int64_t planned = satAdd(segment, satMul(2, chunk));
            if (free >= satAdd(peak(planned, 2), safetyMarginBytes))
                return {Segmented{segment}, bufferBytes(planned, plannedStems)};
            if (segment == shortestSegmentFrames) break;
            // Clamping makes the shortest length certain to be tried, and the test above ends the
            // loop there. From the longest segment, 56 steps land on it exactly; from 6,000,000
            // frames the first step would undershoot and is raised to 5,292,000.
            segment = std::max(segment - segmentStepFrames, shortestSegmentFrames);
        }
        required = satAdd(peak(satAdd(shortestSegmentFrames, satMul(2, chunk)), s), safetyMarginBytes);
    }
    // Separates a machine that is too small from one that is merely busy. If the static budget
    // covers the least workable plan, the error reports what is free now, so trying later can
    // help.
    if (machine < required) return {DudarEzeduError::insufficientMemory(need, machine), 0};
    return {DudarEzeduError::insufficientMemoryNow(required, free), 0};
}

}  // namespace DudarEzeduCapacity

namespace DudarEzeduValidator {

std::int64_t availableCapacity(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return -1;
    // Multiplied as unsigned and then capped, because a huge volume may not fit the signed result.
    const unsigned long long bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    return bytes > static_cast<unsigned long long>(int64Max) ? int64Max : static_cast<std::int64_t>(bytes);
}

std::string sha256Hex(const std::filesystem::path& file, std::stop_token stop) {
    UniqueFd fd = openRegularFileForReading(file);
    Digest digest;
    std::vector<std::byte> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + file.string());
        }
        if (got == 0) break;
        throwIfCancelled(stop);
        // A read may return less than the block, so just the bytes received are hashed.
        digest.update(std::span(block.data(), static_cast<std::size_t>(got)));
    }
    return digest.finishHex();
}

// Checks run from cheap to costly: the hash, which reads the whole source, comes last, so a
// request that is refused doesn't pay for it.
PreflightReport preflight(const std::filesystem::path& source, DudarEzeduMode mode, std::int64_t stemCount,
                          const DudarEzeduWorkspace& workspace, const DudarEzeduModelManifest& manifest,
                          std::int64_t reservedBytes, std::stop_token stop, const MachineFacts& facts) {
    using Case = DudarEzeduError::Case;
    std::error_code error;
    if (!std::filesystem::exists(source, error)) throw DudarEzeduError::sourceMissing();
    if (::access(source.c_str(), R_OK) != 0) throw DudarEzeduError::withText(Case::sourceUnreadable, "not readable");
    if (std::find(manifest.supportedModes.begin(), manifest.supportedModes.end(), mode) == manifest.supportedModes.end())
        throw DudarEzeduError::withText(Case::modeNotSupportedByModel, manifest.modelID);
    if (!manifest.redistribution.permitted)
        throw DudarEzeduError::withText(Case::modelNotLicensedForShipping, manifest.modelID);

    std::unique_ptr<PlanarSoundFile> file;
    try {
        file = std::make_unique<PlanarSoundFile>(source, stop);
    } catch (const MediaError& e) {
        throw DudarEzeduError::withText(Case::sourceUnreadable, e.localizedDescription());
    }
    const std::int64_t frames = file->length();
    const std::int64_t channels = file->channels();
    const double rate = file->sampleRate();
    file.reset();
    if (frames < 1) throw DudarEzeduError::withText(Case::unsupportedFormat, "empty audio");
    if (channels != 1 && channels != 2)
        throw DudarEzeduError::withText(Case::unsupportedFormat,
                                        std::to_string(channels) + " channels \u2014 nur Mono und Stereo");

    const std::int64_t bytes = satMul(satMul(satMul(frames, channels), 4), std::max<std::int64_t>(stemCount, 1));
    const std::int64_t times4 = satMul(bytes, 4);
    // A saturated product stays at the limit, as dividing it would make it look like a real size.
    // Normally a third is added: 7,938,000 stereo frames in two stems are 127,008,000 bytes,
    // estimated as 169,344,000.
    const std::int64_t estimatedOutput = times4 == int64Max ? int64Max : times4 / 3;
    const std::int64_t available = facts.diskAvailable ? *facts.diskAvailable : availableCapacity(workspace.root());
    // A negative value means the free space is unknown, and the check is skipped.
    if (available >= 0 && available < estimatedOutput)
        throw DudarEzeduError::insufficientDiskSpace(estimatedOutput, available);

    // Rounds up so that a partial frame is counted: 480,000 frames at 48000 Hz become 441,000, and
    // one more frame makes 441,001. The lower bound on the rate prevents a division by zero.
    const double modelFramesExact = std::ceil(static_cast<double>(frames) * 44100.0 / std::max(rate, 1.0));
    DudarEzeduCapacity::PlanInputs in;
    // Converting a double beyond the 64-bit range is undefined, so the limit is set just below it;
    // the planner refuses the saturated length.
    in.modelFrames = modelFramesExact >= 9.2e18 ? int64Max : static_cast<std::int64_t>(modelFramesExact);
    in.physicalMemory = facts.physicalMemory ? *facts.physicalMemory
                                             : static_cast<std::int64_t>(std::min<std::uint64_t>(physicalMemoryBytes(), int64Max));
    // With availableKnown set, an empty availableMemory is passed on as "no reading" instead of
    // asking the machine.
    in.availableMemory = facts.availableKnown ? facts.availableMemory : availableMemoryBytes();
    in.pressure = facts.pressure ? *facts.pressure : currentSystemPressure();
    in.reservedBytes = reservedBytes;
    in.mode = mode;
    in.stemCount = stemCount;
    in.residentBytes = manifest.approximateResidentBytes;
    in.workingSetBytes = manifest.approximateInferenceWorkingSetBytes;
    in.chunkSamples = manifest.inferenceProfile.chunkSamples;
    auto planned = DudarEzeduCapacity::planMemory(in);
    if (auto* refused = std::get_if<DudarEzeduError>(&planned.plan)) throw *refused;

    if (::access(workspace.staging().c_str(), W_OK) != 0)
        throw DudarEzeduError::withText(Case::workspaceUnavailable, "staging not writable");
    PreflightReport report;
    report.sourceHash = sha256Hex(source, stop);
    report.sourceFrames = frames;
    report.sourceChannels = channels;
    report.sourceSampleRate = rate;
    report.estimatedOutputBytes = estimatedOutput;
    report.memoryPlan = planned.plan;
    report.plannedBufferBytes = planned.plannedBufferBytes;
    return report;
}

void validateOutput(const std::filesystem::path& path, std::int64_t frames, std::int64_t channels, double sampleRate,
                    std::stop_token stop) {
    const std::string name = path.filename().string();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) throw invalid("missing: " + name);
    std::unique_ptr<PlanarSoundFile> file;
    try {
        file = std::make_unique<PlanarSoundFile>(path, stop);
    } catch (const MediaError& e) {
        throw invalid("unreadable: " + name + " \u2014 " + e.localizedDescription());
    }
    if (file->channels() != channels)
        throw invalid("channel count " + std::to_string(file->channels()) + " \u2260 " + std::to_string(channels));
    // Written as a negated comparison so that a NaN rate fails too; the peak test at the end does
    // the same.
    if (!(std::abs(file->sampleRate() - sampleRate) < 0.5))
        throw invalid("sample rate " + decimal(file->sampleRate()) + " \u2260 " + decimal(sampleRate));
    if (file->length() != frames)
        throw invalid("frame count " + std::to_string(file->length()) + " \u2260 " + std::to_string(frames));
    PlanarSoundFile::Block block;
    std::int64_t decoded = 0;
    float peak = 0;
    while (decoded < frames) {
        throwIfCancelled(stop);
        const std::int64_t got = file->read(std::min<std::int64_t>(262144, frames - decoded), block);
        // A file that ends early just leaves the loop; the frame count below turns it into an
        // error.
        if (got <= 0) break;
        for (std::int64_t c = 0; c < channels; ++c) {
            if (block.form == PlanarSoundFile::SampleForm::float32) {
                if (static_cast<std::size_t>(c) >= block.floats.size()) throw invalid("missing float channel data");
                for (std::int64_t i = 0; i < got; ++i) {
                    const float v = block.floats[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)];
                    if (!std::isfinite(v)) throw invalid("non-finite samples in " + name);
                    peak = std::max(peak, std::abs(v));
                }
            } else {
                // Integer samples are finite and below full scale by construction.
                if (static_cast<std::size_t>(c) >= block.ints.size()) throw invalid("missing float channel data");
                peak = std::max(peak, 1.0f);
            }
        }
        decoded += got;
    }
    if (decoded != frames)
        throw invalid("decoded frame count " + std::to_string(decoded) + " \u2260 " + std::to_string(frames));
    if (!(peak < 64.0f)) throw invalid("implausible peak " + decimal(peak) + " in " + name);
}

}  // namespace DudarEzeduValidator

}  // namespace tarvello
