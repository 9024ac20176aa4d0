/*
 * Turns a stereo source into one WAV file per channel and a text report, in a new folder or in the
 * caller's work folder. A preflight estimates the memory from the source's length and rate and
 * picks one of two roads: run holds the source in buffers, runLongform pages it from the file and
 * keeps the render on disk. Both go through analysis, pending render, spatial check, finalizing
 * and the gates in the same order, then hand a gain and a channel writer to deliver. deliver
 * writes the channels, measures the files it wrote, adds the report and publishes the folder; on
 * an error it takes back what the run made.
 */
#include "VadeziMixer/Export/VadeziUpmixExporter.h"

#include <limits>
#include <map>

#include <sys/stat.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Platform/System/SystemInfo.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziAudioReader.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"
#include "VadeziMixer/Export/VadeziChannelGuard.h"
#include "VadeziMixer/Export/VadeziExportErrors.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"
#include "VadeziMixer/Export/VadeziWAVWriter.h"
#include "VadeziMixer/Export/VadeziWrittenWAV.h"
#include "VadeziMixer/VadeziQC/VadeziQC.h"
#include "VadeziMixer/VadeziQC/VadeziQCReportWriter.h"

namespace tarvello {

namespace fs = std::filesystem;

const char* vadeziPhaseWord(VadeziUpmixPhase phase) {
    switch (phase) {
        case VadeziUpmixPhase::analyzing: return "analyzing";
        case VadeziUpmixPhase::rendering: return "rendering";
        case VadeziUpmixPhase::checking: return "checking";
        case VadeziUpmixPhase::writing: return "writing";
    }
    // For a value outside the listed phases.
    return "writing";
}

namespace VadeziUpmixExporter {

// When set, replaces the backing that the size estimate would choose; the free-space check then
// follows this one.
std::optional<VadeziSignalBuffer::Backing> scratchBackingOverrideForTesting;
// When set, decides alone between the two roads, whatever the backing.
std::optional<bool> longformPathOverrideForTesting;
// faultPoint calls it at named stages of the long-form road, and an exception it throws travels
// like a real failure at that stage.
std::optional<std::function<void(LongformFaultPoint)>> longformFaultForTesting;

namespace {

// 512 MiB: added to the scratch need on disk, and the least memory a plan asks for.
constexpr std::int64_t baseReserve = 536870912;
// 2 GiB of the free scratch space that a run must leave unused.
constexpr std::int64_t freeSpaceMargin = 2147483648;
constexpr double processingRate = 48000.0;

void reportProgress(const Progress& progress, VadeziUpmixPhase phase, double fraction) {
    if (progress) progress(phase, fraction);
}

void cancellationPoint(const CancelCheck& isCancelled) {
    if (isCancelled && isCancelled()) throw VadeziUpmixError::cancelled();
}

// Sources below 48 kHz are counted at 48 kHz, higher rates keep their frame count: 1000 frames at
// 24000 Hz give 2000, and 1000 frames at 96000 Hz stay 1000.
std::int64_t outputFramesFor(std::int64_t sourceFrames, double sourceRate) {
    const double frames = std::ceil(std::max(processingRate / sourceRate, 1.0) * double(sourceFrames));
    // Just under the 64-bit maximum, beyond which the cast would be undefined. The negated
    // comparison catches NaN as well.
    if (!(frames < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(frames);
}

// Only ever lowers the level: with a limit of 82, a render at 85 gives -3 and one at 80 gives 0. A
// mode without a maximum gives 0 too.
double deliveryCorrectionDB(VadeziLoudnessMode mode, double renderLeqM) {
    const auto maximum = maximumLeqM(mode);
    if (!maximum) return 0;
    const double difference = *maximum - renderLeqM;
    return difference < 0 ? difference : 0;
}

// What a run made on disk, so that a failure takes away exactly that.
struct RunTarget {
    fs::path folder;
    bool temporary = false;
    // Empty until the temporary folder has been created and identified; discard leaves the folder
    // alone without it.
    std::optional<FileIdentity> folderIdentity;
    // Used by discard only when the folder is the caller's; a temporary folder goes as a whole.
    std::vector<std::pair<fs::path, FileIdentity>> madeFiles;
    // Set once the folder is handed over, after which discard does nothing.
    bool kept = false;

    void made(const fs::path& file) {
        // A file whose identity cannot be read is not entered, so discard will leave it in place.
        if (auto identity = fileIdentity(file)) madeFiles.emplace_back(file, *identity);
    }

    // Never throws: a failed removal leaves the rest to the start-up clean-up.
    void discard() noexcept {
        if (kept) return;
        try {
            if (temporary) {
                if (folderIdentity) removeItem(folder, *folderIdentity);
            } else {
                // The caller's folder keeps everything the run did not make.
                for (const auto& [file, identity] : madeFiles) {
                    // Each file has its own try, so one that cannot be removed does not keep the
                    // rest from going.
                    try {
                        removeItem(file, identity);
                    } catch (...) {
                    }
                }
            }
        } catch (...) {
        }
    }
};

// Uses the caller's work folder as it stands, or creates a temporary one beside the final place,
// inside the destination folder, so that publishing can be a plain rename.
RunTarget makeTarget(const VadeziUpmixRequest& request) {
    RunTarget target;
    if (request.workFolderURL) {
        std::error_code error;
        if (!fs::is_directory(*request.workFolderURL, error))
            throw VadeziUpmixError::writeFailed("Job-Arbeitsordner fehlt");
        target.folder = *request.workFolderURL;
        return target;
    }
    target.temporary = true;
    target.folder = request.destinationFolder / (std::string(temporaryFolderPrefix) + makeUUIDString());
    try {
        createOutputDirectoryExclusive(target.folder);
        // Taken right after creation, so that a later discard can name this very folder and not
        // just its path.
        target.folderIdentity = FileIdentity::ofItem(target.folder);
    } catch (const std::exception& error) {
        // rmdir removes nothing but an empty directory, so a file or a filled folder at this path
        // would survive it.
        if (target.folderIdentity || fs::exists(fs::symlink_status(target.folder))) ::rmdir(target.folder.c_str());
        throw VadeziUpmixError::writeFailed(vadeziErrorDescription(error));
    }
    // Entered here for temporary folders only; the release step in deliver takes the entry out
    // again on success and on failure.
    VadeziArbeitsstandRegister::registriere(target.folder);
    return target;
}

// One channel to write: its view and how it is written; returns the
// gain reduction of the guard.
using ChannelWriter = std::function<double(std::size_t position, VadeziChannel channel, const fs::path& url)>;

// Holds references to the caller's request and callbacks, so it must not outlive the call to
// deliver.
struct Delivery {
    const VadeziUpmixRequest& request;
    const Progress& progress;
    const CancelCheck& isCancelled;
    VadeziLayout layout;
    double sampleRate;
    // For the report only: the channel writer's gain already contains it.
    double correctionDB;
    // Set on the long-form road: each file read back must then hold as many samples as its channel
    // had before writing.
    bool verifyCounts;
    // Asked for each channel in layout order before any write starts; an
    // error it throws ends the run with nothing written.
    std::function<void(VadeziChannel)> beforeWrites;
};

// Writes, measures and reports the channels into the target, then publishes
// it or leaves it in the caller's work folder.
VadeziUpmixOutcome deliver(const Delivery& d, VadeziQCReportData report, const VadeziSourceFacts& sourceMeta,
                           const std::function<bool(VadeziChannel)>& hasChannel,
                           const std::function<std::int64_t(VadeziChannel)>& countOf, const ChannelWriter& writeChannel) {
    const std::string base = baseName(d.request.sourceURL);
    const auto& mode = d.request.configuration.vadeziLoudness;
    RunTarget target = makeTarget(d.request);
    // Comes last on both ways out, after the folder was published or discarded.
    const auto release = [&] {
        if (target.temporary) VadeziArbeitsstandRegister::entlasse(target.folder);
    };
    try {
        VadeziUpmixOutcome outcome;
        std::map<VadeziChannel, double> limiterMap;
        const auto& layoutChannels = channels(d.layout);
        const std::size_t n = layoutChannels.size();
        struct ChannelWrite {
            std::size_t position;
            VadeziChannel channel;
            fs::path url;
            std::int64_t count;
            // Whether something, even a dangling link, was at the path before the run wrote there.
            bool taken;
            double reduction = 0;
            std::exception_ptr error;
        };
        std::vector<ChannelWrite> writes;
        for (std::size_t i = 0; i < n; ++i) {
            const VadeziChannel channel = layoutChannels[i];
            cancellationPoint(d.isCancelled);
            const fs::path url = target.folder / channelFileName(base, channel, d.layout);
            // A channel without a signal is skipped but the others keep their layout position, so
            // their dither seeds do not shift.
            if (!hasChannel(channel)) continue;
            std::error_code seen;
            writes.push_back({i, channel, url, countOf(channel), fs::exists(fs::symlink_status(url, seen)), 0, nullptr});
        }
        // Keeps the exception in the channel's own slot, so that the other channels finish and the
        // error can be passed on in layout order later.
        const auto writeOne = [&](ChannelWrite& w) {
            try {
                w.reduction = writeChannel(w.position, w.channel, w.url);
            } catch (...) {
                w.error = std::current_exception();
            }
        };
        // A partial file of ours goes; one that was there before stays.
        const auto enter = [&](const ChannelWrite& w) {
            // A finished file is entered even if it replaced an older one. After an error the file
            // is entered only if the path was free before.
            if (!w.error || !w.taken) target.made(w.url);
        };
        // Rethrows the first error in layout order, so the error the caller sees does not depend
        // on which thread failed first.
        const auto settle = [&](const ChannelWrite& w) {
            if (w.error) std::rethrow_exception(w.error);
            limiterMap[w.channel] = w.reduction;
            outcome.channelFiles.push_back({w.channel, w.url, w.count});
            // With six channels the first brings the progress to about 0.863 and the last to 0.93.
            reportProgress(d.progress, VadeziUpmixPhase::writing, 0.85 + 0.08 * double(w.position + 1) / double(n));
        };
        // The channels are written side by side (each file's dither and limiter
        // run whole on one thread, so the files do not depend on the threads).
        for (const auto& w : writes) {
            cancellationPoint(d.isCancelled);
            if (d.beforeWrites) d.beforeWrites(w.channel);
        }
        std::vector<std::function<void()>> pieces;
        // The pieces refer to elements of writes, so that vector must not grow from here on.
        for (auto& w : writes) pieces.push_back([&writeOne, &w] { writeOne(w); });
        VadeziSideBySide::run(pieces);
        // Every file of ours is entered before the first error in layout order is passed on.
        for (const auto& w : writes) enter(w);
        for (const auto& w : writes) settle(w);
        reportProgress(d.progress, VadeziUpmixPhase::writing, 0.93);

        const auto contributing = VadeziLeqMMeter::contributingChannels(d.layout);
        const VadeziWeightingFilter weighting(d.sampleRate);
        std::map<VadeziChannel, double> lowBand;
        std::map<VadeziChannel, double> filePeaks;
        std::int64_t clipped = 0;
        // Mean squares are added as linear values; the sum is turned into decibels once, after the
        // loop.
        double energySum = 0;
        // Each file is read back on a thread of its own; the sums run in layout order.
        std::vector<std::optional<VadeziWrittenWAV::Measurement>> measurements(outcome.channelFiles.size());
        std::vector<std::function<void()>> reads;
        // The result vector already has its full size, and each piece fills only the slot of its
        // own index, so the pieces need no lock.
        for (std::size_t i = 0; i < outcome.channelFiles.size(); ++i)
            reads.push_back([&, i] {
                const auto& file = outcome.channelFiles[i];
                cancellationPoint(d.isCancelled);
                const bool contributes =
                    std::find(contributing.begin(), contributing.end(), file.channel) != contributing.end();
                const bool lowBandChannel = VadeziLFEDeliveryMeasurement::channels().count(file.channel) > 0;
                measurements[i] = VadeziWrittenWAV::measureMono24(
                    file.url, contributes ? &weighting : nullptr,
                    lowBandChannel ? std::optional<double>(d.sampleRate) : std::nullopt, d.isCancelled);
            });
        VadeziSideBySide::run(reads);
        for (std::size_t i = 0; i < outcome.channelFiles.size(); ++i) {
            const auto& file = outcome.channelFiles[i];
            const auto& measured = *measurements[i];
            // Catches a file that came out shorter or longer than the channel, for example after
            // an incomplete write.
            if (d.verifyCounts && measured.sampleCount != file.sampleCount)
                throw VadeziUpmixError::writeFailed(vadeziFileName(file.url));
            if (measured.lowBandEnergy) lowBand[file.channel] = *measured.lowBandEnergy;
            else lowBand.erase(file.channel);
            clipped += measured.clippedSamples;
            // The floor turns a silent file into -240 dBFS instead of minus infinity.
            filePeaks[file.channel] = 20.0 * std::log10(std::max(measured.peak, 1e-12));
            if (measured.weightedMeanSquare && measured.sampleCount > 0) energySum += *measured.weightedMeanSquare;
        }
        // A single clipped sample in any file ends the run.
        if (clipped >= 1)
            throw VadeziUpmixError::anomaliesDetected(
                {"digitales Clipping in geschriebenen Dateien: " + std::to_string(clipped) + " Samples"});
        const double finalLeqM =
            VadeziLeqMMeter::referenceSPLAt0dBFS + 10.0 * std::log10(std::max(energySum, VadeziMath::silenceFloor));
        const auto limit = maximumLeqM(mode);
        // Judged on the files themselves, with 0.05 dB of tolerance: for a limit of 82, 82.04
        // passes and 82.06 fails.
        if (limit && finalLeqM - *limit > 0.05)
            throw VadeziUpmixError::qualityGateFailed({VadeziQCGate("vadeziLoudness.final", finalLeqM, *limit, true, "dB")});
        VadeziDeliveryReport delivery;
        delivery.mode = mode;
        delivery.limitLeqM = limit;
        // The render's level before the correction; finalFileLeqM is what the written files
        // measure with it.
        delivery.measuredLeqM = report.renderLeqM.leqM;
        delivery.correctionDB = d.correctionDB;
        delivery.finalFileLeqM = finalLeqM;
        delivery.safetyLimiterGRdB = limiterMap;
        delivery.filePeaksDBFS = filePeaks;
        // Known to be zero here, since a higher count has thrown above.
        delivery.clippedSamples = 0;
        delivery.lfeLowBand = VadeziLFEDeliveryMeasurement::fromEnergies(lowBand);
        report.delivery = delivery;

        const fs::path reportURL = target.folder / reportName(base, d.layout);
        try {
            writeFileAtomically(reportURL, VadeziQCReportWriter::text(report, sourceMeta, d.request.sourceURL), 0666,
                                true);
            // Entered before the sync, so that a failing sync still gets the report removed from
            // the caller's folder.
            target.made(reportURL);
            VadeziWAVWriter::synchronisiere(reportURL);
        } catch (const std::exception& error) {
            throw VadeziUpmixError::writeFailed(vadeziErrorDescription(error));
        }
        // Moved only now, because the report's text above is made from it.
        outcome.report = std::move(report);

        if (!target.temporary) {
            // The last chance to cancel in a caller's folder; once kept is set, the files stay.
            cancellationPoint(d.isCancelled);
            target.kept = true;
            reportProgress(d.progress, VadeziUpmixPhase::writing, 1);
            outcome.folder = target.folder;
            outcome.reportURL = reportURL;
            return outcome;
        }
        // The name is free at this moment only. If another item takes it before the rename,
        // publish refuses and the run ends as a write failure.
        const fs::path finalURL = uniqueFolderURL(d.request.destinationFolder, folderName(base, d.layout));
        try {
            VadeziPublishedOutput::publish(target.folder, finalURL, d.isCancelled);
        } catch (const VadeziUpmixError&) {
            throw;
        } catch (const VadeziPublishedOutput::CleanupFailure&) {
            target.kept = true;  // the published folder is the caller's to handle now
            throw;
        } catch (const std::exception& error) {
            throw VadeziUpmixError::writeFailed(vadeziErrorDescription(error));
        }
        target.kept = true;
        // The paths still name the temporary folder, which has just been renamed, so they are
        // moved over to the final one.
        for (auto& file : outcome.channelFiles) file.url = finalURL / file.url.filename();
        outcome.reportURL = finalURL / reportURL.filename();
        outcome.folder = finalURL;
        reportProgress(d.progress, VadeziUpmixPhase::writing, 1);
        release();
        return outcome;
    } catch (...) {
        // Runs before the register entry goes, and cannot throw, so the error that led here is the
        // one passed on.
        target.discard();
        release();
        throw;
    }
}

// Both roads call it before finalizeRender, so that the report can show the level without the
// contour beside the final one. Gives nothing when the contour is off.
std::optional<VadeziLeqMResult> leqMBeforeContour(const VadeziUpmixConfiguration& configuration,
                                                  const VadeziUpmixEngine::VadeziPendingRender& pending, const VadeziUpmixEngine::ReleasePages& release) {
    if (!configuration.leqMContourEnabled) return std::nullopt;
    const auto views = pending.channelViews();
    std::vector<VadeziSignalView> list;
    for (VadeziChannel channel : VadeziLeqMMeter::contributingChannels(pending.layout)) {
        const auto it = views.find(channel);
        // A missing channel gets an empty view, so the list keeps the length and order of the
        // contributing channels.
        list.push_back(it == views.end() ? VadeziSignalView::empty : it->second);
    }
    return VadeziLeqMMeter::measure(list, pending.sampleRate, release);
}

// Anomalies come first: a report that has both anomalies and failed gates ends the run as
// anomalies. The full gate list is passed on, including those that passed.
void requireReport(const VadeziQCReportData& report) {
    if (!report.anomalies.empty()) throw VadeziUpmixError::anomaliesDetected(report.anomalies);
    if (!report.allGatesPassed()) throw VadeziUpmixError::qualityGateFailed(report.gates);
}

void faultPoint(LongformFaultPoint point) {
    if (longformFaultForTesting && *longformFaultForTesting) (*longformFaultForTesting)(point);
}

// Steps 2 and 3 of a run: the scratch choice, and whether the long-form road takes over.
std::optional<VadeziScratchAllocator> memoryPreflight(const VadeziUpmixRequest& request, bool& handOver) {
    handOver = false;
    std::int64_t length = 0;
    double rate = 0;
    try {
        PlanarSoundFile file(request.sourceURL);
        // The same frame limit the readers get later, so that the estimate fits the part that will
        // be processed.
        if (request.sourceFrames) file.endAt(*request.sourceFrames);
        length = file.length();
        rate = file.sampleRate();
    } catch (...) {
        // The reader reports the file.
        return VadeziScratchAllocator::inMemory;
    }
    // Stands outside the try, so a refused rate ends the run instead of falling back to memory. It
    // also comes before the next step, which divides by the rate.
    VadeziAudioReader::pruefeRate(rate, request.sourceURL);
    const std::int64_t frames = outputFramesFor(length, rate);
    const auto channelCount = std::int64_t(channels(request.configuration.layout).size());
    std::int64_t estimated = 0;
    // The figure is the largest 64-bit byte count in whole GiB, the unit that the shortage below
    // is given in.
    if (__builtin_mul_overflow(frames, VadeziScratchAllocator::estimatedBytesPerFrame(channelCount), &estimated))
        throw VadeziUpmixError::scratchSpaceUnavailable(8589934591);
    const VadeziScratchAllocator scratch = scratchBackingOverrideForTesting
                                               ? VadeziScratchAllocator{*scratchBackingOverrideForTesting}
                                               : VadeziScratchAllocator::forEstimatedBytes(estimated);
    const bool fileBacked = scratch.backing == VadeziSignalBuffer::Backing::fileBacked;
    if (fileBacked) {
        const auto available = VadeziScratchAllocator::availableScratchBytes();
        // An unknown amount of free space is an error of its own and is not taken as enough.
        if (!available) throw VadeziUpmixError::scratchCapacityUnavailable();
        const std::int64_t requirement = longformScratchRequirement(frames, channelCount);
        // With 10 GiB free, 8 GiB may be used: a need of 8.5 GiB fails and is reported as 8, since
        // the shift rounds down. The reported figure is at least 1.
        if (*available - freeSpaceMargin < requirement)
            throw VadeziUpmixError::scratchSpaceUnavailable(std::max<std::int64_t>(1, requirement >> 30));
    }
    // Without the override, file-backed scratch is what sends a run down the long-form road.
    handOver = longformPathOverrideForTesting ? *longformPathOverrideForTesting : fileBacked;
    return scratch;
}

}  // namespace

// Evidence in a request with another analysis quality is ignored, not refused.
std::optional<VadeziSemanticEvidence> effectiveSemanticEvidence(const VadeziUpmixRequest& request) {
    if (request.configuration.analysisQuality != VadeziAnalysisQuality::adaptive) return std::nullopt;
    return request.semanticEvidence;
}

// Four blocks of a tenth of a second, but at least 4096 frames: 48000 Hz gives 4 × 4800 = 19200,
// while 8000 Hz gives 3200 and is raised to 4096. The inner minimum keeps a block from having no
// frames at very low rates.
std::int64_t minimumAnalyzableFrames(double sampleRate) {
    return std::max<std::int64_t>(4096, 4 * std::max<std::int64_t>(std::llround(0.1 * sampleRate), 1));
}

// Drops only the last extension: "mix.final.wav" gives "mix.final".
std::string baseName(const fs::path& sourceURL) { return sourceURL.stem().string(); }

std::string channelFileName(const std::string& base, VadeziChannel channel, VadeziLayout layout) {
    return base + "_" + VadeziChannelNaming::suffix(channel, layout) + ".wav";
}

std::string folderName(const std::string& base, VadeziLayout layout) {
    return base + " \u2014 " + (layout == VadeziLayout::sevenOne ? "7.1" : "5.1") + " Vadezi Upmix";
}

// Built on the folder's name, so a change to that one renames the report as well.
std::string reportName(const std::string& base, VadeziLayout layout) { return folderName(base, layout) + " Report.txt"; }

// Tries the plain name, then "name 2", "name 3" and so on; symlink_status makes a dangling link
// count as taken. After 998 tries "name 999" is returned unchecked, and the exclusive rename in
// publish refuses it if it is taken.
fs::path uniqueFolderURL(const fs::path& directory, const std::string& name) {
    fs::path candidate = directory / name;
    for (int k = 2; k <= 999; ++k) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
        candidate = directory / (name + " " + std::to_string(k));
    }
    return candidate;
}

// Depends on the layout position alone, so a channel gets the same dither in a repeated run and on
// either road. The unsigned arithmetic may wrap without harm.
std::uint64_t ditherSeed(std::size_t layoutPosition) { return ditherSeedBase + ditherSeedStep * std::uint64_t(layoutPosition); }

// One 8-byte sample per frame for each channel and one more, plus the base reserve. An hour at
// 48000 Hz with six channels is 172800000 × 7 × 8 + 536870912 = 10213670912 bytes, about 9.5 GiB.
std::int64_t longformScratchRequirement(std::int64_t frames, std::int64_t channelCount) {
    std::int64_t samples = 0, bytes = 0;
    if (__builtin_mul_overflow(frames, channelCount + 1, &samples) || __builtin_mul_overflow(samples, 8, &bytes) ||
        __builtin_add_overflow(bytes, baseReserve, &bytes))
        throw VadeziUpmixError::scratchSpaceUnavailable(std::numeric_limits<std::int64_t>::max());
    return bytes;
}

// Plans a run without opening the source: the first figure is memory, the second scratch on disk.
// Input that cannot be planned, or a sum that overflows, gives no plan instead of an error.
std::optional<MemoryPlan> geplanterBedarf(std::int64_t sourceFrames, double sourceRate, std::int64_t channelCount,
                                          std::optional<std::uint64_t> physicalMemory) {
    if (sourceFrames < 1 || !std::isfinite(sourceRate) || !(sourceRate > 0)) return std::nullopt;
    const std::int64_t frames = outputFramesFor(sourceFrames, sourceRate);
    std::int64_t estimate = 0;
    if (__builtin_mul_overflow(frames, VadeziScratchAllocator::estimatedBytesPerFrame(channelCount), &estimate))
        return std::nullopt;
    // An unknown memory size counts as 0, so the plan then goes to disk.
    const std::uint64_t physical = physicalMemory ? *physicalMemory : systemInfo()->physicalMemory().value_or(0);
    // Clamped before the cast, so that a huge value cannot turn negative. On a machine with 16 GiB
    // the quarter is 4 GiB.
    const auto quarter = std::int64_t(std::min<std::uint64_t>(physical, std::uint64_t(std::numeric_limits<std::int64_t>::max())) / 4);
    // A render that fits a quarter of the memory needs no scratch, but is still planned with the
    // base reserve at least.
    if (estimate <= quarter) return MemoryPlan{std::max(estimate, baseReserve), 0};
    std::int64_t samples = 0, bytes = 0;
    if (__builtin_mul_overflow(frames, channelCount + 1, &samples) || __builtin_mul_overflow(samples, 8, &bytes) ||
        __builtin_add_overflow(bytes, baseReserve, &bytes))
        return std::nullopt;
    // The same sum as in longformScratchRequirement; the two must stay alike, or a plan would
    // promise what the preflight refuses.
    return MemoryPlan{baseReserve, bytes};
}

VadeziUpmixOutcome run(const VadeziUpmixRequest& request, const Progress& progress, const CancelCheck& callerCancelled) {
    // Steps of the run ask it from several threads.
    const CancelCheck isCancelled = VadeziSideBySide::oneAtATime(callerCancelled);
    bool handOver = false;
    // Can be dereferenced unchecked: memoryPreflight either returns a choice or throws. It runs
    // before the source is read into memory.
    const VadeziScratchAllocator scratch = *memoryPreflight(request, handOver);
    if (handOver) return runLongform(request, progress, isCancelled);
    const auto& configuration = request.configuration;

    reportProgress(progress, VadeziUpmixPhase::analyzing, 0);
    const VadeziSourceAudioBuffers source = VadeziAudioReader::readBuffers(request.sourceURL, scratch, request.sourceFrames);
    cancellationPoint(isCancelled);
    // Views into source, which therefore stays alive to the end of the run.
    const VadeziSignalView left = source.leftView(), right = source.rightView();
    requireAnalyzableSource(left, right, source.sampleRate, isCancelled);
    const auto analysis = VadeziProgramAnalyzer::analyzeCancellable(
        left, right, source.sampleRate, effectiveSemanticEvidence(request), isCancelled,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::analyzing, 0.25 * f); });
    cancellationPoint(isCancelled);
    reportProgress(progress, VadeziUpmixPhase::rendering, 0.25);
    VadeziUpmixEngine::VadeziPendingRender pending = VadeziUpmixEngine::renderPending(
        left, right, analysis, configuration, request.semanticTimeline, scratch, isCancelled,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::rendering, 0.25 + 0.5 * f); });
    cancellationPoint(isCancelled);
    reportProgress(progress, VadeziUpmixPhase::checking, 0.75);
    const auto spatial = VadeziQC::evaluateSpatial(
        left, right, pending.channelViews(), pending.layout, pending.sampleRate, scratch, isCancelled,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::checking, 0.75 + 0.08 * f); },
        pending.dialogueCells.get());
    cancellationPoint(isCancelled);
    const auto withoutContour = leqMBeforeContour(configuration, pending, {});
    const auto finalized = VadeziUpmixEngine::finalizeRender(pending, configuration);
    VadeziQCReportData report = VadeziQC::assembleReport(
        spatial, analysis, pending.layout, pending.sampleRate, pending.channelViews(), finalized.coherentGain,
        pending.boundaryFadeMilliseconds, finalized.contourApplied, withoutContour, configuration, {},
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::checking, 0.83 + 0.02 * f); });
    // Throws before deliver creates a folder or file, so a render that fails its checks leaves
    // nothing on disk there.
    requireReport(report);
    cancellationPoint(isCancelled);
    const double correction = deliveryCorrectionDB(configuration.vadeziLoudness, report.renderLeqM.leqM);
    // The correction is folded into the one gain that the writer applies: -6 dB multiplies it by
    // about 0.501.
    const double gain = finalized.coherentGain * std::pow(10.0, correction / 20.0);
    reportProgress(progress, VadeziUpmixPhase::writing, 0.85);

    const Delivery delivery{request, progress, isCancelled, pending.layout, pending.sampleRate, correction, false, {}};
    return deliver(
        delivery, std::move(report), source.reportMeta(),
        [&](VadeziChannel c) { return pending.channels.count(c) > 0 && pending.channels.at(c) != nullptr; },
        [&](VadeziChannel c) { return pending.channels.at(c)->count(); },
        [&](std::size_t i, VadeziChannel channel, const fs::path& url) {
            // Out of the render first, so its memory goes once the file is written. The
            // map's entries stay (the channels are written side by side), emptied.
            const VadeziSignalBufferPtr buffer = std::move(pending.channels.at(channel));
            const VadeziSignalView view(buffer);
            const auto guarded = VadeziChannelGuard::protect(view, gain, pending.sampleRate);
            // Limited samples already carry the gain and are written with 1.0; otherwise the
            // writer applies the gain itself. Passing it in both places would apply it twice.
            if (guarded.limitedSamples)
                VadeziWAVWriter::write(*guarded.limitedSamples, url, pending.sampleRate, ditherSeed(i), 1.0);
            else
                VadeziWAVWriter::write(view, url, pending.sampleRate, ditherSeed(i), gain, isCancelled);
            return guarded.gainReductionDB;
        });
}

