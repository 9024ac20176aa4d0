#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

struct AVChannelLayout;

namespace tarvello {

class OpenedFile;

// Facts of a file's first audio track, known before anything is decoded.
struct AudioTrackFacts {
    int streamIndex = -1;
    double duration = 0;    // seconds from the track's start to the file's end; 0 when unknown
    double sampleRate = 0;  // 0 when the stream states none
    std::int64_t channels = 0;
    std::shared_ptr<const AVChannelLayout> layout;  // absent when the stream states no order
    // The channels' BS.1770 weights by the positions the file's facts place
    // them at (SoundFileFacts); absent where the probe has not asked them.
    std::optional<std::vector<double>> weights{};
};

// A failure while reading that the caller reports with its own error.
struct TrackReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the first audio track of a file through FFmpeg as interleaved 32-bit
// floats: at the track's own rate, or converted to an analysis rate with the
// exact length the source implies there. Ranges and chunk times count from the
// track's own start. A track whose channel count or rate changes on the way,
// or of which not one sample decodes, ends the reading as failed with a clear
// text; decoded frames never outgrow the converter's set-up. Used by one
// thread at a time.
class LoudnessTrackReader {
public:
    enum class Status { reading, completed, failed, cancelled };

    struct Options {
        std::optional<double> outputRate;   // none: the track's own rate
        std::optional<double> rangeStart;   // seconds
        std::optional<double> rangeLength;  // seconds
        std::int64_t maximumChunkFrames = 8192;
        // Ends opening and every read the library waits on.
        std::stop_token stop;
        // The file as a road opened it for all its readers; none: opened here.
        std::shared_ptr<const OpenedFile> opened;
    };

    struct Chunk {
        std::vector<float> samples;
        double time = 0;  // start of the chunk in seconds
    };

    // The first audio track's facts; nothing when the file cannot be opened or has none.
    static std::optional<AudioTrackFacts> probe(const std::filesystem::path& file, std::stop_token stop = {});

    // Throws MediaError for a file that is refused (not a regular file, a rate
    // outside minimumSampleRate...maximumSampleRate), CancellationError once the
    // stop is requested, and TrackReadError when the file, its track or its
    // decoder cannot be opened.
    LoudnessTrackReader(const std::filesystem::path& file, const Options& options);
    ~LoudnessTrackReader();
    LoudnessTrackReader(const LoudnessTrackReader&) = delete;
    LoudnessTrackReader& operator=(const LoudnessTrackReader&) = delete;

    const AudioTrackFacts& facts() const;
    std::int64_t channels() const;
    double outputRate() const;

    // The next chunk, or nothing at the end (status completed) or on failure
    // (status failed, see errorText()); a stop request ends it as cancelled.
    std::optional<Chunk> next(std::stop_token stop = {});
    // As next(), into `chunk`, whose room serves again: a reading loop that
    // keeps one chunk takes no new block from the allocator for each.
    bool next(Chunk& chunk, std::stop_token stop = {});

    Status status() const;
    const std::string& errorText() const;
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvello
