#include <gtest/gtest.h>

#include <stop_token>

#include "Media/DownmixFixtures.h"
#include "Export/ExportConversionSupport.h"
#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/OpenAudioWriter.h"
#include "Tarvello/Media/Export/OpusOutputGain.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Export/PlanResolution.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using namespace tarvello::AudioExporter;
using Codec = AudioConversionPlan::Codec;

AudioConversionPlan plan(Codec codec, std::optional<std::int64_t> bits = std::nullopt) {
    AudioConversionPlan p;
    p.codec = codec;
    p.pcmBitDepth = bits;
    return p;
}

// Whether the codec library's name ("Lavf…", "Lavc…") is in a delivery file.
bool holdsLibraryName(const std::filesystem::path& path) {
    auto bytes = fileBytes(path);
    for (const std::string name : {"Lavf", "Lavc"})
        if (std::search(bytes.begin(), bytes.end(), name.begin(), name.end()) != bytes.end()) return true;
    return false;
}

using OpenFormatsTest = ConversionFixture;

// The MD5 of a WAV's sample bytes (after its 44-byte header), as FLAC states it
// for 16 and 24 bits.
std::string sampleMD5(const std::filesystem::path& wav, const std::filesystem::path& scratch) {
    auto bytes = fileBytes(wav);
    writeBytes(scratch, ByteVector(bytes.begin() + 44, bytes.end()));
    return toolOutput({"/usr/bin/md5sum", scratch.string()}).substr(0, 32);
}

// FLAC of unprocessed 16- and 24-bit sources is lossless (its MD5 is that of
// the source's samples; a 16-bit source without a plan depth is written at 24
// bits and decodes to the same samples); with processing it is dithered at the
// plan's depth, and a float source becomes 24-bit. flac -t passes and the
// counts agree.
TEST_F(OpenFormatsTest, FlacIsBitExactWithoutProcessing) {
    struct Case { int bits; std::optional<std::int64_t> planBits; bool processing; int expectedBits; bool exact; };
    for (const Case& c : {Case{16, 16, false, 16, true}, Case{24, std::nullopt, false, 24, true},
                          Case{16, std::nullopt, false, 24, false}, Case{24, 24, false, 24, true},
                          Case{16, 16, true, 16, false}, Case{24, 16, false, 16, false}}) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.processing ? " processed" : ""));
        auto source = ramp("in" + std::to_string(c.bits) + ".wav", 44100, 2, c.bits, 44100 + 17);
        auto p = parameters(source, "out.flac", plan(Codec::flac(), c.planBits));
        p.requiresProcessing = c.processing;
        progress_.clear();
        convert(p);
        toolOutput({"/usr/bin/flac", "-t", "-s", p.destination.string()});
        auto total = toolOutput({"/usr/bin/metaflac", "--show-total-samples", "--show-bps", "--show-md5sum",
                                 p.destination.string()});
        EXPECT_NE(total.find("44117\n" + std::to_string(c.expectedBits) + "\n"), std::string::npos) << total;
        EXPECT_EQ(total.find(sampleMD5(source, dir_ / "samples.raw")) != std::string::npos, c.exact) << total;
        if (!c.processing && c.expectedBits >= c.bits) {
            EXPECT_EQ(SampleReader(p.destination).readAll(), SampleReader(source).readAll());
        }
        EXPECT_FALSE(holdsLibraryName(p.destination));
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), 1.0);
        for (std::size_t i = 0; i + 1 < progress_.size(); ++i) EXPECT_LE(progress_[i], 0.99);
    }
    std::vector<float> floats(2 * 4800, 0.5f);
    auto floatSource = dir_ / "float.wav";
    writeFloatWav(floatSource, 48000, 2, floats);
    auto p = parameters(floatSource, "float.flac", plan(Codec::flac()));
    convert(p);
    EXPECT_NE(toolOutput({"/usr/bin/metaflac", "--show-bps", p.destination.string()}).find("24"), std::string::npos);
    EXPECT_TRUE(notes_.empty());
}