VadeziUpmixOutcome runLongform(const VadeziUpmixRequest& request, const Progress& progress,
                               const CancelCheck& callerCancelled) {
    // The paged source and the checks beside it ask it from several threads.
    const CancelCheck isCancelled = VadeziSideBySide::oneAtATime(callerCancelled);
    const auto& configuration = request.configuration;
    // On disk whatever the preflight chose, since this road can also be called directly.
    const VadeziScratchAllocator& scratch = VadeziScratchAllocator::onDisk;
    reportProgress(progress, VadeziUpmixPhase::analyzing, 0);
    faultPoint(LongformFaultPoint::spoolCreate);
    const VadeziStreamingSource source = VadeziAudioReader::openStreaming(request.sourceURL, isCancelled, request.sourceFrames);
    const auto& left = *source.left;
    const auto& right = *source.right;
    cancellationPoint(isCancelled);
    try {
        requireAnalyzableSource(left, right, source.sampleRate, isCancelled);
    } catch (...) {
        // A failed page read can show up as a source that looks too short or silent, so the read
        // failure is passed on first if there is one.
        source.throwIfReadFailed();
        throw;
    }
    // Asked again after each stage that reads the source, before its result is used, so that a
    // stage cannot pass off unread audio as a result.
    source.throwIfReadFailed();
    // The paged readers serve one pass at a time: where another open reads
    // alike, each pass but the frame pass reads the file through readers of
    // its own, so that they run side by side; else they take turns.
    const bool ownReadersPerPass = source.reopensAlike();
    const auto passReaders = [&](const auto& pass) {
        if (!ownReadersPerPass) return pass(left, right);
        // Lives for this one pass and has its own failure state, so it is asked itself once the
        // pass is done.
        const VadeziStreamingSource own = source.reopened();
        pass(*own.left, *own.right);
        own.throwIfReadFailed();
    };
    const auto analysis = VadeziProgramAnalyzer::analyzePasses(
        left, right, passReaders, ownReadersPerPass, source.sampleRate, effectiveSemanticEvidence(request), isCancelled,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::analyzing, 0.25 * f); });
    source.throwIfReadFailed();
    cancellationPoint(isCancelled);
    reportProgress(progress, VadeziUpmixPhase::rendering, 0.25);
    VadeziUpmixEngine::VadeziPendingRender pending = VadeziUpmixEngine::renderPending(
        left, right, analysis, configuration, request.semanticTimeline, scratch, isCancelled,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::rendering, 0.25 + 0.5 * f); });
    source.throwIfReadFailed();
    faultPoint(LongformFaultPoint::spoolWrite);
    cancellationPoint(isCancelled);
    reportProgress(progress, VadeziUpmixPhase::checking, 0.75);
    faultPoint(LongformFaultPoint::qcRead);

    // Refers to pending, so it may be used only while that render lives. It is handed to the
    // measuring stages to let go of mapped pages they have finished with.
    const VadeziUpmixEngine::ReleasePages releaseAll = [&] { pending.discardResidentPages(true); };
    const auto spatial = VadeziQC::evaluateSpatialStreaming(
        left, right, pending.channelViews(), pending.layout, pending.sampleRate, isCancelled, releaseAll,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::checking, 0.75 + 0.08 * f); },
        pending.dialogueCells.get());
    // The spatial check is the last stage that reads the source; from here on the render alone is
    // used.
    source.throwIfReadFailed();
    const auto withoutContour = leqMBeforeContour(configuration, pending, releaseAll);
    const auto finalized = VadeziUpmixEngine::finalizeRender(pending, configuration, releaseAll);
    releaseAll();
    VadeziQCReportData report = VadeziQC::assembleReport(
        spatial, analysis, pending.layout, pending.sampleRate, pending.channelViews(), finalized.coherentGain,
        pending.boundaryFadeMilliseconds, finalized.contourApplied, withoutContour, configuration, releaseAll,
        [&](double f) { reportProgress(progress, VadeziUpmixPhase::checking, 0.83 + 0.02 * f); });
    requireReport(report);
    const double correction = deliveryCorrectionDB(configuration.vadeziLoudness, report.renderLeqM.leqM);
    cancellationPoint(isCancelled);
    reportProgress(progress, VadeziUpmixPhase::writing, 0.85);
    const double gain = finalized.coherentGain * std::pow(10.0, correction / 20.0);

    // Unlike the in-memory road, this one has the sample counts of the files checked and a fault
    // point before the writes.
    const Delivery delivery{request,    progress,   isCancelled, pending.layout, pending.sampleRate, correction, true,
                            [](VadeziChannel) { faultPoint(LongformFaultPoint::finalWAVWrite); }};
    return deliver(
        delivery, std::move(report), source.reportMeta(),
        [&](VadeziChannel c) { return pending.channels.count(c) > 0 && pending.channels.at(c) != nullptr; },
        [&](VadeziChannel c) { return pending.channels.at(c)->count(); },
        [&](std::size_t i, VadeziChannel channel, const fs::path& url) {
            // Out of the render, so that its mapping goes once the file is written; the
            // map's entries stay (the channels are written side by side), emptied.
            const VadeziSignalBufferPtr buffer = std::move(pending.channels.at(channel));
            const VadeziSignalView view(buffer);
            // Measuring, limiting and writing go over the view in chunks of 65536 frames, so no
            // limited copy of the channel is held. The local buffer pointer keeps the mapping
            // alive for the page release called in between.
            const double reduction = VadeziChannelGuard::writeLongform(
                view, gain, pending.sampleRate, url, ditherSeed(i), 65536, isCancelled,
                [&] { buffer->discardResidentPages(true); }, [] { faultPoint(LongformFaultPoint::limiterRead); },
                [] { faultPoint(LongformFaultPoint::limiterWrite); }, [] { faultPoint(LongformFaultPoint::limiterFlush); });
            return reduction;
        });
}

}  // namespace VadeziUpmixExporter

}  // namespace tarvello
