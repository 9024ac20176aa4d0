#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Media/MovieSample.h"
#include "Platform/Media/VideoEncoder.h"

struct AVCodecParameters;
struct AVRational;
struct AVStream;

namespace tarvello {

// The one writer of media files: QuickTime, MPEG-4, M4V and M4A movies, WAVE
// and AIFF. Its inputs take pictures to encode, samples to pass through
// untouched, interleaved float sound to encode (AAC or PCM), and a timecode
// track. The rules every file follows live here: no encoder or muxer name in
// the file, the colour and pixel aspect of pictures, the times of samples and
// the edit lists that state where each track is presented.
//
// Inputs are fed from several threads; an input is ready for more data while it
// runs at most a bounded lead ahead of the other unfinished inputs, so that the
// file interleaves without holding much in memory. The file is created at once
// (never over an existing one unless asked) and removed again unless writing completes.
class AACSegmentRecall;

class MovieWriter {
public:
    enum class FileType { quickTimeMovie, mpeg4, appleM4V, appleM4A, wave, aiff };
    enum class Status { unknown, writing, completed, failed, cancelled };
    // Runs a block on a serial queue.
    using Executor = std::function<void(std::function<void()>)>;

    // How far one input may run ahead of the others.
    static constexpr double maximumLeadSeconds = 0.5;

    // Sound that the writer encodes from interleaved float frames.
    struct SoundSettings {
        enum class Codec { aac, pcm };
        Codec codec = Codec::pcm;
        int sampleRate = 48000;
        int channels = 2;
        std::int64_t bitrate = 0;  // AAC (LC), bits per second
        int bitsPerSample = 24;    // PCM: 8, 16, 24 or 32
        bool isFloat = false;      // PCM: 32-bit float
        // AAC of one or two channels alone in its file is encoded in segments
        // on several threads: 0 takes two threads per processor up to eight (one
        // on a single processor) and segments of about 20 s; one thread encodes
        // it in one piece.
        int encoderThreads = 0;
        int segmentFrames = 0;  // codec frames of 1024 samples
        // Segments that earlier encodings of the same sound with these
        // settings gave, taken from there where they are fed the same samples.
        std::shared_ptr<AACSegmentRecall> recall;
        // Ends the waits for segments still encoding: appending and finishing then fail.
        std::stop_token stop;
        friend bool operator==(const SoundSettings&, const SoundSettings&) = default;
    };

    class Input {
    public:
        enum class Kind { video, audio, timecode };
        Kind kind() const { return kind_; }
        ~Input();

        bool isReadyForMoreMediaData() const;
        // Calls `block` on `queue` whenever the input is ready for more data,
        // until it is marked finished.
        void requestMediaDataWhenReady(Executor queue, std::function<void()> block);
        // False when the sample cannot be written (see the writer's status and error).
        bool append(const MovieSample& sample);
        // Sound inputs: interleaved float frames in [-1, 1], following those
        // appended before. False when they cannot be written.
        bool appendFrames(const float* interleaved, std::int64_t frames);
        void markAsFinished();

        // A picture input names the timecode track that belongs to it.
        bool canAddTrackAssociation(const Input& timecode) const;
        void addTrackAssociation(const std::shared_ptr<Input>& timecode);

        bool expectsMediaDataInRealTime = false;
        // A picture's display matrix (QuickTime's 16.16 / 2.30 fixed point); set before writing starts.
        std::optional<std::array<std::int32_t, 9>> transform;
        // A picture's mastering display and light levels, set before writing
        // starts; a copied picture keeps its source's as they are.
        std::vector<StreamFormat::SideData> sideData;
        // A picture's clean aperture box, set before writing ends; a copied
        // picture keeps its source's.
        std::vector<std::uint8_t> cleanAperture;
        // Tags of the track ("language", "handler_name", "title") besides those
        // a copied stream's format carries; set before writing starts.
        std::vector<std::pair<std::string, std::string>> trackTags;
        // Sound, set before the first sample: every sample is written this much
        // later, and the track is presented from here on; what an encoder puts
        // before its first frame (AAC priming) stays hidden behind the edit list.
        MediaTime timeOffset;
        // Sound, set before the first sample: nothing at or after this time of
        // the input's own time line (before the offset) is presented. Later
        // samples are left out; PCM is cut to the frame, a compressed sample
        // that straddles the end is cut by the edit list.
        MediaTime timeLimit;

