/*
 * Runs real conversions and checks the written files with tools that are independent of the
 * exporter, apart from the first test, which only asks the writer-choice and progress functions
 * for their answers. A test generates a source in the fixture's temporary folder, gets a request
 * from parameters(), passes it to convert() and then inspects the output file. The request's
 * callbacks append to notes_ and progress_, which keep growing across conversions within one test,
 * so a test that counts entries after a second run has to clear them first. Two tests call
 * writeWithAssetWriter() directly and therefore fill in file type and metadata themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stop_token>

#include "Media/DownmixFixtures.h"
#include "Export/ExportConversionSupport.h"
#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/SamplePump.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using namespace tarvello::AudioExporter;
using Kind = AudioConversionPlan::Codec::Kind;

// With no bit depth the plan asks for the source's own format, which is what the "kept" rows of
// the writer table rely on. The sample rate stays unset too; a test that wants one sets it on the
// returned plan.
AudioConversionPlan pcmPlan(std::optional<std::int64_t> bits, bool isFloat = false,
                            std::string_view fileType = AudioConversionPlan::fileTypeWAVE) {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = bits;
    plan.pcmIsFloat = isFloat;
    plan.fileTypeRaw = std::string(fileType);
    return plan;
}

AudioConversionPlan aacPlan(std::int64_t kbps) {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::aac(kbps);
    plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeAppleM4A);
    return plan;
}

// The bytes of the first "data" chunk of a RIFF file.
std::vector<std::uint8_t> dataChunk(const std::vector<std::uint8_t>& riff) {
    // The chunk list begins after the 12 bytes of "RIFF", the overall size and the form type.
    std::size_t at = 12;
    // A chunk header takes 8 bytes, so the loop ends once fewer remain. The end of the returned
    // range is limited to the file size, so a size field larger than the file cannot push it past
    // the buffer.
    while (at + 8 <= riff.size()) {
        const std::uint32_t size = le32At(riff, at + 4);
        if (std::memcmp(&riff[at], "data", 4) == 0)
            return {riff.begin() + std::ptrdiff_t(at + 8),
                    riff.begin() + std::ptrdiff_t(std::min<std::size_t>(riff.size(), at + 8 + size))};
        // Chunks are padded to an even length and the pad byte is not counted in the size: a
        // 5-byte chunk at offset 12 is followed by one at 12 + 8 + 5 + 1 = 26.
        at += 8 + size + (size & 1);
    }
    return {};
}

SourceStreamDescription pcmFormat(int bits, bool isFloat = false, int channels = 2, double rate = 48000) {
    return {rate, true, isFloat, bits, channels};
}

// Each kind of source and plan reaches the writer the conversion promises.
TEST(ConversionWriterChoice, SourcesAndPlansReachTheirWriter) {
    // One row of the table: the plan and the circumstances of a conversion, with the writer they
    // must lead to. The stream rate is optional because a source without a stream description has
    // none.
    struct Case {
        const char* what;
        AudioConversionPlan plan;
        std::optional<SourceStreamDescription> probed;
        bool sourceGiven = false;
        bool processing = false;
        double target = 48000;
        std::optional<double> stream = 48000;
        ConversionWriter expected;
    };
    auto aiff = pcmPlan(16, false, fileTypeAIFF);
    // The rate named here equals the source's own. Naming it at all is enough to rule out the
    // plain copy, as the row using this plan shows.
    auto rated = pcmPlan(std::nullopt);
    rated.sampleRate = 48000;
    // The first row is the one case that ends in pcmCopy, and the five rows after it each change a
    // single condition of it: processing, an intermediate source, another stream rate, a rate in
    // the plan, six channels. Likewise "16 to 16 bits" goes to the asset writer until a new rate
    // or processing turns it into integerWAV. A new condition in the choice needs a row that
    // differs from its neighbour in that point alone.
    const std::vector<Case> cases{
        {"32-bit integer stereo kept", pcmPlan(std::nullopt), pcmFormat(32), false, false, 48000, 48000,
         ConversionWriter::pcmCopy},
        {"32-bit integer with processing", pcmPlan(std::nullopt), pcmFormat(32), false, true, 48000, 48000,
         ConversionWriter::assetWriter},
        {"32-bit integer from an intermediate", pcmPlan(std::nullopt), pcmFormat(32), true, false, 48000, 48000,
         ConversionWriter::assetWriter},
        {"32-bit integer, stream rate differs", pcmPlan(std::nullopt), pcmFormat(32), false, false, 48000, 44100,
         ConversionWriter::assetWriter},
        {"32-bit integer, plan names the rate", rated, pcmFormat(32), false, false, 48000, 48000,
         ConversionWriter::assetWriter},
        {"32-bit integer 5.1", pcmPlan(std::nullopt), pcmFormat(32, false, 6), false, false, 48000, 48000,
         ConversionWriter::assetWriter},
        {"24 to 16 bits", pcmPlan(16), pcmFormat(24), false, false, 48000, 48000, ConversionWriter::integerWAV},
        {"float to 24 bits", pcmPlan(24), pcmFormat(32, true), false, false, 48000, 48000,
         ConversionWriter::integerWAV},
        {"16 to 16 bits", pcmPlan(16), pcmFormat(16), false, false, 48000, 48000, ConversionWriter::assetWriter},
        {"16 to 16 bits, new rate", pcmPlan(16), pcmFormat(16), false, false, 44100, 48000,
         ConversionWriter::integerWAV},
        {"16 to 16 bits with processing", pcmPlan(16), pcmFormat(16), false, true, 48000, 48000,
         ConversionWriter::integerWAV},
        {"float kept", pcmPlan(std::nullopt), pcmFormat(32, true), false, false, 48000, 48000,
         ConversionWriter::floatWAV},
        {"PCM into AIFF", aiff, pcmFormat(24), false, true, 48000, 48000, ConversionWriter::assetWriter},
        {"no stream description", pcmPlan(24), std::nullopt, false, false, 48000, std::nullopt,
         ConversionWriter::assetWriter},
        {"AAC", aacPlan(256), pcmFormat(24), false, false, 48000, 48000, ConversionWriter::assetWriter},
        {"G.711", [] { auto p = pcmPlan(16); p.codec = AudioConversionPlan::Codec::g711aLaw(); return p; }(),
         pcmFormat(16), false, false, 48000, 48000, ConversionWriter::assetWriter},
    };
    for (const auto& c : cases) {
        // The description is passed twice, and the rate after the target is fixed at 48000, so a
        // row with a 44100 target stands for a rate change.
        WriterChoice choice{c.probed, c.probed, c.sourceGiven, c.processing, false, c.target, 48000, c.stream};
        EXPECT_EQ(chooseConversionWriter(c.plan, choice), c.expected) << c.what;
    }
    // Same as the first row of the table except for the fifth value, which is false throughout the
    // table. Setting it is enough to leave the copy even though processing is still false.
    WriterChoice gain{pcmFormat(32), pcmFormat(32), false, false, true, 48000, 48000, 48000};
    EXPECT_EQ(chooseConversionWriter(pcmPlan(std::nullopt), gain), ConversionWriter::assetWriter);
    // The choice is left at its defaults and the plan still names WAVE, so the codec alone has to
    // decide for these four.
    for (auto codec : {AudioConversionPlan::Codec::flac(), AudioConversionPlan::Codec::opus(128),
                       AudioConversionPlan::Codec::oggVorbis(128), AudioConversionPlan::Codec::mp3(128)}) {
        auto plan = pcmPlan(std::nullopt);
        plan.codec = codec;
        EXPECT_EQ(chooseConversionWriter(plan, WriterChoice{}),
                  codec.kind == Kind::mp3 ? ConversionWriter::mp3 : ConversionWriter::openAudio);
    }
    // Earlier stages take the front part of the scale: 35 % after a measurement, 20 % after the
    // inserts. With both, 0.5 becomes 0.2 + 0.8 * (0.35 + 0.65 * 0.5) = 0.74; with the measurement
    // alone 0.35 + 0.65 * 0.5 = 0.675, with the inserts alone 0.2 + 0.8 * 0.5 = 0.6.
    EXPECT_DOUBLE_EQ(mappedProgress(0.5, true, true), 0.74);
    EXPECT_DOUBLE_EQ(mappedProgress(0.5, true, false), 0.675);
    EXPECT_DOUBLE_EQ(mappedProgress(0.5, false, true), 0.6);
    EXPECT_DOUBLE_EQ(mappedProgress(1.0, true, true), 1.0);
}

using ConversionTest = ConversionFixture;

// 16- and 24-bit sources to their own depth and rate, and 32-bit integer
// through the copy, keep every sample; the progress ends at exactly 1.0 on
// the caller's scale.
TEST_F(ConversionTest, UnprocessedPCMIsBitExact) {
    for (int bits : {16, 24, 32}) {
        SCOPED_TRACE(bits);
        auto source = ramp("in" + std::to_string(bits) + ".wav", 48000, 2, bits, 24011);
        // The 32-bit source must go without a bit depth, because the copy is chosen for a plan
        // that keeps the source's format. The frame count 24011 is no multiple of a power-of-two
        // block, so a dropped or padded last block would show.
        auto p = parameters(source, "out" + std::to_string(bits) + ".wav",
                            pcmPlan(bits == 32 ? std::nullopt : std::optional<std::int64_t>(bits)));
        // Claims that both earlier stages have run, so the reported progress has to start in the
        // remaining part of the scale.
        p.afterMeasurement = p.afterInserts = true;
        // The fixture collects progress over all three depths; without clearing, front() would
        // still be the first conversion's value.
        progress_.clear();
        convert(p);
        EXPECT_EQ(dataChunk(fileBytes(p.destination)), dataChunk(fileBytes(source)));
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), 1.0);
        // This is the mapped value of zero work done, 0.48. The final value is compared exactly,
        // so rounding in the mapping may not leave it just below 1.0.
        EXPECT_GE(progress_.front(), 0.2 + 0.8 * 0.35);
        EXPECT_EQ(ffprobeFrames(p.destination), 24011);
    }
    // The 32-bit copy has the 68-byte extensible header.
    auto copied = fileBytes(dir_ / "out32.wav");
    ASSERT_GE(copied.size(), 68u);
    EXPECT_EQ(copied[20] | copied[21] << 8, 0xFFFE);
    // The header is 12 bytes of RIFF start, 8 + 40 of the format chunk and 8 of the data chunk
    // header, which puts the data size at offset 64. It must cover everything after byte 68: 24011
    // frames * 2 channels * 4 bytes = 192088.
    EXPECT_EQ(le32At(copied, 64), copied.size() - 68);
    EXPECT_TRUE(notes_.empty());
}

// AIFF at 16 and 24 bits and AIFF-C float, read by sox with the input's
// frames; a 16-bit AIFF of a 16-bit source holds the very samples.
TEST_F(ConversionTest, AIFFAndAIFCReadBackBySox) {
    auto source = ramp("in.wav", 44100, 2, 16, 22050);
    struct Case { std::optional<std::int64_t> bits; bool isFloat; const char* encoding; };
    for (const Case& c : {Case{16, false, "Signed Integer PCM"}, Case{24, false, "Signed Integer PCM"},
                          Case{32, true, "Floating Point PCM"}}) {
        SCOPED_TRACE(c.encoding);
        auto p = parameters(source, "out" + std::to_string(*c.bits) + ".aif", pcmPlan(c.bits, c.isFloat, fileTypeAIFF));
        // The 16-bit file is left unprocessed because its samples are compared with the source
        // below; the other two depths are written with processing required.
        p.requiresProcessing = c.bits != 16;
        convert(p);
        EXPECT_EQ(soxFrames(p.destination), 22050);
        auto info = toolOutput({"/usr/bin/soxi", p.destination.string()});
        EXPECT_NE(info.find(c.encoding), std::string::npos) << info;
        EXPECT_NE(info.find(std::to_string(*c.bits) + "-bit"), std::string::npos) << info;
    }
    // Bytes 8 to 11 hold the form type. Floating point samples need the AIFF-C form, since plain
    // AIFF only describes integers.
    auto bytes = fileBytes(dir_ / "out32.aif");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "AIFC");
    // sox's 16-bit little-endian view of the AIFF equals the source's samples.
    ASSERT_TRUE(runTool({"/usr/bin/sox", (dir_ / "out16.aif").string(), "-t", "raw", "-e", "signed", "-b", "16",
                         "-L", (dir_ / "back.raw").string()})
                    .exitCode == 0);
    EXPECT_EQ(fileBytes(dir_ / "back.raw"), dataChunk(fileBytes(source)));
}

// AAC-LC in M4A: ffprobe, mediainfo and the media layer agree on codec,
// profile, rate and the exact length; no encoder name is in the file; a 5.1
// source is folded to stereo and a mono source stays mono.
TEST_F(ConversionTest, AACInM4AKeepsTheExactLength) {
    struct Case { int rate; int channels; std::int64_t frames; int outChannels; };
    // None of the lengths is a multiple of the 1024 frames in an AAC-LC packet (48123 is 46
    // packets and 1019 frames), so the exact count is only reached if padding is excluded from the
    // playable length. The channel counts differ because they also name the files.
    for (const Case& c : {Case{48000, 2, 48000 + 123, 2}, Case{44100, 1, 30000, 1}, Case{48000, 6, 24000, 2}}) {
        SCOPED_TRACE(c.channels);
        auto source = tone("tone" + std::to_string(c.channels) + ".wav", c.rate, c.channels, c.frames);
        auto p = parameters(source, "out" + std::to_string(c.channels) + ".m4a", aacPlan(192));
        convert(p);
        auto probe = probeMedia(p.destination);
        EXPECT_EQ(streamField(probe, "audio", 0, "codec_name"), "aac");
        EXPECT_EQ(streamField(probe, "audio", 0, "profile"), "LC");
        EXPECT_EQ(streamField(probe, "audio", 0, "sample_rate"), std::to_string(c.rate));
        EXPECT_EQ(streamField(probe, "audio", 0, "channels"), std::to_string(c.outChannels));
        EXPECT_EQ(countAudioFrames(p.destination), c.frames);
        EXPECT_EQ(mediaInfoField(p.destination, "Audio;%Format%"), "AAC");
        EXPECT_EQ(mediaInfoField(p.destination, "Audio;%Format_AdditionalFeatures%"), "LC");
        const double ms = std::stod(mediaInfoField(p.destination, "Audio;%Duration%"));
        // Allows one millisecond around the computed length, for example 48123 frames at 48000 Hz
        // = 1002.56 ms.
        EXPECT_NEAR(ms, 1000.0 * double(c.frames) / c.rate, 1.0);
        auto bytes = fileBytes(p.destination);
        // libavformat's signature in the files it writes. The whole file is searched, so it may
        // not appear in any atom.
        const std::string library = "Lavf";
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), library.begin(), library.end()), bytes.end());
    }
}

// Tags and the cover land in the M4A as its own atoms.
TEST_F(ConversionTest, M4ATagsAndCoverReadByAtomicParsley) {
    auto source = tone("tone.wav", 48000, 2, 9600);
    AssetWriterParameters p;
    p.source = source;
    p.destination = dir_ / "tagged.m4a";
    p.plan = aacPlan(128);
    p.fileType = std::string(AudioConversionPlan::fileTypeAppleM4A);
    // No conversion step derives the rates here, so the test supplies both.
    p.sampleRate = p.aacSampleRate = 48000;
    SourceTags tags = everyTag();
    p.metadata.texts = {{"title", *tags.title}, {"artist", *tags.artist}, {"album", *tags.album},
                        {"genre", *tags.genre}, {"date", *tags.year}};
    p.metadata.cover = *tags.artwork;
    writeWithAssetWriter(p);
    auto listing = toolOutput({"/usr/bin/AtomicParsley", p.destination.string(), "-t"});
    for (const char* expected : {"\xC2\xA9nam\" contains: Grüße aus Köln", "\xC2\xA9" "ART\" contains: Ørsted Ensemble",
                                 "\xC2\xA9" "alb\" contains: Album", "\xC2\xA9" "day\" contains: 2024", "covr\" contains: 1 piece of artwork"})
        EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
    // This atom names the encoding tool, and none may be written.
    EXPECT_EQ(listing.find("\xC2\xA9too"), std::string::npos) << listing;
    EXPECT_EQ(countAudioFrames(p.destination), 9600);
}

// A 5.1 source read into two channels goes through the Lo/Ro fold of its
// recognised layout: centre and surrounds at -3 dB, no LFE.
TEST_F(ConversionTest, MultichannelSourceFoldsLoRo) {
    // Every channel has its own constant level, so a swapped or wrongly weighted channel changes
    // the sums. The fourth, 0.4, is the LFE and must not contribute.
    const std::vector<float> levels{0.1f, 0.2f, 0.3f, 0.4f, 0.05f, 0.06f};
    std::vector<std::function<float(std::int64_t)>> constant;
    for (float v : levels) constant.push_back([v](std::int64_t) { return v; });
    auto source = dir_ / "six.wav";
    writeFloatWav(source, 48000, 6, makeChannels(4800, 6, constant), 0x3F);
    auto p = parameters(source, "stereo.wav", pcmPlan(std::nullopt));
    convert(p);
    auto out = decodeWithFFmpeg(p.destination);
    ASSERT_EQ(out.size(), 9600u);
    const double g = std::pow(10.0, -3.0 / 20.0);
    // Sample 100 is the left channel of frame 50. With g = 0.708 the left side is 0.1 + 0.212 +
    // 0.035 = 0.348 and the right 0.2 + 0.212 + 0.042 = 0.455, both below full scale, so clipping
    // plays no part.
    EXPECT_NEAR(out[100], 0.1 + g * 0.3 + g * 0.05, 1e-5);
    EXPECT_NEAR(out[101], 0.2 + g * 0.3 + g * 0.06, 1e-5);
}

// Repaired non-finite samples are noted once, after success and before an
// error, and written as silence, the infinities too.
TEST_F(ConversionTest, NonFiniteNoteOnSuccessAndFailure) {
    std::vector<float> samples(2 * 4800, 0.25f);
    // The samples are interleaved stereo: 10 and 11 are both channels of frame 5, and 5000 is the
    // left channel of frame 2500. Three bad samples must give one note that contains the number 3.
    samples[10] = NAN;
    samples[11] = INFINITY;
    samples[5000] = -INFINITY;
    auto source = dir_ / "nan.wav";
    writeFloatWav(source, 48000, 2, samples);
    convert(parameters(source, "float.wav", pcmPlan(std::nullopt)));
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find('3'), std::string::npos) << notes_[0];
    auto out = decodeWithFFmpeg(dir_ / "float.wav");
    ASSERT_EQ(out.size(), samples.size());
    EXPECT_EQ(out[10], 0.0f);
    EXPECT_EQ(out[11], 0.0f);
    EXPECT_EQ(out[5000], 0.0f);

    // The failure needs a volume that really runs full: 4800 frames * 2 channels * 3 bytes = 28800
    // bytes against 16384. Where mounting is not permitted the test is skipped from here on, after
    // the successful case has already been checked.
    auto volume = ScratchVolume::make(dir_ / "small", "16k");
    if (!volume) GTEST_SKIP() << "no right to mount a tmpfs here";
    notes_.clear();
    auto p = parameters(source, "x", pcmPlan(24, false, fileTypeAIFF));
    // parameters() places outputs in the fixture's folder, so the destination is replaced to reach
    // the small volume.
    p.destination = volume->path() / "full.aif";
    try {
        convert(p);
        ADD_FAILURE() << "wrote 28 kB into 16 kB";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::failed);
        EXPECT_NE(e.failedText().find("No space left on device"), std::string::npos) << e.failedText();
    }
    // Together with the clear before this run, this shows that the failed conversion delivered its
    // own note, and only once.
    EXPECT_EQ(notes_.size(), 1u);
}

// An AAC bit rate above the encoder's limit is taken down to it; clear errors
// for a plan without a file type, a corrupt or truncated source, a stop
// before and during the work.
TEST_F(ConversionTest, RefusalsAndCancellation) {
    auto source = tone("tone.wav", 48000, 2, 4800);
    convert(parameters(source, "loud.m4a", aacPlan(2000)));
    const auto most = AACEncoderCapabilities::maximumBitrateKbps(AACEncoderCapabilities::Profile::lc, 2, 48000);
    ASSERT_TRUE(most);
    // The measured rate may exceed the limit by 1000 bit/s, as an encoder's average does not hit
    // the nominal rate exactly.
    EXPECT_LE(std::stoll(streamField(probeMedia(dir_ / "loud.m4a"), "audio", 0, "bit_rate")), *most * 1000 + 1000);

    auto untyped = pcmPlan(16);
    untyped.fileTypeRaw.reset();
    auto sixteen = ramp("sixteen.wav", 48000, 2, 16, 4800);
    // Caught by hand instead of with EXPECT_THROW because the error's case matters as well as its
    // type. ADD_FAILURE() records the failure if convert() returns normally.
    try {
        convert(parameters(sixteen, "untyped.wav", untyped));
        ADD_FAILURE() << "no file type accepted";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cannotCreateWriter);
    }

    auto garbage = dir_ / "garbage.wav";
    writeBytes(garbage, ByteVector(4096, 0x5A));
    EXPECT_THROW(convert(parameters(garbage, "g.m4a", aacPlan(128))), MediaError);
    // The torn file is cut from a complete conversion, so half of the length is the only thing
    // wrong with it. It has to end in an error and not in a shorter WAV.
    convert(parameters(source, "whole.m4a", aacPlan(128)));
    truncateCopy(dir_ / "whole.m4a", dir_ / "torn.m4a", std::filesystem::file_size(dir_ / "whole.m4a") / 2);
    EXPECT_THROW(convert(parameters(dir_ / "torn.m4a", "t.wav", pcmPlan(16))), MediaError);

    std::stop_source stop;
    stop.request_stop();
    AssetWriterParameters early;
    early.source = source;
    early.destination = dir_ / "early.m4a";
    early.plan = aacPlan(128);
    early.fileType = std::string(AudioConversionPlan::fileTypeAppleM4A);
    early.stop = stop.get_token();
    // Called directly, the writer throws CancellationError itself. Through convert() the same stop
    // arrives as an AudioExportError with the cancelled case, which the last part checks.
    EXPECT_THROW(writeWithAssetWriter(early), CancellationError);

    std::stop_source during;
    auto p = parameters(tone("long.wav", 48000, 2, 96000), "during.m4a", aacPlan(128));
    p.stop = during.get_token();
    // Replaces the fixture's progress callback. Requesting the stop from the first progress report
    // places it during the work without any timing or second thread.
    p.progress = [&](double) { during.request_stop(); };
    try {
        convert(p);
        ADD_FAILURE() << "a stop during the pump was ignored";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cancelled);
    }
}

}  // namespace
}  // namespace tarvello
