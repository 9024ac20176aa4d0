#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Media/ChannelLayoutBox.h"

struct AVFormatContext;

namespace tarvello {

class OpenedFile;

// A four-character code as a 32-bit number, first character most significant.
constexpr std::uint32_t fourCharacterCode(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}
// The four bytes of a code as text, most significant first (no trimming).
std::string fourCharacterCodeString(std::uint32_t code);

enum class TrackKind { video, audio, subtitle, data, other };

// How a picture's two fields are shown: one whole frame, or the top or the
// bottom field first.
enum class FieldOrder { unknown, progressive, topFirst, bottomFirst };
inline bool isInterlaced(FieldOrder order) { return order == FieldOrder::topFirst || order == FieldOrder::bottomFirst; }

// What a file says about one of its streams.
struct MediaTrack {
    int index = -1;
    TrackKind kind = TrackKind::other;
    std::string codecName;      // the codec library's short name, e.g. "pcm_s24le"
    std::uint32_t fourCC = 0;   // media subtype, e.g. 'lpcm', 'aac ', 'avc1', 'AVdn'
    int timeBaseNum = 0;
    int timeBaseDen = 0;
    std::optional<double> startSeconds;
    std::optional<double> durationSeconds;
    std::optional<std::int64_t> bitRate;  // bits per second, when stated

    // Sound.
    int sampleRate = 0;
    int channels = 0;
    std::uint64_t channelMask = 0;  // speaker positions, 0 when unordered or unknown
    std::string channelLayout;      // e.g. "stereo", "5.1(side)", "3 channels"
    // The file's own 'chan' record (QuickTime, MPEG-4, CAF), which the codec
    // library's mask and text above do not keep; read by us.
    std::optional<ChannelLayoutRecord> channelLayoutBox;
    // A 'chan' record of those files that announces more channel descriptions
    // than its box holds (announced, held): the codec library drops its layout.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> channelLayoutOverrun;
    int bitsPerSample = 0;          // uncompressed sample depth; 0 for compressed sound
    bool isPCM = false;
    bool isFloat = false;
    // The frames the sound decodes to, where opening the file counted them
    // (compressed sound carried in a WAV's samples); its duration says the same.
    std::optional<std::int64_t> decodedFrames;

    // Pictures.
    int width = 0;  // coded size
    int height = 0;
    double rotationDegrees = 0;  // clockwise display rotation, 0/90/180/270 in practice
    int displayWidth = 0;        // upright size after rotation, in stored pixels
    int displayHeight = 0;
    int pixelAspectNum = 1;      // width : height of one stored pixel; 1:1 when square or unstated
    int pixelAspectDen = 1;
    double frameRate = 0;  // nominal frames per second; 0 when unknown
    // The pictures do not follow one another at one step (a rate that changes,
    // a late picture): frameRate is their average then, which containers and
    // reordered pictures each count their own way.
    bool rateChanges = false;
    std::string pixelFormat;
    int bitDepth = 0;
    FieldOrder fieldOrder = FieldOrder::unknown;  // as the stream states it

    std::optional<std::string> timecode;
};

// The result of probing a file: container and tracks.
struct MediaAsset {
    std::filesystem::path path;
    std::string containerName;  // e.g. "wav", "mov,mp4,m4a,3gp,3g2,mj2", "mxf"
    std::optional<double> durationSeconds;
    std::optional<std::int64_t> bitRate;
    std::optional<std::string> timecode;      // container entry, else the first stream's
    std::optional<std::string> creationTime;  // ISO 8601 text as stored
    std::vector<MediaTrack> tracks;

    // Throws MediaError when the file cannot be opened or analysed (a FIFO or
    // device is refused unread); CancellationError once `stop` is requested.
    static MediaAsset probe(const std::filesystem::path& path, std::stop_token stop = {});
    // The same for a file opened before, read through that opening.
    static MediaAsset probe(const std::shared_ptr<const OpenedFile>& file, std::stop_token stop = {});
    // What an input opened over `file` states, as the probe reads it.
    static MediaAsset describe(const AVFormatContext& input, const OpenedFile& file);

    const MediaTrack* firstTrack(TrackKind kind) const;
    std::vector<const MediaTrack*> tracksOf(TrackKind kind) const;

    // Whether the first bytes of a regular file make a container a reader
    // knows for certain, judged by its content alone (its name does not
    // count): cheap enough for a drop, and false for bytes that only a lax
    // reading could take for media. Never throws.
    static bool startsLikeKnownContainer(const std::filesystem::path& path) noexcept;
};

// Exact frame count of a sound track: from the data size for PCM, by decoding
// for compressed sound (priming and padding that the file marks are left out).
// trackIndex -1 takes the best sound track. Throws MediaError.
std::int64_t countAudioFrames(const std::filesystem::path& path, int trackIndex = -1, std::stop_token stop = {});
std::int64_t countAudioFrames(const std::shared_ptr<const OpenedFile>& file, int trackIndex = -1,
                              std::stop_token stop = {});

// The name a user knows a track's codec by ("H.264", "AV1", "MPEG-2", "ProRes
// 4444"), for texts that say why a picture cannot go somewhere.
std::string codecDisplayName(const MediaTrack& track);

// The number of pictures of a video track, counted by reading its packets.
std::int64_t countVideoFrames(const std::filesystem::path& path, int trackIndex = -1, std::stop_token stop = {});

// The linked codec library's version, e.g. "FFmpeg 5.1.6 / libavcodec 59.37.100".
std::string mediaLibraryVersion();

}  // namespace tarvello
