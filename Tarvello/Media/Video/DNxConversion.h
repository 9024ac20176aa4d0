#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieWriter.h"
#include "Platform/Media/PixelScaler.h"
#include "Tarvello/Media/Video/CopiedSoundPositions.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxVideoEncoder.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/Video/SourceTimecode.h"
#include "Tarvello/Media/Video/VideoColorTags.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello::VideoConverter {

// Brings every frame to the conversion's raster in its own pixel format; a frame
// of the right size passes untouched. With an interlaced order, each frame is
// deinterlaced first: the field shown first alone is brought to the raster.
// Throws MuxError.
class PixelTransferScaler {
public:
    PixelTransferScaler(int width, int height, FieldOrder deinterlace = FieldOrder::progressive);
    std::shared_ptr<PixelBuffer> scale(const std::shared_ptr<PixelBuffer>& frame);

    const int width;
    const int height;
    const FieldOrder deinterlace;

private:
    std::unique_ptr<PixelScaler> session_;
};

// The time a source's pictures cover, earliest start to latest end.
struct PictureSpan {
    double first = std::numeric_limits<double>::infinity();
    double reached = 0;
    void add(double start, double duration) {
        first = std::min(first, start);
        reached = std::max(reached, start + duration);
    }
};

// A DNx source that lost a picture would be converted with its picture moved
// against its sound (a damaged index loses the first one and the rest move up),
// so any picture missing from the start or the declared duration, by half a
// frame or more, refuses it: cut short when more than two frames (at least
// 0.1 s) are missing, else counted. MuxError (readerFailed), naming `source`.
void checkSourceComplete(const std::filesystem::path& source, std::optional<double> declaredSeconds,
                         const PictureSpan& span, double frameRate);
// The refusal of a DNx source whose pictures end early or whose file was cut short.
MuxError sourceCutShort(const std::filesystem::path& source);
// The refusal of a file in which no DNx picture can be read (`key` names the
// text): cut short, when it is an MXF file cut before its first whole picture.
MuxError noReadableDNx(const std::filesystem::path& source, const char* key = "error.video.noReadableDNxTrack");
// The next picture of a DNx source, none at its end; a picture that cannot be
// decoded from an MXF file cut short refuses the file as cut. Throws MuxError.
std::optional<DNxMediaSource::Frame> nextSourceFrame(DNxMediaSource& pictures, const std::filesystem::path& source);

// Whether an MXF file was cut short: a packet runs past its end, or it has no
// footer while its header partition says it is open or incomplete (its writer
// never finished it). False for a file that is no MXF.
bool mxfFileIsCut(const std::filesystem::path& path);
// A source that declares no duration of its own is refused as cut short
// (MuxError, readerFailed) when it is such an MXF file.
void refuseCutMXF(const std::filesystem::path& source, std::optional<double> declaredSeconds);

// The rates an MXF output takes, as exact rationals.
extern const std::array<std::pair<std::int64_t, std::int64_t>, 15> mxfFrameRates;
bool isMXFFrameRate(std::int64_t fpsNum, std::int64_t fpsDen);

// Output rate and the dropping of frames down to it.
struct DNxFrameGate {
    std::int64_t fpsNum = 25;
    std::int64_t fpsDen = 1;
    bool reduce = false;
    std::int64_t outputIndex = 0;

    // Whether a frame at `seconds` is dropped to reach the lower rate.
    bool drops(double seconds) const {
        return reduce && seconds + 0.000001 < double(outputIndex) * double(fpsDen) / double(fpsNum);
    }
};

// Sound for an MXF output from a source that is not MXF: absent, the error its
// inspection raised, or the format to write with the track to read.
struct MXFAudioTrack {
    int channels = 2;
    int sampleRate = 48000;
    int bitsPerSample = 24;
    std::optional<int> trackIndex;  // none: the track could not be loaded
};

// Where a movie's picture and its first sound track begin on its time line,
// counted from the earlier of the two: an MXF file starts both at once, so the
// later one is led in with black or silence to keep them where the movie has them.
struct TrackLeads {
    double picture = 0;
    double sound = 0;
    // How long after the start of the movie's timecode track the MXF file starts.
    double timecode = 0;
};
TrackLeads trackLeads(const MovieFile& movie, std::optional<int> soundTrack);
using MXFAudioPlan = std::variant<std::monostate, std::exception_ptr, MXFAudioTrack>;

