/*
 * Checks the file-based stages of the stack sum one at a time and then the whole render. A test
 * writes synthetic samples as float WAVs into a temporary folder, runs a stage on them, reads the
 * result back and compares it, mostly sample for sample, with what the in-memory code makes of the
 * same input. The later tests share a fixture with one main track and two stems and send them
 * through the complete render. They also inspect the list of temporary files, because the name
 * prefixes in it show which stages ran. That list has to stay alive and uncleared until the last
 * read of a result.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/StackSum/StackSumDucking.h"
#include "Tarvello/StackSum/StackSumLoading.h"
#include "Tarvello/StackSum/StackSumInserts.h"
#include "Tarvello/StackSum/StackSumStreamPipeline.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "Tarvello/StackSum/StackSumRoadDecision.h"
#include "Tarvello/StackSum/StackSumStreamStages.h"
#include "Inserts/InsertsHostFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace S = StackSumStreamRenderer;
namespace fs = std::filesystem;

// Interleaved sine in which each further channel is 5 % higher, so 440 Hz in channel 0 becomes 462
// Hz in channel 1. Different channels make a swap or a wrong stride visible in the comparisons.
std::vector<float> tone(std::size_t frames, int channels, double amplitude, double hz, double rate = 48000) {
    std::vector<float> out(frames * std::size_t(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[f * std::size_t(channels) + std::size_t(c)] =
                float(amplitude * std::sin(2 * M_PI * hz * (1 + 0.05 * c) * double(f) / rate));
    return out;
}

// Hands the path back so that a fixture can be written and named in one expression.
fs::path writeStage(const fs::path& path, const std::vector<float>& samples, int channels, double rate = 48000) {
    StackSumRenderer::writeFloatWAV(samples, channels, path, rate);
    return path;
}

// Reads until a chunk comes back empty and appends all of the buffer's data each time. It
// therefore relies on the last, shorter read leaving only its own frames in the buffer; the exact
// size checks below depend on that.
std::vector<float> readStage(const fs::path& path) {
    S::StageReader reader(path);
    S::StageBuffer buffer(reader.channels(), S::chunkFrames);
    std::vector<float> out;
    while (S::readChunk(reader, buffer, S::chunkFrames) > 0) out.insert(out.end(), buffer.data().begin(), buffer.data().end());
    return out;
}

// Largest absolute sample over all channels, 0 for an empty vector. A NaN would be passed over,
// because std::max keeps p when the comparison is false.
float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

TEST(StackSumGainStage, CopiesCutsFillsAndLimitsAligned) {
    testing::TempDir dir;
    const std::vector<float> input = tone(48000, 2, 0.5, 440);
    const fs::path in = writeStage(dir / "in.wav", input, 2);

    struct Case {
        const char* name;
        float gain;
        std::optional<double> ceiling;
        std::int64_t expected;
    };
    // None of these cases has a ceiling, so what is tested is length and gain alone: as long as
    // the input, 1000 frames shorter, 1000 frames longer, and a gain of −0.52 dB, a factor of
    // about 0.942.
    for (const Case& c : {Case{"copy", 1.0f, std::nullopt, 48000}, Case{"cut", 1.0f, std::nullopt, 47000},
                          Case{"filled", 1.0f, std::nullopt, 49000}, Case{"trim", float(std::pow(10, -0.52 / 20)), std::nullopt, 48000}}) {
        const fs::path out = dir / (std::string(c.name) + ".wav");
        const S::GainStageResult r = S::applyGain(in, out, 2, c.ceiling, c.expected, {}, 48000, c.gain);
        const std::vector<float> written = readStage(out);
        // The expected length counts frames and the vector counts samples, so 47000 stereo frames
        // must give 94000 values.
        ASSERT_EQ(written.size(), std::size_t(c.expected) * 2) << c.name;
        for (std::size_t i = 0; i < written.size(); ++i) {
            // Past the end of the input only exact zeros are accepted: in the filled case samples
            // 96000 to 97999. Before it, a single float multiplication must give the identical
            // value, so the test leaves no room for dither or rounding through another format.
            const float want = i < input.size() ? input[i] * c.gain : 0.0f;
            ASSERT_EQ(written[i], want) << c.name << " sample " << i;
        }
        EXPECT_EQ(r.gainReductionDB, 0) << c.name;
        // The reported input peak already includes the gain. Scaling the peak gives the same float
        // as taking the peak of the scaled samples, since rounding keeps their order, so exact
        // equality holds.
        EXPECT_EQ(r.inputPeak, peak(input) * c.gain) << c.name;
    }

    // Nothing is owed: no limiter, nothing written, only the input's peak.
    const S::GainStageResult empty = S::applyGain(in, dir / "empty.wav", 2, -1.0, 0, {}, 48000, 1.0f);
    EXPECT_EQ(empty.inputPeak, peak(input));
    EXPECT_EQ(empty.outputPeak, 0);
    EXPECT_EQ(empty.gainReductionDB, 0);
    // Even with no frames owed there must be a file that a stage reader can open.
    EXPECT_TRUE(readStage(dir / "empty.wav").empty());

    // With the limiter the output is the in-memory limiter's, sample for sample.
    std::vector<float> hot = input;
    // Doubling the 0.5 tone brings it to about 1.0, above the −1 dB ceiling of about 0.891. The
    // limiter has to take off roughly 1 dB, which is why the reduction is expected to exceed 0.5.
    for (float& s : hot) s *= 2.0f;
    const fs::path limited = dir / "limited.wav";
    const S::GainStageResult r = S::applyGain(in, limited, 2, -1.0, 48000, {}, 48000, 2.0f);
    std::vector<float> expected = hot;
    // Limits the vector in place and returns the reduction, so one call yields both the expected
    // samples and the expected figure.
    const double gr = StackSumEngine::limit(expected, 2, 48000, -1.0);
    EXPECT_EQ(readStage(limited), expected);
    EXPECT_EQ(r.gainReductionDB, gr);
    EXPECT_GT(r.gainReductionDB, 0.5);
    EXPECT_LT(r.outputPeak, r.inputPeak);
}

TEST(StackSumSumStage, FadesLongTracksLeavesShortOnesAndRefusesNaN) {
    testing::TempDir dir;
    const std::int64_t n = 240000;  // 5 s
    const std::vector<float> main = tone(std::size_t(n), 1, 0.25, 300);
    const fs::path mainURL = writeStage(dir / "main.wav", main, 1);
    // Twice as long as the sum, so it is still sounding when the sum ends and has to be faded; the
    // 96000-frame track ends by itself after 2 s. Constant levels make every expected value a
    // plain addition.
    const std::vector<float> ones(480000, 0.5f);
    const fs::path longURL = writeStage(dir / "long.wav", ones, 1);
    const fs::path shortURL = writeStage(dir / "short.wav", std::vector<float>(96000, 0.125f), 1);

    std::vector<float> summed;
    std::vector<double> marks;
    // The false leaves the main track out: the first samples are 0.5 + 0.125 = 0.625 with no trace
    // of the 300 Hz tone.
    S::sumToSink(mainURL, {longURL, shortURL}, 1, n, false, [&](double p) { marks.push_back(p); }, 48000,
                 [&](std::span<const float> chunk, std::int64_t first) {
                     // Chunks must arrive in order and without a gap. The start frame can be
                     // compared with the number of samples collected only because this sum is
                     // mono.
                     EXPECT_EQ(first, std::int64_t(summed.size()));
                     summed.insert(summed.end(), chunk.begin(), chunk.end());
                 });
    ASSERT_EQ(summed.size(), std::size_t(n));
    EXPECT_EQ(marks.back(), 1.0);
    EXPECT_FLOAT_EQ(summed[0], 0.625f);
    EXPECT_FLOAT_EQ(summed[95999], 0.625f);
    EXPECT_FLOAT_EQ(summed[96000], 0.5f);  // the short track ends without a fade
    // The fade takes up the last 144 frames, 3 ms at 48 kHz: 240000 − 144 = 239856. Frame 239855
    // is thus the last one before it, and the final frame comes close to zero without reaching it.
    EXPECT_FLOAT_EQ(summed[239855], 0.5f);
    EXPECT_FLOAT_EQ(summed[239856], 0.5f);  // the fade starts at gain 1
    EXPECT_LT(summed[239999], 0.001f);
    EXPECT_GT(summed[239999], 0.0f);

    // With the main track in the sum and written to a file, measured as written.
    S::StageWriter writer(dir / "sum.wav", S::StageFormat::make(48000, 1));
    LoudnessAnalyzer::StreamMeasurement measurement(1, std::nullopt, 48000);
    // Writes and measures in one pass. The file is read back only after the writer has finished.
    S::sumMeasuredToFile(mainURL, {shortURL}, 1, n, true, {}, 48000, writer, measurement);
    writer.finish();
    const std::vector<float> file = readStage(dir / "sum.wav");
    ASSERT_EQ(file.size(), std::size_t(n));
    // The addition is done in double and rounded to float once; adding in float could differ in
    // the last bit. Frame 10 lies inside the short track, frame 200000 behind its end at 96000,
    // where the main track must come through unchanged.
    EXPECT_EQ(file[10], float(double(main[10]) + 0.125));
    EXPECT_EQ(file[200000], main[200000]);
    // Measuring on the way must equal a separate measurement of the finished file.
    EXPECT_EQ(measurement.finish(), S::measure(dir / "sum.wav", 1, true, {}, 48000));

    std::vector<float> broken(1000, 0.1f);
    // One bad sample in the middle of a stem is enough to refuse the whole sum.
    broken[700] = NAN;
    const fs::path nanURL = writeStage(dir / "nan.wav", broken, 1);
    try {
        S::sumToSink(mainURL, {nanURL}, 1, n, true, {}, 48000, [](auto, auto) {});
        // Reached only if the call returns. An exception of another type would leave the try block
        // and fail the test as well.
        ADD_FAILURE() << "summed a NaN";
    } catch (const StackSumError& e) {
        EXPECT_EQ(e.errorCase(), StackSumError::Case::invalidSourceSamples);
    }

    // Progress and sink share one counter, so 0 proves that a sum of no frames calls neither.
    int calls = 0;
    S::sumToSink(mainURL, {longURL}, 1, 0, true, [&](double) { ++calls; }, 48000, [&](auto, auto) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(StackSumMeasureStage, OnlyTheFinalFormRefusesInfinity) {
    testing::TempDir dir;
    std::vector<float> samples = tone(48000, 2, 0.3, 1000);
    const fs::path clean = writeStage(dir / "clean.wav", samples, 2);
    EXPECT_EQ(S::measure(clean, 2, true, {}, 48000), StackSumRenderer::measure(samples, 2, 48000));
    // Sample 501 of interleaved stereo is frame 250 in the second channel, so a check that looked
    // at the first channel alone would miss it.
    samples[501] = INFINITY;
    const fs::path bad = writeStage(dir / "bad.wav", samples, 2);
    try {
        S::measure(bad, 2, true, {}, 48000);
        ADD_FAILURE() << "measured infinity";
    } catch (const StackSumError& e) {
        // The text is compared literally, so rewording this message breaks the test.
        EXPECT_EQ(e.message(), "NaN/Infinity im Ausgangssignal");
    }
    // The same file with the flag off still fails, but with the measurement's own error type
    // instead of StackSumError.
    EXPECT_THROW(S::measure(bad, 2, false, {}, 48000), LoudnessMeasurementError);
    std::stop_source stop;
    // Stopped before the call and run on the file that measured well above, so the exception can
    // only come from the token.
    stop.request_stop();
    EXPECT_THROW(S::measure(clean, 2, false, {}, 48000, stop.get_token()), CancellationError);
}

TEST(StackSumDuckStage, DucksAsTheInMemoryCurveAndLeavesSilenceAlone) {
    testing::TempDir dir;
    const std::size_t frames = 3 * 48000;
    const std::vector<float> main = tone(frames, 2, 0.25, 220);
    const fs::path mainURL = writeStage(dir / "main.wav", main, 2);
    // Speech fills the first of three seconds; the silence behind it lets the comparison cover the
    // release of the ducking too.
    std::vector<float> speech(frames * 2, 0.0f);
    const std::vector<float> first = tone(48000, 2, 0.3, 700);
    std::copy(first.begin(), first.end(), speech.begin());
    const fs::path speechURL = writeStage(dir / "speech.wav", speech, 2);
    const fs::path silentURL = writeStage(dir / "silent.wav", std::vector<float>(frames * 2, 0.0f), 2);

    S::TempFiles files;
    std::vector<double> marks;
    // With nothing to duck under, the main track's own path comes back and progress is reported
    // once as 1.0. The next call has no progress callback, so the list keeps that single mark.
    EXPECT_EQ(S::duck(mainURL, {}, 2, std::int64_t(frames), files, [&](double p) { marks.push_back(p); }, 48000), mainURL);
    EXPECT_EQ(S::duck(mainURL, {silentURL}, 2, std::int64_t(frames), files, {}, 48000), mainURL);
    EXPECT_EQ(marks, std::vector<double>{1.0});
    EXPECT_TRUE(files.urls.empty());

    const fs::path ducked = S::duck(mainURL, {silentURL, speechURL}, 2, std::int64_t(frames), files, {}, 48000);
    ASSERT_EQ(files.urls, std::vector<fs::path>{ducked});
    std::vector<float> expected = main;
    // The in-memory curve gets the same two tracks in the same order, the silent one included.
    StackSumDucking::apply(expected, 2, StackSumDucking::gains({std::vector<float>(frames * 2, 0.0f), speech}, 2,
                                                               std::int64_t(frames), 48000), 48000);
    const std::vector<float> got = readStage(ducked);
    EXPECT_EQ(got, expected);
    // Index 2 * 40000 is the first channel at 0.83 s, well inside the speech. The tone stands at
    // about 0.217 there, and 12 dB less is about 0.054; the limit of 0.075 lies between the two.
    EXPECT_LT(std::fabs(got[2 * 40000]), 0.25f * 0.3f);  // −12 dB under the speech
    files.removeAll();
}

LoudnessTarget ebuTarget() {
    LoudnessTarget target;
    target.lufs = -16;
    target.truePeakCeiling = -1.0;
    return target;
}

std::vector<std::string> prefixesOf(const std::vector<fs::path>& urls) {
    std::vector<std::string> out;
    for (const auto& url : urls) {
        const std::string name = url.filename().string();
        // 1 + 36 + 4 = 41 characters come off, leaving for example "StackSumStream-sum". For a
        // shorter name the unsigned subtraction wraps and substr returns the name whole.
        out.push_back(name.substr(0, name.size() - 41));  // "-" + UUID + ".wav"
    }
    return out;
}

// Main track of 2 s in stereo, a longer mono stem of 2.5 s and a stereo stem of about 1 s, so one
// render meets a channel conversion as well as both kinds of length mismatch. The files are
// written anew for each test, which lets a test put others in their place.
struct StagedStack : ::testing::Test {
    testing::TempDir dir;
    fs::path main, stem1, stem2;
    void SetUp() override {
        main = writeStage(dir / "main.wav", tone(96000, 2, 0.3, 220), 2);
        stem1 = writeStage(dir / "stem1.wav", tone(120000, 1, 0.4, 330), 1);
        stem2 = writeStage(dir / "stem2.wav", tone(50000, 2, 0.45, 550), 2);
    }
};

TEST_F(StagedStack, GivesTheInMemoryEnginesSamples) {
    // Varies the second routing flag; the first one is varied in the insert test further down.
    for (const bool mainOnly : {false, true}) {
        S::RenderRequest request;
        request.main = main;
        request.additional = {stem1, stem2};
        request.target = ebuTarget();
        request.routing = StackSumRouting{false, mainOnly};
        std::vector<double> marks;
        request.progress = [&](double p) { marks.push_back(p); };
        S::TempFiles files;
        const S::Result staged = S::render(request, files);
        // The result is itself the last temporary file of the render, so the list is cleared only
        // after everything has been read.
        ASSERT_EQ(files.urls.back(), staged.url);
        EXPECT_EQ(staged.channels, 2);
        EXPECT_EQ(staged.sampleRate, 48000);
        // Several stages share one progress value: it may stand still between them but not fall
        // back, and it has to end at 1.
        EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end())) << mainOnly;
        EXPECT_EQ(marks.back(), 1.0);

        const StackSumRenderer::PreparedStack stack = StackSumRenderer::prepareDownmixStage(main, {stem1, stem2});
        StackSumEngine::Parameters parameters;
        parameters.target = ebuTarget();
        parameters.sampleRate = 48000;
        parameters.channels = 2;
        const StackSumEngine::StackSumOutput memory =
            StackSumEngine::render(stack.tracks, parameters, StackSumRouting{false, mainOnly}, {}, 48000);
        EXPECT_EQ(readStage(staged.url), memory.samples) << mainOnly;
        EXPECT_EQ(staged.report.appliedGainDB, memory.report.appliedGainDB);
        EXPECT_EQ(staged.report.finalLUFS, memory.report.finalLUFS);
        EXPECT_EQ(staged.report.rawSumLUFS, memory.report.rawSumLUFS);
        EXPECT_EQ(staged.report.stageMeasuredLevel, memory.report.stageMeasuredLevel);
        EXPECT_EQ(staged.report.targetReached, memory.report.targetReached);
        // Only with the flag off is the finished sum itself held to the −16 target; with it on,
        // agreement with the in-memory engine is all that is asked.
        if (!mainOnly) {
            EXPECT_NEAR(staged.report.finalLUFS, -16, 1.0);
        }
        files.removeAll();
    }
}

TEST_F(StagedStack, AnUntouchedMainTrackComesBackAsAFileOfItsOwn) {
    S::RenderRequest request;
    // Alone in the stack at about −20 dBFS and without a target set, this track needs neither sum,
    // gain nor limiter.
    request.main = writeStage(dir / "quiet.wav", tone(48000, 2, 0.1, 440), 2);
    request.routing = StackSumRouting{};
    S::TempFiles files;
    const S::Result result = S::render(request, files);
    EXPECT_EQ(prefixesOf(files.urls), std::vector<std::string>{"StackSumStream-passthrough"});
    // A copy, so clearing the render's temporary files does not touch the source.
    EXPECT_NE(result.url, request.main);
    EXPECT_EQ(readStage(result.url), readStage(request.main));
    EXPECT_TRUE(result.report.targetReached);
    EXPECT_EQ(result.report.effectiveCeilingDBTP, -1.0);
    files.removeAll();
}

TEST_F(StagedStack, RefusesBadLayersBeforeWritingAndStopsWhenCancelled) {
    S::TempFiles files;
    S::RenderRequest request;
    request.main = main;
    // 300 samples in 3 channels are 100 frames. The mono stem stands before this one and would
    // need converting, so the empty file list shows that all layers are checked before the first
    // conversion.
    request.additional = {stem1, writeStage(dir / "three.wav", std::vector<float>(300, 0.1f), 3)};
    try {
        S::render(request, files);
        ADD_FAILURE() << "rendered three channels";
    } catch (const StackSumConformError& e) {
        EXPECT_EQ(e.errorCase(), StackSumConformError::Case::unsupportedChannelCount);
    }
    EXPECT_TRUE(files.urls.empty());

    // Numbers outside the stack duck nothing; a stop in the sum ends the render.
    request.additional = {stem1, stem2};
    request.duckSpeechTracks = {0, 5};
    request.routing = StackSumRouting{};
    std::stop_source stop;
    request.progress = [&](double p) {
        // The stop comes from inside the render, through its own progress callback, at a point
        // where the sum's file has already been started.
        if (p > 0.4) stop.request_stop();
    };
    EXPECT_THROW(S::render(request, files, stop.get_token()), CancellationError);
    const auto prefixes = prefixesOf(files.urls);
    EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "StackSumStream-duck"), 0);
    // The unfinished sum stays in the list after the exception, which lets the caller remove it.
    EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "StackSumStream-sum"), 1);
    files.removeAll();
}

TEST_F(StagedStack, DucksTheMainTrackUnderTheNamedSpeechTrack) {
    S::RenderRequest request;
    request.main = main;
    request.additional = {stem1, stem2};
    // The same track named twice must still give a single ducking pass.
    request.duckSpeechTracks = {2, 2};
    request.routing = StackSumRouting{};
    S::TempFiles files;
    S::render(request, files);
    const auto prefixes = prefixesOf(files.urls);
    EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "StackSumStream-duck"), 1);
    // The mono stem is conformed once, for the ducking and the sum together.
    EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "StackSumStream-conform"), 1);
    files.removeAll();
}

TEST_F(StagedStack, InsertsRenderOnTheMainTrackOrTheMixAsTheInMemoryEngineDoes) {
    // Has to outlive both the staged render and the in-memory one, since each runs the plug-in.
    testing::PluginHostEnvironment host;
    const InsertsConfig chain =
        testing::chainOf({testing::pluginSlot("http://plugin.org.uk/swh-plugins/amp", "Amp", {{"gain", -6.0}})});
    // The fixture plug-in is mono.
    main = writeStage(dir / "main-mono.wav", tone(96000, 1, 0.3, 220), 1);
    stem2 = writeStage(dir / "stem2-mono.wav", tone(50000, 1, 0.45, 550), 1);
    for (const bool mainOnly : {true, false}) {
        S::RenderRequest request;
        request.main = main;
        request.additional = {stem1, stem2};
        request.applyInserts = true;
        request.inserts = chain;
        // Here the first routing flag decides whether the chain runs on the main track or on the
        // mix.
        request.routing = StackSumRouting{mainOnly, false};
        S::TempFiles files;
        const S::Result staged = S::render(request, files);
        const auto prefixes = prefixesOf(files.urls);
        // One insert file in either routing: the chain is rendered once, not once per track.
        EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "Inserts"), 1) << mainOnly;

        const StackSumRenderer::PreparedStack stack = StackSumRenderer::prepareDownmixStage(main, {stem1, stem2});
        StackSumEngine::Parameters parameters;
        parameters.sampleRate = 48000;
        parameters.channels = 1;
        const StackSumEngine::StackSumOutput memory = StackSumEngine::render(
            stack.tracks, parameters, StackSumRouting{mainOnly, false},
            StackSumRenderer::insertsProcessor(48000, chain, false, {}), 48000);
        const std::vector<float> got = readStage(staged.url);
        ASSERT_EQ(got.size(), memory.samples.size());
        // Agreement within 1e-6 is enough here, unlike the bit-exact comparison of the render
        // without inserts.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], memory.samples[i], 1e-6) << mainOnly << " " << i;
        files.removeAll();
    }
}

}  // namespace
}  // namespace tarvello
