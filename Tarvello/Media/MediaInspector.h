#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/MediaFile.h"

namespace tarvello {

// Probes that turn a file into the facts the application shows. Nothing here
// throws: a failure is an absent value or a value with fewer facts.
struct MediaInspector {
    // Holds a slot of `gate` (the process's inspection limiter unless given) while it reads.
    static MediaFile inspect(const std::filesystem::path& url, MediaKind kind, std::stop_token stop = {}) noexcept;
    static MediaFile inspect(const std::filesystem::path& url, MediaKind kind, std::stop_token stop,
                             TaskLimiter& gate) noexcept;
    // Also tells, on the inspecting thread and before it returns, what a sound
    // file is known to be before its facts are final (a WAV of coded sound
    // whose decode still runs): its format and a provisional length, loaded.
    using Provisional = std::function<void(const MediaFile&)>;
    static MediaFile inspect(const std::filesystem::path& url, MediaKind kind, std::stop_token stop,
                             const Provisional& provisional) noexcept;

    static std::optional<double> videoTrackEnd(const std::filesystem::path& url, std::stop_token stop = {}) noexcept;
    static std::optional<std::pair<double, std::optional<double>>> visualDuration(const std::filesystem::path& url,
                                                                                   std::stop_token stop = {}) noexcept;
    // Where the tracks of `kind` end, else the container duration.
    static std::optional<double> audioDuration(const MediaAsset& asset, TrackKind kind = TrackKind::audio) noexcept;
    static std::optional<std::int64_t> fileSize(const std::filesystem::path& url) noexcept;

    static std::string codecName(std::uint32_t code);
    static std::string fourCharacterCodeText(std::uint32_t code);

    static void loadAudioFacts(const MediaAsset& asset, MediaFile& file);
    static void loadVideoFacts(const MediaAsset& asset, MediaFile& file, std::stop_token stop = {});

    // How much of a sound file's end can really be decoded: its length in
    // frames when its last 16384 frames (the whole file when shorter) read
    // through, else where reading stopped; 0 for an empty or unopenable file.
    // A requested `stop` ends the reading early.
    static std::int64_t verifiedReadableLength(const std::filesystem::path& url, int trackIndex = -1,
                                               std::stop_token stop = {}) noexcept;

    // The DNx probe and, when it gives nothing, the bridge's error text. Blocks:
    // run it on a media I/O lane.
    static std::pair<std::optional<DNxMediaSource::Probe>, std::optional<std::string>> probeMXF(const std::filesystem::path& url);

private:
    static MediaFile inspectThrough(const std::filesystem::path& url, MediaKind kind, std::stop_token stop,
                                    TaskLimiter& gate, const Provisional& provisional) noexcept;
};

}  // namespace tarvello
