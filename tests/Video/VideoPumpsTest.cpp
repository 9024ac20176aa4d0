/*
 * Runs the pumps that move samples from a movie reader to a writer, using a small generated movie
 * rather than mocks. A test builds a Pair over the fixture's source.mov, takes lanes from the
 * two-lane pool through a Session, and hands the Pair's boxes to pump or runPumps. The cases cover
 * a stop requested beforehand, a picture size that differs from the expected one, and the progress
 * values reported on a full run. Sessions are locals of the test body, so they are gone before
 * TearDown checks that the pool has its lanes back.
 */
#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "LaneTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;
using namespace VideoConverter;

// A running reader and writer over a small movie: its pictures (64 × 48, 5 at 25 fps)
// decoded and re-encoded, or its sound passed through.
struct Pair {
    // Declared first, so it is destroyed last, after this struct has let go of the reader built
    // from it.
    std::unique_ptr<MovieFile> asset;
    std::shared_ptr<MovieReader> reader;
    std::shared_ptr<MovieWriter> writer;
    BoxPtr video;
    BoxPtr audio;

    // An empty expected size is for tests where the picture size is not the subject; a set one is
    // compared with the decoded 64 × 48.
    Pair(const std::filesystem::path& source, const std::filesystem::path& output,
         std::optional<VideoConversionPlan::Size> expected) {
        asset = MovieFile::open(source);
        reader = std::make_shared<MovieReader>(*asset);
        writer = MovieWriter::create(output, MovieWriter::FileType::quickTimeMovie);
        FrameReader::Composition composition{64, 48, 0, MediaTime::make(1, 25), true, asset->duration(), {}};
        auto pictures = MovieReader::videoCompositionOutput(0, {fourCharacterCode("420v"), 64, 48}, composition);
        auto sound = MovieReader::trackOutput(1);
        reader->add(pictures);
        reader->add(sound);
        auto settings = VideoConversionPlan::writerOutputSettings(VideoConversionPlan::Codec::h264, 64, 48, nullptr)
                            .encoderSettings(25, 1);
        auto pictureInput = writer->makeVideoInput(settings);
        auto soundInput = writer->makePassthroughInput(*asset->format(1));
        writer->add(pictureInput);
        writer->add(soundInput);
        // Both outputs and both inputs are added before starting. GoogleTest's fatal ASSERT macros
        // cannot be used in a constructor, so a failed start is recorded and construction carries
        // on.
        EXPECT_TRUE(reader->startReading());
        EXPECT_TRUE(writer->startWriting());
        video = std::make_shared<const Box>(Box{pictureInput, pictures, expected});
        audio = boxes({soundInput}, {sound}).front();
    }
};

class VideoPumps : public ::testing::Test {
protected:
    void SetUp() override {
        setLanguageOverride("en");
        auto recipe = testing::pictureRecipe("mpeg4");
        recipe.audioCodec = "pcm_s16le";
        recipe.frames = 9600;
        testing::makeMediaFixture(dir / "source.mov", recipe);
    }
    void TearDown() override { EXPECT_TRUE(testing::lanesBack(pool)); }
    TempDir dir;
    MediaIO::Pool pool{2};
};

TEST_F(VideoPumps, AStoppedTaskNeverStartsPumping) {
    Pair pair(dir / "source.mov", dir / "out.mov", std::nullopt);
    MediaIO::Session session(pool, pool.acquire(1), 1);
    std::stop_source stop;
    // Stopping before the call makes the outcome independent of timing: the token is already set
    // when pump receives it.
    stop.request_stop();
    try {
        pump(pair.audio, session.lane(), std::make_shared<StopFlag>(), [](double) {}, stop.get_token());
        ADD_FAILURE() << "pumped";
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::cancelled);
    }
    // Not marked finished, and nothing read.
    EXPECT_TRUE(pair.audio->input->isReadyForMoreMediaData());
    // A first sample at time 0 shows that the pump took none before it threw.
    auto first = pair.audio->output->copyNextSampleBuffer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->presentationTime.value, 0);
}

TEST_F(VideoPumps, APictureOfAnotherSizeStopsThePump) {
    Pair pair(dir / "source.mov", dir / "out.mov", VideoConversionPlan::Size{1920, 1080});
    MediaIO::Session session(pool, pool.acquire(1), 1);
    try {
        pump(pair.video, session.lane(), std::make_shared<StopFlag>(), [](double) {}, {});
        ADD_FAILURE() << "pumped";
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::writerFailed);
        EXPECT_EQ(error.message(), localizedFormat("error.video.readerSizeMismatch",
                                                   {std::string("64"), std::string("48"), std::string("1920"),
                                                    std::string("1080")}));
    }
    // Unlike the cancelled pump above, this one leaves its input refusing more data.
    EXPECT_FALSE(pair.video->input->isReadyForMoreMediaData());

    // Expected sizes compare rounded.
    Pair near(dir / "source.mov", dir / "near.mov", VideoConversionPlan::Size{63.6, 48.4});
    EXPECT_NO_THROW(pump(near.video, session.lane(), std::make_shared<StopFlag>(), [](double) {}, {}));
}

TEST_F(VideoPumps, ProgressIsTheShareOfTheDurationAndNeverAboveOne) {
    // With a total of 0.2 the reports are 0, 0.2, 0.4, 0.6 and 0.8: a picture counts by its start
    // time, so the last stays below 1. With 0.1 the step is 0.4 and the fourth value, 1.2, is
    // capped at 1. With 0 the divisor becomes 0.001, giving 0 and then 1 four times.
    for (double total : {0.0, 0.1, 0.2}) {
        SCOPED_TRACE(total);
        Pair pair(dir / "source.mov", dir / ("out-" + std::to_string(total) + ".mov"), std::nullopt);
        MediaIO::Session session(pool, pool.acquire(2), 2);
        std::vector<double> seen;
        runPumps(pair.video, session, std::make_shared<StopFlag>(), {pair.audio}, {std::make_shared<StopFlag>()},
                 [&](double fraction) { seen.push_back(fraction); }, total, {});
        finishConversion({pair.reader}, {pair.writer}, session);
        ASSERT_EQ(seen.size(), 5u);  // once per picture; sound reports nothing
        const double step = 0.04 / std::max(total, 0.001);
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], std::min(1.0, double(i) * step));
        endConversion({pair.reader}, {pair.writer}, session, {});
        // Checked only after finishConversion and endConversion have both run.
        EXPECT_EQ(pair.writer->status(), MovieWriter::Status::completed);
    }
}

}  // namespace
}  // namespace tarvello
