/*
 * Runs whole muxes and inspects the movies they write. Most tests make a picture fixture and a WAV
 * file, let MuxSources build a request from them, adjust its setUp and video fields, run it with
 * runMuxOnOwnPool and read the output back with probes, packet digests or decoders. Source
 * pictures must arrive as unchanged packets, so digests are compared; PCM sound is compared sample
 * by sample. Held or black pictures have to be prepared and stored in the request before the run.
 */
#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "MuxTestSupport.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/MatchingEncoder.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Localization/Localization.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace PassthroughMuxer;
using testing::MuxSources;
using testing::runMuxOnOwnPool;
using testing::TempDir;

// At the fixtures' 25 fps the default five frames last 0.2 s, a length that several expectations
// below depend on.
testing::FixtureRecipe picture(std::string codec, int frames = 5, std::vector<std::string> extra = {}) {
    auto recipe = testing::pictureRecipe(std::move(codec));
    recipe.videoFrames = frames;
    recipe.videoExtra = std::move(extra);
    return recipe;
}

bool decodesCleanly(const std::filesystem::path& path) {
    // Decodes everything and discards the result. At log level error any output is a complaint,
    // and it is checked besides the exit code because ffmpeg can report damaged frames and still
    // exit with 0.
    auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "error", "-i",
                                 path.string(), "-f", "null", "-"});
    EXPECT_EQ(run.output, "") << path;
    return run.exitCode == 0 && run.output.empty();
}

double videoSeconds(const std::filesystem::path& path) {
    auto probe = testing::probeMedia(path);
    // Takes the duration the container states, without decoding. A field that is not a number
    // makes stod throw, which fails the test.
    return std::stod(testing::streamField(probe, "video", 0, "duration"));
}

// Peak signal-to-noise ratio of two 8-bit or 16-bit luma planes of equal size.
double lumaPSNR(const AVFrame& a, const AVFrame& b, bool wide) {
    double sum = 0;
    const double peak = wide ? 65535.0 : 255.0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            // linesize counts bytes, so the row offset is added before the cast to 16-bit values;
            // added after it, the offset would be twice as long.
            double p = wide ? reinterpret_cast<const std::uint16_t*>(a.data[0] + y * a.linesize[0])[x] : a.data[0][y * a.linesize[0] + x];
            double q = wide ? reinterpret_cast<const std::uint16_t*>(b.data[0] + y * b.linesize[0])[x] : b.data[0][y * b.linesize[0] + x];
            sum += (p - q) * (p - q);
        }
    const double mse = sum / (double(a.width) * a.height);
    // Equal planes give an error of 0, which cannot be divided by, so 99 dB stands for identical.
    // For 8-bit planes 40 dB means a mean squared error of about 6.5, as 65025 / 6.5 is about
    // 10000.
    return mse == 0 ? 99 : 10 * std::log10(peak * peak / mse);
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// names such as out.mov can be reused.
class MuxRun : public ::testing::Test {
protected:
    // A 24-bit stereo ramp of `frames` frames.
    std::filesystem::path sound(std::int64_t frames, const std::string& name = "mix.wav") {
        // At 48000 Hz, 9600 frames last 0.2 s and 24000 last 0.5 s. A second call with the same
        // name writes to the same path.
        testing::writePCMWav(dir / name, 48000, 2, 24, testing::rampSamples(frames, 2, 24));
        return dir / name;
    }
    TempDir dir;
};

