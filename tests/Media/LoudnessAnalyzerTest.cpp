/*
 * Holds the loudness measurement to figures worked out another way: files made on the spot are
 * measured by measureFile and compared with a reference that decodes the same file and takes its
 * own loudness, peaks and RMS. The rules underneath are checked on their own first, that is the
 * choice of analysis rate, the channel weights and the format taken from track facts. The track
 * reader is compared with a direct read of the same WAV, and a stream fed in runs with one
 * Analyzer given the whole programme. Tests share no state, and those that need files write them
 * into a TempDir of their own.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "Media/LoudnessSupport.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace LA = LoudnessAnalyzer;
using testing::FixtureRecipe;

// Loudness is measured at 44.1 or 48 kHz for the rates between them, at the
// rate itself under and over them, as the standard's meters read it.
TEST(LoudnessAnalyzer, AnalysisRateIsTheRateItselfOutsideTheTwoStandardOnes) {
    // The switch between the two rates lies halfway, (44100 + 48000) / 2 = 46050: that rate itself
    // still goes down to 44100, and 46050.01 goes up to 48000. A fraction over a standard rate
    // counts as that rate, so 48000.5 gives 48000, while 48002 is already far enough off to stay
    // as it is.
    const std::pair<double, double> cases[] = {
        {44100.5, 44100}, {88199.5, 88199.5}, {96000, 96000}, {46050, 44100}, {46050.01, 48000},
        {8000, 8000},     {352800, 352800},   {384000, 384000}, {22050, 22050}, {32000, 32000}, {44099, 44099},
        {48000.5, 48000}, {48002, 48002},
    };
    for (auto [rate, expected] : cases) EXPECT_EQ(LA::analysisRate(rate), expected) << rate;
}

TEST(LoudnessAnalyzer, ChannelWeightsComeFromTheLayout) {
    AVChannelLayout fiveOne{};
    av_channel_layout_from_mask(&fiveOne, AV_CH_LAYOUT_5POINT1);
    // The weights follow the channel order of the layout: the fourth channel is the LFE and counts
    // nothing, and the two surrounds count 1.41.
    EXPECT_EQ(LA::channelWeights(6, &fiveOne), (std::vector<double>{1, 1, 1, 0, 1.41, 1.41}));
    AVChannelLayout threeZero{};
    av_channel_layout_from_mask(&threeZero, AV_CH_LAYOUT_SURROUND);
    EXPECT_EQ(LA::channelWeights(3, &threeZero), (std::vector<double>{1, 1, 1}));
    // The back centre is a back position.
    AVChannelLayout quadWithBackCentre{};
    av_channel_layout_from_mask(&quadWithBackCentre, AV_CH_LAYOUT_4POINT0);
    EXPECT_EQ(LA::channelWeights(4, &quadWithBackCentre), (std::vector<double>{1, 1, 1, 1.41}));
    // Six channels without a layout are taken as L R C LFE Ls Rs.
    EXPECT_EQ(LA::channelWeights(6, nullptr), (std::vector<double>{1, 1, 1, 0, 1.41, 1.41}));

    // Facts left at their defaults still have to give a usable format: stereo at 48 kHz, with no
    // weights set rather than a list of ones.
    AudioTrackFacts noFormat;
    auto fallback = LA::sourceFormat(noFormat);
    EXPECT_EQ(fallback.channels, 2);
    EXPECT_EQ(fallback.nativeRate, 48000);
    EXPECT_FALSE(fallback.weights.has_value());
    AudioTrackFacts mono{0, 1, 44100, 1, nullptr};
    EXPECT_EQ(LA::sourceFormat(mono).channels, 1);
    EXPECT_FALSE(LA::sourceFormat(mono).useLayout);
}

// One fixture and how it is encoded. An empty `video` makes a file of sound alone.
struct FileCase {
    const char* name;
    std::string codec;
    int rate;
    int channels;
    std::string video;
};

TEST(LoudnessAnalyzer, EveryKindOfFileMeasuresLikeTheReference) {
    testing::TempDir dir;
    const FileCase cases[] = {
        {"pcm.wav", "pcm_s24le", 48000, 2, ""},
        {"pcm.aif", "pcm_s16be", 44100, 2, ""},
        {"mono.wav", "pcm_s16le", 44100, 1, ""},
        {"a.mp3", "libmp3lame", 44100, 2, ""},
        {"a.m4a", "aac", 48000, 2, ""},
        {"a.flac", "flac", 96000, 2, ""},
        {"a.mov", "pcm_s24le", 48000, 2, "mjpeg"},
        {"a.mp4", "aac", 48000, 2, "mpeg4"},
        {"a.mxf", "pcm_s16le", 48000, 2, "mpeg2video"},
        {"surround.wav", "pcm_s24le", 96000, 6, ""},
        {"surround.flac", "flac", 48000, 6, ""},
        {"seven.wav", "pcm_s16le", 48000, 8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureRecipe spec;
        spec.audioCodec = c.codec;
        spec.sampleRate = c.rate;
        spec.channels = c.channels;
        // As many frames as the rate has in a second, so the sound lasts one second at whichever
        // rate the case names.
        spec.frames = c.rate;
        spec.videoCodec = c.video;
        spec.videoFrames = 30;  // longer than the sound, so the muxer keeps all of it
        const auto file = dir / c.name;
        testing::makeMediaFixture(file, spec);

        // The reference has to decode at the rate the analyzer itself chooses, else the figures
        // would also differ by a conversion: 44100 and 96000 stay as they are here.
        const int rate = static_cast<int>(LA::analysisRate(c.rate));
        std::vector<double> weights;
        // With six or eight channels the LFE is the fourth and must not count. For mono and stereo
        // the list stays empty, which leaves the reference its default weighting.
        if (c.channels == 6) weights = {1, 1, 1, 0, 1.41, 1.41};
        if (c.channels == 8) weights = {1, 1, 1, 0, 1.41, 1.41, 1.41, 1.41};
        const auto reference = testing::referenceOfFile(file, rate, weights);
        const auto m = LA::measureFile(file);
        // Loudness and RMS average over the whole second and are held to 0.1 dB. The peaks hang on
        // single samples and get 0.2 dB.
        EXPECT_NEAR(m.integratedLUFS, reference.loudness.integratedLUFS, 0.1);
        EXPECT_NEAR(m.truePeakDBTP, reference.loudness.truePeakDBTP, 0.2);
        EXPECT_NEAR(m.samplePeakDBFS, reference.samplePeakDBFS, 0.2);
        EXPECT_NEAR(m.rmsDBFS, reference.rmsDBFS, 0.1);
    }
}

TEST(LoudnessAnalyzer, TimeRangeMeasuresOnlyItsSpanWithRelativeProgress) {
    testing::TempDir dir;
    // Two seconds at -30 dBFS, then two at -10 dBFS and another pitch, joined to one file of four
    // seconds.
    auto quiet = testing::sineProgramme(96000, 2, 48000, -30);
    auto loud = testing::sineProgramme(96000, 2, 48000, -10, 440);
    std::vector<float> both = quiet;
    both.insert(both.end(), loud.begin(), loud.end());
    const auto file = dir / "steps.wav";
    testing::writePCMWav(file, 48000, 2, 24, testing::toPCM24(both));

    std::vector<double> wholeProgress;
    const auto whole = LA::measureFile(file, std::nullopt, {}, [&](double p) { wholeProgress.push_back(p); });
    EXPECT_EQ(wholeProgress, std::vector<double>{1.0});  // small PCM files are read directly
    EXPECT_NEAR(whole.integratedLUFS, testing::referenceLoudness(both, 2, 48000).integratedLUFS, 0.1);

    std::vector<double> progress;
    // Starts at 2 s and lasts 2 s, which is exactly the loud half. Its progress has to run from 0
    // to 1 over this span, not over the file.
    const auto m = LA::measureFile(file, LA::TimeRange{2.0, 2.0}, {}, [&](double p) { progress.push_back(p); });
    // The loud half begins after 2 s × 48000 frames × 2 channels = 192000 floats.
    std::vector<float> second(both.begin() + 192000, both.end());
    EXPECT_NEAR(m.integratedLUFS, testing::referenceLoudness(second, 2, 48000).integratedLUFS, 0.1);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    // The loop leaves out the last step: the closing 1.0 is reported however near the value before
    // it lies, while the steps before it are at least 0.01 apart. With the check below, 1.0 comes
    // once, at the end.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i] - progress[i - 1], 0.01);
    EXPECT_LT(progress[progress.size() - 2], 1.0);
}

TEST(LoudnessAnalyzer, FailuresAndCancellation) {
    testing::TempDir dir;
    FixtureRecipe pictureOnly;
    pictureOnly.audioCodec = "";
    pictureOnly.videoCodec = "mjpeg";
    testing::makeMediaFixture(dir / "picture.mov", pictureOnly);
    testing::writeText(dir / "text.wav", "not a sound file");
    // A file without sound, one that is no media file and one that does not exist all end in the
    // same error case. An exception of another type is not caught here and fails the test.
    for (const char* name : {"picture.mov", "text.wav", "missing.wav"}) {
        try {
            LA::measureFile(dir / name);
            ADD_FAILURE() << name;
        } catch (const AudioExportError& e) {
            EXPECT_EQ(e.errorCase(), AudioExportError::Case::noAudioTrack) << name;
        }
    }

    std::stop_source stopped;
    stopped.request_stop();
    // The same file gave noAudioTrack above, so a stop requested beforehand has to win over the
    // error the file itself would raise.
    EXPECT_THROW(LA::measureFile(dir / "picture.mov", std::nullopt, stopped.get_token()), CancellationError);
}

// The reader hands out every decoded sample once, in order, whatever its chunk
// size is beside the decoder's packets, into new chunks or one kept by the
// caller; a rate change keeps the implied length.
TEST(LoudnessAnalyzer, TrackReaderHandsOutEverySampleOnce) {
    testing::TempDir dir;
    const auto file = dir / "ramp.wav";
    // 52321 frames are no multiple of 997 or 8192, so those runs end in a short chunk: 8192 goes
    // in six times and leaves 3169. A chunk of 100000 is larger than the whole file.
    const std::int64_t frames = 48000 + 4321;
    testing::writePCMWav(file, 48000, 2, 24, testing::rampSamples(frames, 2, 24));
    const auto direct = WAVPCMInspector::readSamples(file, 1 << 26);
    ASSERT_TRUE(direct);
    for (const bool kept : {false, true}) {
        for (const std::int64_t chunk : {1, 997, 8192, 100000}) {
            SCOPED_TRACE(::testing::Message() << chunk << (kept ? " kept" : " new"));
            LoudnessTrackReader::Options options;
            options.maximumChunkFrames = chunk;
            LoudnessTrackReader reader(file, options);
            // Declared outside the lambda, so that the kept runs hand the same chunk back on each
            // call. Samples left in it from the call before would show up as doubled ones in
            // `read`.
            LoudnessTrackReader::Chunk keptChunk;
            // Gives both forms of next() one shape: a pointer to the chunk, or null at the end.
            // The pointer holds only until the next call, which overwrites the chunk.
            const auto next = [&]() -> const LoudnessTrackReader::Chunk* {
                if (kept) return reader.next(keptChunk) ? &keptChunk : nullptr;
                auto fresh = reader.next();
                if (!fresh) return nullptr;
                keptChunk = std::move(*fresh);
                return &keptChunk;
            };
            std::vector<float> read;
            std::int64_t framesBefore = 0;
            while (const auto* got = next()) {
                ASSERT_LE(got->samples.size(), static_cast<std::size_t>(chunk * 2));
                ASSERT_EQ(got->samples.size() % 2, 0u);
                // A chunk's time is that of its first frame, counted from the frames handed out
                // before it: with chunks of 8192 the second starts at 8192 / 48000 s.
                EXPECT_DOUBLE_EQ(got->time, static_cast<double>(framesBefore) / 48000);
                framesBefore += static_cast<std::int64_t>(got->samples.size() / 2);
                read.insert(read.end(), got->samples.begin(), got->samples.end());
            }
            EXPECT_EQ(reader.status(), LoudnessTrackReader::Status::completed);
            // The sizes have to match before the comparison below, which walks `direct` for the
            // length of `read` and would otherwise run past its end.
            ASSERT_EQ(read.size(), direct->second.size());
            EXPECT_TRUE(std::equal(read.begin(), read.end(), direct->second.begin()));
        }
    }
    LoudnessTrackReader::Options converting;
    converting.outputRate = 44100;
    converting.maximumChunkFrames = 777;
    LoudnessTrackReader reader(file, converting);
    std::int64_t converted = 0;
    while (auto next = reader.next()) converted += static_cast<std::int64_t>(next->samples.size() / 2);
    EXPECT_EQ(reader.status(), LoudnessTrackReader::Status::completed);
    // The length is rounded up to a whole frame: 52321 × 44100 / 48000 = 48069.92, so 48070 are
    // expected. The product is over 2.3 billion and needs the 64 bits of `frames`.
    EXPECT_EQ(converted, (frames * 44100 + 47999) / 48000);
}

// A stream over 48 kHz is measured at its own rate, every figure as one
// analyzer there reads it; one between the two standard rates is converted
// to the nearer for its loudness and keeps its true peak at its own rate.
TEST(LoudnessAnalyzer, StreamKeepsTruePeakAtItsOwnRate) {
    const auto programme = testing::sineProgramme(96000 * 2, 2, 96000, -12, 997);
    LA::StreamMeasurement stream(2, std::nullopt, 96000);
    EXPECT_FALSE(stream.needsResampling());
    // An empty run before the first samples must leave the figures as they are.
    stream.feed({});
    for (std::size_t at = 0; at < programme.size(); at += 2 * 4000) {
        const std::size_t n = std::min<std::size_t>(2 * 4000, programme.size() - at);
        stream.feed(std::span<const float>(programme.data() + at, n));
    }
    Analyzer native(2, 96000);
    native.process(programme);
    const auto fed = stream.finish(), whole = native.finish();
    EXPECT_NEAR(fed.integratedLUFS, whole.integratedLUFS, 1e-6);  // summed in other runs
    EXPECT_NEAR(fed.rmsDBFS, whole.rmsDBFS, 1e-6);
    EXPECT_EQ(fed.truePeakDBTP, whole.truePeakDBTP);
    EXPECT_EQ(fed.samplePeakDBFS, whole.samplePeakDBFS);

    const auto at47 = testing::sineProgramme(47000 * 2, 2, 47000, -12, 997);
    LA::StreamMeasurement between(2, std::nullopt, 47000);
    EXPECT_TRUE(between.needsResampling());
    for (std::size_t at = 0; at < at47.size(); at += 2 * 4000)
        between.feed(std::span<const float>(at47.data() + at, std::min<std::size_t>(2 * 4000, at47.size() - at)));
    const auto m = between.finish();
    Analyzer own(2, 47000);
    own.process(at47);
    // Equal to the last bit, which holds only if the peak is taken from the samples as fed, before
    // they are converted to 48 kHz.
    EXPECT_EQ(m.truePeakDBTP, own.finish().truePeakDBTP);
    const auto at48 = testing::sineProgramme(48000 * 2, 2, 48000, -12, 997);
    EXPECT_NEAR(m.integratedLUFS, testing::referenceLoudness(at48, 2, 48000).integratedLUFS, 0.05);
    // A sine's RMS lies 3.01 dB under its peak: -12 - 3.01 = -15.01.
    EXPECT_NEAR(m.rmsDBFS, -15.01, 0.05);

    LA::StreamMeasurement direct(2, std::nullopt, 48000);
    EXPECT_FALSE(direct.needsResampling());
    EXPECT_EQ(direct.finish(), LoudnessMeasurement{});  // never fed: the analyzer's floor values

    // A converted stream has the length its rate implies, whatever the chunking.
    LA::StreamMeasurement converter(1, std::nullopt, 47000);
    std::vector<float> ones(47000, 0.25f);
    auto out = converter.resample(ones, false);
    // The converter holds back some samples until it is told that the input ends, so the length is
    // right only with this empty last call: 47000 samples at 47 kHz are one second, or 48000 at 48
    // kHz.
    auto tail = converter.resample({}, true);
    EXPECT_NEAR(static_cast<double>(out.size() + tail.size()), 48000.0, 2.0);
    EXPECT_THROW(LA::StreamMeasurement(0, std::nullopt, 47000), StackSumConformError);
    // A stream at its analysis rate converts nothing.
    EXPECT_EQ(direct.resample(ones, false), ones);
}

}  // namespace
}  // namespace tarvello
