#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvello::testing {

// Result of a child process run to its end (or stopped at its time-out).
struct ToolRun {
    int exitCode = -1;  // -1 when it was killed or could not start
    bool timedOut = false;
    std::string output;  // stdout and stderr together
};

// Runs a program with an argument vector (no shell), in its own process group,
// killing it when it outlives the time-out.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Debian's ffmpeg command-line tool.
std::filesystem::path ffmpegTool();

// Runs ffmpeg with "-hide_banner -loglevel error -y" and the given arguments;
// fails the current test (ADD_FAILURE) with its output when it does not succeed.
bool runFFmpeg(const std::vector<std::string>& arguments);

// What ffmpeg says at warning level while it demuxes and decodes every stream of
// a file to nothing (guessing no channel layouts): empty for a file it reads
// cleanly. Its note on every frame-wrapped OP-Atom MXF file is left out: such a
// file names a second essence container, the only thing that takes ffmpeg off
// reading OP-Atom as one clip-wrapped element.
std::string ffmpegReadComplaints(const std::filesystem::path& file);

// What ffmpeg's ebur128 filter reports in its summary (one run): the
// integrated loudness, and the true peak in dBTP.
struct FFmpegLoudness {
    double integratedLUFS = 0;
    double truePeakDBTP = 0;
};
std::optional<FFmpegLoudness> ffmpegLoudness(const std::filesystem::path& file);

// The header a coded WAV's bytes stand under: the 16-bit stereo one they are
// made for, or one that states other samples for the same bytes.
enum class CodedWavHeader { stereo16, mono32, stereo24, sixChannels8, extensible32Valid16 };

// Compressed sound carried in the samples of a WAV, as a capture or a disc
// leaves it: AC-3 or DTS of a tone, as IEC 61937 bursts or as raw words.
struct CodedWavRecipe {
    std::string encoder;  // "ac3" or "dca"
    bool bursts = true;   // IEC 61937 bursts; false: the coded words themselves
    int sampleRate = 48000;
    double seconds = 3;
    CodedWavHeader header = CodedWavHeader::stereo16;
    int channels = 2;  // 2 or 6 (5.1)
    std::string name() const;
};
// Both codecs, in bursts and raw, at 44.1 and 48 kHz, under the 16-bit
// stereo header; and their bursts at 48 kHz under every other header.
std::vector<CodedWavRecipe> codedWavKinds();
// Makes the WAV through ffmpeg; false (with a test failure) when it cannot.
bool makeCodedSoundWav(const std::filesystem::path& wav, const CodedWavRecipe& recipe);

// A description of a small generated media file. The container follows the
// file name's extension (.wav, .aif, .mov, .mp4, .mxf, .m4a, .mp3, .flac ...).
struct FixtureRecipe {
    // Sound: none when audioCodec is empty.
    std::string audioCodec = "pcm_s16le";
    int sampleRate = 48000;
    int channels = 2;
    std::int64_t frames = 4800;  // exact number of sample frames

    // Pictures: none when videoCodec is empty.
    std::string videoCodec;
    int width = 64;
    int height = 48;
    std::string frameRate = "25";
    int videoFrames = 5;
    std::string pixelFormat;             // encoder's default when empty
    std::vector<std::string> videoExtra; // extra output arguments (profiles, tags)
    int rotation = 0;                    // clockwise degrees written as display matrix
    std::string timecode;                // e.g. "01:00:00:00"
    std::string videoFilter;             // more picture filters, e.g. "setparams=color_primaries=bt709"
};

// A picture-only recipe for the given codec.
FixtureRecipe pictureRecipe(std::string videoCodec);
// Picture-only DNxHR LB, 8-bit 4:2:2, at the smallest raster its encoder takes.
FixtureRecipe dnxQuickTimeRecipe(int frames = 3);

// Makes the file through ffmpeg: a deterministic tone per channel (each channel
// its own frequency) and a moving test picture.
void makeMediaFixture(const std::filesystem::path& path, const FixtureRecipe& recipe);

// Appends mastering display (BT.2020 primaries, D65, 1000 / 0.005 cd/m2) and
// content light level (MaxCLL 1000, MaxFALL 400) boxes to the first picture
// sample description of a QuickTime file whose movie box follows its media.
void addMasteringDisplay(const std::filesystem::path& path);
// Whether ffprobe reads just those from a movie's first picture; without
// `lightLevels`, the mastering display alone, and no light levels.
bool statesMasteringDisplay(const std::filesystem::path& movie, bool lightLevels = true);
// MXF copies of a 25 fps QuickTime DNx master: `ours` by the program's own
// DNx MXF conversion, `ffmpegs` by ffmpeg's MXF muxer (which states no pixel
// shape, shown part or light levels of DNx, only the mastering display).
void makeMXFCopies(const std::filesystem::path& master, const std::filesystem::path& ours,
                   const std::filesystem::path& ffmpegs);