// Opus and Vorbis read back by their own tools; the rates the codecs need are
// noted only when the plan named none; decoded lengths equal the input's.
TEST_F(OpenFormatsTest, OpusAndVorbisWithRateNotes) {
    auto source = tone("tone441.wav", 44100, 2, 44100);
    auto opus = parameters(source, "out.opus", plan(Codec::opus(128)));
    convert(opus);
    auto info = toolOutput({"/usr/bin/opusinfo", opus.destination.string()});
    EXPECT_NE(info.find("Original sample rate: 48000 Hz"), std::string::npos) << info;
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], rateConversionNote(44100, 48000).value_or(""));
    EXPECT_NEAR(std::stod(mediaInfoField(opus.destination, "Audio;%Duration%")), 1000.0, 25.0);
    EXPECT_FALSE(holdsLibraryName(opus.destination));

    notes_.clear();
    auto named = plan(Codec::opus(128));
    named.sampleRate = 44100;
    convert(parameters(source, "named.opus", named));
    EXPECT_TRUE(notes_.empty());

    auto hi = tone("tone96.wav", 96000, 1, 96000);
    auto vorbis = parameters(hi, "out.ogg", plan(Codec::oggVorbis(96)));
    convert(vorbis);
    auto ogg = toolOutput({"/usr/bin/ogginfo", vorbis.destination.string()});
    EXPECT_NE(ogg.find("Rate: 48000"), std::string::npos) << ogg;
    EXPECT_EQ(notes_.size(), 1u);
    // The reference decoder (the library's own trims 128 frames too many).
    ASSERT_EQ(runTool({"/usr/bin/oggdec", "-Q", "-o", (dir_ / "back.wav").string(), vorbis.destination.string()}).exitCode, 0);
    EXPECT_EQ(soxFrames(dir_ / "back.wav"), 48000);
    EXPECT_FALSE(holdsLibraryName(vorbis.destination));
}

// The output gain an Opus header holds moves the decoded level without
// encoding again: the reference tools read the changed header and its page
// as sound (its checksum made anew), ffmpeg decodes the sound scaled exactly
// by it, a second change adds to the first, and a file that is no Ogg Opus
// is left alone.
TEST_F(OpenFormatsTest, OpusHeaderGainScalesTheDecodedSound) {
    auto source = tone("tone48.wav", 48000, 2, 48000);
    auto opus = parameters(source, "out.opus", plan(Codec::opus(128)));
    convert(opus);
    const auto peakOf = [](const std::filesystem::path& file) {
        float peak = 0;
        for (const float v : decodeWithFFmpeg(file)) peak = std::max(peak, std::fabs(v));
        return 20 * std::log10(double(peak));
    };
    const double was = peakOf(opus.destination);
    const auto lowered = dir_ / "lowered.opus";
    const auto applied = copyWithOpusGain(opus.destination, lowered, -1.5);
    ASSERT_TRUE(applied);
    EXPECT_NEAR(*applied, -1.5, 1.0 / 512);
    const auto info = toolOutput({"/usr/bin/opusinfo", lowered.string()});
    EXPECT_NE(info.find("Playback gain: -1.5 dB"), std::string::npos) << info;
    EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
    EXPECT_NEAR(peakOf(lowered) - was, -1.5, 0.001);
    const auto raised = dir_ / "raised.opus";
    ASSERT_TRUE(copyWithOpusGain(lowered, raised, 0.5));
    EXPECT_NEAR(peakOf(raised) - was, -1.0, 0.001);
    EXPECT_EQ(std::filesystem::file_size(raised), std::filesystem::file_size(opus.destination));

    auto vorbis = parameters(source, "out.ogg", plan(Codec::oggVorbis(128)));
    convert(vorbis);
    const auto truncated = dir_ / "truncated.opus";
    auto head = fileBytes(opus.destination);
    head.resize(40);
    writeBytes(truncated, head);
    for (const auto& notOpus : {vorbis.destination, truncated, source}) {
        SCOPED_TRACE(notOpus.filename().string());
        const auto to = dir_ / "not.opus";
        EXPECT_FALSE(copyWithOpusGain(notOpus, to, -1.0));
        EXPECT_FALSE(std::filesystem::exists(to));
    }
}

