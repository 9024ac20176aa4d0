#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/StillImage.h"

namespace tarvello {

// Whether a file was added as a picture or as sound (never derived from its content).
enum class MediaKind { video, audio };

// A decoded still image, RGBA 8 bits per channel, rows top to bottom.
using MediaImage = RGBAImage;

struct VideoInfo {
    std::int64_t width;   // upright (displayed) size
    std::int64_t height;
    double frameRate;     // 0 when the track does not say
    std::string codec;
    std::optional<std::chrono::system_clock::time_point> metadataCreationDate;
    friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

struct AudioInfo {
    double sampleRate;
    std::int64_t channels;
    std::optional<std::int64_t> bitDepth;     // uncompressed only
    std::string codec;
    std::optional<std::int64_t> bitrateKbps;  // compressed only
    std::optional<double> lufs;               // filled later by the loudness probe
    friend bool operator==(const AudioInfo&, const AudioInfo&) = default;
};

// One picture or sound file the user added. Identified by `id` alone: two
// values are equal when their ids are, whatever else they hold.
class MediaFile {
public:
    MediaFile(std::string id, std::filesystem::path url, MediaKind kind, std::optional<double> duration,
              std::optional<double> containerDuration, std::optional<double> embeddedAudioDuration,
              std::optional<VideoInfo> video, std::optional<AudioInfo> audio,
              std::shared_ptr<const MediaImage> thumbnail, bool isLoading, std::optional<std::int64_t> fileSize,
              std::optional<std::string> contentHash, std::optional<std::string> contentPrefingerprint)
        : duration(duration),
          containerDuration(containerDuration),
          embeddedAudioDuration(embeddedAudioDuration),
          video(std::move(video)),
          audio(std::move(audio)),
          thumbnail(std::move(thumbnail)),
          isLoading(isLoading),
          fileSize(fileSize),
          contentHash(std::move(contentHash)),
          contentPrefingerprint(std::move(contentPrefingerprint)),
          id_(std::move(id)),
          url_(std::move(url)),
          kind_(kind) {}

    // Fixed when the value is made.
    const std::string& id() const { return id_; }
    const std::filesystem::path& url() const { return url_; }
    MediaKind kind() const { return kind_; }

    std::optional<double> duration;
    std::optional<double> containerDuration;
    std::optional<double> embeddedAudioDuration;
    std::optional<VideoInfo> video;
    std::optional<AudioInfo> audio;
    std::shared_ptr<const MediaImage> thumbnail;  // immutable, shared by reference
    bool isLoading;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> contentHash;
    std::optional<std::string> contentPrefingerprint;
    // A WAV cut short of the length its header states: both lengths, in seconds.
    struct HeaderShortfall {
        double statedSeconds = 0;
        double presentSeconds = 0;
        friend bool operator==(const HeaderShortfall&, const HeaderShortfall&) = default;
    };
    std::optional<HeaderShortfall> headerShortfall;
    // Why the file's sound cannot be used though it was read (a layout that
    // names no speaker positions), in the user's words; `audio` is then absent.
    std::optional<std::string> refusal;

    friend bool operator==(const MediaFile& a, const MediaFile& b) { return a.id_ == b.id_; }
    // Whether two values of one file state the same facts (a field added above belongs here too).
    static bool factsAlike(const MediaFile& a, const MediaFile& b) {
        return a.id_ == b.id_ && a.url_ == b.url_ && a.kind_ == b.kind_ && a.duration == b.duration &&
               a.containerDuration == b.containerDuration && a.embeddedAudioDuration == b.embeddedAudioDuration &&
               a.video == b.video && a.audio == b.audio && a.thumbnail == b.thumbnail && a.isLoading == b.isLoading &&
               a.fileSize == b.fileSize && a.contentHash == b.contentHash &&
               a.contentPrefingerprint == b.contentPrefingerprint && a.headerShortfall == b.headerShortfall &&
               a.refusal == b.refusal;
    }

private:
    std::string id_;
    std::filesystem::path url_;
    MediaKind kind_;
};

}  // namespace tarvello
