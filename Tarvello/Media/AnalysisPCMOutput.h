#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tarvello {

class AudioResampler;
class SampleReader;

// One sound track as interleaved 32-bit float chunks at an analysis rate, for
// measuring. After conversion the stream has exactly the frames the source's
// length implies at the analysis rate: silence pads the converter's tail and
// the surplus is cut. Used by one task at a time.
class AnalysisPCMOutput {
public:
    struct OutputSettings {
        std::optional<double> sampleRate;        // the analysis rate
        std::optional<std::int64_t> channels;
        // Channel count of a channel-layout entry, when the settings carry one.
        std::optional<std::int64_t> layoutChannels;
    };

    struct Chunk {
        std::vector<float> samples;  // frames x channels
        double startTime = 0;        // seconds
    };

    // `trackIndex` -1 takes the best sound track. `sourceRate` is the track's own
    // rate as the caller knows it. Throws AudioExportError::cannotCreateReader.
    AnalysisPCMOutput(std::filesystem::path path, int trackIndex, OutputSettings settings,
                      std::uint32_t frameCapacity, double sourceRate, std::stop_token stop = {});
    ~AnalysisPCMOutput();
    AnalysisPCMOutput(const AnalysisPCMOutput&) = delete;
    AnalysisPCMOutput& operator=(const AnalysisPCMOutput&) = delete;

    // Opens the track for reading; call once before the first chunk.
    void start();
    // The next chunk, or nothing at the end. Throws CancellationError, the
    // reader's error, or AudioExportError::cannotCreateReader on a stream that
    // does not match (or when never started).
    std::optional<Chunk> nextChunk();

    bool isConverting() const { return converter_ != nullptr; }

private:
    struct SourceBlock {
        std::vector<float> samples;
        double time = 0;
    };
    std::optional<SourceBlock> pullSource();
    void feedConverter();

    std::filesystem::path path_;
    int trackIndex_;
    std::stop_token stop_;
    std::unique_ptr<SampleReader> reader_;
    std::int64_t channels_ = 0;
    std::unique_ptr<AudioResampler> converter_;
    std::uint32_t frameCapacity_;
    std::vector<float> converted_;  // converted frames not yet handed out
    std::size_t convertedOffset_ = 0;
    bool sourceEnded_ = false;
    bool endReached_ = false;
    std::optional<double> origin_;
    std::int64_t convertedFrames_ = 0;
    double targetRate_ = 0;
    double sourceRate_;
    std::int64_t sourceFrames_ = 0;
    std::optional<std::int64_t> expectedFrames_;
};

}  // namespace tarvello
