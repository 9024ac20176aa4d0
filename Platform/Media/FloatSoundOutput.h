#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieSample.h"

namespace tarvello {

class SampleReader;

// A reader output that decodes a sound track to interleaved 32-bit float at
// its own rate and channel count: each sample holds one block of frames, timed
// from the track's start. At most `frameLimit` frames come out when given.
class FloatSoundOutput final : public MovieReader::Output {
public:
    FloatSoundOutput(int trackIndex, std::optional<std::int64_t> frameLimit = std::nullopt);
    ~FloatSoundOutput() override;

    // Bounds the sound to this length from its start (the reader's time range);
    // set before reading starts.
    void setTimeLimit(MediaTime duration) { timeLimit_ = duration; }
    // Decodes at this rate and channel count instead of the track's own (0
    // keeps the track's); set before reading starts.
    void setOutputFormat(int sampleRate, int channels) {
        outputRate_ = sampleRate;
        outputChannels_ = channels;
    }

    // Known once reading started; 0 before.
    int sampleRate() const;
    int channels() const;

private:
    void open(const std::filesystem::path& path, std::stop_token stop) override;
    std::optional<MovieSample> read() override;
    void interrupt() override;

    std::optional<std::int64_t> frameLimit_;
    MediaTime timeLimit_;
    int outputRate_ = 0;
    int outputChannels_ = 0;
    std::stop_source stop_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> forward_;
    std::unique_ptr<SampleReader> reader_;
    std::int64_t delivered_ = 0;
    mutable std::mutex mutex_;
    int sampleRate_ = 0;
    int channels_ = 0;
};

// The format of little-endian linear PCM samples for a movie's sound track:
// 16, 24 or 32-bit integer, or 32-bit float.
StreamFormat pcmStreamFormat(int sampleRate, int channels, int bits, bool isFloat);

// Interleaved float samples as packed little-endian PCM of that format,
// clipped and rounded to the nearest code.
std::vector<std::uint8_t> packPCM(const float* samples, std::size_t count, int bits, bool isFloat);

}  // namespace tarvello