// Untouched sound for a QuickTime output from a source that is not MXF: the
// first sound track with its format, or the error loading the format raised.
struct MovAudio {
    int trackIndex = 0;
    std::optional<StreamFormat> format;  // with the positions named
    std::exception_ptr formatError;
    CopiedSoundPositions positions;
};
// The first sound track of a movie as MovAudio; none without one or when the
// movie cannot be opened.
std::optional<MovAudio> loadMovAudio(const std::filesystem::path& source, std::stop_token stop);

// A picture source the media layer decodes (anything that is not DNx).
struct AVSource {
    std::shared_ptr<MovieFile> asset;
    int videoTrack = 0;
    std::optional<double> frameRate;
    FrameReader::Composition composition;
    double renderWidth = 0;
    double renderHeight = 0;
    MediaTime duration;
};

// One read that can hang (a picture or sound output of a reader): the read, and
// what breaks it from another thread.
struct WatchedRead {
    std::function<std::optional<MovieSample>()> read;
    std::function<void()> cancel;
    // The reader's failure text once its reads ended; none when it did not fail.
    std::function<std::optional<std::string>()> failure;
};

// Drives a DNx conversion into QuickTime: pictures from packets, the bridge
// decoder or the media layer, scaled, encoded and appended; sound carried
// across; a watch on every read that can hang. One loop on the lane.
class DNxMOVPump {
public:
    static constexpr std::chrono::milliseconds defaultStillstandsFrist{120000};

    std::shared_ptr<MovieWriter> writer;
    std::shared_ptr<MovieWriter::Input> videoInput;
    std::shared_ptr<MovieReader> avReader;
    std::optional<WatchedRead> avOutput;
    std::unique_ptr<DNxMediaSource> dnxSource;
    std::shared_ptr<MovieReader> audioReader;
    std::optional<WatchedRead> audioOutput;
    std::shared_ptr<MovieWriter::Input> audioInput;
    CopiedSoundPositions audioPositions;  // of the copied sound's channels
    std::unique_ptr<DNxAudioSource> mxfAudio;
    std::shared_ptr<MovieWriter::Input> mxfAudioInput;
    std::unique_ptr<DNxVideoEncoder> encoder;
    std::unique_ptr<PixelTransferScaler> scaler;
    bool use2vuy = false;
    double totalSeconds = 0.001;
    Progress progress;
    DNxFrameGate frameGate;
    std::unique_ptr<DNxPacketPassthrough> passthrough;
    std::chrono::steady_clock::duration stillstandsFrist = defaultStillstandsFrist;
    std::optional<double> declaredSeconds;  // of a bridge source, to tell a cut file from its end
    std::filesystem::path source;

    ~DNxMOVPump();

    // Runs the whole conversion on the calling thread (the lane) and finishes
    // the writer. A stop of `stop` cancels it. Throws MuxError.
    void run(std::stop_token stop = {});
    // From any thread.
    void cancel();
    // After run: stops readers and a writer that never finished.
    void tearDown();

private:
    void checkAlive();
    void pumpVideo();
    void pumpAudio(bool mxf);
    void append(const MovieSample& sample, MovieWriter::Input& input, const char* fallbackKey);
    void encodeAndAppend(const std::shared_ptr<PixelBuffer>& frame, MediaTime pts, MediaTime duration,
                         std::optional<std::int64_t> codecPTS, double seconds);
    std::optional<MovieSample> watched(WatchedRead& read);
    void report(double seconds);
    void startWaechter();
    void stopWaechter();
    void fail();

    std::mutex cancelLock_;
    bool cancelled_ = false;
    struct Leseaufsicht {
        std::optional<std::chrono::steady_clock::time_point> leseBeginn;
        bool ausgeloest = false;
    };
    std::mutex watchLock_;
    Leseaufsicht leseaufsicht_;
    std::optional<MediaTime> lastSourcePTS_;
    PictureSpan span_;
    std::int64_t encoderTick_ = 0;
    bool videoFinished_ = false;
    bool audioFinished_ = false;
    bool mxfAudioFinished_ = false;
    bool finishing_ = false;
    std::mutex waechterLock_;
    std::condition_variable waechterWake_;
    bool waechterStop_ = false;
    std::thread waechter_;
};

struct DNxEncodeResult {
    std::shared_ptr<DNxMOVPump> pump;  // none for MXF: written and verified
    int width = 0;
    int height = 0;
    double frameRate = 0;
    bool rateIsUpperBound = false;
    // The order of an interlaced picture coded as whole frames: deinterlaced.
    FieldOrder deinterlaced = FieldOrder::progressive;
    double soundCutSeconds = 0;  // of an MXF output: sound past its last picture, left out
    // Of an MXF output whose source's rate changes within it: written at its
    // own rate, frames repeated and pictures left out to keep each at its time.
    bool conformedToRate = false;
    std::int64_t framesRepeated = 0;
    std::int64_t picturesLeftOut = 0;
    // Of a QuickTime output: its pictures keep the times of a source whose
    // rate changes, whose average each container counts its own way.
    bool timesOfAChangingRate = false;
};

