#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SoundlessSamples.h"

namespace tarvello {

struct SampleReaderOptions {
    int trackIndex = -1;  // -1: the best sound track; firstSoundTrack: the first one
    static constexpr int firstSoundTrack = -2;
    int sampleRate = 0;   // 0: the track's own rate
    int channels = 0;     // 0: the track's own channel count
    // Required when the channel counts differ in a way ChannelMatrix has no default for.
    std::optional<ChannelMatrix> matrix;
    // Ends the reading (CancellationError), also a read the library waits on.
    std::stop_token stop;
    // When given, float samples that hold no sound (holdsNoSound) are silenced
    // as decoded and counted here. Without it they are silenced only where the
    // reader mixes or resamples, so that the filters never spread them.
    SoundlessSampleCount* soundless = nullptr;
};

// Interleaved 32-bit float frames and the time of the first one.
struct PCMChunk {
    std::vector<float> samples;
    std::int64_t frames = 0;
    double startSeconds = 0;
};

// Integer frames as the upper bits of 32-bit samples (full scale ±2^31),
// interleaved, and the time of the first one.
struct PCMIntegerChunk {
    std::vector<std::int32_t> samples;
    std::int64_t frames = 0;
    double startSeconds = 0;
};

// Decodes one sound track to interleaved 32-bit float at a chosen rate and
// channel count. PCM sources come out bit-exact (integer samples scaled by
// 2^-(bits-1)); at the track's own rate nothing is resampled. Float samples
// that hold no sound are silenced at the source's rate, before any mixing or
// rate conversion (see SampleReaderOptions::soundless). Times and frame
// positions count from the track's own start. Rates outside
// minimumSampleRate...maximumSampleRate, and a track whose channel count or
// rate changes on the way, end with MediaError.
class SampleReader {
public:
    explicit SampleReader(const std::filesystem::path& path, SampleReaderOptions options = {});
    // The same through a file opened before, beside its other readers.
    explicit SampleReader(const std::shared_ptr<const OpenedFile>& file, SampleReaderOptions options = {});
    ~SampleReader();
    SampleReader(const SampleReader&) = delete;
    SampleReader& operator=(const SampleReader&) = delete;

    // The next chunk, or none at the end. Throws MediaError on read or decode failure.
    std::optional<PCMChunk> nextChunk();
    // Everything that is left.
    std::vector<float> readAll();

    // True when the decoder gives integer samples and nothing mixes or
    // resamples them: nextIntegerChunk() then hands over the source's codes.
    bool deliversIntegers() const;
    // As nextChunk(), the samples as the decoder gave them. Throws MediaError,
    // also when deliversIntegers() is false. Do not mix with nextChunk().
    std::optional<PCMIntegerChunk> nextIntegerChunk();

    // Whether a reader of this process already found the file, as it is now
    // (same device, inode, size and change time), a WAV of plain integer or
    // float samples: its sound data's bytes then are what a reader delivers,
    // and no compressed sound hides in them.
    static bool isKnownPlainSampleFile(const std::filesystem::path& path);
    static bool isKnownPlainSampleFile(const OpenedFile& file);
    // Whether the decoder reads the WAV at `path` as the samples its bytes
    // hold, under whatever header: not as compressed sound carried in them
    // (IEC 61937 bursts, or raw DTS or AC-3 words, as a capture or a disc
    // leaves them), which every reader then decodes, and not refused (a layout
    // or sample words it cannot read), which no reader takes. Asks the decoder
    // unless the file, as it is now, is known to hold plain samples.
    static bool readsAsPlainSamples(const std::filesystem::path& path, std::stop_token stop = {});
    static bool readsAsPlainSamples(const std::shared_ptr<const OpenedFile>& file, std::stop_token stop = {});

    // Moves to a frame of the source (only without rate conversion), counted
    // from the track's start: the next
    // chunk starts exactly there. A position past the end gives no more chunks.
    // Throws MediaError.
    void seekToFrame(std::int64_t frame);

    const MediaTrack& track() const { return track_; }
    int sampleRate() const { return outputRate_; }
    int channels() const { return outputChannels_; }
    std::int64_t framesDelivered() const { return delivered_; }
    // Frames of the source decoded so far, at its own rate.
    std::int64_t sourceFramesDecoded() const;
    const std::filesystem::path& path() const { return path_; }
    // The opening the reader reads through.
    std::shared_ptr<const OpenedFile> opening() const;
    // The stop the reader was made with.
    std::stop_token stop() const;

private:
    template <typename Sample>
    bool decodeMore(std::vector<Sample>& sourceFrames, std::optional<double>& firstTime);
    // Counts and times a chunk about to be handed out; false when it holds no frame.
    template <typename Chunk>
    bool deliver(Chunk& chunk);

    struct State;
    std::unique_ptr<State> state_;
    std::filesystem::path path_;
    MediaTrack track_;
    int outputRate_ = 0;
    int outputChannels_ = 0;
    ChannelMatrix matrix_;
    bool mixes_ = false;
    SoundlessSampleCount* soundless_ = nullptr;
    std::unique_ptr<AudioResampler> resampler_;
    std::optional<double> origin_;
    std::int64_t delivered_ = 0;
    bool ended_ = false;
};

}  // namespace tarvello