TEST_F(MuxRun, CopiedPicturesKeepEveryPacketAndTheSoundEverySample) {
    struct Case {
        const char* name;
        testing::FixtureRecipe recipe;
    };
    std::vector<Case> cases = {
        {"prores.mov", picture("prores_ks", 5, {"-profile:v", "3"})},
        {"avc.mov", picture("libx264", 12)},
        {"avc.mp4", picture("libx264", 12)},
        {"hevc.mov", picture("libx265", 6, {"-tag:v", "hvc1", "-x265-params", "log-level=error"})},
        {"dnxhr.mov", testing::dnxQuickTimeRecipe(4)},
        {"jpeg.mov", picture("mjpeg", 4, {"-tag:v", "jpeg"})},
    };
    // One 0.2 s mix serves all cases, while the 12-frame pictures last 0.48 s and the 4-frame JPEG
    // 0.16 s, so copying is tried with sound both shorter and longer than the picture.
    auto mix = sound(9600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::makeMediaFixture(dir / c.name, c.recipe);
        const auto output = dir / (std::string("out-") + c.name);
        MuxSources sources(dir / c.name, mix, output);
        const bool mp4 = output.extension() == ".mp4";
        if (mp4) {  // MPEG-4 takes no PCM
            AudioConversionPlan aac;
            aac.codec = AudioConversionPlan::Codec::aac(192);
            sources.request.setUp.audioPlan = aac;
        }
        {
            // A new file normally gets 0666 less the mask, and 0666 without 002 is the 0664
            // expected below. An output left with a private mode would fail. The mask object lives
            // only as long as the mux.
            const testing::ScopedUmask mask(002);
            runMuxOnOwnPool(sources.request);
        }
        EXPECT_EQ(fs::status(output).permissions() & fs::perms::mask, fs::perms(0664));
        // Whole digest lines are compared, so the fields ahead of size and hash, which the MXF
        // test has to strip, must match here as well.
        EXPECT_EQ(testing::packetDigests(dir / c.name, "v"), testing::packetDigests(output, "v"));
        if (mp4) {
            // The encoder's priming is hidden by the edit: exactly the frames laid in come back.
            EXPECT_EQ(countAudioFrames(output), 9600);
        } else {
            // Exact equality of all samples, which also proves equal length; no tolerance is
            // needed since nothing is converted lossily.
            EXPECT_EQ(SampleReader(mix).readAll(), SampleReader(output).readAll());
        }
    }
}

TEST_F(MuxRun, ADNxMXFPictureIsCopiedPacketForPacket) {
    testing::DNxMXFRecipe recipe;
    testing::makeDNxMXF(dir / "pic.mxf", recipe);
    MuxSources sources(dir / "pic.mxf", sound(9600), dir / "out.mov");
    runMuxOnOwnPool(sources.request);
    // The movie counts in its own timescale: sizes and bytes are compared, and the length.
    auto bytesOf = [](std::vector<std::string> lines) {
        // The inner search finds the last comma and the outer one the comma before it, so the last
        // two fields remain: "0,5,5,1,3000,abc" becomes "3000,abc". With fewer than two commas,
        // npos + 1 wraps to 0 and the line stays whole.
        for (auto& line : lines) line = line.substr(line.rfind(',', line.rfind(',') - 1) + 1);
        return lines;
    };
    EXPECT_EQ(bytesOf(testing::packetDigests(dir / "pic.mxf", "v")), bytesOf(testing::packetDigests(dir / "out.mov", "v")));
    EXPECT_NEAR(videoSeconds(dir / "out.mov"), 0.2, 1e-6);
}

TEST_F(MuxRun, IntraPicturesAreHeldByCopyingTheirLastSampleUpToTheSoundsLength) {
    testing::makeMediaFixture(dir / "pic.mov", picture("prores_ks", 5));  // 0.2 s
    MuxSources sources(dir / "pic.mov", sound(24000), dir / "out.mov");  // 0.5 s
    MediaIO::Pool pool(1);
    auto last = readFreezeTail(*sources.picture, sources.videoTrack(), {}, pool);
    ASSERT_TRUE(last);
    // One sample is enough: the mux repeats it until freezeUntil.
    sources.request.setUp.freezeTail = {*last};
    sources.request.video.freezeUntil = 0.5;
    runMuxOnOwnPool(sources.request);
    ASSERT_TRUE(decodesCleanly(dir / "out.mov"));
    // Pictures come in whole frames, so the end may miss the sound's by up to one frame, 0.04 s;
    // the 1e-9 absorbs rounding.
    EXPECT_NEAR(videoSeconds(dir / "out.mov"), 0.5, 0.04 + 1e-9);
    auto digests = testing::packetDigests(dir / "out.mov", "v");
    // 0.5 s is 12.5 frames at 25 fps, so a 13th is needed to reach the end of the sound. Indexes 0
    // to 4 come from the source and 5 to 12 must repeat index 4.
    ASSERT_EQ(digests.size(), 13u);
    // Keeps only the hash, because the times of the repeated packets differ.
    auto md5 = [](const std::string& line) { return line.substr(line.rfind(',') + 1); };
    for (std::size_t i = 5; i < digests.size(); ++i) EXPECT_EQ(md5(digests[i]), md5(digests[4]));
}