// Appends a clean aperture box ('clap') of the given size, likewise, its
// centre that many pixels right of and below the picture's (centred by default).
void addCleanAperture(const std::filesystem::path& path, int width, int height, int right = 0, int down = 0);
// The same with the box's eight fields as they are stored (width, height and
// the two offsets, each as numerator and denominator), damaged ones too.
void addCleanApertureFields(const std::filesystem::path& path, const std::array<std::int32_t, 8>& fields);
// The part of a picture that is shown as mediainfo reads it: a QuickTime
// movie's clean aperture, "width x height" ("x" when none); an MXF file's
// display rectangle, "width x height+x+y" (its raster, "++", when all of it).
std::string shownPictureArea(const std::filesystem::path& movie);

// Writes a rotation into the display matrix of the first track header of a
// QuickTime or MP4 file (the picture's track in the fixtures above).
void setQuickTimeRotation(const std::filesystem::path& path, int clockwiseDegrees);

// Writes a PCM WAV file directly from interleaved integer samples (16, 24 or 32
// bits, little-endian, packed), so tests know every sample value.
void writePCMWav(const std::filesystem::path& path, int sampleRate, int channels, int bits,
                 const std::vector<std::int32_t>& samples);

// Deterministic integer samples that use the whole range of `bits`, including
// both extremes.
std::vector<std::int32_t> rampSamples(std::int64_t frames, int channels, int bits);

// An MXF file written with the bridge's own DNx encoder and MXF writer.
struct DNxMXFRecipe {
    int width = 256;
    int height = 144;
    int fpsNum = 25;
    int fpsDen = 1;
    int frames = 5;
    int profile = 0;  // automatic
    // Sound (none when channels is 0): packed little-endian samples, laid out per picture.
    int channels = 0;
    int bits = 24;
    std::vector<std::int32_t> samples;  // interleaved; padded with silence to the pictures' length
    std::string timecode;
    int primaries = 2, transfer = 2, matrix = 2;
};
// Returns the DNx frames written, in order (empty on failure, with a test failure).
std::vector<std::vector<std::uint8_t>> makeDNxMXF(const std::filesystem::path& path, const DNxMXFRecipe& recipe);

// Frames of the test picture from the bridge's DNx encoder (automatic profile, 25/1).
std::vector<std::vector<std::uint8_t>> encodeDNxFrames(int width, int height, int count, int firstFrame = 0);
// The DNx packets of a file as the bridge's packet reader hands them out.
std::vector<std::vector<std::uint8_t>> readDNxPackets(const std::filesystem::path& path);
// The compression ID of a VC-3 frame header; -1 for a frame too short to hold one.
int dnxCompressionID(const std::vector<std::uint8_t>& frame);
// Writes ready DNx frames back to back: a raw DNx stream (".dnxhd"), which,
// unlike MXF, may change raster or profile between frames.
void writeRawDNxStream(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& frames);

// Fills a 4:2:2 planar 8-bit picture with a horizontal luma ramp over flat chroma.
void fillTestPicture(int width, int height, int frame, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& cb,
                     std::vector<std::uint8_t>& cr);

// Copies the first `bytes` bytes of a file (a torn download or an aborted write).
void truncateCopy(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t bytes);

// The containers a cut copy of uncompressed sound comes in, as ffmpeg writes them.
enum class CutContainer { wav, rf64, aifc, w64 };
// A 48 kHz copy of the 16-bit WAV `whole` in `container` (16-bit WAV, 24-bit
// RF64, float AIFF-C, 16-bit Wave64) cut after `keptFrames` whole frames and one byte more,
// its header still stating all of `whole`'s frames.
void writeCutCopy(const std::filesystem::path& whole, const std::filesystem::path& to, CutContainer container,
                  std::int64_t keptFrames);

// A DNx MXF of `frames` pictures at 25 fps with sound, as a writer that cannot
// seek back leaves it: its header stays open and states no duration.
void makeOpenDNxMXF(const std::filesystem::path& path, int frames);
// The offset of an MXF file's footer partition pack, to cut it just before; 0 without one.
std::uintmax_t mxfFooterOffset(const std::filesystem::path& path);
// Sets the length of the slice count in every index table segment of an MXF
// file to zero: the demuxer then loses its first picture and the rest move up one.
void damageMXFIndex(const std::filesystem::path& path);
// Sets the size of every sample of a QuickTime movie's first track (the picture
// in the recipes here) to zero, or of the samples named (from 0), the samples
// themselves still counted.
void zeroPictureSampleSizes(const std::filesystem::path& movie, const std::vector<std::uint32_t>& samples = {});

