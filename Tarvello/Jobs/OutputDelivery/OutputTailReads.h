#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace tarvello::OutputTransaction {

enum class TailMediaKind { audio, video };

// A stretch of a track's timeline in seconds, on a grid of 1/600 s.
struct TailTimeRange {
    double start = 0;
    double duration = 0;
    bool operator==(const TailTimeRange&) const = default;
};

// The last 2 s of a track (the whole track when shorter, at least 0.05 s long);
// none when the range is unusable or ends before minimumDuration - tolerance.
std::optional<TailTimeRange> tailWindow(double trackStart, double trackEnd, std::optional<double> minimumDuration,
                                        double tolerance);

// What opening a finished output tells: whether every sound and picture track
// has a decoder that opens, which kinds are present, and its length.
struct OutputAssetFacts {
    bool readable = false;
    bool hasAudio = false;
    bool hasVideo = false;
    std::optional<double> durationSeconds;  // none when invalid or indefinite
};
// Never throws but CancellationError: a file that cannot be opened is unreadable.
OutputAssetFacts loadOutputAsset(const std::filesystem::path& path, std::stop_token stop = {});

// Reads the stored (undecoded) samples of the first track of the kind inside
// its tail window: true when the read completes and its last sample reaches the
// track's end less max(tolerance, 0.25 s). Every failure is false.
bool readTailPayload(const std::filesystem::path& path, TailMediaKind kind, std::optional<double> minimumDuration,
                     double tolerance);

// The same judgement from the demuxer's sample index alone, without reading
// sample data: every sample of the window must lie inside the file.
bool readTailSampleReferences(const std::filesystem::path& path, TailMediaKind kind,
                              std::optional<double> minimumDuration, double tolerance);

// Whether the first picture track shows where a player starts and where it
// ends (undecodablePictureAt). False on any failure: a movie whose pictures a
// player cannot show is no delivery. Throws CancellationError when stopped.
bool picturesDecode(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace tarvello::OutputTransaction
