#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieSample.h"
#include "Platform/Media/SoundlessSamples.h"

namespace tarvello {

class SampleReader;

// A reader output that decodes a sound track to interleaved 32-bit float at
// its own rate and channel count: each sample holds one block of frames, timed
// from the track's start. At most `frameLimit` frames come out when given.
class FloatSoundOutput final : public MovieReader::Output {
public:
    FloatSoundOutput(int trackIndex, std::optional<std::int64_t> frameLimit = std::nullopt);
    ~FloatSoundOutput() override;

    // Decodes at this rate and channel count instead of the track's own (0
    // keeps the track's); set before reading starts.
    void setOutputFormat(int sampleRate, int channels) {
        outputRate_ = sampleRate;
        outputChannels_ = channels;
    }

    // Float samples that hold no sound are silenced as decoded and counted
    // there; set before reading starts.
    void countSoundlessSamples(std::shared_ptr<SoundlessSampleCount> count) { soundless_ = std::move(count); }

    // Known once reading started; 0 before.
    int sampleRate() const;
    int channels() const;

private:
    void open(const std::filesystem::path& path, std::stop_token stop) override;
    std::optional<MovieSample> read() override;
    void interrupt() override;

    std::optional<std::int64_t> frameLimit_;
    std::shared_ptr<SoundlessSampleCount> soundless_;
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

}  // namespace tarvello
