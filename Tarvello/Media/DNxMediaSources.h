#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/PixelBuffer.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"

namespace tarvello {

// The PCM sound of a file (MXF or other) as ready audio sample buffers.
//
// The sources read only regular files (a FIFO or device gives no source) and
// honour `stop` in every read: opening and reading then throw CancellationError.
class DNxAudioSource {
public:
    // None when the file has no readable little-endian PCM track.
    static std::unique_ptr<DNxAudioSource> open(const std::filesystem::path& path, std::stop_token stop = {});
    ~DNxAudioSource();
    DNxAudioSource(const DNxAudioSource&) = delete;
    DNxAudioSource& operator=(const DNxAudioSource&) = delete;

    // The next packet's samples, or none at the end. Throws MuxError.
    std::optional<SampleBuffer> nextSampleBuffer();

    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    bool isFloat = false;
    std::shared_ptr<const FormatDescription> formatDescription;
    std::int64_t samplePosition = 0;

private:
    DNxAudioSource() = default;
    std::stop_token stop_;  // asked by the reader
    dnx_audio_reader* reader_ = nullptr;
};

// Decoded DNx pictures as bi-planar pixel buffers, and a cached summary of a DNx file.
class DNxMediaSource {
public:
    struct Probe {
        int width = 0;
        int height = 0;
        double frameRate = 0;
        std::optional<double> durationSeconds;
        bool isTenBit = false;
        bool operator==(const Probe&) const = default;
    };

    struct ProbeCacheKey {
        std::string path;  // standardized
        std::int64_t fileSize = 0;
        double modificationTime = 0;  // seconds since 1970; 0 when the file has none
        bool operator==(const ProbeCacheKey&) const = default;
    };
    struct ProbeCacheKeyHash {
        std::size_t operator()(const ProbeCacheKey& key) const;
    };
    struct ProbeCacheStorage {
        std::mutex lock;
        std::unordered_map<ProbeCacheKey, Probe, ProbeCacheKeyHash> values;
        const std::size_t limit = 64;
    };
    static ProbeCacheStorage& probeCache();

    struct Frame {
        std::shared_ptr<PixelBuffer> pixelBuffer;
        double presentationSeconds = 0;
        double durationSeconds = 0;
    };

    static std::unique_ptr<DNxMediaSource> open(const std::filesystem::path& path, std::stop_token stop = {});
    ~DNxMediaSource();
    DNxMediaSource(const DNxMediaSource&) = delete;
    DNxMediaSource& operator=(const DNxMediaSource&) = delete;

    // The next picture, or none at the end. Throws MuxError.
    std::optional<Frame> nextFrame();

    // Width, height, rate, duration and depth of a DNx file, cached by path, size
    // and modification time. After none, dnx_last_error() on the same thread
    // holds the decoder's reason (empty when it opened without a usable raster).
    static std::optional<Probe> probe(const std::filesystem::path& path, std::stop_token stop = {});

    int width = 0;
    int height = 0;
    double frameRate = 25;
    std::optional<double> durationSeconds;
    bool outputsTenBit = false;
    int outputFormat = DNX_OUT_NV12;
    bool fullRange = false;  // its frames are given on at limited range all the same
    double timeBase = 0;

private:
    DNxMediaSource() = default;
    std::stop_token stop_;
    dnx_decoder* decoder_ = nullptr;
};

// The field order a file's container states for its picture, else the one its
// first DNx frame is coded in; whole frames when neither says fields or the
// file cannot be read.
FieldOrder statedFieldOrder(const std::filesystem::path& path, std::stop_token stop = {});
// Adds the format description extensions of woven fields in that order
// (nothing for whole frames).
void addFieldExtensions(std::map<std::string, std::string>& extensions, FieldOrder order);

// The untouched DNx packets of a file with a video format description.
class DNxPacketPassthrough {
public:
    struct Packet {
        const std::uint8_t* data = nullptr;  // borrowed until the next read
        std::int32_t size = 0;
        MediaTime presentationTime;
        MediaTime duration;
    };

    // colorExtensions: the format-description extensions of the source's colour
    // tags when it has any, else none.
    static std::unique_ptr<DNxPacketPassthrough> open(
        const std::filesystem::path& path, const std::optional<std::map<std::string, std::string>>& colorExtensions,
        std::stop_token stop = {});
    ~DNxPacketPassthrough();
    DNxPacketPassthrough(const DNxPacketPassthrough&) = delete;
    DNxPacketPassthrough& operator=(const DNxPacketPassthrough&) = delete;

    // The next packet, or none at the end. Throws MuxError.
    std::optional<Packet> nextPacket();

    int width = 0;
    int height = 0;
    bool isDNxHR = false;
    FieldOrder fieldOrder = FieldOrder::progressive;  // of the frames, as the source's container states it
    std::shared_ptr<const FormatDescription> formatDescription;
    std::int32_t timeBaseNum = 0;
    std::int32_t timeBaseDen = 0;

private:
    DNxPacketPassthrough() = default;
    std::stop_token stop_;
    dnx_packet_reader* reader_ = nullptr;
};

}  // namespace tarvello
