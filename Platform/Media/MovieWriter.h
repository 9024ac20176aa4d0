#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/MovieSample.h"
#include "Platform/Media/VideoEncoder.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace tarvello {

// Writes a QuickTime, MPEG-4 or M4V movie from inputs: pictures encoded with
// output settings, samples passed through untouched, and a timecode track.
// Inputs are fed from several threads; an input is ready for more data while it
// runs at most a bounded lead ahead of the other unfinished inputs, so that the
// file interleaves without holding much in memory. The file is created at once
// (never over an existing one) and removed again unless writing completes.
class MovieWriter {
public:
    enum class FileType { quickTimeMovie, mpeg4, appleM4V };
    enum class Status { unknown, writing, completed, failed, cancelled };
    // Runs a block on a serial queue.
    using Executor = std::function<void(std::function<void()>)>;

    // How far one input may run ahead of the others.
    static constexpr double maximumLeadSeconds = 0.5;

    class Input {
    public:
        enum class Kind { video, audio, timecode };
        Kind kind() const { return kind_; }

        bool isReadyForMoreMediaData() const;
        // Calls `block` on `queue` whenever the input is ready for more data,
        // until it is marked finished.
        void requestMediaDataWhenReady(Executor queue, std::function<void()> block);
        // False when the sample cannot be written (see the writer's status and error).
        bool append(const MovieSample& sample);
        void markAsFinished();

        // A picture input names the timecode track that belongs to it.
        bool canAddTrackAssociation(const Input& timecode) const;
        void addTrackAssociation(const std::shared_ptr<Input>& timecode);

        bool expectsMediaDataInRealTime = false;
        // A picture's display matrix (QuickTime's 16.16 / 2.30 fixed point); set before writing starts.
        std::optional<std::array<std::int32_t, 9>> transform;

    private:
        friend class MovieWriter;
        Input(Kind kind) : kind_(kind) {}
        struct Writer;
        Kind kind_;
        std::shared_ptr<Writer> writer_;
        // Set up before writing starts.
        std::optional<VideoEncoder::Settings> settings_;
        std::optional<StreamFormat> hint_;
        std::optional<TimecodeFormat> timecodeFormat_;
        std::weak_ptr<Input> timecode_;
        int rateNum_ = 0;
        int rateDen_ = 0;
        // Guarded by the writer's lock.
        AVStream* stream_ = nullptr;
        std::unique_ptr<VideoEncoder> encoder_;
        std::int64_t lastTicks_ = INT64_MIN;
        double end_ = 0;  // seconds reached
        bool finished_ = false;
        std::optional<std::int64_t> timecodeFrame_;
        Executor queue_;
        std::shared_ptr<std::function<void()>> block_;
        bool scheduled_ = false;
    };

    // Creates the file exclusively. Throws std::system_error (EEXIST when
    // something is there) or MediaError when the container is not available.
    static std::unique_ptr<MovieWriter> create(const std::filesystem::path& path, FileType type);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Pictures encoded with these settings at the given nominal rate.
    std::shared_ptr<Input> makeVideoInput(const VideoEncoder::Settings& settings);
    // Samples written as they come, in the format of `hint`. A frame rate is
    // needed for pictures that carry a timecode track.
    std::shared_ptr<Input> makePassthroughInput(const StreamFormat& hint, int frameRateNum = 0, int frameRateDen = 0);
    std::shared_ptr<Input> makeTimecodeInput(const TimecodeFormat& format);

    // Whether the container and the encoder take pictures with these settings.
    bool canApply(const VideoEncoder::Settings& settings) const;
    bool canAdd(const Input& input) const;
    void add(const std::shared_ptr<Input>& input);

    // Opens the encoders; false (status failed, with an error text) when one refuses.
    bool startWriting();
    // Samples are written relative to this time; only zero is supported.
    void startSession(MediaTime sourceTime);
    // Encodes what is still held, completes the file and closes it. Blocks.
    void finishWriting();
    // Stops writing and removes the file, unless writing completed.
    void cancelWriting();

    Status status() const;
    std::optional<std::string> errorText() const;
    const std::filesystem::path& path() const { return path_; }
    FileType fileType() const { return type_; }

private:
    MovieWriter() = default;
    std::shared_ptr<Input> makeInput(Input::Kind kind);

    std::filesystem::path path_;
    FileType type_ = FileType::quickTimeMovie;
    std::shared_ptr<Input::Writer> state_;
};

}  // namespace tarvello
