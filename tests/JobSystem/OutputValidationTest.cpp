/*
 * Makes a handful of small media files once and checks which of them validateOutput accepts under
 * which MediaValidationContract. A refused file throws the same error code whatever is wrong with
 * it, so the validate helper captures stderr and failureCode reads the particular reason from the
 * log. ffmpeg serves as a second opinion on whether a file's tail decodes. The environment
 * argument replaces the large-file threshold and the payload read, which lets small fixtures reach
 * the branch for large files. The last tests follow heartbeats and stop tokens through the same
 * call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/PictureDecodeCheck.h"
#include "Tarvello/Jobs/OutputDelivery/OutputValidation.h"
#include "Video/MovieRecipes.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using OutputTransaction::OutputValidationEnvironment;
using OutputTransaction::TailMediaKind;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(OutputValidationContract, DurationBoundsAreInclusiveAndTheLowerOneVanishesWhenNegative) {
    struct Case {
        std::optional<double> expected;
        double tolerance;
        bool longer;
        double duration;
        bool accepted;
    };
    // With 60 and 0.5 both 59.5 and 60.5 are accepted; these values are exact in binary, so the
    // cases really test equality at the bounds. With 0.3 and 0.5 the lower bound would be -0.2,
    // yet a duration of 0 is still refused. The smallest positive double, 5e-324, passes when
    // nothing is expected, while infinity does not. An expectation of NaN or -2 behaves like none:
    // 3 is accepted with a tolerance of 0.
    const Case cases[] = {
        {60, 0.5, false, 59.5, true},    {60, 0.5, false, 60.5, true},   {60, 0.5, false, 59.4999, false},
        {60, 0.5, false, 60.5001, false}, {60, 0.5, true, 600, true},     {60, 0.5, true, 59.4, false},
        {0.3, 0.5, false, 0.01, true},    {0.3, 0.5, false, 0, false},    {0.3, 0.5, false, nan, false},
        {{}, 0, false, 1e9, true},        {{}, 0, false, 0, false},       {{}, 0, false, -1, false},
        {{}, 0, false, inf, false},       {{}, 0, false, 5e-324, true},   {nan, 0, false, 3, true},
        {-2, 0, false, 3, true},
    };
    for (const auto& c : cases) {
        MediaValidationContract contract;
        contract.expectedDuration = c.expected;
        contract.durationTolerance = c.tolerance;
        contract.allowsLongerDuration = c.longer;
        EXPECT_EQ(contract.acceptsDuration(c.duration), c.accepted)
            << "expected " << c.expected.value_or(-1) << " tolerance " << c.tolerance << " duration " << c.duration;
    }
}

TEST(OutputValidationContract, TailWindowIsTheLastTwoSecondsOnASixHundredthGrid) {
    using OutputTransaction::TailTimeRange;
    using OutputTransaction::tailWindow;
    // The arguments are start, end, expected duration and tolerance; the result holds a start and
    // a length. An output shorter than two seconds is its own tail.
    EXPECT_EQ(tailWindow(0, 1.2, {}, 0), (TailTimeRange{0, 1.2}));
    EXPECT_EQ(tailWindow(0, 10, {}, 0), (TailTimeRange{8, 2}));
    // Only 0.01 seconds lie between start and end, so the length is raised to 0.05, which is 30
    // steps of the grid. The second argument is an end, not a length: as a length it would put the
    // window's start later than 3.
    EXPECT_EQ(tailWindow(3, 3.01, {}, 0), (TailTimeRange{3, std::round(0.05 * 600) / 600}));
    // The end has to reach the expected duration less the tolerance, 30 - 1 = 29. An end of 28.9
    // gives no window, and 29.0 just does.
    EXPECT_EQ(tailWindow(0, 28.9, 30.0, 1.0), std::nullopt);
    EXPECT_NE(tailWindow(0, 29.0, 30.0, 1.0), std::nullopt);
    // An empty range and bounds that are not finite give no window rather than a degenerate one.
    EXPECT_EQ(tailWindow(2, 2, {}, 0), std::nullopt);
    EXPECT_EQ(tailWindow(nan, 2, {}, 0), std::nullopt);
    EXPECT_EQ(tailWindow(0, inf, {}, 0), std::nullopt);
}

// Small outputs of every kind, made once for the suite.
class OutputValidation : public ::testing::Test {
protected:
    // The tests share these files, so a test that needs a damaged or odd file writes it under
    // another name and leaves the good ones as they are.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        testing::FixtureRecipe movie;
        movie.videoCodec = "libx264";
        movie.audioCodec = "aac";
        // 144000 audio frames and 75 pictures are meant to last three seconds each, the length
        // that audioVisual(3) asks for. Changing one count means changing the other and the
        // contracts.
        movie.frames = 48000 * 3;
        movie.videoFrames = 75;
        // Puts the index ahead of the media data. Without it, cutting the file below would take
        // the index away too, and the copy would fail as unreadable instead of in its tail.
        movie.videoExtra = {"-movflags", "+faststart"};
        testing::makeMediaFixture(path("good.mp4"), movie);
        movie.audioCodec = "pcm_s24le";
        movie.videoExtra = {};
        testing::makeMediaFixture(path("good.mov"), movie);
        testing::FixtureRecipe wav;
        wav.frames = 48000;
        testing::makeMediaFixture(path("good.wav"), wav);
        testing::DNxMXFRecipe mxf;
        // One second of pictures, with 48000 samples of sound beside them, to match
        // audioVisual(1).
        mxf.frames = 25;
        mxf.channels = 2;
        mxf.samples = testing::rampSamples(48000, 2, 24);
        testing::makeDNxMXF(path("good.mxf"), mxf);
        // The media data ends early while the index (written first) still lists every sample.
        testing::truncateCopy(path("good.mp4"), path("cut.mp4"), fs::file_size(path("good.mp4")) * 2 / 3);
    }
    // Lets the directory go when the suite ends instead of at static destruction, when other
    // globals may already be gone.
    static void TearDownTestSuite() { dir_.reset(); }
    static fs::path path(const std::string& name) { return dir_->path() / name; }

    struct Outcome {
        bool passed = false;
        std::string log;
    };
    // Runs the validation with stderr captured and turns a FileOperationError into an Outcome,
    // checking on the way that it carries the corrupt-file code and the path that was passed in.
    // Another kind of exception is not caught here and fails the calling test. googletest allows
    // one stderr capture at a time, so callers must not have one open.
    static Outcome validate(const fs::path& file, const MediaValidationContract& contract,
                            const OutputValidationEnvironment& environment = {}) {
        ::testing::internal::CaptureStderr();
        Outcome outcome;
        try {
            OutputTransaction::validateOutput(file, contract, {}, {}, environment);
            outcome.passed = true;
        } catch (const FileOperationError& error) {
            EXPECT_EQ(error.code(), FileOperationError::Code::fileReadCorruptFile);
            EXPECT_EQ(error.path(), file);
        }
        outcome.log = ::testing::internal::GetCapturedStderr();
        return outcome;
    }
    // Cuts out the text between the marker's opening bracket and the next closing one, so
    // "[empty-output]" gives "empty-output". A log without the marker gives a result that matches
    // none of the expected codes. Should the closing bracket be absent, substr runs to the end of
    // the log.
    static std::string failureCode(const Outcome& outcome) {
        const std::string marker = "Ausgabevalidierung fehlgeschlagen [";
        const auto at = outcome.log.find(marker);
        if (at == std::string::npos) return "";
        const auto start = at + marker.size();
        return outcome.log.substr(start, outcome.log.find(']', start) - start);
    }
    // Whether ffmpeg reports errors decoding the last two seconds of the file.
    static bool ffmpegFindsTailErrors(const fs::path& file) {
        // -sseof is an input option and has to stand before -i. ffmpeg can report decoding errors
        // and still exit with 0, so output at the error level counts as a finding as well.
        auto run = testing::runTool({testing::ffmpegTool().string(), "-v", "error", "-sseof", "-2", "-i",
                                     file.string(), "-f", "null", "-"});
        return run.exitCode != 0 || !run.output.empty();
    }
    // Expects the given length for the whole file and asks at least as much of sound and pictures.
    // With 3 seconds and the tolerance of 0.2, a total of 2.8 is still long enough.
    static MediaValidationContract audioVisual(double seconds) {
        MediaValidationContract contract;
        contract.requiresAudio = contract.requiresVideo = true;
        contract.expectedDuration = seconds;
        contract.minimumAudioDuration = contract.minimumVideoDuration = seconds;
        contract.durationTolerance = 0.2;
        return contract;
    }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> OutputValidation::dir_;

// Each contract states the real length of its file, so a refusal here means the validation is too
// strict. The WAV file has no pictures and gets a contract that asks for sound alone.
TEST_F(OutputValidation, GoodOutputsOfEveryContainerPassAndAgreeWithTheDecoder) {
    MediaValidationContract soundOnly;
    soundOnly.requiresAudio = true;
    soundOnly.expectedDuration = soundOnly.minimumAudioDuration = 1.0;
    soundOnly.durationTolerance = 0.05;
    const std::pair<const char*, MediaValidationContract> outputs[] = {
        {"good.mp4", audioVisual(3)}, {"good.mov", audioVisual(3)}, {"good.wav", soundOnly},
        {"good.mxf", audioVisual(1)}};
    for (const auto& [name, contract] : outputs) {
        const auto outcome = validate(path(name), contract);
        EXPECT_TRUE(outcome.passed) << name << ": " << outcome.log;
        if (std::string(name) != "good.mxf") {
            EXPECT_FALSE(ffmpegFindsTailErrors(path(name))) << name;
        }
    }
}

TEST_F(OutputValidation, BrokenOutputsFailWithTheirCodeLogged) {
    testing::writeText(path("empty.mov"), "");
    // Has content, so it gets past the check for empty files and is refused because no media can
    // be read from it.
    testing::writeText(path("noise.mov"), std::string(4096, 'x'));
    MediaValidationContract pictures;
    pictures.requiresVideo = true;
    auto tooLong = audioVisual(3);
    // The minimum durations stay at 3, which the file meets; what it misses is the total, as 3
    // lies below 10 - 0.2.
    tooLong.expectedDuration = 10;
    auto mxfTooLong = audioVisual(1);
    mxfTooLong.expectedDuration = 4;
    auto mxfShortTail = audioVisual(1);
    // Without a total and a sound minimum, the picture minimum is what remains to fail: the file
    // lasts one second, and 1.5 is out of reach even with the tolerance of 0.2.
    mxfShortTail.expectedDuration.reset();
    mxfShortTail.minimumAudioDuration.reset();
    mxfShortTail.minimumVideoDuration = 1.5;
    auto mxfShortSound = audioVisual(1);
    // The total of one second still holds here, so the failure has to come from the sound.
    mxfShortSound.minimumAudioDuration = 1.5;
    struct Case {
        const char* name;
        MediaValidationContract contract;
        const char* code;
    };
    const Case cases[] = {
        {"empty.mov", pictures, "empty-output"},
        {"noise.mov", pictures, "asset-not-readable"},
        {"good.wav", pictures, "required-video-track-missing"},
        {"good.mp4", tooLong, "duration-contract-failed"},
        {"cut.mp4", audioVisual(3), "tail-payload-read-failed"},
        {"good.mxf", mxfTooLong, "dnx-duration-contract-failed"},
        {"good.mxf", mxfShortTail, "dnx-video-tail-too-short"},
        {"good.mxf", mxfShortSound, "dnx-audio-tail-unreadable"},
    };
    for (const auto& c : cases) {
        const auto outcome = validate(path(c.name), c.contract);
        EXPECT_FALSE(outcome.passed) << c.name;
        // Comparing the logged code shows that the file failed for the intended reason; a refusal
        // alone would also satisfy the line above if an earlier check had tripped.
        EXPECT_EQ(failureCode(outcome), c.code) << c.name << ": " << outcome.log;
    }
    EXPECT_TRUE(ffmpegFindsTailErrors(path("cut.mp4")));
}

// A movie whose pictures a player cannot show is no delivery, though every
// sample is there: 10-bit 4:2:2 H.264 under an AVC-Intra entry without its
// configuration (as QuickTime's muxer names such pictures by itself), and a
// movie whose last pictures are damaged.
TEST_F(OutputValidation, MoviesWhosePicturesDoNotDecodeAreRefused) {
    testing::FixtureRecipe intra;
    intra.videoCodec = "libx264";
    intra.width = 1280;
    intra.height = 720;
    intra.pixelFormat = "yuv422p10le";
    intra.videoFrames = 25;
    intra.frames = 48000;
    intra.audioCodec = "pcm_s24le";
    intra.videoExtra = {"-preset", "ultrafast"};
    testing::makeMediaFixture(path("avc-intra-entry.mov"), intra);
    // The muxer chooses this tag from the stream's properties. If it chose another, the file would
    // no longer be the case under test, so the test stops here.
    ASSERT_EQ(testing::streamField(testing::quietProbe(path("avc-intra-entry.mov")), "video", 0, "codec_tag_string"),
              "ai1q");
    // Pictures alone, their index first: the bytes at the end are the last pictures'.
    testing::FixtureRecipe pictures;
    pictures.videoCodec = "libx264";
    // Leaves out the sound track, whose data would otherwise be interleaved with the pictures at
    // the end of the file.
    pictures.audioCodec.clear();
    pictures.videoFrames = 75;
    pictures.videoExtra = {"-movflags", "+faststart", "-g", "25"};
    testing::makeMediaFixture(path("damaged-tail.mp4"), pictures);
    const auto size = fs::file_size(path("damaged-tail.mp4"));
    // Damage starts at nine tenths of the file and covers a twentieth of it: in 100000 bytes, 5000
    // bytes from offset 90000. The size and the index at the front stay intact, so the fault shows
    // up in decoding.
    testing::corruptBytes(path("damaged-tail.mp4"), size - size / 10, size / 20);
    MediaValidationContract shown;
    shown.requiresVideo = true;
    shown.expectedDuration = shown.minimumVideoDuration = 3;
    shown.durationTolerance = 0.2;
    const std::pair<const char*, MediaValidationContract> movies[] = {{"avc-intra-entry.mov", audioVisual(1)},
                                                                      {"damaged-tail.mp4", shown}};
    for (const auto& [name, contract] : movies) {
        // Confirms the premise first: a file that ffmpeg decodes without complaint would prove
        // nothing about the refusal below.
        ASSERT_TRUE(ffmpegFindsTailErrors(path(name))) << name;
        const auto outcome = validate(path(name), contract);
        EXPECT_FALSE(outcome.passed) << name;
        EXPECT_EQ(failureCode(outcome), "pictures-undecodable") << name << ": " << outcome.log;
    }
}

// The content is a WAV file, so the extension alone can have chosen the path. The same contract
// gives "required-video-track-missing" for good.wav; the "dnx-" code shows that the other branch
// ran.
TEST_F(OutputValidation, AnUpperCaseMXFExtensionTakesTheDNxPath) {
    fs::copy_file(path("good.wav"), path("sound.MXF"), fs::copy_options::overwrite_existing);
    MediaValidationContract pictures;
    pictures.requiresVideo = true;
    EXPECT_EQ(failureCode(validate(path("sound.MXF"), pictures)), "dnx-required-video-missing");
}

TEST_F(OutputValidation, AMissingFileThrowsTheFileSystemsErrorWithoutACode) {
    ::testing::internal::CaptureStderr();
    try {
        OutputTransaction::validateOutput(path("missing.mov"), audioVisual(3));
        // Without this line the test would pass when nothing is thrown.
        ADD_FAILURE() << "no error";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), FileOperationError::Code::fileNoSuchFile);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Ausgabevalidierung"), std::string::npos);
}

TEST_F(OutputValidation, LargeFilesConfirmTheirTailThroughTheSampleIndex) {
    OutputValidationEnvironment large;
    large.largeFileThreshold = 1024;  // every fixture counts as large
    // Stands in for a payload read that fails every time, so the outcome depends on whether the
    // sample index may confirm the tail instead.
    large.payloadRead = [](const fs::path&, TailMediaKind, std::optional<double>, double) { return false; };

    const auto good = validate(path("good.mov"), audioVisual(3), large);
    EXPECT_TRUE(good.passed) << good.log;
    EXPECT_NE(good.log.find("Medien-Tail ueber Sample-Referenzen bestaetigt"), std::string::npos);

    // The index still lists samples beyond the point where the file was cut, so the fallback has
    // to refuse it, under a code of its own.
    EXPECT_EQ(failureCode(validate(path("cut.mp4"), audioVisual(3), large)), "tail-validation-failed");

    // Keeps the failing payload read and lifts the threshold out of reach. The same good file is
    // now refused, which shows that the fallback is reserved for large files.
    OutputValidationEnvironment small = large;
    small.largeFileThreshold = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(failureCode(validate(path("good.mov"), audioVisual(3), small)), "tail-payload-read-failed");
}

TEST_F(OutputValidation, HeartbeatsFollowTheStepsAndAStopEndsTheDNxPath) {
    std::atomic<int> beats{0};
    OutputTransaction::validateOutput(path("good.mov"), audioVisual(3), [&] { ++beats; });
    // The count is exact for the movie but a lower bound for the MXF file, so a new step in the
    // movie path changes this number.
    EXPECT_EQ(beats.load(), 4);
    beats = 0;
    OutputTransaction::validateOutput(path("good.mxf"), audioVisual(1), [&] { ++beats; });
    EXPECT_GE(beats.load(), 4);

    std::stop_source stop;
    // The stop is requested before the call, so the token is already set when the validation first
    // looks at it.
    stop.request_stop();
    EXPECT_THROW(OutputTransaction::validateOutput(path("good.mxf"), audioVisual(1), {}, stop.get_token()),
                 CancellationError);
}

[[gnu::noinline]] std::stop_source madeStopSource() { return {}; }

// Publication's decode of a movie's pictures ends once the job is
// cancelled, also while it decodes, and tells the cancellation, not a verdict
// on the file: asked once the movie is opened (at the heartbeat before its
// picture steps) and while the pictures before a tail twelve seconds into
// their group are decoded, on one thread, for a second or more.
TEST_F(OutputValidation, AStopEndsThePicturesDecodeAlsoWhileItRuns) {
    // Made apart from its use: the optimiser took the source's making in
    // this test's body for a read of it (-Wmaybe-uninitialized).
    std::stop_source opened = madeStopSource();
    int beats = 0;
    EXPECT_THROW(OutputTransaction::validateOutput(path("good.mov"), audioVisual(3),
                                                   [&] {
                                                       // Asks for the stop from inside the validation, at
                                                       // its second beat. A full run on this file gives
                                                       // four beats, so the count of 2 checked below shows
                                                       // that no later step was announced.
                                                       if (++beats == 2) opened.request_stop();
                                                   },
                                                   opened.get_token()),
                 CancellationError);
    EXPECT_EQ(beats, 2);

    // 14 seconds at 25 pictures a second are 350 pictures, and keyint=350 without scene cuts makes
    // them one group. Reaching the last two seconds therefore means decoding the 300 pictures
    // before them, which keeps the decoder busy long enough for the stop to arrive.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=14", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-x264-params", "keyint=350:scenecut=0", path("long-group.mp4").string()}));
    std::stop_source whileDecoding;
    std::thread stopper([&] {
        // The delay lets decoding begin before the stop. If decoding finished first, no
        // CancellationError would come and the expectation would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        whileDecoding.request_stop();
    });
    EXPECT_THROW(undecodablePictureAt(path("long-group.mp4"), whileDecoding.get_token()), CancellationError);
    // The thread uses whileDecoding by reference and must end before it goes; destroying a thread
    // that was not joined would terminate the program.
    stopper.join();
}

}  // namespace
}  // namespace tarvello