// A bit rate the codec refuses steps down with a note, down to the encoder's
// own floor (Vorbis takes at most 40 kbit/s for 8 kHz mono, 48 for 11.025 kHz);
// FLAC never notes one. More than two channels, or a codec of another writer,
// are refused clearly.
TEST_F(OpenFormatsTest, BitRateStepDownAndRefusals) {
    auto mono = tone("mono.wav", 48000, 1, 9600);
    convert(parameters(mono, "mono.opus", plan(Codec::opus(320))));
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], localizedFormat("hint.job.bitrateClamped", {std::string("320"), std::string("256")}));
    toolOutput({"/usr/bin/opusinfo", (dir_ / "mono.opus").string()});

    struct Low {
        int rate;
        std::int64_t requested;
        const char* effective;
    };
    for (const Low& low : {Low{8000, 128, "40"}, Low{11025, 64, "48"}, Low{8000, 320, "40"}}) {
        SCOPED_TRACE(low.rate);
        notes_.clear();
        auto source = tone("low" + std::to_string(low.rate) + ".wav", low.rate, 1, low.rate);
        auto p = parameters(source, "low.ogg", plan(Codec::oggVorbis(low.requested)));
        convert(p);
        EXPECT_EQ(notes_, std::vector<std::string>{localizedFormat(
                              "hint.job.bitrateClamped", {std::to_string(low.requested), std::string(low.effective)})});
        ASSERT_EQ(runTool({"/usr/bin/oggdec", "-Q", "-o", (dir_ / "low.wav").string(), p.destination.string()}).exitCode,
                  0);
        EXPECT_EQ(soxFrames(dir_ / "low.wav"), low.rate);
    }

    OpenAudioWriterParameters six;
    six.source = tone("six.wav", 48000, 6, 4800);
    six.url = dir_ / "six.flac";
    six.plan = plan(Codec::flac());
    six.channels = 6;
    six.defaults = defaults_;
    try {
        writeOpenAudio(six);
        ADD_FAILURE() << "six channels accepted";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.failedText(), localizedFormat("error.openAudio.channels", {std::string("FLAC"), std::int64_t(6)}));
    }
    six.plan = plan(Codec::aac(128));
    try {
        writeOpenAudio(six);
        ADD_FAILURE() << "AAC accepted";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.failedText(), localized("error.export.openAudioOwnWriter"));
    }
    EXPECT_FALSE(std::filesystem::exists(six.url));
}

// A destination that cannot take the file says why, as the other writers do:
// a missing folder, a full volume, a read-only one.
TEST_F(OpenFormatsTest, FileFailuresGiveTheFileSystemsReason) {
    auto source = ramp("noise.wav", 48000, 2, 24, 48000);
    for (const Codec& codec : {Codec::flac(), Codec::oggVorbis(320), Codec::opus(256)}) {
        auto p = parameters(source, "nowhere/out", plan(codec));
        try {
            convert(p);
            ADD_FAILURE() << "wrote into a missing folder";
        } catch (const FileOperationError& e) {
            EXPECT_EQ(e.posixError(), ENOENT);
            EXPECT_EQ(e.path(), p.destination);
        }
    }
    auto volume = ScratchVolume::make(dir_ / "small", "64k");
    if (!volume) GTEST_SKIP() << "no right to mount a tmpfs here";
    auto full = parameters(source, "x", plan(Codec::flac()));
    full.destination = volume->path() / "full.flac";
    try {
        convert(full);
        ADD_FAILURE() << "wrote 48000 frames of noise into 64 kB";
    } catch (const FileOperationError& e) {
        EXPECT_EQ(e.code(), FileOperationError::Code::fileWriteOutOfSpace);
    }
    std::filesystem::remove(full.destination);
    ASSERT_TRUE(volume->remountReadOnly());
    for (const Codec& codec : {Codec::flac(), Codec::opus(128)}) {
        auto p = parameters(source, "x", plan(codec));
        p.destination = volume->path() / "out";
        try {
            convert(p);
            ADD_FAILURE() << "wrote onto a read-only volume";
        } catch (const FileOperationError& e) {
            EXPECT_EQ(e.code(), FileOperationError::Code::fileWriteVolumeReadOnly);
        }
    }
}

