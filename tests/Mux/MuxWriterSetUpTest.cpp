/*
 * Pins down the choices made before a mux starts: the container, the sound plan, the encoder
 * settings, and what `prepareWriting` accepts. The first three tests call the choosing functions
 * directly and need no media. The others share a fixture that makes a ProRes picture and a PCM
 * mix, open both through `MuxSources`, change one thing in its request and hand `setUp` to
 * `prepareWriting`. A refusal arrives as a `MuxError`, and its case says which part failed. The
 * disk is then checked too, because a refused set-up must leave the output path as it found it.
 */
#include <gtest/gtest.h>

#include "MuxTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace PassthroughMuxer;
using testing::TempDir;

TEST(MuxWriterSetUp, TheExtensionChoosesTheContainerWhateverItsCase) {
    EXPECT_EQ(fileType("/x/a.MP4"), MovieWriter::FileType::mpeg4);
    EXPECT_EQ(fileType("/x/a.m4v"), MovieWriter::FileType::appleM4V);
    EXPECT_EQ(fileType("/x/a.mov"), MovieWriter::FileType::quickTimeMovie);
    // MXF gets no container type of its own here: it falls to QuickTime, just as a name without an
    // extension does.
    EXPECT_EQ(fileType("/x/a.mxf"), MovieWriter::FileType::quickTimeMovie);
    EXPECT_EQ(fileType("/x/noext"), MovieWriter::FileType::quickTimeMovie);
}

// Float sound becomes 24-bit integer, 16-bit stays 16, and no plan at all still yields a 24-bit
// one. The loudness target must survive the change, and a target other than DNx MXF gets its plan
// back untouched.
TEST(MuxWriterSetUp, ADNxMXFTargetTakesIntegerPCMAt48kHz) {
    AudioConversionPlan floatPlan;
    floatPlan.codec = AudioConversionPlan::Codec::pcm();
    floatPlan.pcmBitDepth = 32;
    floatPlan.pcmIsFloat = true;
    LoudnessTarget target;
    target.lufs = -23;
    floatPlan.loudness = target;
    auto mxf = muxAudioPlan(floatPlan, VideoConversionPlan::Codec::dnxhdMXF);
    ASSERT_TRUE(mxf);
    EXPECT_EQ(mxf->pcmBitDepth, 24);
    EXPECT_FALSE(mxf->pcmIsFloat);
    EXPECT_EQ(mxf->sampleRate, 48000);
    EXPECT_EQ(mxf->loudness, floatPlan.loudness);
    EXPECT_EQ(mxf->fileExtension, "mov");

    AudioConversionPlan sixteen = floatPlan;
    sixteen.pcmBitDepth = 16;
    sixteen.pcmIsFloat = false;
    EXPECT_EQ(muxAudioPlan(sixteen, VideoConversionPlan::Codec::dnxhdMXF)->pcmBitDepth, 16);
    EXPECT_EQ(muxAudioPlan(std::nullopt, VideoConversionPlan::Codec::dnxhdMXF)->pcmBitDepth, 24);
    EXPECT_EQ(muxAudioPlan(floatPlan, VideoConversionPlan::Codec::h264), floatPlan);
}

TEST(MuxWriterSetUp, ReencodingKeepsProResAndFallsBackToH264) {
    FormatDescription format;
    format.subtype = fourCharacterCode("apch");
    format.extensions = {{"ColorPrimaries", "ITU_R_709_2"}};
    auto settings = reencodeVideoSettings(&format, 1920.0, 1080.0);
    EXPECT_EQ(settings.codec, VideoEncoder::Codec::proRes422);
    EXPECT_EQ(settings.width, 1920);
    EXPECT_EQ(settings.height, 1080);
    // 1 is the standard code point for BT.709 primaries, translated from the format's
    // `ColorPrimaries` text.
    EXPECT_EQ(settings.primaries, 1);
    format.subtype = fourCharacterCode("avc1");
    EXPECT_EQ(reencodeVideoSettings(&format, 64, 48).codec, VideoEncoder::Codec::h264);
    EXPECT_EQ(reencodeVideoSettings(nullptr, 64, 48).codec, VideoEncoder::Codec::h264);
}

class MuxWriterSetUpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        testing::makeMediaFixture(dir / "pic.mov", testing::pictureRecipe("prores_ks"));
        testing::writePCMWav(dir / "mix.wav", 48000, 2, 16, testing::rampSamples(4800, 2, 16));
    }
    // GoogleTest builds a new fixture object for each test, so no test meets an `out.mov` left by
    // another.
    TempDir dir;
};

TEST_F(MuxWriterSetUpFiles, PlansAMovieCannotCarryAreRefusedAndLeaveNothing) {
    using Kind = AudioConversionPlan::Codec;
    const std::pair<AudioConversionPlan::Codec, const char*> refused[] = {
        {Kind::oggVorbis(128), "error.mux.openAudioNotVideoAudio"},
        {Kind::opus(128), "error.mux.openAudioNotVideoAudio"},
        {Kind::flac(), "error.mux.openAudioNotVideoAudio"},
        {Kind::g711uLaw(), "error.mux.g711NotVideoAudio"},
        {Kind::g711aLaw(), "error.mux.g711NotVideoAudio"},
    };
    // Sources are opened anew for each codec, so one refusal cannot affect the next. The output is
    // a .mov throughout, which leaves the codec as the only reason to refuse.
    for (const auto& [codec, key] : refused) {
        testing::MuxSources sources(dir / "pic.mov", dir / "mix.wav", dir / "out.mov");
        AudioConversionPlan plan;
        plan.codec = codec;
        sources.request.setUp.audioPlan = plan;
        try {
            prepareWriting(sources.request.setUp);
            ADD_FAILURE() << key;
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::writerFailed);
            EXPECT_EQ(error.message(), localized(key));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    }
}

TEST_F(MuxWriterSetUpFiles, AnExistingOutputIsNeverOverwritten) {
    testing::writeText(dir / "out.mov", "mine");
    testing::MuxSources sources(dir / "pic.mov", dir / "mix.wav", dir / "out.mov");
    try {
        prepareWriting(sources.request.setUp);
        ADD_FAILURE();
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::cannotCreateWriter);
    }
    // "mine" is four bytes: a replaced, emptied or deleted file would fail here.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.mov"), 4u);
}

TEST_F(MuxWriterSetUpFiles, TheFirstOutputTheReaderTakesIsUsedAndNoneIsCannotCreateReader) {
    testing::MuxSources sources(dir / "pic.mov", dir / "mix.wav", dir / "out.mov");
    const int track = sources.videoTrack().index;
    auto second = MovieReader::trackOutput(track);
    // The picture has no track 99, so the first candidate has to be passed over and the second one
    // taken.
    sources.request.setUp.videoOutputCandidates = {MovieReader::trackOutput(99), second};
    auto result = prepareWriting(sources.request.setUp);
    EXPECT_EQ(result.video->output, second);
    // Cancelling has to remove the output before the second half reuses this path, since an
    // existing file is a refusal of its own, with a different case.
    result.writer->cancelWriting();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));

    sources.request.setUp.videoOutputCandidates = {MovieReader::trackOutput(99)};
    try {
        prepareWriting(sources.request.setUp);
        ADD_FAILURE();
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::cannotCreateReader);
    }
}

// The same sources are accepted for `out.mov` above; just the extension differs, and with it the
// container, which cannot hold ProRes.
TEST_F(MuxWriterSetUpFiles, MP4RefusesProResAsTheWriterItCannotCreate) {
    testing::MuxSources sources(dir / "pic.mov", dir / "mix.wav", dir / "out.mp4");
    try {
        prepareWriting(sources.request.setUp);
        ADD_FAILURE();
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::cannotCreateWriter);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
}

}  // namespace
}  // namespace tarvello
