#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

namespace tarvello {

struct StreamTypes {
    bool hasVideo = false;
    bool hasAudio = false;
    bool operator==(const StreamTypes&) const = default;
};

// The probes below read only regular files (a FIFO or device is a file that
// cannot be opened) and throw CancellationError when `stop` ends their reading.

// Whether the file has video and sound streams; none when it cannot be opened.
std::optional<StreamTypes> probeStreamTypes(const std::filesystem::path& path, std::stop_token stop = {});

// True exactly when the sound of the file reaches endSeconds - toleranceSeconds.
bool audioTailPresent(const std::filesystem::path& path, double endSeconds, double toleranceSeconds,
                      std::stop_token stop = {});

struct DNxPacketScan {
    std::int64_t packetCount = 0;
    double endSeconds = 0;
};

// Counts the DNx packets of a file and finds where the last one ends. Every
// checkEvery packets (values below 2 mean every packet) it throws
// CancellationError when `stop` was requested, else calls onCheck; a stop
// during a read ends it with CancellationError too.
std::optional<DNxPacketScan> scanDNxPackets(const std::filesystem::path& path, std::int64_t checkEvery,
                                            const std::function<void()>& onCheck = {}, std::stop_token stop = {});

// A QuickTime movie whose first video track is DNx ('AVdn' or 'AVdh'); MXF files are never one.
bool isDNxQuickTimeMovie(const std::filesystem::path& path);

struct MXFAudioTargetFormat {
    int channels = 2;
    int sampleRate = 48000;
    int bitsPerSample = 24;
    bool assumed = false;
    bool operator==(const MXFAudioTargetFormat&) const = default;
};

// The sound parameters an MXF output takes for a source: always 48 kHz; 16 or
// 24 bits for PCM; 24 bits, assumed, for anything else. None when the source's
// sound cannot be loaded (MXF sources included) or it has none. Throws
// MuxError for float PCM and for PCM deeper than 24 bits.
std::optional<MXFAudioTargetFormat> mxfAudioTargetFormat(const std::filesystem::path& path);

}  // namespace tarvello