TEST_F(MuxRun, InterCodedPicturesAreHeldOrBlackenedWithReencodedFrames) {
    struct Case {
        const char* name;
        testing::FixtureRecipe recipe;
        bool black;
    };
    const std::vector<Case> cases = {
        {"avc.mov", picture("libx264", 10), false},  // B-frames
        {"hevc.mov", picture("libx265", 10, {"-tag:v", "hvc1", "-x265-params", "log-level=error"}), false},
        {"avc-black.mov", picture("libx264", 10), true},
    };
    auto mix = sound(48000);  // 1 s against 0.4 s of picture
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::makeMediaFixture(dir / c.name, c.recipe);
        const auto output = dir / (std::string("out-") + c.name);
        MuxSources sources(dir / c.name, mix, output);
        // The added frames are encoded for the same format the request hands to the mux, so that
        // they fit the track they are appended to.
        const StreamFormat& format = *sources.request.setUp.videoFormatHint;
        // Read in the black case too, but used only for holding: first as the encoder's input,
        // then as the reference for the PSNR check.
        auto last = readFreezePicture(*sources.picture, sources.videoTrack());
        ASSERT_TRUE(last);
        if (c.black) {
            // 15 frames at 25 fps last 0.6 s, exactly the gap between the 0.4 s picture and the 1
            // s sound.
            sources.request.setUp.blackFrames = encodeBlackFrames(format, 15, 25);
            sources.request.video.blackUntil = 1.0;
        } else {
            sources.request.setUp.freezeTail = encodeFreezeTail(format, last.get(), 15, 25);
            sources.request.video.freezeUntil = 1.0;
        }
        runMuxOnOwnPool(sources.request);
        // Copied and newly encoded samples meet in one track here, and a mismatch at the join
        // would show as decoder errors.
        ASSERT_TRUE(decodesCleanly(output));
        EXPECT_NEAR(videoSeconds(output), 1.0, 0.04 + 1e-9);
        // 0.9 s lies well past the 0.4 s of source picture, so the frame decoded there is an added
        // one.
        auto end = lastDecodedPicture(output, 0, 0.9);
        ASSERT_TRUE(end);
        if (c.black) {
            // 16 is black in 8-bit video range; one step either way is allowed for lossy encoding.
            for (int x = 0; x < end->width; ++x) EXPECT_NEAR(end->data[0][x], 16, 1);
        } else {
            EXPECT_GE(lumaPSNR(*last, *end, false), 40);
        }
    }
    // Added pictures with parameter sets of their own keep the track 'hvc1'.
    EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "out-hevc.mov"), "video", 0, "codec_tag_string"), "hvc1");
}

TEST_F(MuxRun, ABlackTemplateExtendsProResWithBlackAndWithoutOneThePictureEndsShort) {
    testing::makeMediaFixture(dir / "pic.mov", picture("prores_ks", 5));
    MuxSources sources(dir / "pic.mov", sound(24000), dir / "out.mov");
    MediaIO::Pool pool(1);
    std::stop_source stopped;
    // The stop is requested before the call, so the template maker must throw instead of returning
    // an empty result, which means that no template could be made.
    stopped.request_stop();
    EXPECT_THROW(makeBlackTemplateInSession(*sources.request.setUp.videoFormatHint, stopped.get_token(), pool),
                 CancellationError);
    // The empty argument is a stop token without a source, so this call cannot be cancelled. It
    // uses the pool of the cancelled call, which must therefore still be usable.
    sources.request.setUp.blackTemplate = makeBlackTemplateInSession(*sources.request.setUp.videoFormatHint, {}, pool);
    ASSERT_TRUE(sources.request.setUp.blackTemplate);
    // The pool has a single lane; if either call had kept it, none would be left for later work.
    ASSERT_TRUE(testing::lanesReturned(pool));
    sources.request.video.blackUntil = 0.5;
    runMuxOnOwnPool(sources.request);
    ASSERT_TRUE(decodesCleanly(dir / "out.mov"));
    EXPECT_NEAR(videoSeconds(dir / "out.mov"), 0.5, 0.04 + 1e-9);
    auto black = lastDecodedPicture(dir / "out.mov", 0, 0.4);
    ASSERT_TRUE(black);
    // Asserted before the cast below, which is valid only for planes with 16-bit samples.
    ASSERT_EQ(black->format, AV_PIX_FMT_YUV422P10LE);
    const auto* luma = reinterpret_cast<const std::uint16_t*>(black->data[0]);
    // 10-bit black is 64, and dropping the two low bits gives the 8-bit value: 64 >> 2 = 16.
    for (int x = 0; x < black->width; ++x) EXPECT_NEAR(luma[x] >> 2, 16, 1);

    // Compressed pictures without a template keep their own length: validation rejects them.
    MuxSources bare(dir / "pic.mov", dir / "mix.wav", dir / "short.mov");
    bare.request.video.blackUntil = 0.5;
    runMuxOnOwnPool(bare.request);
    // The run does not throw: the movie holds the five source frames, 5/25 = 0.2 s, and nothing
    // after them.
    EXPECT_NEAR(videoSeconds(dir / "short.mov"), 0.2, 1e-6);
}