    private:
        friend class MovieWriter;
        explicit Input(Kind kind);
        // The start offset in ticks of `base`; zero when none.
        std::int64_t offsetTicks(AVRational base) const;
        // Notes where a sample coded with a set-up of its own begins a run
        // (the writer's lock held); false, and the writer failed, when the
        // track cannot describe it apart.
        bool describes(const MovieSample& sample);
        struct Writer;
        struct SoundCoder;
        Kind kind_;
        std::shared_ptr<Writer> writer_;
        // Set up before writing starts.
        std::optional<VideoEncoder::Settings> settings_;
        std::optional<StreamFormat> hint_;
        std::optional<SoundSettings> sound_;
        std::optional<TimecodeFormat> timecodeFormat_;
        std::weak_ptr<Input> timecode_;
        int rateNum_ = 0;
        int rateDen_ = 0;
        // Guarded by the writer's lock.
        AVStream* stream_ = nullptr;
        std::unique_ptr<VideoEncoder> encoder_;
        std::unique_ptr<SoundCoder> coder_;
        std::int64_t lastTicks_ = INT64_MIN;
        // How long each picture handed to the encoder shows, by its ticks: its
        // coded frame lasts as long, the last one too.
        std::map<std::int64_t, std::int64_t> pictureDurations_;
        // The coded pictures' first presentation and decode ticks and where they end.
        std::int64_t codedFirstPresentation_ = INT64_MAX;
        std::int64_t codedFirstDecode_ = INT64_MIN;
        std::int64_t codedEnd_ = INT64_MIN;
        std::int64_t framesAppended_ = 0;
        // Samples passed into the file, and where runs of samples coded with a
        // set-up of their own begin (none: the stream's again).
        std::int64_t samplesWritten_ = 0;
        std::vector<std::pair<std::int64_t, std::shared_ptr<const AVCodecParameters>>> ownDescriptions_;
        double end_ = 0;  // seconds reached
        // What was written, in the stream's ticks, for the edit list.
        std::int64_t firstDecode_ = INT64_MIN;
        std::int64_t firstPresentation_ = INT64_MIN;
        std::int64_t lastEnd_ = INT64_MIN;
        bool finished_ = false;
        std::optional<std::int64_t> timecodeFrame_;
        Executor queue_;
        std::shared_ptr<std::function<void()>> block_;
        bool scheduled_ = false;
    };

    struct Options {
        // Removes what is at the path first (a symbolic link itself, never what
        // it points to); without it an existing file makes create() fail.
        bool replaceExisting = false;
        // A file of one encoded sound stream alone: its packets go to the
        // scratch file this opens (a descriptor of a nameless file) as they
        // come, and into the container once the encoder is done and gone, so
        // that the muxer's index, which grows with the sound's length, is not
        // held beside the encoder's buffers. None, or a descriptor below 0:
        // they go into the container as they come.
        std::function<int()> holdPacketsIn{};
    };

    // Creates the file. Throws std::system_error (EEXIST when something is there
    // and may not be replaced) or MediaError when the container is not available.
    static std::unique_ptr<MovieWriter> create(const std::filesystem::path& path, FileType type, Options options);
    static std::unique_ptr<MovieWriter> create(const std::filesystem::path& path, FileType type);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Pictures encoded with these settings at their nominal rate.
    std::shared_ptr<Input> makeVideoInput(const VideoEncoder::Settings& settings);
    // Samples written as they come, in the format of `hint`. A frame rate is
    // needed for pictures that carry a timecode track.
    std::shared_ptr<Input> makePassthroughInput(const StreamFormat& hint, int frameRateNum = 0, int frameRateDen = 0);
    // Interleaved float frames encoded as the track's samples.
    std::shared_ptr<Input> makeSoundInput(const SoundSettings& settings);
    std::shared_ptr<Input> makeTimecodeInput(const TimecodeFormat& format);

    // Whether the container and the encoder take pictures with these settings.
    bool canApply(const VideoEncoder::Settings& settings) const;
    // Whether a file of the type can carry pictures of this format copied as they are.
    static bool carriesPictures(FileType type, const StreamFormat& format);
    bool canAdd(const Input& input) const;
    void add(const std::shared_ptr<Input>& input);

    // Tags of the file ("title", "artist", … as the codec library names them)
    // and a cover picture (PNG or JPEG), for M4A, MPEG-4 and QuickTime; set
    // before writing starts.
    void setMetadata(std::vector<std::pair<std::string, std::string>> entries);
    void setCoverPicture(std::vector<std::uint8_t> bytes, bool isPNG);

    // Opens the encoders and writes the header; false (status failed, with an
    // error text) when one refuses.
    bool startWriting();
    // Samples are written relative to this time; only zero is supported.
    void startSession(MediaTime sourceTime);
    // Encodes what is still held, completes the file, states each track's
    // edit and makes it durable. Blocks.
    void finishWriting();
    // Stops writing and removes the file, unless writing completed.
    void cancelWriting();

    Status status() const;
    std::optional<std::string> errorText() const;
    // The errno of the first write or flush of the file that failed (ENOSPC,
    // EDQUOT, EIO, …); none when the file took every byte.
    std::optional<int> writeError() const;
    // The errno of the failed write of the scratch file the packets were held
    // in (Options::holdPacketsIn): that file's volume, not the file's, is full.
    std::optional<int> heldWriteError() const;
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