// Frame limit and limiter: a source shorter than the look-ahead still yields
// exactly its frames; a limit of 0 gives a finished, empty file.
TEST_F(OpenFormatsTest, LimiterAndFrameLimitKeepTheCount) {
    auto shortSource = ramp("short.wav", 48000, 2, 16, 20);
    OpenAudioWriterParameters p;
    p.source = shortSource;
    p.url = dir_ / "short.flac";
    p.plan = plan(Codec::flac(), 16);
    p.plan.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, true, ""};
    p.channels = 2;
    p.sourceSampleRate = 48000;
    p.sourceFormat = SourceStreamDescription{48000, true, false, 16, 2};
    p.defaults = defaults_;
    writeOpenAudio(p);
    EXPECT_NE(toolOutput({"/usr/bin/metaflac", "--show-total-samples", p.url.string()}).find("20"), std::string::npos);

    p.plan.loudness.reset();
    p.source = ramp("long.wav", 48000, 2, 16, 4800);
    p.grenzeFrames = 0;
    p.url = dir_ / "empty.flac";
    writeOpenAudio(p);
    toolOutput({"/usr/bin/flac", "-t", "-s", p.url.string()});
    EXPECT_NE(toolOutput({"/usr/bin/metaflac", "--show-total-samples", p.url.string()}).find("0"), std::string::npos);
}

// The name shows the bit rate the encoder really uses; other plans are left alone.
TEST_F(OpenFormatsTest, NamesShowTheEffectiveBitRate) {
    auto opus = plan(Codec::opus(700));
    opus.suffixParts = {"opus", "700kbit"};
    auto named = applyEncoderBitrateToSuffix(opus, 1, 48000);
    EXPECT_EQ(named.suffixParts, (std::vector<std::string>{"opus", "256kbit"}));
    EXPECT_EQ(named.codec.bitrateKbps, 700);
    EXPECT_EQ(applyEncoderBitrateToSuffix(opus, 2, 48000).suffixParts[1], "320kbit");
    EXPECT_THROW(applyEncoderBitrateToSuffix(opus, 3, 48000), AudioExportError);
    EXPECT_THROW(applyEncoderBitrateToSuffix(opus, 2, 4000), AudioExportError);

    auto pcm = plan(Codec::pcm(), 24);
    pcm.suffixParts = {"700kbit"};
    EXPECT_EQ(planWithEffectiveBitrate(pcm, dir_ / "missing.wav", std::nullopt), pcm);
    EXPECT_EQ(planWithEffectiveBitrate(plan(Codec::flac()), dir_ / "missing.wav", std::nullopt), plan(Codec::flac()));

    // A 5.1 source is probed as stereo, a mono one as mono.
    auto six = tone("six.wav", 48000, 6, 4800);
    auto mono = tone("mono.wav", 48000, 1, 4800);
    EXPECT_EQ(planWithEffectiveBitrate(opus, six, std::nullopt).suffixParts[1], "320kbit");
    EXPECT_EQ(planWithEffectiveBitrate(opus, mono, std::nullopt).suffixParts[1], "256kbit");
    // A stem stack is stereo when any of its files is.
    auto stereo = tone("stereo.wav", 44100, 2, 4410);
    EXPECT_EQ(probeStackFormat(mono, {stereo}), (StackFormat{48000, 2}));
    EXPECT_EQ(probeStackFormat(mono, {mono}), (StackFormat{48000, 1}));
    try {
        probeStackFormat(six, {});
        ADD_FAILURE() << "six channels accepted";
    } catch (const StackSumConformError& e) {
        EXPECT_EQ(e.errorCase(), StackSumConformError::Case::unsupportedChannelCount);
        EXPECT_EQ(e.channelCount(), 6);
    }
    EXPECT_EQ(planWithEffectiveBitrate(opus, mono, std::vector<std::filesystem::path>{stereo}).suffixParts[1],
              "320kbit");
}

}  // namespace
}  // namespace tarvello
