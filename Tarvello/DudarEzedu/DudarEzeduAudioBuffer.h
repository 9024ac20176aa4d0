#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduInferenceProfile.h"

namespace tarvello {

// How the source of a separation was stored; decides how stems are written back.
struct DudarEzeduSourceFormat {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> bitDepth;
    bool isFloat = false;
    std::int64_t modelFrameCount = 0;

    friend bool operator==(const DudarEzeduSourceFormat&, const DudarEzeduSourceFormat&) = default;
};

// A planar float signal; its frame count is the length of channel 0.
struct DudarEzeduAudioBuffer {
    std::vector<std::vector<float>> channels;
    double sampleRate = 44100.0;

    static constexpr double modelSampleRate = 44100.0;

    std::int64_t frameCount() const { return channels.empty() ? 0 : static_cast<std::int64_t>(channels[0].size()); }

    static DudarEzeduAudioBuffer zeros(std::int64_t channels, std::int64_t frames, double sampleRate = modelSampleRate);

    DudarEzeduAudioBuffer subtracting(const DudarEzeduAudioBuffer& other) const;
    DudarEzeduAudioBuffer adding(const DudarEzeduAudioBuffer& other) const;
    DudarEzeduAudioBuffer blended(const DudarEzeduAudioBuffer& other, float gain, float otherGain) const;
    DudarEzeduAudioBuffer scaled(float factor) const;
    DudarEzeduAudioBuffer fitted(std::int64_t frames) const;
    DudarEzeduAudioBuffer sliceChannels(std::int64_t start, std::int64_t count) const;
    DudarEzeduAudioBuffer rotated(std::int64_t shift) const;
    DudarEzeduAudioBuffer augmented(DudarEzeduAugmentation augmentation, std::int64_t shift) const;
    float peak() const;
    bool containsNonFinite() const;

    // The source read into the model's domain: stereo at 44100 Hz. Throws
    // DudarEzeduError (sourceUnreadable, unsupportedFormat) or CancellationError.
    static std::pair<DudarEzeduAudioBuffer, DudarEzeduSourceFormat> loadSource(
        const std::filesystem::path& file, std::optional<std::pair<std::int64_t, std::int64_t>> frameRange = std::nullopt,
        std::stop_token stop = {});
    // Frames [start, end) of a file at its own rate, as float.
    static DudarEzeduAudioBuffer read(const std::filesystem::path& file, std::int64_t startFrame, std::int64_t endFrame,
                                      std::stop_token stop = {});
    // At the highest quality of the soxr engine, exactly round(F x target / rate) frames.
    DudarEzeduAudioBuffer resampled(double targetRate) const;
    // Folded to mono when asked, resampled and fitted to the source's layout.
    DudarEzeduAudioBuffer conformed(std::int64_t channelCount, std::int64_t frameCount, double sampleRate) const;
    // The whole buffer as a WAV file: float when asked or when it would clip, else
    // integer PCM of at least 24 bits. Non-finite samples are refused unwritten.
    void write(const std::filesystem::path& destination, double sampleRate, std::optional<std::int64_t> bitDepth,
               bool isFloat) const;

    friend bool operator==(const DudarEzeduAudioBuffer&, const DudarEzeduAudioBuffer&) = default;
};

}  // namespace tarvello
