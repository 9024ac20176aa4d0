/*
 * Holds a finished output file against a MediaValidationContract and throws at the first point it
 * does not meet. An empty file is refused at once; after that the extension decides: MXF files go
 * through the DNx probes and a packet scan, all others through the asset facts, the tail reads and
 * a picture decode. Contract failures are built by validationFailure, which also logs a short code
 * naming the failed step. The heartbeat is called between steps, so a caller can see progress
 * during long checks.
 */
#include "Tarvello/Jobs/OutputDelivery/OutputValidation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "Platform/Log/Log.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxProbes.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"

namespace tarvello::OutputTransaction {
namespace {

const Logger& outputLog() {
    static const Logger logger("output");
    return logger;
}

// Calling an empty std::function throws std::bad_function_call, so callers without a heartbeat are
// caught here.
void beat(const std::function<void()>& heartbeat) {
    if (heartbeat) heartbeat();
}

// Folds ASCII letters only and does not depend on the locale: ".MXF" becomes ".mxf", while bytes
// of other characters stay as they are.
std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// The size as the file system states it; the platform's own error when it cannot be read.
std::int64_t fileSizeOrThrow(const std::filesystem::path& url) {
    struct stat status {};
    if (::stat(url.c_str(), &status) == 0) return status.st_size;
    // errno is copied at once because later calls may overwrite it. ENOTDIR counts as a missing
    // file, since a part of the path is not a folder.
    const int error = errno;
    const auto code = error == ENOENT || error == ENOTDIR ? FileOperationError::Code::fileNoSuchFile
                      : error == EACCES || error == EPERM ? FileOperationError::Code::fileReadNoPermission
                                                          : FileOperationError::Code::fileReadUnknown;
    throw FileOperationError(code, url, error);
}

// Runs inside a lane job that validateOutput starts, so it calls picturesDecode directly and does
// not ask for a second lane through confirmPicturesDecode.
void validateMXF(const std::filesystem::path& url, const MediaValidationContract& contract,
                 const std::function<void()>& heartbeat, const std::stop_token& stop) {
    const auto types = probeStreamTypes(url, stop);
    // No result means the probe itself failed, which gets a different code from a track that is
    // missing.
    if (!types) throw validationFailure(url, "dnx-stream-probe-failed");
    if (!types->hasVideo && contract.requiresVideo) throw validationFailure(url, "dnx-required-video-missing");
    if (!types->hasAudio && contract.requiresAudio) throw validationFailure(url, "dnx-required-audio-missing");
    beat(heartbeat);

    // A contract that requires audio but names no minimum length skips this tail check.
    if (contract.requiresAudio && contract.minimumAudioDuration &&
        !audioTailPresent(url, *contract.minimumAudioDuration, contract.durationTolerance, stop))
        throw validationFailure(url, "dnx-audio-tail-unreadable");
    beat(heartbeat);

    const auto probe = DNxMediaSource::probe(url, stop);
    if (!probe || probe->width < 1 || probe->height < 1 || !std::isfinite(probe->frameRate) || !(probe->frameRate > 0))
        throw validationFailure(url, "dnx-container-metadata-invalid");
    const auto scan = scanDNxPackets(url, 1000, heartbeat, stop);
    if (!scan) throw validationFailure(url, "dnx-container-metadata-invalid");
    const double videoEnd = scan->endSeconds;
    // Depends on the picture being present, not required: an MXF file with video must decode even
    // when the contract asks only for audio.
    if (types->hasVideo && !picturesDecode(url, stop)) throw validationFailure(url, "dnx-pictures-undecodable");
    beat(heartbeat);

    // The length the probe states is used first, and the end found by the packet scan where it
    // states none.
    if (!contract.acceptsDuration(probe->durationSeconds.value_or(videoEnd)))
        throw validationFailure(url, "dnx-duration-contract-failed");
    // Tests the scanned end separately, because a header may state the full length although the
    // packets stop earlier. With a minimum of 60 s and a tolerance of 0.1 s, an end at 59.8 s
    // fails.
    if (contract.minimumVideoDuration && videoEnd < *contract.minimumVideoDuration - contract.videoTolerance())
        throw validationFailure(url, "dnx-video-tail-too-short");
}

}  // namespace

// Logs and returns the error without throwing it, so call it only as part of a throw. The code
// appears in the log alone; the exception carries the corrupt-file code and the path.
FileOperationError validationFailure(const std::filesystem::path& url, std::string_view code) {
    outputLog().error("Ausgabevalidierung fehlgeschlagen [" + std::string(code) +
                      "]: " + logPrivate(url.filename().string()));
    return FileOperationError(FileOperationError::Code::fileReadCorruptFile, url);
}

// Works in two stages: reading the stored samples settles it when it succeeds, and the sample
// index is a second chance for large files only. Returning normally means confirmed.
void confirmMediaTail(const std::filesystem::path& url, TailMediaKind kind, std::optional<double> minimumDuration,
                      double tolerance, const OutputValidationEnvironment& environment) {
    // The tail reads hold a lane each and do not take the caller's stop: a
    // started check finishes.
    const bool payloadRead = runOnMediaIOLane(std::stop_token{}, [&] {
        return environment.payloadRead ? environment.payloadRead(url, kind, minimumDuration, tolerance)
                                       : readTailPayload(url, kind, minimumDuration, tolerance);
    });
    if (payloadRead) return;

    struct stat status {};
    // The size must exceed the threshold, not merely equal it. If the size cannot be read, the
    // file counts as not large and the failed read is final.
    const bool large = ::stat(url.c_str(), &status) == 0 &&
                       std::uint64_t(status.st_size) > environment.largeFileThreshold;
    if (!large) throw validationFailure(url, "tail-payload-read-failed");
    const bool referencesRead = runOnMediaIOLane(
        std::stop_token{}, [&] { return readTailSampleReferences(url, kind, minimumDuration, tolerance); });
    if (!referencesRead) throw validationFailure(url, "tail-validation-failed");
    outputLog().notice("Medien-Tail ueber Sample-Referenzen bestaetigt: " + logPrivate(url.filename().string()));
}

void confirmPicturesDecode(const std::filesystem::path& url, const OutputValidationEnvironment& environment,
                           std::stop_token stop) {
    // Unlike the tail reads, the decode can take seconds: a stop ends it.
    const bool decodes = runOnMediaIOLane(stop, [&] {
        // A replacement from the environment receives no stop token; only the built-in decode can
        // be stopped midway.
        return environment.picturesDecode ? environment.picturesDecode(url) : picturesDecode(url, stop);
    });
    if (!decodes) throw validationFailure(url, "pictures-undecodable");
}

void validateOutput(const std::filesystem::path& url, const MediaValidationContract& contract,
                    const std::function<void()>& heartbeat, std::stop_token stop,
                    const OutputValidationEnvironment& environment) {
    // Comes first so that a missing or forbidden file is reported with its own file error instead
    // of as corrupt.
    if (fileSizeOrThrow(url) <= 0) throw validationFailure(url, "empty-output");
    beat(heartbeat);

    if (lowercase(url.extension().string()) == ".mxf") {
        // The whole MXF check holds a single lane, and the general checks below are not run for
        // it.
        runOnMediaIOLane(stop, [&] { validateMXF(url, contract, heartbeat, stop); });
        return;
    }

    // An unreadable file comes back as facts and is refused below, while a cancellation passes
    // through as an exception.
    const OutputAssetFacts asset = loadOutputAsset(url, stop);
    beat(heartbeat);
    if (!asset.readable) throw validationFailure(url, "asset-not-readable");
    if (contract.requiresAudio && !asset.hasAudio) throw validationFailure(url, "required-audio-track-missing");
    if (contract.requiresVideo && !asset.hasVideo) throw validationFailure(url, "required-video-track-missing");
    // An unknown length is refused in its own right, before the contract is asked.
    if (!asset.durationSeconds || !contract.acceptsDuration(*asset.durationSeconds))
        throw validationFailure(url, "duration-contract-failed");
    if (contract.requiresVideo) {
        // Picture and sound have separate tolerances: videoTolerance() here, durationTolerance for
        // the audio tail below. A track the contract does not require gets no tail check.
        confirmMediaTail(url, TailMediaKind::video, contract.minimumVideoDuration, contract.videoTolerance(),
                         environment);
        confirmPicturesDecode(url, environment, stop);
        beat(heartbeat);
    }
    if (contract.requiresAudio) {
        confirmMediaTail(url, TailMediaKind::audio, contract.minimumAudioDuration, contract.durationTolerance,
                         environment);
        beat(heartbeat);
    }
}

}  // namespace tarvello::OutputTransaction
