#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VadeziMixer/Engine/VadeziResampler.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {

class PlanarSoundFile;

// What the report tells of the source: its own rate and depth, and whether it
// was brought to the tool's rate.
struct VadeziSourceFacts {
    double sampleRate = 48000;
    double originalSampleRate = 48000;
    std::optional<int> originalBitDepth;
    bool resampled = false;
};

// The stereo source at the tool's rate, whole in memory.
struct VadeziSourceAudio : VadeziSourceFacts {
    std::vector<double> left;
    std::vector<double> right;
};

// The stereo source whole in two buffers (heap or scratch files).
struct VadeziSourceAudioBuffers : VadeziSourceFacts {
    VadeziSignalBufferPtr left;
    VadeziSignalBufferPtr right;

    VadeziSignalView leftView() const { return VadeziSignalView(left); }
    VadeziSignalView rightView() const { return VadeziSignalView(right); }
    // The source facts without samples, for the report.
    VadeziSourceAudio reportMeta() const;
};

// One channel of the source at 48 kHz, read and resampled page by page on
// demand: memory does not grow with the programme. One reader at a time, for
// the channels of one source together.
class VadeziPagedAudioSignal {
public:
    using CancelCheck = std::function<bool()>;
    // The one open file of a source: a page decoded for one channel holds the
    // other's samples too, kept until that channel reads it.
    struct SharedFile;
    // Throws sourceUnreadable, notStereo, emptySource or the rate's error.
    static std::shared_ptr<SharedFile> openShared(const std::filesystem::path& url,
                                                  std::optional<std::int64_t> heldFrames = std::nullopt);

    VadeziPagedAudioSignal(const std::filesystem::path& url, int channel, CancelCheck isCancelled = {});
    VadeziPagedAudioSignal(std::shared_ptr<SharedFile> file, int channel, CancelCheck isCancelled = {});
    ~VadeziPagedAudioSignal();
    VadeziPagedAudioSignal(const VadeziPagedAudioSignal&) = delete;
    VadeziPagedAudioSignal& operator=(const VadeziPagedAudioSignal&) = delete;

    // Output frames at 48 kHz.
    std::int64_t count = 0;
    // Source frames delivered by all page reads so far.
    mutable std::int64_t gelesenQuellframes = 0;

    // index in 0 ..< count.
    double operator[](std::int64_t index) const;
    // The recorded failure of a page read (sourceUnreadable with the file name).
    void throwIfReadFailed() const;

    static std::optional<std::int64_t> pageFramesOverrideForTesting;

private:
    void fillOutput(std::int64_t index) const;
    void fillSource(std::int64_t position, std::int64_t preferredCount, std::int64_t halo) const;

    std::shared_ptr<SharedFile> shared_;
    int channel_ = 0;
    std::int64_t sourceCount_ = 0;
    std::optional<VadeziResampler> resampler_;
    std::int64_t outputBlockSize_ = 65536;
    std::int64_t sourceBlockSize_ = 131072;
    CancelCheck isCancelled_;
    std::string sourceName_;
    mutable std::int64_t outputStart_ = -1;
    mutable std::vector<double> outputCache_;
    mutable std::int64_t sourceStart_ = -1;
    mutable std::vector<double> sourceCache_;
    mutable std::optional<VadeziUpmixError> readFailure_;
    std::int64_t sourceHalo_ = 0;
};

// The stereo source as two paged channel readers.
struct VadeziStreamingSource : VadeziSourceFacts {
    std::shared_ptr<VadeziPagedAudioSignal> left;
    std::shared_ptr<VadeziPagedAudioSignal> right;
    std::filesystem::path url;
    std::shared_ptr<VadeziPagedAudioSignal::SharedFile> file;
    VadeziPagedAudioSignal::CancelCheck isCancelled;
    std::optional<std::int64_t> heldFrames;

    // Whether another open reads the same samples at no more than an open's
    // cost: not so for a source whose length had to be decoded (a lossy
    // decoder's first frames differ after that decode's seek back).
    bool reopensAlike() const;
    // Readers of their own over the same file, for a pass beside the others'.
    // Throws what openStreaming throws.
    VadeziStreamingSource reopened() const;

    // The left reader's failure first, then the right one's.
    void throwIfReadFailed() const;
    VadeziSourceAudio reportMeta() const;
};

// Reads the one stereo source of a render at 48 kHz. Every reader accepts only
// two channels, a rate of 8 to 384 kHz and at least one frame. Where
// `heldFrames` is given (a copy cut short of its header), the source is read
// in those whole frames, not in the frames its header states.
namespace VadeziAudioReader {
inline constexpr double targetSampleRate = 48000.0;
inline constexpr double minimumRate = 8000.0;
inline constexpr double maximumRate = 384000.0;

// Throws sourceUnreadable (the file name only) for a rate that is not finite or outside the range.
void pruefeRate(double rate, const std::filesystem::path& quelle);
VadeziSourceAudio read(const std::filesystem::path& url, std::optional<std::int64_t> heldFrames = std::nullopt);
VadeziSourceAudioBuffers readBuffers(const std::filesystem::path& url, const VadeziScratchAllocator& scratch,
                                     std::optional<std::int64_t> heldFrames = std::nullopt);
VadeziStreamingSource openStreaming(const std::filesystem::path& url,
                                    VadeziPagedAudioSignal::CancelCheck isCancelled = {},
                                    std::optional<std::int64_t> heldFrames = std::nullopt);
}  // namespace VadeziAudioReader

}  // namespace tarvello