struct DNxEncodeRequest {
    bool readsThroughBridge = false;
    std::filesystem::path source;
    VideoConversionPlan plan;
    std::optional<AVSource> avSource;
    bool toMXF = false;
    VideoColorTags colorTags;
    std::optional<SourceTimecode> sourceTimecode;
    std::filesystem::path destination;
    MXFAudioPlan mxfAudioPlan;
    TrackLeads leads;  // of a source that is not MXF, into MXF
    Progress progress;
    std::optional<MovAudio> movAudio;
    std::stop_token stop;
    std::chrono::steady_clock::duration stillstandsFrist = DNxMOVPump::defaultStillstandsFrist;
};

// The DNx encode step, on a lane: writes and verifies an MXF file, or sets up
// the QuickTime writer and returns its pump. Throws MuxError.
DNxEncodeResult encodeDNx(const DNxEncodeRequest& request);

// What the MXF branch writes with.
struct DNxMXFWrite {
    std::filesystem::path source;
    std::filesystem::path destination;
    DNxVideoEncoder* encoder = nullptr;
    DNxMediaSource* dnxSource = nullptr;
    std::shared_ptr<MovieReader> avReader;
    std::shared_ptr<MovieReader::Output> avOutput;
    bool use2vuy = false;
    bool planarPictures = false;  // the reader hands out planar 4:2:2 frames, not pixel buffers
    std::int64_t fpsNum = 25;
    std::int64_t fpsDen = 1;
    double totalSeconds = 0.001;
    bool reduce = false;
    PixelTransferScaler* scaler = nullptr;
    bool sourceIsMXF = false;
    const MXFAudioPlan* mxfAudioPlan = nullptr;
    std::int64_t blackLeadFrames = 0;    // before the first picture
    std::int64_t silentLeadSamples = 0;  // before the sound's first sample
    VideoColorTags colorTags;
    std::pair<int, int> pixelAspect{0, 0};  // of the pictures as written; 0:0 square
    // The source's mastering display and light levels, and its clean aperture
    // box where the pictures keep its raster (empty: none).
    std::vector<StreamFormat::SideData> sideData;
    std::vector<std::uint8_t> cleanAperture;
    std::optional<SourceTimecode> timecode;
    DNxPacketPassthrough* passthrough = nullptr;
    std::optional<double> declaredSeconds;
    // The pictures' rate changes within them: each fills the frames of the
    // file's one rate from the one it begins nearest to until the next picture
    // begins, so that every picture shows at its own time (repeated where it
    // lasts longer than a frame, left out where a later one begins in its frame).
    bool conformsToRate = false;
    Progress progress;
    std::stop_token stop;
};
struct DNxMXFWritten {
    // Seconds of sound that ran past the last picture and were left out (an
    // MXF file ends with its picture).
    double soundCutSeconds = 0;
    // Of a picture conformed to the file's rate: frames that repeat the picture
    // before them, and pictures left out.
    std::int64_t framesRepeated = 0;
    std::int64_t picturesLeftOut = 0;
};
// Writes the file.
DNxMXFWritten writeDNxMXF(const DNxMXFWrite& write);

// The drivers: DNx targets, and DNx or MXF sources to the media layer's codecs.
// `note` hears what the job should say of the conversion.
void convertToDNx(const std::filesystem::path& source, const std::filesystem::path& destination,
                  const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop, MediaIO::Pool& pool,
                  const std::function<void(const std::string&)>& note = {});

struct DNxSourceConversion {
    std::shared_ptr<MovieWriter> writer;  // still writing
    double width = 0;
    double height = 0;
    std::optional<double> sourceFrameRate;
    FieldOrder deinterlaced = FieldOrder::progressive;  // the source's order, when scaled from its first field
};
DNxSourceConversion convertDNxSource(const std::filesystem::path& source, const VideoConversionPlan& plan,
                                     const std::filesystem::path& destination, const std::optional<MovAudio>& movAudio,
                                     const Progress& progress, std::stop_token stop);
void convertFromDNx(const std::filesystem::path& source, const std::filesystem::path& destination,
                    const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop,
                    MediaIO::Pool& pool,
                    const std::function<void(const std::string&)>& note = {});

}  // namespace tarvello::VideoConverter