TEST_F(MuxRun, TheStartOffsetDelaysTheSoundAndTheMovieKeepsTimecodeAndRotation) {
    auto recipe = picture("prores_ks", 25);
    recipe.timecode = "01:00:00:00";
    testing::makeMediaFixture(dir / "pic.mov", recipe);
    testing::setQuickTimeRotation(dir / "pic.mov", 90);
    MuxSources sources(dir / "pic.mov", sound(24000), dir / "out.mov");
    auto& setUp = sources.request.setUp;
    setUp.startTimecode = SourceTimecode{1, 0, 0, 0, 25, false};
    setUp.timecodeFrameDuration = MediaTime::make(1, 25);
    // One timecode sample spans the whole picture, 25/25 = 1 s, while the line above gives the
    // length of a single counted frame.
    setUp.timecodeSampleDuration = MediaTime::make(25, 25);
    // The matrix comes from the source file, so the 90 degrees read back below have passed through
    // reading, writing and reading again.
    setUp.transform = readDisplayMatrix(dir / "pic.mov", sources.videoTrack().index);
    ASSERT_TRUE(setUp.transform);
    sources.request.startOffsetSeconds = 0.5;
    runMuxOnOwnPool(sources.request);
    auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "start_time")), 0.5, 1e-6);
    EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Other;%TimeCode_FirstFrame%"), "01:00:00:00");
    auto out = MovieFile::open(dir / "out.mov");
    EXPECT_EQ(out->tracksOf(TrackKind::video).front()->rotationDegrees, 90);
    EXPECT_EQ(startOffsetTime(0.5), MediaTime::make(45000, 90000));
    // Offsets count in 1/90000 s, so 0.5 gives 45000. A negative offset becomes zero, so sound is
    // not moved ahead of the picture.
    EXPECT_EQ(startOffsetTime(-1), MediaTime::make(0, 90000));
}

TEST_F(MuxRun, AClickTrackStaysSampleAlignedThroughTheLimiterAndKeepsItsLastSample) {
    const std::int64_t frames = 24000;
    std::vector<std::int32_t> clicks(std::size_t(frames) * 2, 0);
    // The first and last frames are the sensitive ones: a limiter delay left uncompensated would
    // shift every click and push the last one past the end.
    const std::int64_t at[] = {0, 4800, 12345, frames - 1};
    for (std::int64_t f : at) clicks[std::size_t(f) * 2] = clicks[std::size_t(f) * 2 + 1] = 8000000;  // about -0.4 dBFS
    testing::writePCMWav(dir / "clicks.wav", 48000, 2, 24, clicks);
    testing::makeMediaFixture(dir / "pic.mov", picture("prores_ks", 13));
    MuxSources sources(dir / "pic.mov", dir / "clicks.wav", dir / "out.mov");
    sources.request.gainLinear = 0.5f;
    // Half gain brings a click to about 0.48, still above the ceiling of -12 dB, about 0.25, so
    // the limiter has to act on each one.
    sources.request.limiter.emplace(48000, 2, -12.0);
    runMuxOnOwnPool(sources.request);
    auto out = SampleReader(dir / "out.mov").readAll();
    ASSERT_EQ(out.size(), clicks.size());
    for (std::int64_t f : at) {
        // Finds the loudest left-channel frame within 20 frames of the click, with the window cut
        // at both ends of the file. Only a louder sample replaces the candidate, so the earliest
        // of equal peaks wins.
        std::int64_t peak = std::max<std::int64_t>(f - 20, 0);
        for (std::int64_t i = peak; i <= std::min(f + 20, frames - 1); ++i)
            if (std::abs(out[std::size_t(i) * 2]) > std::abs(out[std::size_t(peak) * 2])) peak = i;
        EXPECT_EQ(peak, f);
        // The small allowance sits on top of the ceiling of about 0.251. The lower bound that
        // follows ensures the click was limited and not wiped out.
        EXPECT_LE(std::abs(out[std::size_t(f) * 2]), std::pow(10.0, -12.0 / 20) + 0.02);
        EXPECT_GT(std::abs(out[std::size_t(f) * 2]), 0.1);
    }
}

