#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Media/SoundlessSamples.h"
#include "Platform/Media/FrameReader.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieSample.h"

namespace tarvello {

// Reads samples of a movie through outputs: decoded pictures through a
// composition, or a track's samples untouched. Each output reads on its own, so
// outputs can be pulled from different threads; the reader's status sums them up.
class MovieReader {
public:
    enum class Status { unknown, reading, completed, failed, cancelled };

    class Output {
    public:
        virtual ~Output();
        // The next sample; none at the end, after a failure (see the reader's
        // status) or once reading was cancelled.
        std::optional<MovieSample> copyNextSampleBuffer();
        int trackIndex() const { return trackIndex_; }
        bool alwaysCopiesSampleData = false;  // samples are shared, never copied, either way
        // Bounds the samples to this length from the start (the reader's time
        // range): the output ends at the first sample that starts at or after
        // it. Set before reading starts; pictures ignore it.
        virtual void setTimeLimit(MediaTime duration) { timeLimit_ = duration; }

    protected:
        explicit Output(int trackIndex) : trackIndex_(trackIndex) {}
        MediaTime timeLimit_;
        friend class MovieReader;
        virtual void open(const std::filesystem::path& path, std::stop_token stop) = 0;
        virtual std::optional<MovieSample> read() = 0;
        virtual void interrupt() = 0;

    private:
        struct Shared;
        std::shared_ptr<Shared> reader_;
        int trackIndex_;
        bool ended_ = false;
    };

    // Decoded pictures of a video track.
    static std::shared_ptr<Output> videoCompositionOutput(int trackIndex, const FrameReader::Settings& settings,
                                                          const FrameReader::Composition& composition);
    // The samples of a track as the file stores them; where `soundless` is
    // given, float PCM samples that hold no sound (holdsNoSound) are silenced
    // in them and counted there, as every road that reads sound does.
    static std::shared_ptr<Output> trackOutput(int trackIndex, std::shared_ptr<SoundlessSampleCount> soundless = nullptr);

    // Reads the movie of `asset` (which it does not keep); reads end when `stop` is triggered.
    explicit MovieReader(const MovieFile& asset, std::stop_token stop = {});
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // Whether the output fits this movie: an existing track of the right kind,
    // a pixel format the reader makes, and a size equal to the render size when one is asked for.
    bool canAdd(const Output& output) const;
    void add(std::shared_ptr<Output> output);

    // Opens every output; false (status failed, with an error text) when one cannot be opened.
    bool startReading();
    // From any thread: blocked reads return, outputs deliver nothing more.
    void cancelReading();

    Status status() const;
    // The reason of a failure, in the user's language; none without one.
    std::optional<std::string> errorText() const;

private:
    std::filesystem::path path_;
    std::stop_token stop_;
    std::vector<std::shared_ptr<Output>> outputs_;
    std::shared_ptr<Output::Shared> shared_;
    std::vector<MediaTrack> tracks_;
};

}  // namespace tarvello
