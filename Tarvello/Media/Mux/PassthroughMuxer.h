#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Media/MovieFile.h"
#include "Platform/Media/MovieReader.h"
#include "Platform/Media/MovieWriter.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/Mux/MuxError.h"
#include "Tarvello/Media/Video/SourceTimecode.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

struct AVFrame;

namespace tarvello {

// Lays processed sound into a copy of a picture file: the picture is passed
// through (re-timed if asked) and extended with held or black frames in its
// own format, the sound gets gain, limiter, fade-out and a start offset.
namespace PassthroughMuxer {

using StopFlag = VideoConverter::StopFlag;
using StopFlagPtr = VideoConverter::StopFlagPtr;
using ReaderBox = VideoConverter::ReaderBox;
using WriterBox = VideoConverter::WriterBox;

// One writer input and the reader output that feeds it.
struct Box {
    std::shared_ptr<MovieWriter::Input> input;
    std::shared_ptr<MovieReader::Output> output;
    std::optional<MovieSample> blackTemplate;  // one black frame in the source's format, repeated
    std::vector<MovieSample> freezeTail;       // the held picture's samples
    // Black frames used once each (inter-coded sources), when there is no template.
    std::vector<MovieSample> blackFrames;
    // Sound: the output delivers interleaved float that the input encodes as
    // these settings say; none when samples are copied as read.
    std::optional<MovieWriter::SoundSettings> sound;
};
using BoxPtr = std::shared_ptr<Box>;

// ---- Writer set-up ----

// A picture track's display matrix, as QuickTime stores it (16.16 and 2.30 fixed point).
using DisplayMatrix = std::array<std::int32_t, 9>;

struct SetUpRequest {
    const MovieFile* pictureAsset = nullptr;
    const MovieFile* audioAsset = nullptr;
    std::vector<std::shared_ptr<MovieReader::Output>> videoOutputCandidates;
    std::shared_ptr<MovieReader::Output> audioOutput;
    std::optional<VideoEncoder::Settings> videoReencodeSettings;  // none: the picture is copied
    // The clean aperture of a picture coded anew; a copied one keeps its source's.
    std::vector<std::uint8_t> videoCleanAperture;
    std::optional<StreamFormat> videoFormatHint;
    std::optional<DisplayMatrix> transform;
    std::optional<StreamFormat> audioFormatHint;
    std::optional<MovieSample> blackTemplate;
    std::vector<MovieSample> freezeTail;
    std::vector<MovieSample> blackFrames;