TEST(MuxFade, TheFadeFallsStraightInDecibelsAndSilencesAtItsEnd) {
    const int rate = 48000;
    std::vector<float> ones(std::size_t(rate) * 3, 1.0f);  // 10 s ... 13 s, mono
    // The buffer starts at 10.0 s on the timeline, exactly where the fade begins, so index 48000
    // is 11 s and index 96000 is 12 s.
    applyFade(ones.data(), 3 * rate, 1, rate, 10.0, FadeSpec{10, 12});
    EXPECT_EQ(ones[0], 1.0f);
    // Halfway the gain is 10^-1.5, or -30 dB. A straight line in decibels thus heads for -60 dB at
    // the end, where the level is cut to exact zero.
    EXPECT_NEAR(ones[std::size_t(rate)], std::pow(10.0, -1.5), 1e-6);
    EXPECT_EQ(ones[std::size_t(2 * rate)], 0.0f);
    EXPECT_EQ(ones.back(), 0.0f);
    std::vector<float> before(480, 1.0f);
    // This block covers 5.00 to 5.01 s, wholly before the fade, and must stay untouched.
    applyFade(before.data(), 480, 1, rate, 5.0, FadeSpec{10, 12});
    EXPECT_EQ(before, std::vector<float>(480, 1.0f));
}

