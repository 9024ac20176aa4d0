/*
 * Covers the file handling that the staged sum is built from. TempFiles names and later removes
 * the intermediate files, StageWriter and StageReader move interleaved float frames through them
 * in chunks, and verifyFrameCount holds a result to its expected length. ProgressRange maps a
 * stage's own progress into its part of the whole, while runStage wraps a stage to log failures
 * and honour a stop request. A writer is finished before its file is opened for reading.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/StackSum/StackSumRoadDecision.h"
#include "Tarvello/StackSum/StackSumStreamRenderer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace S = StackSumStreamRenderer;

// Returns the message of the expected error so that callers can compare it. A stage that passes is
// recorded as a failure and yields an empty text; an exception of another type goes through to the
// test.
std::string stageMessageOf(const std::function<void()>& stage) {
    try {
        stage();
    } catch (const StackSumError& e) {
        EXPECT_EQ(e.errorCase(), StackSumError::Case::validationFailed);
        return e.message();
    }
    ADD_FAILURE() << "the stage passed";
    return {};
}

TEST(StackSumStageFiles, NamedInTheWorkFolderAndRemovedTogether) {
    S::TempFiles files;
    const auto first = files.makeURL("StackSumStream-sum");
    const auto second = files.makeURL("StackSumStream-sum");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), TarvelloTemporaryWorkspace::directory());
    const std::string name = first.filename().string();
    ASSERT_TRUE(name.starts_with("StackSumStream-sum-")) << name;
    // The prefix with its last hyphen is 19 characters long, so the 36 characters of the UUID
    // start at index 19.
    EXPECT_TRUE(isUUIDString(name.substr(19, 36))) << name;
    EXPECT_TRUE(name.ends_with(".wav"));
    EXPECT_FALSE(std::filesystem::exists(first));  // named, not made

    for (const auto& url : files.urls) testing::writeSineWav(url, 48000, 1, 10, -20, 100);
    files.urls.push_back(second);  // a second entry of one file, and one that is gone
    files.urls.push_back(first.parent_path() / "StackSumStream-gone.wav");
    // Four entries stand in the list by now. Forgetting drops both entries of second, which leaves
    // first and the file that was never made; removeAll must get past the latter.
    files.forget(second);
    EXPECT_EQ(files.urls.size(), 2u);
    files.removeAll();
    EXPECT_TRUE(files.urls.empty());
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));  // the kept result stays
    // No longer listed, and outside a TempDir, so the test removes it by itself.
    std::filesystem::remove(second);
}

TEST(StackSumStageFiles, ChunksAreWrittenAndReadBackWholeFramesOnly) {
    testing::TempDir dir;
    const auto format = S::StageFormat::make(44100, 2);
    {
        S::StageWriter writer(dir / "stage.wav", format);
        S::writeSamples(std::vector<float>{0.5f}, writer, 2);  // not one frame: nothing
        S::writeSamples(std::vector<float>{}, writer, 2);
        // The odd 0.75 is dropped, not kept for the next call. Otherwise it would pair with 0.125
        // and shift the channels of the frames that follow.
        S::writeSamples(std::vector<float>{0.25f, -0.25f, 0.75f}, writer, 2);  // one frame
        S::writeSamples(std::vector<float>{0.125f, 1.5f, -1.0f, 2.0f}, writer, 2);
        EXPECT_EQ(writer.framesWritten(), 3);
        writer.finish();
    }
    S::StageReader reader(dir / "stage.wav");
    EXPECT_EQ(reader.sampleRate(), 44100);
    EXPECT_EQ(reader.channels(), 2);
    EXPECT_EQ(reader.length(), 3);
    // Two channels with room for two frames, so three frames take two reads although five are
    // asked for.
    S::StageBuffer buffer(2, 2);
    EXPECT_EQ(S::readChunk(reader, buffer, 5), 2u);  // the buffer's room caps it
    EXPECT_EQ(S::readChunk(reader, buffer, 5), 1u);
    // data() covers only the frames of the last read: one frame, two samples.
    EXPECT_EQ(std::vector<float>(buffer.data().begin(), buffer.data().end()), (std::vector<float>{-1.0f, 2.0f}));
    // At the end: 0, and the buffer keeps what it held.
    EXPECT_EQ(S::readChunk(reader, buffer, 5), 0u);
    EXPECT_EQ(buffer.frameLength, 1u);
    EXPECT_EQ(buffer.samples[1], 2.0f);

    S::StageReader again(dir / "stage.wav");
    S::StageBuffer all(2, S::chunkFrames);
    ASSERT_EQ(S::readChunk(again, all, S::chunkFrames), 3u);
    // 1.5 and 2.0 come back unchanged: the float stages do not clip at full scale.
    EXPECT_EQ(std::vector<float>(all.data().begin(), all.data().end()),
              (std::vector<float>{0.25f, -0.25f, 0.125f, 1.5f, -1.0f, 2.0f}));
}

TEST(StackSumStageFiles, FormatLengthCheckAndProgressRange) {
    // NaN compares false with everything, so a plain test for a rate of zero or less would let it
    // through. 1e12 is beyond the 32-bit rate field of a WAV header.
    for (const auto& [rate, channels] : std::vector<std::pair<double, int>>{{48000, 0}, {0, 2}, {NAN, 1}, {1e12, 1}})
        EXPECT_EQ(stageMessageOf([&] { S::StageFormat::make(rate, channels); }), "Ungültiges Float-WAV-Format")
            << rate << " " << channels;

    testing::TempDir dir;
    // One frame short is enough to fail; the check has no tolerance.
    testing::writeSineWav(dir / "short.wav", 48000, 2, 47999, -20, 440);
    EXPECT_EQ(stageMessageOf([&] { S::verifyFrameCount(dir / "short.wav", 48000, "Ducking"); }),
              "Ducking: Länge 47999 ≠ erwartet 48000");
    EXPECT_NO_THROW(S::verifyFrameCount(dir / "short.wav", 47999, "Ausgabe"));
    EXPECT_ANY_THROW(S::verifyFrameCount(dir / "missing.wav", 1, "Ausgabe"));

    // A compressed file states its length only roughly; the check counts it.
    testing::FixtureRecipe flac;
    flac.audioCodec = "flac";
    flac.frames = 12345;
    testing::makeMediaFixture(dir / "tone.flac", flac);
    EXPECT_EQ(S::StageReader(dir / "tone.flac").length(), 12345);

    std::vector<double> reported;
    const S::ProgressRange range{[&](double p) { reported.push_back(p); }, 0.35, 0.55};
    // Input is clamped to 0…1 and then scaled: 0.5 gives 0.35 + 0.5 × 0.20 = 0.45, while -0.2 and
    // 1.7 land on the two ends.
    for (double p : {-0.2, 0.5, 1.7}) range(p);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_DOUBLE_EQ(reported[0], 0.35);
    EXPECT_DOUBLE_EQ(reported[1], 0.45);
    EXPECT_DOUBLE_EQ(reported[2], 0.55);
}

TEST(StackSumStageFiles, AFailedStageIsLoggedWithoutItsTextAndCancellationIsNot) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(S::runStage("Summe", [] { return 7; }), 7);
    // The caller still gets the full message; only the log replaces it with a private marker.
    EXPECT_EQ(stageMessageOf([] { S::runStage("Summe", []() -> int { throw StackSumError::validationFailed("geheim"); }); }),
              "geheim");
    EXPECT_THROW(S::runStage("Abschlussmessung", []() -> int { throw CancellationError(); }), CancellationError);
    std::stop_source stopped;
    // With the stop already requested, the stage's body must not start at all.
    stopped.request_stop();
    bool ran = false;
    EXPECT_THROW(S::runStage("Abschlussmessung", [&] { ran = true; }, stopped.get_token()), CancellationError);
    EXPECT_FALSE(ran);
    // Ends the capture, so the stages under test have to run before this point.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Stack Sum (Dateipfad) — Stufe Summe fehlgeschlagen: <private:"), std::string::npos) << log;
    EXPECT_EQ(log.find("geheim"), std::string::npos) << log;
    EXPECT_EQ(log.find("Abschlussmessung"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvello
