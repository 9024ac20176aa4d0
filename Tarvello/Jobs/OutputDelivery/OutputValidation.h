#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "Platform/Files/FileOperationError.h"
#include "Tarvello/Jobs/OutputDelivery/MediaValidationContract.h"
#include "Tarvello/Jobs/OutputDelivery/OutputTailReads.h"

namespace tarvello::OutputTransaction {

// What the checks below read, replaceable by tests.
struct OutputValidationEnvironment {
    // Files above this size may confirm their tail through the sample index.
    std::uint64_t largeFileThreshold = 4294967295u;
    // The payload read of a tail; empty means readTailPayload.
    std::function<bool(const std::filesystem::path&, TailMediaKind, std::optional<double>, double)> payloadRead;
    // The picture decode check; empty means picturesDecode.
    std::function<bool(const std::filesystem::path&)> picturesDecode;
};

// Checks a finished working file against its contract before it is published.
// Blocking; for a worker thread. A failed check is logged under a short code and
// thrown as FileOperationError fileReadCorruptFile with the file's path; a file
// whose attributes cannot be read throws that error without a code, and a stop
// throws CancellationError. MXF files (by extension, in any case) are examined
// with the DNx probes, every other container by opening it as media; either
// way the pictures of a file with a picture track must decode at its head and
// its tail. The heartbeat is called between the steps and during long reads.
void validateOutput(const std::filesystem::path& url, const MediaValidationContract& contract,
                    const std::function<void()>& heartbeat = {}, std::stop_token stop = {},
                    const OutputValidationEnvironment& environment = {});

// The tail check of one track kind: the payload read, and for files above the
// threshold the sample-reference read when the payload read failed.
void confirmMediaTail(const std::filesystem::path& url, TailMediaKind kind, std::optional<double> minimumDuration,
                      double tolerance, const OutputValidationEnvironment& environment = {});

// Decodes the head and the tail of the first picture track (picturesDecode) on a
// media I/O lane: fails as the checks above do when a player could not show them,
// with CancellationError once `stop` is requested, also while it decodes.
void confirmPicturesDecode(const std::filesystem::path& url, const OutputValidationEnvironment& environment = {},
                           std::stop_token stop = {});

// Logs the failure code for the file and makes the error to throw.
FileOperationError validationFailure(const std::filesystem::path& url, std::string_view code);

}  // namespace tarvello::OutputTransaction