TEST_F(MuxRun, FailuresAndCancellationLeaveNoOutput) {
    testing::makeMediaFixture(dir / "pic.mov", picture("prores_ks", 25));
    auto mix = sound(48000);
    {
        SCOPED_TRACE("truncated picture");
        testing::truncateCopy(dir / "pic.mov", dir / "cut.mov", std::filesystem::file_size(dir / "pic.mov") * 2 / 3);
        // The damage may show when the file is opened or during the run, so a MediaError is
        // accepted too; a MuxError, however, must name the reader. Either way no output may
        // remain.
        try {
            MuxSources sources(dir / "cut.mov", mix, dir / "out.mov");
            runMuxOnOwnPool(sources.request);
            ADD_FAILURE() << "a truncated picture was muxed";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
        } catch (const MediaError&) {
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    }
    {
        SCOPED_TRACE("cancelled while pumping");
        MuxSources sources(dir / "pic.mov", mix, dir / "out.mov");
        std::stop_source stop;
        sources.request.video.progress.totalSeconds = 1;
        // Stops from inside the progress callback once it reports more than 0.2, so the pumps are
        // already at work when the request arrives.
        sources.request.video.progress.callback = [&](double v) {
            if (v > 0.2) stop.request_stop();
        };
        try {
            runMuxOnOwnPool(sources.request, 2, stop.get_token());
            ADD_FAILURE() << "not cancelled";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::cancelled);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    }
    {
        SCOPED_TRACE("cancelled before");
        MuxSources sources(dir / "pic.mov", mix, dir / "out.mov");
        std::stop_source stop;
        stop.request_stop();
        // A stop made before the run surfaces as CancellationError, while one during pumping is a
        // MuxError with the cancelled case, so callers have to expect both.
        EXPECT_THROW(runMuxOnOwnPool(sources.request, 2, stop.get_token()), CancellationError);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    }
    {
        SCOPED_TRACE("a held picture without a source for it");
        MuxSources sources(dir / "pic.mov", mix, dir / "out.mov");
        // The picture lasts 1 s and no freezeTail is set, so there is nothing to fill the second
        // up to 2.0 with. Unlike black without a template, this is an error.
        sources.request.video.freezeUntil = 2.0;
        try {
            runMuxOnOwnPool(sources.request);
            ADD_FAILURE();
        } catch (const MuxError& error) {
            EXPECT_EQ(error.message(), localized("mux.error.freezeTail"));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mov"));
    }
}

TEST_F(MuxRun, OneLaneCarriesBothPumpsAndTheSoundEndsAtItsDuration) {
    testing::makeMediaFixture(dir / "pic.mov", picture("prores_ks", 25));
    MuxSources sources(dir / "pic.mov", sound(48000), dir / "out.mov");
    sources.request.setUp.audioDuration = MediaTime::make(1, 2);
    // With a single lane the picture and sound pumps must take turns; if one held the lane while
    // waiting for the other, the run would not finish.
    runMuxOnOwnPool(sources.request, 1);
    auto all = SampleReader(dir / "mix.wav").readAll();
    // audioDuration of 1/2 s is 24000 frames, times two channels, so the expected samples are the
    // first half of the mix, unchanged.
    all.resize(24000 * 2);
    EXPECT_EQ(SampleReader(dir / "out.mov").readAll(), all);
}

TEST_F(MuxRun, ARetimedPictureStretchesOrShrinksByTheFactor) {
    struct Case {
        const char* name;
        double factor;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"pic.mov", 2.0, {}},
        // A track counting in whole frames: shrunk, neighbours would fall onto one tick.
        {"coarse.mov", 0.9, {"-video_track_timescale", "25"}},
    };
    auto mix = sound(48000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::makeMediaFixture(dir / c.name, picture("prores_ks", 10, c.extra));  // 0.4 s
        const auto output = dir / (std::string("out-") + c.name);
        MuxSources sources(dir / c.name, mix, output);
        // At 0.9 the coarse case squeezes ten one-tick frames into nine ticks of 1/25 s, so at
        // least two would share a time unless the output counts more finely.
        sources.request.video.retimeFactor = c.factor;
        runMuxOnOwnPool(sources.request);
        EXPECT_NEAR(videoSeconds(output), 0.4 * c.factor, 1e-6);
        auto md5 = [](std::vector<std::string> lines) {
            for (auto& line : lines) line = line.substr(line.rfind(',') + 1);
            return lines;
        };
        // Retiming changes times but not picture data, so only the hashes are compared, in order.
        EXPECT_EQ(md5(testing::packetDigests(dir / c.name, "v")), md5(testing::packetDigests(output, "v")));
    }
}

TEST_F(MuxRun, AStartOffsetDelaysEncodedAndCopiedAACWithItsPrimingStillHidden) {
    testing::makeMediaFixture(dir / "pic.mov", picture("prores_ks", 25));  // 1 s
    testing::FixtureRecipe aac;
    aac.audioCodec = "aac";
    aac.frames = 24000;
    testing::makeMediaFixture(dir / "mix.m4a", aac);
    auto pcm = sound(24000);
    for (bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "copied" : "encoded");
        const auto output = dir / (copied ? "copied.mov" : "encoded.mov");
        MuxSources sources(dir / "pic.mov", copied ? dir / "mix.m4a" : pcm, output);
        auto& setUp = sources.request.setUp;
        if (copied) {
            const int track = sources.sound->tracksOf(TrackKind::audio).front()->index;
            // Copying needs these three settings together: no encoding, the source track's packets
            // as output, and that track's format for the new one.
            setUp.audioEncoded = false;
            setUp.audioOutput = MovieReader::trackOutput(track);
            setUp.audioFormatHint = sources.sound->format(track);
        } else {
            AudioConversionPlan plan;
            plan.codec = AudioConversionPlan::Codec::aac(192);
            setUp.audioPlan = plan;
        }
        sources.request.startOffsetSeconds = 0.5;
        runMuxOnOwnPool(sources.request);
        auto probe = testing::probeMedia(output);
        // Priming of 1024 frames is about 0.021 s at 48000 Hz, far above this tolerance, so it
        // would show if it were counted into the start.
        EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "start_time")), 0.5, 1e-6);
        // The edit hides the encoder's priming (1024 frames); FFmpeg still decodes
        // the padding of the last packet after the edit's end, never more.
        const std::int64_t frames = countAudioFrames(output);
        // Priming and sound make 1024 + 24000 = 25024 frames, which fill 25 packets of 1024.
        // Without the priming, 24576 frames can come back, between the two bounds.
        EXPECT_GE(frames, 24000);
        EXPECT_LT(frames, 24000 + 1024);
        if (copied) {
            // The offset must come from timing alone: no packet is dropped, and none is added as
            // silence.
            EXPECT_EQ(testing::packetDigests(output, "a").size(), testing::packetDigests(dir / "mix.m4a", "a").size());
        }
    }
}

}  // namespace
}  // namespace tarvello