    MediaTime audioDuration;
    std::filesystem::path outputURL;
    std::optional<std::int32_t> videoMediaTimeScale;
    std::optional<SourceTimecode> startTimecode;
    MediaTime timecodeFrameDuration;
    MediaTime timecodeSampleDuration;
    double audioSampleRate = 48000;
    bool audioEncoded = true;
    std::optional<AudioConversionPlan> audioPlan;
    std::optional<AACEncoderCapabilities::Configuration> aacConfiguration;
    int audioChannels = 2;
    std::optional<SourceStreamDescription> sourceAudioFormat;
    std::stop_token stop;
};

struct SetUpResult {
    std::shared_ptr<MovieReader> videoReader;
    std::shared_ptr<MovieReader> audioReader;
    std::shared_ptr<MovieWriter> writer;
    BoxPtr video;
    BoxPtr audio;
};

// Opens the readers and the writer and adds the inputs. Throws MuxError (or
// the media layer's error when a reader cannot be made); every failure first
// cancels the writer and the readers made so far.
SetUpResult prepareWriting(const SetUpRequest& request);

// "mov" QuickTime, "mp4" MPEG-4, "m4v" M4V (any case); anything else QuickTime.
MovieWriter::FileType fileType(const std::filesystem::path& url);
// Encoder settings for a picture that must be re-encoded: ProRes in its own
// flavour where the encoder has it, else H.264; the source's colour carried.
VideoEncoder::Settings reencodeVideoSettings(const FormatDescription* sourceFormat, double width, double height);
// The sound plan of the muxed movie: 48 kHz integer PCM (16 or 24 bits) for a
// DNx MXF target, the requested plan otherwise.
std::optional<AudioConversionPlan> muxAudioPlan(const std::optional<AudioConversionPlan>& requested,
                                                VideoConversionPlan::Codec videoCodec);

// ---- Black frame templates ----

// One black frame in the source's ProRes flavour, carrying the source's
// format; none for other codecs or when the encoder fails.
std::optional<MovieSample> makeCompressedBlackTemplate(const StreamFormat& sourceFormat);
// What the first frame of a DNx track says of its coding.
struct DNxFrameFacts {
    std::uint32_t compressionID = 0;  // bytes 40 to 43, big-endian
    int frameBytes = 0;
    FieldOrder fieldOrder = FieldOrder::progressive;
    // Header byte 0x21's bit depth and byte 0x2C's 4:4:4 and colour-transform
    // bits; -1 when not read.
    int bitDepthCode = -1;
    int samplingBits = -1;
};
// One black DNx frame whose compression identity equals `compressionID`, its
// fields in the order the source format states.
std::optional<MovieSample> makeDNxBlackTemplate(const StreamFormat& sourceFormat,
                                                std::optional<std::uint32_t> compressionID, double frameRate);
// One black DNx frame coded as the source's frames are: its compression
// identity and fields.
std::optional<MovieSample> makeDNxBlackTemplate(const StreamFormat& sourceFormat, const DNxFrameFacts& source,
                                                double frameRate);
std::optional<DNxFrameFacts> readDNxFrameFacts(MovieFile& asset, int trackIndex);
// The compression identity (bytes 40 to 43, big-endian) of the track's first DNx frame.
std::optional<std::uint32_t> readDNxCompressionID(MovieFile& asset, int trackIndex);
// Frames per second of a picture track: its nominal rate when positive, else 25.
double frameRate(const MediaTrack& track);
// `count` black frames of an inter-coded picture, key frame first.
std::vector<MovieSample> encodeBlackFrames(const StreamFormat& sourceFormat, int count, double frameRate);

// ---- Held-picture sources ----

// The window of a track's last second: start of the later of the track's start and end − 1 s.
double freezeWindowStart(std::optional<double> trackStart, std::optional<double> trackDuration);
// The last compressed sample of the track, with its bytes copied.
std::optional<MovieSample> lastCompressedSample(const MovieFile& asset, int trackIndex, double windowStart,
                                                std::stop_token stop = {});
// Whether the codec's frames are all self-contained, so held frames can be copies.
bool heldFramesAreCopies(std::uint32_t fourCC);
// The same of a stream: its sample entry says so, or its codec codes every
// picture alone (uncompressed 'v210', '2vuy', 'r210', PNG, JPEG 2000, Hap).
bool heldFramesAreCopies(const StreamFormat& format);
// The last decoded picture of the track's final second.
std::shared_ptr<const AVFrame> readFreezePicture(const MovieFile& asset, const MediaTrack& track,
                                                 std::stop_token stop = {});
// The held picture re-encoded in the source's codec: one frame for ProRes, else
// `frameCount` (at least 1) frames without reordering, key frame first.
std::vector<MovieSample> encodeFreezeTail(const StreamFormat& sourceFormat, const AVFrame* picture, int frameCount,
                                          double frameRate);

// ---- Pumps ----

// A running pump; waiting returns when it ended, or throws its MuxError.
class PumpHandle {
public:
    virtual ~PumpHandle() = default;
    virtual void wait() = 0;
    // Ends the pump as the stop token would.
    virtual void cancel() = 0;
};

struct VideoPumpProgress {
    double totalSeconds = 0;
    std::function<void(double)> callback;
    bool mapped = false;  // report 0.3 + 0.7 × v
};

struct VideoPumpOptions {
    std::optional<double> retimeFactor;
    std::optional<double> freezeUntil;
    std::optional<double> blackUntil;
    // The picture's nominal frame, before any re-timing: frames added after it
    // are spaced by it where the samples state less.
    std::optional<MediaTime> frameDuration;
    VideoPumpProgress progress;
};

std::unique_ptr<PumpHandle> startVideoPump(const BoxPtr& box, MediaIO::Lane& lane, const VideoPumpOptions& options,
                                           const StopFlagPtr& abgebrochen, std::stop_token stop);
// Blocks until the picture is written. Throws MuxError.
void videoPump(const BoxPtr& box, MediaIO::Lane& lane, const VideoPumpOptions& options, const StopFlagPtr& abgebrochen,
               std::stop_token stop);

struct FadeSpec {
    double start = 0;
    double end = 0;
    friend bool operator==(const FadeSpec&, const FadeSpec&) = default;
};

struct AudioPumpOptions {
    // Counts the samples that are no number or infinite, which the pump
    // makes silence before its gain and limiter; none: none are looked for.
    std::shared_ptr<NichtEndlichZaehler> nichtEndlich;
    // Counts what the pump hands on beyond full scale, where the movie's
    // sound is written in integer samples, which clip it; none: not counted.
    std::shared_ptr<KappungsZaehler> kappung;
    std::optional<float> gainLinear;
    std::optional<TruePeakLimiter> limiter;
    std::optional<FadeSpec> fade;
    MediaTime startOffset;  // added when valid and positive
    std::function<void(double)> progress;
};

std::unique_ptr<PumpHandle> startAudioPump(const BoxPtr& box, MediaIO::Lane& lane, AudioPumpOptions options,
                                           const StopFlagPtr& abgebrochen, std::stop_token stop);
void pump(const BoxPtr& box, MediaIO::Lane& lane, AudioPumpOptions options, const StopFlagPtr& abgebrochen,
          std::stop_token stop);

// Applies the fade-out to interleaved float frames that start at `startSeconds`.
void applyFade(float* samples, std::int64_t frames, int channels, double sampleRate, double startSeconds,
               const FadeSpec& fade);

// ---- The run ----

struct RunRequest {
    SetUpRequest setUp;
    VideoPumpOptions video;
    std::shared_ptr<NichtEndlichZaehler> nichtEndlich;  // see AudioPumpOptions
    std::shared_ptr<KappungsZaehler> kappung;           // see AudioPumpOptions
    std::optional<float> gainLinear;
    std::optional<TruePeakLimiter> limiter;
    std::optional<FadeSpec> fade;
    double startOffsetSeconds = 0;
};

// The start offset as the sound pump takes it: 90 kHz ticks, zero unless positive.
MediaTime startOffsetTime(double seconds);

// The compressed black template, made on one lane of a session of its own.
// Throws CancellationError when stopped before it starts.
std::optional<MovieSample> makeBlackTemplateInSession(const StreamFormat& sourceFormat, std::stop_token stop = {},
                                                      MediaIO::Pool& pool = MediaIO::pool());
// The last compressed sample of the track's final second, read on one lane.
std::optional<MovieSample> readFreezeTail(const MovieFile& asset, const MediaTrack& track, std::stop_token stop = {},
                                          MediaIO::Pool& pool = MediaIO::pool());

// Sets up, runs both pumps on the session's lanes, checks the readers and
// finishes the writer; the output is complete when it returns. Throws MuxError
// or CancellationError; a failed run leaves no output behind.
void runMux(MediaIO::Session& session, RunRequest request, std::stop_token stop = {});

// ---- The entry ----

// How picture and sound lengths are reconciled.
struct LengthDecision {
    MediaTime targetDuration;  // the picture's or the sound's
    bool toSound = false;      // the target is the sound's length
    std::optional<double> retimeFactor;
    std::optional<double> freezeUntil;
    std::optional<double> blackUntil;
    bool compressedBlack = false;
    std::optional<FadeSpec> fade;
    friend bool operator==(const LengthDecision&, const LengthDecision&) = default;
};

// Seconds below 1 ms count as 1 ms. `soundFile` is the file actually read
// (after any downmix): uncompressed sound longer than the picture is faded
// into its end. Throws MuxError for a remedy the mux cannot apply.
LengthDecision decideLength(const std::optional<LengthResolution>& resolution, MediaTime picture, MediaTime sound,
                            bool hasAudioPlan, const std::filesystem::path& soundFile, bool pictureReencoded);

// Frames needed to cover `seconds` at `frameRate`, with two to spare; at least 1.
int extensionFrameCount(double frameRate, double seconds);

// How the sound is read and written.
struct SoundDecision {
    bool untouched = false;        // samples copied as stored
    double sampleRate = 48000;     // of the written track
    int channels = 2;
    bool decodesAtRate = false;    // the reader converts to sampleRate
    std::optional<AACEncoderCapabilities::Configuration> aac;
    friend bool operator==(const SoundDecision&, const SoundDecision&) = default;
};

// `source` is the first sound track's description (none when unknown), `trackRate`
// the rate the track itself states.
SoundDecision decideSound(const std::optional<AudioConversionPlan>& plan,
                          const std::optional<SourceStreamDescription>& source, double trackRate, bool fades);

using Progress = std::function<void(double)>;
using LoudnessReport = std::function<void(const LoudnessOutcome&)>;

// How lossy sound laid into a movie is held under its true-peak ceiling: the
// written movie is measured and written again at a lower level while it
// decodes over it, as a lossy delivery file is.
struct SoundCeiling {
    // The target whose ceiling holds when the plan's own target was applied
    // upstream and taken off it (a stack sum); none: the plan's.
    std::optional<LoudnessTarget> appliedUpstream;
    // The job's notes: a lowering, a sound cut short of its header.
    std::function<void(const std::string&)> note;
    // Told the pass (2 …) of each writing again as it starts, of how many it
    // may take, and 0 once the movie is through.
    std::function<void(int pass, int passes)> onPass;
};

// Lays `sourceAudio` into a copy of `sourceVideo` at `output`: downmixes sound of
// more than two channels, rewraps MXF pictures, settles the lengths, measures and
// normalises the sound when the plan asks, and writes on two media I/O lanes;
// lossy sound is held under its ceiling after writing (`ceiling`).
// DNx targets are muxed into a temporary movie first and then converted.
// Blocking; every temporary it made is gone when it returns or throws. Throws
// MuxError, TarvelloTemporaryWorkspace::InsufficientSpace, CancellationError,
// AudioExportError (a movie that stays over its ceiling), and the errors of
// the downmix, the measurement and the media layer.
void mux(const std::filesystem::path& sourceVideo, const std::filesystem::path& sourceAudio,
         const std::filesystem::path& output, const std::optional<AudioConversionPlan>& audioPlan,
         const std::optional<VideoConversionPlan>& videoPlan, const std::optional<LengthResolution>& lengthResolution,
         double audioStartOffset, const LoudnessReport& loudnessReport, const Progress& progress,
         std::stop_token stop = {}, MediaIO::Pool& pool = MediaIO::pool(), const SoundCeiling& ceiling = {});

}  // namespace PassthroughMuxer
}  // namespace tarvello
