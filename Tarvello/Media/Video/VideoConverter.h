#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieWriter.h"
#include "Tarvello/Media/Video/CopiedSoundPositions.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/Video/SourceTimecode.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"

namespace tarvello {

// The video converter: one entry that converts a picture file to a plan's codec,
// and the steps it is made of.
namespace VideoConverter {

using Progress = std::function<void(double)>;

// Converts `source` into `destination` as the plan says, on lanes of the media
// I/O pool, and verifies the output before it reports progress 1.0. Progress
// may be called from lane threads. Throws MuxError, MediaError (the source
// cannot be opened) or CancellationError. `note` hears what the job should say
// of the conversion (an interlaced picture deinterlaced for its new size).
using Note = std::function<void(const std::string&)>;
void convert(const std::filesystem::path& source, const std::filesystem::path& destination,
             const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop = {},
             MediaIO::Pool& pool = MediaIO::pool(), const Note& note = {});

// Refuses a picture whose first picture track holds no frame (MuxError,
// readerFailed, naming it); a file without a picture track, or one that cannot
// be read, passes to the errors its conversion raises.
void refuseEmptyPicture(const std::filesystem::path& source, std::stop_token stop = {});
// Refuses a picture file that is not there (moved, renamed or deleted) as
// such (MuxError, readerFailed, naming it), before a road takes it for a file
// it cannot read.
void refuseMissingPicture(const std::filesystem::path& source);
// Refuses a DNx QuickTime picture whose first pictures are missing or that
// ends before the length it declares, as a conversion of it would (MuxError,
// readerFailed); anything else passes.
void refuseIncompleteDNxMovie(const std::filesystem::path& source, std::stop_token stop = {});

// An exact rational for a frame rate: the nine common rates, else rate × 1000 / 1000.
std::pair<std::int64_t, std::int64_t> rationalFrameRate(double rate);
// The container of an output path: "mp4" MPEG-4, "m4v" M4V, anything else QuickTime.
MovieWriter::FileType fileType(const std::filesystem::path& url);

// ---- Sample pumps ----

// A stop flag of one pump: once set, it stays set.
class StopFlag {
public:
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool set_ = false;
};
using StopFlagPtr = std::shared_ptr<StopFlag>;

// One writer input fed from one reader output. The picture's box names the
// size every picture must have.
struct Box {
    std::shared_ptr<MovieWriter::Input> input;
    std::shared_ptr<MovieReader::Output> output;
    std::optional<VideoConversionPlan::Size> expectedVideoSize;
    // Copied PCM whose channels go into the order of the positions the copy names.
    CopiedSoundPositions positions{};
};
using BoxPtr = std::shared_ptr<const Box>;
// Reader and writer, held by the clean-up that runs on the lanes.
struct ReaderBox {
    std::shared_ptr<MovieReader> reader;
};
struct WriterBox {
    std::shared_ptr<MovieWriter> writer;
};

// Pairs inputs with outputs in order; the shorter list decides the count.
std::vector<BoxPtr> boxes(const std::vector<std::shared_ptr<MovieWriter::Input>>& inputs,
                          const std::vector<std::shared_ptr<MovieReader::Output>>& outputs);

// Moves samples from the box's output into its input on `lane` until the output
// ends (the input is then marked finished). Blocks. Throws MuxError: cancelled
// when stopped, writerFailed for a picture of the wrong size or a refused append.
// `progress` receives each sample's time in seconds.
void pump(const BoxPtr& box, MediaIO::Lane& lane, const StopFlagPtr& abgebrochen,
          const std::function<void(double)>& progress, std::stop_token stop);

// Runs the picture pump on the session's primary lane and one pump per sound
// box on the lanes after it; returns when all have ended, throwing the first
// error. Progress gets the picture's time over `totalSeconds`, at most 1.
void runPumps(const BoxPtr& video, MediaIO::Session& session, const StopFlagPtr& videoFlag,
              const std::vector<BoxPtr>& audio, const std::vector<StopFlagPtr>& audioFlags, const Progress& progress,
              double totalSeconds, std::stop_token stop);

// After the pumps: checks the reader, finishes the writer. Throws MuxError.
void finishConversion(const ReaderBox& reader, const WriterBox& writer, MediaIO::Session& session);
// On every exit of pumping and finishing: sets the flags, stops reader and writer
// (the writer unless it completed) once the lanes have run what was queued,
// and closes the session. Returns once that clean-up has run.
void endConversion(const ReaderBox& reader, const WriterBox& writer, MediaIO::Session& session,
                   const std::vector<StopFlagPtr>& flags);
// The writer-only form: finishes the writer; when it did not complete, stops it
// on the primary lane, closes the session and throws.
void finishWriterOnly(const WriterBox& writer, MediaIO::Session& session);
// After a writer-only conversion was verified: the same clean-up and close.
void endWriterOnly(const WriterBox& writer, MediaIO::Session& session);

// ---- Conversion through the media layer ----

struct SetUpRequest {
    const MovieFile* asset = nullptr;
    const MediaTrack* videoTrack = nullptr;
    std::vector<const MediaTrack*> audioTracks;
    FrameReader::Composition composition;
    std::optional<FormatDescription> sourceFormat;     // the picture's; only its colour is used
    std::vector<std::optional<StreamFormat>> audioFormats;  // one per sound track
    VideoConversionPlan plan;
    double targetWidth = 0;
    double targetHeight = 0;
    std::filesystem::path output;
    std::optional<SourceTimecode> timecode;  // already re-timed to the output rate
    std::int64_t rateNum = 25;               // output rate, also the timecode's
    std::int64_t rateDen = 1;
    MediaTime timecodeSampleDuration;
    std::stop_token stop;
};

struct SetUpResult {
    std::shared_ptr<MovieReader> reader;
    std::shared_ptr<MovieWriter> writer;
    std::shared_ptr<MovieWriter::Input> videoInput;
    std::shared_ptr<MovieReader::Output> videoOutput;
    std::vector<BoxPtr> audioBoxes;
};

// The pixel formats tried for a codec, first to last.
std::vector<std::uint32_t> readerPixelFormats(VideoConversionPlan::Codec codec);

// Builds and starts reader and writer on the session's primary lane: pictures
// decoded through the composition and encoded with the plan's codec, every sound
// track untouched, the timecode as a timecode track. Throws MuxError.
SetUpResult setUpMediaLayer(const SetUpRequest& request);

// ---- Output verification ----

// What the check of a written picture looks at: the first picture track's
// upright size (none without a picture track) and its frame rate (none when unknown).
struct OutputPicture {
    std::optional<VideoConversionPlan::Size> displaySize;
    std::optional<double> frameRate;
};
void checkVideoOutput(const OutputPicture& output, std::optional<double> sourceFrameRate,
                      const VideoConversionPlan& plan, double expectedWidth, double expectedHeight);
// The DNx check over the bridge's probe of the output (none when it could not probe).
// A movie that keeps its picture's own times misses the rate where the picture's
// rate changes: `rateChanges` says so instead of naming the output's rate alone.
void checkDNxOutput(const std::optional<DNxMediaSource::Probe>& probe, int expectedWidth, int expectedHeight,
                    std::optional<double> expectedFrameRate, std::optional<double> frameRateLimit,
                    bool rateChanges = false);

// Checks the output's picture: present, of the expected size, at a rate within
// the plan's cap and not above the source's. Throws MuxError (writerFailed).
void verifyVideoOutput(const std::filesystem::path& output, std::optional<double> sourceFrameRate,
                       const VideoConversionPlan& plan, double expectedWidth, double expectedHeight,
                       std::stop_token stop = {});
// Checks a DNx output through the bridge's probe. Throws MuxError (writerFailed).
void verifyDNxOutput(const std::filesystem::path& output, int expectedWidth, int expectedHeight,
                     std::optional<double> expectedFrameRate, std::optional<double> frameRateLimit,
                     bool rateChanges = false);
// Runs the check of a written output; an output it refuses was written by the
// conversion and is wrong, so it is removed before the error goes on.
template <class Check>
void keepOnlyIfChecked(const std::filesystem::path& output, Check&& check) {
    try {
        check();
    } catch (...) {
        std::error_code gone;
        std::filesystem::remove(output, gone);
        throw;
    }
}
// Refuses a source with more than one sound track. Throws MuxError (writerFailed).
void checkSingleAudioTrack(const std::filesystem::path& source, std::stop_token stop = {});

}  // namespace VideoConverter
}  // namespace tarvello
