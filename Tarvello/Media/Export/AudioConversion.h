#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "Tarvello/Media/Export/PassageTrims.h"
#include "Tarvello/Media/Export/PCMCopyToWAV.h"
#include "Tarvello/Media/Loudness/GainBudget.h"

namespace tarvello {
class AACSegmentRecall;
}

namespace tarvello::AudioExporter {

struct ConvertParameters {
    std::filesystem::path input;
    std::filesystem::path destination;
    AudioConversionPlan plan;
    std::optional<float> gainLinear;
    std::optional<std::filesystem::path> metadataSource;  // none: the input's tags
    // The samples were or will be changed upstream: no bit-exact copy, and
    // integer outputs are requantised with dither.
    bool requiresProcessing = false;
    // The format of the file the input was made from, for format decisions.
    std::optional<SourceStreamDescription> sourceFormat;
    ExportNoteHandler note;
    bool afterMeasurement = false;  // a measuring pass used the first 35 %
    ExportProgressHandler progress;
    bool afterInserts = false;      // an insert render used the first 20 %
    float outputTrim = 1.0f;
    // Passages written lower than the rest; the encoding writer alone takes them.
    PassageTrims passageTrims;
    // AAC encoded in segments: what earlier encodings of this conversion gave.
    std::shared_ptr<AACSegmentRecall> segmentRecall;
    // Told each pass of encoding again under a ceiling (holdUnderLossyCeiling).
    EncodingPassHandler onEncodingPass;
    std::stop_token stop;
    std::shared_ptr<Defaults> defaults;  // "dither.shaped16"; none: the environment's
    MetadataTags::Store tagStore;
    // The gain budget's detector readings of `input` at `gainLinear`: the
    // writer limits with them where it reads exactly what they were read of.
    std::shared_ptr<const LimiterReadings> limiterReadings;
    // Told a lossy file's first encoding's measurement under a ceiling, and
    // whether more encodings follow it (holdUnderLossyCeiling).
    std::function<void(const LoudnessMeasurement& first, bool more)> onFirstMeasured;
    // An Opus file's copies at another header gain are measured from its
    // first encoding's decode, kept in the temporary folder meanwhile; without
    // it each copy is decoded (a file written beside another that keeps one).
    bool keepsFirstDecode = true;
};

// The writers one conversion can reach.
enum class ConversionWriter { openAudio, mp3, floatWAV, integerWAV, pcmCopy, assetWriter };

// What the choice of writer depends on, as the conversion derives it.
struct WriterChoice {
    std::optional<SourceStreamDescription> probed;  // P: the track's own format
    std::optional<SourceStreamDescription> source;  // S: the given source format, else P
    bool sourceFormatGiven = false;
    bool requiresProcessing = false;
    bool hasGain = false;
    double targetRate = 48000;             // T
    double sourceRate = 48000;             // R
    std::optional<double> streamRate;
};
ConversionWriter chooseConversionWriter(const AudioConversionPlan& plan, const WriterChoice& choice);

// What a writer reads of its input, as far as its limiter's readings go.
struct WriterRoad {
    std::filesystem::path input;
    std::string containerName;     // the input's, as the probe names it
    bool linearPCM = false;        // the track holds PCM
    double trackRate = 0;          // the track's own rate
    int channels = 0;              // what the reader delivers
    bool folds = false;            // the reader mixes channels
    double limiterRate = 0;        // what the writer reads and limits at
    bool frameLimit = false;       // the writer stops at a frame count of its own
    std::optional<float> gainLinear;
};

// The readings where the writer's samples are provably the ones they were
// read of: a PCM track in a WAV, W64 or AIFF file (decoded to the same floats
// by every reader, from its first frame), read at its own rate with the same
// channels and no fold, at the same gain, the file unchanged since; else null.
// Another rate means another resampler, a compressed track another decoder
// road: those writers read their own.
std::shared_ptr<const LimiterReadings> readingsForWriter(const std::shared_ptr<const LimiterReadings>& readings,
                                                         const WriterRoad& road);

// A writer's fraction on the caller's scale (after a measurement 0.35 + 0.65 p,
// then after inserts 0.2 + 0.8 q).
double mappedProgress(double fraction, bool afterMeasurement, bool afterInserts);

// What a track says of its stream; nothing without a rate or channels.
std::optional<SourceStreamDescription> streamDescriptionOf(const MediaTrack& track);

// The copy's arguments for a PCM track read as stored (a big-endian or
// film-order track comes out little-endian in WAVE order).
AudioTrackExtractor::PCMCopyParameters pcmCopyParameters(const MediaTrack& track, const std::filesystem::path& source,
                                                         const std::filesystem::path& url);

// What a lossy delivery came out at, measured on the decoded file.
struct DeliveredLevel {
    double loweredDB = 0;  // taken off the level to hold the ceiling (0: nothing; below 0: raised)
    std::optional<LoudnessMeasurement> measured;  // none where the file was not measured
    int encodings = 0;     // how often the file was encoded (0: not measured)
    // The decoded file peaks at most 0.1 dB under its ceiling: the ceiling,
    // not the encoder, holds its level.
    bool ceilingHolds = false;
};

// Converts one input file into one output file by the plan, through the one
// writer chooseConversionWriter names. Sends the note of replaced non-finite
// samples on every way out, also before an error. Throws AudioExportError,
// the writers' own errors, MediaError when the input cannot be probed, and
// CancellationError for a stop before a writer started. A lossy file with a
// loudness target is measured as written; under a true-peak ceiling it is
// encoded again at other levels (three encodings at most, see
// holdUnderLossyCeiling; the last two side by side, or one after the other
// where the encoder itself works on several threads: MP3, and AAC, whose
// segments each encoding after the first takes from the ones before where
// their samples are the same) and the best that
// decodes under it delivered; returns what it delivered.
DeliveredLevel convert(const ConvertParameters& parameters);
// Whether convert may encode the plan's file again at another level.
bool mayLowerForPeaks(const AudioConversionPlan& plan);
// Whether convert measures the file it wrote: a lossy one with a loudness target.
bool measuresAfterWriting(const AudioConversionPlan& plan);
// Where in the writer's progress (0...1) encoding `pass` (0: the first) of the
// plan's file stands at `fraction` of its writing, or of its measurement: a
// file under a ceiling gives each of its three possible encodings a third,
// its writing first; a file measured once the whole; any other file `fraction`.
double lossyPassProgress(const AudioConversionPlan& plan, int pass, double fraction, bool measuring);
// The decoded file as the ceiling is held to: loudness as every file is
// measured, the true peak by the high-precision meter; its length where
// `length` is given. On a media I/O lane; throws as the track reader and the
// meter do.
struct DecodedLength {
    std::int64_t frames = 0;
    double sampleRate = 0;
    int channels = 0;
};
// With `overs`, the decoded samples beyond full scale are counted there on the way.
LoudnessMeasurement measureDecoded(const std::filesystem::path& file, std::stop_token stop = {},
                                   const std::function<void(double)>& progress = {}, DecodedLength* length = nullptr,
                                   KappungsZaehler* overs = nullptr);
// Tells what a written lossy file holds beyond full scale as it decodes
// ("hint.job.samplesBeyondFullScale", nothing where it holds none): its
// filters round off a lone spike the encoder was handed, which no player then
// clips. On a media I/O lane; throws as the track reader does.
void reportKeptBeyondFullScale(const std::filesystem::path& file, const ExportNoteHandler& note, std::stop_token stop);

// Writes the plan's file anew to `to`, its level lowered by `loweredDB` in all
// (raised for a negative figure) and `passages` lowered further, telling `progress` its writing's fraction
// (0...1) and stopping on `stop`; throws as the writer does. `decoded` is
// the first encoding's length, rate and channels as decoded. Where it drew a
// passage again, it sets the depth it delivered it at (PassageTrim::drawnDB).
using LossyEncoder =
    std::function<void(double loweredDB, PassageTrims& passages, const DecodedLength& decoded,
                       const std::filesystem::path& to, std::stop_token stop, const std::function<void(double)>& progress)>;
// How the encoder cuts sound at a sample rate into segments encoded each on
// its own (SegmentedEncoder); none where it encodes in one piece.
using SegmentsAt = std::function<std::optional<SegmentLayout>(double sampleRate)>;

// Holds a lossy file written by the plan under its true-peak ceiling, wherever
// its sound was encoded (a delivery file, the sound track of a movie):
// measures `written` decoded and, while it peaks over, or peaks more than
// 0.1 dB under while its target is unmet, has `encode` write it anew at
// another level (never past the target), three encodings in all. The second
// and third levels come from the first encoding's overshoot: one aims at the
// middle of the window under the ceiling, the other hedges (lower by the jump
// a codec's decoded peaks take between encodings, or half a raise). They are
// encoded one after the other, each under a registered working name beside
// `written`, the third only when the second did not settle, and aimed from
// the first two: each learns from the one before, and a second that settles
// needs no third.
// Where an encoding went over in a few passages of sound the encoder cuts
// into segments of its own (`segmentsAt`), and the rest of it peaks within
// the window, the next keeps its level and lowers those passages alone
// (planPassageTrims), or where they lie inside segments' bodies, only the
// stretches that went over (planPassagesInBodies), encoded again around them
// alone (the encoder recalls the rest). Where the rest peaks under the window
// and the passages over it by no more than a codec's jump, the second is
// aimed from the rest instead, and its passages that go over are lowered so.
// Should a passage still go over, the level is lowered as a whole after all.
// Where nothing held, the last is aimed under the window by the jump the
// codec showed; should it jump further, a fourth allows for its hedge too,
// rather than fail the delivery. The best
// that held, one that settles before one that does not, (the loudest, up to the target) is put in
// place of `written`, the others removed, also on a stop or an error. Notes
// what it did and the peak delivered; returns the level delivered and the
// measurement of the file as it stands (none for a plan that measures nothing).
// `progress` gets the encodings' and measurements' share of the writer's
// progress (lossyPassProgress). Throws AudioExportError: failed when no
// encoding holds or a file cannot be read back, cancelled on a stop; the
// writer's own errors pass.
// `drawsPassages` says the encoder draws the stretches it encodes anew
// around passages until they peak within the window (passageDrawJudges),
// for sound that decodes to one or two channels: a passage inside a body
// over by a little is then lowered whatever the rest peaks at, and where the
// best that held peaks under the window short of its target, the last
// encoding raises its highest pieces in bodies into the window
// (planRaisedPieces).
// `onPass` is told the pass (2 …) of each encoding again when it starts, of
// how many it may take (the pass itself for a fourth), and 0 once the file is
// through. `tellsKeptOvers`: the first encoding was handed samples beyond
// full scale, and the decode that measures it tells `note` what it keeps of
// them before anything else.
// `copiedAtGain` names the factor every decoded sample of an encoding written
// to a path is the first's times, where it is a copy of the first at another
// gain: it is measured from the first's decode, to the same figures, without
// being decoded itself.
// `onFirstMeasured` is told the first encoding's measurement once it is
// read, and whether more encodings follow it.
using CopiedAtGain = std::function<std::optional<float>(const std::filesystem::path& to)>;
using FirstMeasured = std::function<void(const LoudnessMeasurement& first, bool more)>;
DeliveredLevel holdUnderLossyCeiling(const AudioConversionPlan& plan, const std::filesystem::path& written,
                                     const ExportNoteHandler& note, std::stop_token stop,
                                     const LossyEncoder& encode,
                                     const std::function<void(double)>& progress = {},
                                     const SegmentsAt& segmentsAt = {}, const EncodingPassHandler& onPass = {},
                                     bool drawsPassages = false, bool tellsKeptOvers = false,
                                     const CopiedAtGain& copiedAtGain = {}, const FirstMeasured& onFirstMeasured = {});
// Holds a file under its true-peak ceiling by its sound as written, where the
// writing may take it past the level its gain was set for (8-bit rounding; a
// movie's sound resampled, cut and faded to its picture): while `measured`
// (its reading as measureDecoded reads it) passes `ceiling` by more than
// `toleranceDB`, `writeAt` writes it anew to `to`, lowered by `loweredDB` in
// all, aimed a little under the ceiling, which then takes its place (three
// writings at most). Returns the lowering and the reading of the file that
// stands; throws as the writer and measureDecoded do.
using WrittenAgain = std::function<void(double loweredDB, const std::filesystem::path& to)>;
DeliveredLevel holdWrittenUnderCeiling(double ceiling, double toleranceDB, const std::filesystem::path& written,
                                      const LoudnessMeasurement& measured, std::stop_token stop,
                                      const WrittenAgain& writeAt);
// A limited lossy delivery weighed against the plain gain under the same
// ceiling: on sparse material the limiter squashes the hits, and the codec's
// peaks on what it lets out can hold the file far under what the source at a
// plain gain delivers. `limited` writes the limited file to `written`; where
// it ends short of its target, `plain` writes the plain gain's, held as the
// plain road holds it, under a working name it is given, and where that is
// louder by more than 0.09 LU it stands in `written` instead. Each road's notes are held back
// and only the published one's told (also on an error, the road's so far).
// A plain road that cannot be held leaves the limited file; a stop and
// other errors pass. Without `plain`, or for another plan, `limited` alone.
// `beside`: the plain file is written on a thread of its own while the
// limited one is, once the limited road tells its first encoding short of
// its target or followed by more (`first`, which a road may leave untold),
// or from the start where `shortForeseen`; it is stopped (by the token it
// is handed) once the limited file reaches its target or fails. What is
// published and told is what the one after the other gives. Otherwise the
// plain file is written after. The road is told whether it runs beside the
// other (`alongside`).
struct WeighedDelivery {
    DeliveredLevel delivered;
    bool plain = false;  // the plain gain's file was published
};
using WeighedRoad = std::function<DeliveredLevel(const std::filesystem::path& to, const ExportNoteHandler& note,
                                                 std::stop_token stop, const FirstMeasured& first, bool alongside)>;
WeighedDelivery louderOfLimitedAndPlain(const AudioConversionPlan& plan, const std::filesystem::path& written,
                                        const ExportNoteHandler& note, const WeighedRoad& limited,
                                        const WeighedRoad& plain, std::stop_token stop = {}, bool beside = false,
                                        bool shortForeseen = false);
// The linear factor of a lowering by `loweredDB`.
float loweringFactor(double loweredDB);
// A loudness outcome told before writing, as delivered: the level and true
// peak the decoded file measured, and a gain lowered to hold the ceiling.
LoudnessOutcome deliveredOutcome(LoudnessOutcome outcome, const DeliveredLevel& delivered);

}  // namespace tarvello::AudioExporter