// The bytes this process has read so far, as the kernel counts them (rchar).
std::int64_t bytesReadSoFar();

// Overwrites `count` bytes at `offset` with a fixed pattern of noise.
void corruptBytes(const std::filesystem::path& path, std::uintmax_t offset, std::uintmax_t count);

// ADTS AAC of one second with `firstChannels`, followed by one second with
// `secondChannels`, as a broadcast capture that switches between 2.0 and 5.1.
void makeChannelSwitchADTS(const std::filesystem::path& path, int firstChannels, int secondChannels);

// The sound of a 48 kHz stereo 24-bit WAV as SMPTE 302M PCM in an MPEG transport
// stream; the muxer starts its timestamps at 1.4 s.
void makeTransportStreamFromWav(const std::filesystem::path& wav, const std::filesystem::path& ts);

// A 16-bit WAV whose header claims any rate, with `frames` frames of a sine at
// `levelDB` dBFS and `hz` (a frequency relative to the claimed rate).
void writeSineWav(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
                  double levelDB, double hz);

// A small H.264 movie at 25 fps whose first `head` and last `tail` of its
// head + content + tail frames are black, with a tone that is silent under the black.
std::filesystem::path blackEdgedMovie(const std::filesystem::path& path, int head, int content, int tail);

// A phone picture (H.264, 320 × 180, no sound) whose rate changes: 0.5 s of
// black at 30 fps, a second of picture at 30, then a second of black at 15.
std::filesystem::path rateChangingBlackEdgedMovie(const std::filesystem::path& path);

// A QuickTime movie of `picture`'s first picture track, copied as it is, with
// a tone as its sound that starts `lead` seconds before the first picture and
// runs `past` seconds beyond the picture's end: the picture stands behind an
// empty edit of `lead` seconds.
std::filesystem::path withSoundAround(const std::filesystem::path& picture, const std::filesystem::path& movie,
                                      double lead, double past);

// The sample descriptions of a movie's first picture track, in order: each
// one's type ("hvc1") and its boxes (whole, header included) by type; a test
// failure when their count is not the one the file states.
struct SampleDescription {
    std::string type;
    std::map<std::string, std::string> boxes;
};
std::vector<SampleDescription> pictureSampleDescriptions(const std::filesystem::path& movie);

// The packets of a movie's picture track (counted from 0) at which FFmpeg's
// reader hands the decoder another sample description's set-up.
std::vector<int> describedAnewAt(const std::filesystem::path& movie);

// Rewrites the 32-bit chunk offsets ('stco') of a movie's first picture track
// as 64-bit ones ('co64'), as a movie past 4 GB has them; its movie box must
// be its last box.
void widenChunkOffsets(const std::filesystem::path& movie);

// Debian's ffprobe and mediainfo command-line tools.

std::filesystem::path ffprobeTool();
std::filesystem::path mediainfoTool();

// What ffprobe reports of a file's streams and format, as its JSON ("streams",
// "format"; frame counts included), or a test failure and null.
nlohmann::json probeMedia(const std::filesystem::path& path);
// The stream side data ffprobe reads from a movie's first picture, by type
// ("Mastering display metadata", "Content light level metadata").
std::map<std::string, nlohmann::json> pictureSideData(const std::filesystem::path& movie);
// One field of the n-th stream of a kind ("video", "audio", "data") in such a
// report, as text ("tags.timecode" for a tag); empty when absent.
std::string streamField(const nlohmann::json& probe, const std::string& kind, int n, const std::string& field);
// mediainfo's value of one field ("Video;%Format%", "Other;%TimeCode_FirstFrame%").
std::string mediaInfoField(const std::filesystem::path& path, const std::string& inform);
// The mean RGB peak signal-to-noise ratio in dB of the first pictures of `test`
// against those of `reference`, both brought to RGB by ffmpeg as their streams
// state their range and matrix, `test` scaled to `width` x `height`; 0 when it
// cannot be measured, 100 for identical pictures.
double rgbPSNR(const std::filesystem::path& test, const std::filesystem::path& reference, int width, int height);

// One line per packet of the selected stream, copied as it is stored: time
// stamps, duration, size and MD5 of the bytes.
std::vector<std::string> packetDigests(const std::filesystem::path& path, const std::string& selector);

}  // namespace tarvello::testing
