#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <tuple>

#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/StackSum/StackSumDelivery.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/StackSum/StackSumRoadDecision.h"
#include "Tarvello/StackSum/StackSumStreamPipeline.h"
#include "Tarvello/StackSum/StackSumOutputVerification.h"
#include "Vadezi/HostileSignals.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace R = StackSumRenderer;

std::string refusalOf(const fs::path& output, R::OutputKind kind, const fs::path& main, int channels) {
    try {
        R::verifyOutput(output, kind, main, channels);
    } catch (const StackSumError& e) {
        return e.message();
    }
    return "accepted";
}

std::vector<fs::path> stackSumFiles() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("StackSum") || name.starts_with("Inserts-")) out.push_back(entry.path());
    }
    return out;
}

// The integrated loudness ffmpeg's own meter reads.
double ebur128(const fs::path& file) {
    const testing::ToolRun run = testing::runTool({testing::ffmpegTool().string(), "-nostats", "-hide_banner", "-i",
                                                   file.string(), "-af", "ebur128", "-f", "null", "-"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::smatch m;
    const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
    std::string::const_iterator from = run.output.begin();
    double last = NAN;
    while (std::regex_search(from, run.output.cend(), m, integrated)) {
        last = std::stod(m[1]);
        from = m.suffix().first;
    }
    return last;
}

// A main track and one stem summed without inserts into "out" of the plan's kind in `dir`.
R::DeliveryRequest sumOfTwo(const fs::path& main, const fs::path& stem, const AudioConversionPlan& plan,
                            const fs::path& dir) {
    R::DeliveryRequest request;
    request.main = main;
    request.additional = {stem};
    request.plan = plan;
    request.destination = dir / ("out." + plan.fileExtension);
    request.insertsEnabled = false;
    request.routing = StackSumRouting{false, false};
    return request;
}

TEST(StackSumOutputCheck, RefusesWhatAConsumerCouldNotUse) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "main.wav", 8000, 1, 480000, -20, 400);  // 60.00 s
    testing::writeSineWav(dir / "close.wav", 8000, 1, 485600, -20, 400);  // 60.70 s
    testing::writeSineWav(dir / "far.wav", 8000, 1, 486400, -20, 400);    // 60.80 s
    testing::writeSineWav(dir / "stereo.wav", 8000, 2, 8000, -20, 400);
    { std::ofstream(dir / "empty.wav"); }
    std::ofstream(dir / "junk.wav") << "not a sound file at all";
    struct Case {
        const char* output;
        R::OutputKind kind;
        int channels;
        std::string expected;
    };
    // In the program's language, as every text the user reads.
    for (const Case& c : {Case{"empty.wav", R::OutputKind::audio, 1, localized("stackSum.check.outputMissing")},
                          Case{"missing.wav", R::OutputKind::audio, 1, localized("stackSum.check.outputMissing")},
                          Case{"junk.wav", R::OutputKind::audio, 1, localized("stackSum.check.noSound")},
                          Case{"stereo.wav", R::OutputKind::audio, 1, localizedFormat("stackSum.check.channels", {2, 1})},
                          Case{"close.wav", R::OutputKind::audio, 1, "accepted"},
                          Case{"far.wav", R::OutputKind::audio, 1,
                               localizedFormat("stackSum.check.duration", {60.8, 60.0})},
                          Case{"far.wav", R::OutputKind::video, 1, localized("stackSum.check.noPicture")}})
        EXPECT_EQ(refusalOf(dir / c.output, c.kind, dir / "main.wav", c.channels), c.expected) << c.output;
    // A main track that cannot be read holds no duration to compare with.
    EXPECT_EQ(refusalOf(dir / "far.wav", R::OutputKind::audio, dir / "junk.wav", 1), "accepted");
}

TEST(StackSumDeliveryFile, DeliversTheSumAtItsTargetAndLeavesNoWorkFiles) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "main.wav", 48000, 2, 96000, -30, 440);
    testing::writeSineWav(dir / "stem1.wav", 48000, 1, 96000, -32, 660);
    testing::writeSineWav(dir / "stem2.wav", 44100, 2, 60000, -34, 990);
    const std::vector<fs::path> before = stackSumFiles();

    R::DeliveryRequest request;
    request.main = dir / "main.wav";
    request.additional = {dir / "stem1.wav", dir / "stem2.wav"};
    request.plan.codec = AudioConversionPlan::Codec::pcm();
    request.plan.pcmBitDepth = 24;
    request.plan.fileExtension = "wav";
    request.plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    LoudnessTarget target;
    target.lufs = -23;
    target.truePeakCeiling = -1;
    request.plan.loudness = target;
    request.destination = dir / "out.wav";
    request.insertsEnabled = false;
    request.routing = StackSumRouting{};
    std::optional<LoudnessOutcome> outcome;
    request.onLoudness = [&](const LoudnessOutcome& o) { outcome = o; };
    std::vector<double> marks;
    request.progress = [&](double p) { marks.push_back(p); };
    R::renderToFile(request);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->targetLevel, -23);
    EXPECT_NEAR(ebur128(request.destination), -23, 0.5);
    const nlohmann::json probe = testing::probeMedia(request.destination);
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "48000");
    EXPECT_EQ(stackSumFiles(), before);
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
}

// A main track and a stem cut short of their headers (copies that the drop
// keeps and says to be short) are summed in the whole frames they hold, and
// the job's notes say so of each: WAV, RF64, AIFF-C and Wave64 alike, the main track
// checked against the frames it holds, not its header's length.
TEST(StackSumDeliveryFile, CutCopiesAreSummedInTheFramesTheyHoldAndSaidToBe) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "whole.wav", 48000, 2, 48000 * 6, -30, 440);
    testing::writeSineWav(dir / "whole-stem.wav", 48000, 1, 48000 * 6, -32, 660);
    PlanInputs in;
    in.audioFormat = AudioFormatOption::wav;
    in.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
    const auto plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    using testing::CutContainer;
    for (const auto& [container, name] : {std::pair{CutContainer::wav, "wav"}, std::pair{CutContainer::rf64, "rf64.wav"},
                                          std::pair{CutContainer::aifc, "aifc"}, std::pair{CutContainer::w64, "w64"}}) {
        SCOPED_TRACE(name);
        // The main track holds 3 s of 6, the stem 2 s of 6.
        const fs::path main = dir / (std::string("main.") + name), stem = dir / (std::string("stem.") + name);
        testing::writeCutCopy(dir / "whole.wav", main, container, 48000 * 3);
        testing::writeCutCopy(dir / "whole-stem.wav", stem, container, 48000 * 2);
        auto request = sumOfTwo(main, stem, plan, dir.path());
        std::vector<std::string> notes;
        request.onNote = [&](const std::string& note) { notes.push_back(note); };
        R::renderToFile(request);
        const nlohmann::json probe = testing::probeMedia(request.destination);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "duration_ts"), "144000");
        EXPECT_EQ(testing::notesOf(notes, "hint.job.sourceShorterThanHeader"), 2) << ::testing::PrintToString(notes);
        fs::remove(request.destination);
    }
}

// A main track or a stem no road can use is refused in the words every road
// refuses it in, naming it, before any note, and nothing is written: one that
// holds no frame (a header alone), and what the drop refuses had it come
// another way (a job's added stem): float words in the other byte order, a
// layout record running past its box. The good files beside them sum.
TEST(StackSumDeliveryFile, ATrackNoRoadCanUseIsRefusedInItsWords) {
    testing::TempDir dir;
    auto sources = testing::writeRefusedSources(dir.path());
    testing::writeSineWav(dir / "whole.wav", 48000, 2, 48000, -20, 440);
    testing::truncateCopy(dir / "whole.wav", dir / "header.wav", 44);
    sources.refused.emplace_back(dir / "header.wav", "error.media.noSamples");
    PlanInputs in;
    in.audioFormat = AudioFormatOption::wav;
    in.loudness = makeLoudnessTarget({LoudnessOption::off, "", "", false}, false);
    const auto plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    for (const auto& [source, key] : sources.refused)
        for (const bool asMain : {true, false}) {
            SCOPED_TRACE(source.filename().string() + (asMain ? " as the main track" : " as a stem"));
            const fs::path good = source.filename() == "header.wav" ? dir / "whole.wav" : sources.good.front();
            auto request = sumOfTwo(asMain ? source : good, asMain ? good : source, plan, dir.path());
            std::vector<std::string> notes;
            request.onNote = [&](const std::string& note) { notes.push_back(note); };
            try {
                R::renderToFile(request);
                ADD_FAILURE() << "delivered";
            } catch (const LocalizedError& e) {
                EXPECT_TRUE(testing::isTextOf(e.localizedDescription(), key)) << e.localizedDescription();
                EXPECT_NE(e.localizedDescription().find(source.filename().string()), std::string::npos);
            }
            EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
            EXPECT_FALSE(fs::exists(request.destination));
        }
    const fs::path good = sources.good.front();
    for (const auto& stem : sources.good) {
        SCOPED_TRACE(stem.filename().string());
        auto request = sumOfTwo(good, stem, plan, dir.path());
        EXPECT_NO_THROW(R::renderToFile(request));
        EXPECT_TRUE(fs::exists(request.destination));
        fs::remove(request.destination);
    }
}

// Transient stems stacked on one row at loud targets: the sum is levelled
// once, and the row tells the level and true peak the delivered file
// measures, whether the export levels the sum or the engine levels the main
// track alone; the file holds its ceiling.
TEST(StackSumDeliveryFile, TellsTheLevelAndPeakTheDeliveredFileMeasures) {
    testing::TempDir dir;
    const int rate = 48000;
    const double seconds = 4;
    testing::writePCMWav(dir / "drums.wav", rate, 2, 24, testing::toPCM24(testing::sparseDrumHits(rate, seconds)));
    testing::writePCMWav(dir / "snare.wav", rate, 2, 24, testing::toPCM24(testing::snareHits(rate, seconds, 0.02)));
    testing::writePCMWav(dir / "bed.wav", rate, 2, 24,
                         testing::toPCM24(testing::sineProgramme(std::int64_t(rate * seconds), 2, rate, -30)));
    testing::writePCMWav(dir / "surround.wav", rate, 6, 24,
                         testing::toPCM24(testing::sineProgramme(std::int64_t(rate * seconds), 6, rate, -26, 130)));
    const auto planOf = [](AudioFormatOption format, LoudnessOption loudness) {
        PlanInputs in;
        in.audioFormat = format;
        in.bitDepth = format == AudioFormatOption::wav ? BitDepthOption::b24 : BitDepthOption::source;
        in.loudness = makeLoudnessTarget({loudness, "", "", false}, false);
        return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    };
    struct Case {
        const char* what;
        AudioConversionPlan plan;
        std::vector<std::string> stems;
        double ceiling;
        bool mainOnly = false;
    };
    const Case cases[] = {
        {"WAV -9 / -0.25", planOf(AudioFormatOption::wav, LoudnessOption::musicHighEnergy), {"snare.wav", "bed.wav"}, -0.25},
        {"MP3 -16 / -1", planOf(AudioFormatOption::mp3, LoudnessOption::web), {"snare.wav", "bed.wav"}, -1.0},
        {"WAV -9 with a 5.1 stem", planOf(AudioFormatOption::wav, LoudnessOption::musicHighEnergy),
         {"surround.wav", "snare.wav"}, -0.25},
        {"WAV -9, the main track levelled alone", planOf(AudioFormatOption::wav, LoudnessOption::musicHighEnergy),
         {"snare.wav", "bed.wav"}, -0.25, true},
        {"MP3 -9, the main track levelled alone", planOf(AudioFormatOption::mp3, LoudnessOption::musicHighEnergy),
         {"snare.wav", "bed.wav"}, -0.25, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        R::DeliveryRequest request;
        request.main = dir / "drums.wav";
        for (const auto& stem : c.stems) request.additional.push_back(dir / stem);
        request.plan = c.plan;
        request.destination = dir / ("out." + c.plan.fileExtension);
        request.insertsEnabled = false;
        request.routing = StackSumRouting{false, c.mainOnly};
        std::vector<LoudnessOutcome> outcomes;
        request.onLoudness = [&](const LoudnessOutcome& o) { outcomes.push_back(o); };
        R::renderToFile(request);

        ASSERT_EQ(outcomes.size(), 1u);
        const LoudnessOutcome& told = outcomes[0];
        ASSERT_TRUE(told.projectedLevel);
        ASSERT_TRUE(told.deliveredTruePeakDBTP) << "the row tells the delivered true peak";
        const LoudnessMeasurement written = AudioExporter::measureDecoded(request.destination);
        EXPECT_NEAR(*told.projectedLevel, written.integratedLUFS, 0.05);
        EXPECT_NEAR(*told.projectedLevel, ebur128(request.destination), 0.1) << "ffmpeg's meter reads it so too";
        EXPECT_NEAR(*told.deliveredTruePeakDBTP, written.truePeakDBTP, 0.05);
        EXPECT_LE(written.truePeakDBTP, c.ceiling);
        fs::remove(request.destination);
    }
}

// A sum delivered without a loudness target is held under the ceiling its
// guard tells as the written file decodes, also where a lossy codec's own
// peaks would take hot broadband stems over it.
TEST(StackSumDeliveryFile, ALossySumWithoutATargetDecodesUnderItsCeiling) {
    testing::TempDir dir;
    const int rate = 48000;
    auto white = testing::hostileSignal(testing::Hostile::whiteNoise, 2, rate, 3.0, 5);
    for (auto& x : white) x *= 0.5f;
    testing::writePCMWav(dir / "noise.wav", rate, 2, 24, testing::toPCM24(white));
    testing::writePCMWav(dir / "mix.wav", rate, 2, 24,
                         testing::toPCM24(testing::hostileSignal(testing::Hostile::musicMix, 2, rate, 3.0, 9)));
    for (const auto format : {AudioFormatOption::m4a, AudioFormatOption::mp3, AudioFormatOption::opus}) {
        PlanInputs in;
        in.audioFormat = format;
        in.loudness = makeLoudnessTarget({LoudnessOption::off, "", "", false}, false);
        const auto plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        ASSERT_FALSE(plan.loudness);
        SCOPED_TRACE(plan.fileExtension);
        R::DeliveryRequest request = sumOfTwo(dir / "mix.wav", dir / "noise.wav", plan, dir.path());
        R::renderToFile(request);
        const auto decoded = AudioExporter::measureDecoded(request.destination);
        EXPECT_LE(decoded.truePeakDBTP, -1.0);
        EXPECT_LE(testing::referenceLoudness(SampleReader(request.destination).readAll(), 2, rate).truePeakDBTP,
                  -1.0);
        EXPECT_TRUE(stackSumFiles().empty());
        fs::remove(request.destination);
    }
}

// Stems at 96 kHz with their energy above 24 kHz, pink noise to Nyquist and a
// 30 kHz tone, are summed and delivered at their target as libebur128 reads
// the delivered file at its own rate, and the row tells that level: what lies
// above 24 kHz counts in the gain where the file keeps it, and not where it is
// written at a rate that leaves it out.
TEST(StackSumDeliveryFile, StemsAbove48kHzAreDeliveredAtTheirTargetAtTheRateWritten) {
    testing::TempDir dir;
    const int rate = 96000;
    auto pink = testing::hostileSignal(testing::Hostile::pinkNoise, 2, rate, 3.0, 31);
    for (auto& x : pink) x *= 0.1f;
    auto tone = testing::hostileSignal(testing::Hostile::pinkNoise, 2, rate, 3.0, 37);
    for (std::size_t i = 0; i < tone.size() / 2; ++i)
        for (std::size_t c = 0; c < 2; ++c)
            tone[2 * i + c] = float(0.1 * std::sin(2 * M_PI * 30000 * double(i) / rate + double(c)) + 0.003 * tone[2 * i + c]);
    testing::writePCMWav(dir / "pink.wav", rate, 2, 24, testing::toPCM24(pink));
    testing::writePCMWav(dir / "tone.wav", rate, 2, 24, testing::toPCM24(tone));
    for (const auto& [format, output, written] : {std::tuple{AudioFormatOption::wav, SampleRateOption::source, 96000},
                                                  std::tuple{AudioFormatOption::flac, SampleRateOption::source, 96000},
                                                  std::tuple{AudioFormatOption::wav, SampleRateOption::r48, 48000},
                                                  std::tuple{AudioFormatOption::flac, SampleRateOption::r441, 44100}}) {
        PlanInputs in;
        in.audioFormat = format;
        in.bitDepth = BitDepthOption::b24;
        in.sampleRate = output;
        in.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
        const auto plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        SCOPED_TRACE(plan.fileExtension + " at " + std::to_string(written));
        R::DeliveryRequest request = sumOfTwo(dir / "pink.wav", dir / "tone.wav", plan, dir.path());
        std::optional<LoudnessOutcome> told;
        request.onLoudness = [&](const LoudnessOutcome& o) { told = o; };
        R::renderToFile(request);
        EXPECT_EQ(testing::streamField(testing::probeMedia(request.destination), "audio", 0, "sample_rate"),
                  std::to_string(written));
        const double level =
            testing::referenceLoudness(SampleReader(request.destination).readAll(), 2, written).integratedLUFS;
        EXPECT_NEAR(level, -23, 0.02);
        ASSERT_TRUE(told);
        EXPECT_NEAR(told->projectedLevel.value_or(told->measuredLevel + told->appliedGainDB), level, 0.02);
        fs::remove(request.destination);
    }
}

// "As Source" is the depth of the stack's tracks, not of the float sum made of them.
TEST(StackSumDeliveryFile, AsSourceIsTheDepthOfTheStacksTracks) {
    const auto sine = [](int bits, double hz) {
        std::vector<std::int32_t> samples(12000);
        const double peak = std::ldexp(0.25, bits - 1);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int32_t>(std::lround(peak * std::sin(2 * M_PI * hz * double(i) / 24000)));
        return samples;
    };
    struct Case {
        int mainBits, stemBits;
        AudioConversionPlan::Codec codec;
        const char* extension;
        const char* codecName;
        const char* bits;
    };
    const Case cases[] = {
        {24, 24, AudioConversionPlan::Codec::pcm(), "wav", "pcm_s24le", "24"},
        {16, 16, AudioConversionPlan::Codec::pcm(), "wav", "pcm_s16le", "16"},
        {16, 24, AudioConversionPlan::Codec::pcm(), "wav", "pcm_s24le", "24"},
        {16, 16, AudioConversionPlan::Codec::flac(), "flac", "flac", "16"},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        testing::writePCMWav(dir / "main.wav", 24000, 1, c.mainBits, sine(c.mainBits, 440));
        testing::writePCMWav(dir / "stem.wav", 24000, 1, c.stemBits, sine(c.stemBits, 660));
        AudioConversionPlan plan;
        plan.codec = c.codec;
        plan.fileExtension = c.extension;
        if (c.codec.kind == AudioConversionPlan::Codec::Kind::pcm)
            plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
        const R::DeliveryRequest request = sumOfTwo(dir / "main.wav", dir / "stem.wav", plan, dir.path());
        R::renderToFile(request);
        const nlohmann::json probe = testing::probeMedia(request.destination);
        const std::string what = std::to_string(c.mainBits) + "+" + std::to_string(c.stemBits) + " " + c.extension;
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), c.codecName) << what;
        const std::string raw = testing::streamField(probe, "audio", 0, "bits_per_raw_sample");
        EXPECT_EQ(raw.empty() || raw == "0" ? testing::streamField(probe, "audio", 0, "bits_per_sample") : raw, c.bits)
            << what;
    }
}

// A stem whose samples hold some that are no number or infinite is summed with
// them as silence, as every road takes them, in memory and through stage
// files; the delivery says how many were replaced and holds the level of the
// stem without them.
TEST(StackSumDeliveryFile, InvalidSamplesOfAStemAreSummedAsSilence) {
    testing::TempDir dir;
    const auto main = testing::sineProgramme(48000 * 3, 2, 48000, -24, 330);
    auto stem = testing::sineProgramme(48000 * 3, 2, 48000, -26, 550);
    auto clean = stem;
    for (std::size_t at : {std::size_t(2001), std::size_t(70001), std::size_t(140000), std::size_t(100001),
                           std::size_t(120000)})
        clean[at] = 0.0f;
    stem[2001] = std::numeric_limits<float>::quiet_NaN();
    stem[70001] = std::numeric_limits<float>::infinity();
    stem[140000] = -std::numeric_limits<float>::infinity();
    // Words no sound holds, as a byte-swapped or broken file has them.
    stem[100001] = 1e30f;
    stem[120000] = -3e38f;
    const auto writeFloats = [&](const fs::path& path, const std::vector<float>& samples) {
        R::writeFloatWAV(samples, 2, path, 48000);
        return path;
    };
    writeFloats(dir / "main.wav", main);
    writeFloats(dir / "stem.wav", stem);
    writeFloats(dir / "clean.wav", clean);
    PlanInputs in;
    in.audioFormat = AudioFormatOption::wav;
    in.bitDepth = BitDepthOption::b24;
    in.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
    const auto plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    const auto deliver = [&](const fs::path& stemFile, const std::string& name, std::vector<std::string>& notes) {
        R::DeliveryRequest request = sumOfTwo(dir / "main.wav", stemFile, plan, dir.path());
        request.destination = dir / name;
        request.onNote = [&](const std::string& n) { notes.push_back(n); };
        R::renderToFile(request);
        return testing::referenceLoudness(SampleReader(request.destination).readAll(), 2, 48000).integratedLUFS;
    };
    std::vector<std::string> notes, none;
    const double repaired = deliver(dir / "stem.wav", "repaired.wav", notes);
    EXPECT_EQ(notes, std::vector<std::string>{localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(5)})});
    EXPECT_NEAR(repaired, deliver(dir / "clean.wav", "clean.wav", none), 0.01);
    EXPECT_TRUE(none.empty());

    // Through stage files, as a stack too long for memory goes.
    StackSumStreamRenderer::TempFiles files;
    StackSumStreamRenderer::RenderRequest staged;
    staged.main = dir / "main.wav";
    staged.additional = {dir / "stem.wav"};
    staged.routing = StackSumRouting{false, false};
    const auto result = StackSumStreamRenderer::render(staged, files);
    files.forget(result.url);
    files.removeAll();
    EXPECT_EQ(result.report.nichtEndlichErsetzt, 5);
    const auto summed = SampleReader(result.url).readAll();
    fs::remove(result.url);
    ASSERT_EQ(summed.size(), main.size());
    EXPECT_TRUE(std::all_of(summed.begin(), summed.end(), [](float x) { return std::isfinite(x); }));
    EXPECT_FLOAT_EQ(summed[2001], main[2001]);
    EXPECT_FLOAT_EQ(summed[100001], main[100001]);
}

// A sum of near-silence an 8-bit step cannot carry is delivered at 8 bits as
// the silence it measures as, not as -42 LUFS of the dither's hiss.
TEST(StackSumDeliveryFile, AnEightBitSumOfNearSilenceStaysSilent) {
    testing::TempDir dir;
    R::writeFloatWAV(std::vector<float>(48000 * 3 * 2, 0.001f), 2, dir / "main.wav", 48000);
    R::writeFloatWAV(testing::sineProgramme(48000 * 3, 2, 48000, -110, 550), 2, dir / "stem.wav", 48000);
    PlanInputs in;
    in.audioFormat = AudioFormatOption::wav;
    in.bitDepth = BitDepthOption::b8;
    in.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
    R::DeliveryRequest request = sumOfTwo(dir / "main.wav", dir / "stem.wav",
                                          *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges()),
                                          dir.path());
    request.destination = dir / "sum8.wav";
    R::renderToFile(request);
    const auto written = SampleReader(request.destination).readAll();
    ASSERT_EQ(written.size(), std::size_t(48000 * 3 * 2));
    EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return x == 0.0f; }));
}

// The sum's own loudness stage, on the main track or on the mix, in memory and
// through stage files, never delivers quieter than a plain gain under the
// same ceiling: on a few loud hits over a quiet bed the limiter squashes the
// hits that carry the gated loudness while the gain lifts the bed into the
// relative gate. Dense sound is still the limiter's, well over the plain gain.
TEST(StackSumDeliveryFile, ALimitedSumIsNeverQuieterThanAPlainGainUnderItsCeiling) {
    testing::TempDir dir;
    struct Material {
        const char* name;
        std::vector<float> samples;
        bool dense;
    };
    const Material materials[] = {
        {"four hits over a -36 dBFS bed", testing::hitsOverABed(48000, 10, 4, 0.05, -36, -9), false},
        {"three 20 ms bursts over a -32 dBFS bed", testing::hitsOverABed(48000, 6, 3, 0.02, -32, -3), false},
        {"pink noise", [] {
             auto x = testing::hostileSignal(testing::Hostile::pinkNoise, 2, 48000, 4.0, 41);
             for (auto& v : x) v *= 0.1f;
             return x;
         }(), true},
    };
    LoudnessTarget target{LoudnessTarget::Mode::integratedLUFS, -9, -0.25, false, true, ""};
    // The mix file of one road, read back.
    const auto mixOf = [&](bool staged, bool mainOnly) {
        fs::path url;
        if (staged) {
            StackSumStreamRenderer::TempFiles files;
            StackSumStreamRenderer::RenderRequest request;
            request.main = dir / "hits.wav";
            request.target = target;
            request.routing = StackSumRouting{false, mainOnly};
            url = StackSumStreamRenderer::render(request, files).url;
            files.forget(url);
            files.removeAll();
        } else {
            R::MixRequest request;
            request.main = dir / "hits.wav";
            request.target = target;
            request.routing = StackSumRouting{false, mainOnly};
            url = R::renderMix(request).url;
        }
        auto samples = SampleReader(url).readAll();
        fs::remove(url);
        return samples;
    };
    for (const auto& material : materials) {
        SCOPED_TRACE(material.name);
        R::writeFloatWAV(material.samples, 2, dir / "hits.wav", 48000);
        const double before = testing::referenceLoudness(material.samples, 2, 48000).integratedLUFS;
        const double plainLevel =
            before + std::min(target.lufs - before, -0.25 - testing::idealPeakDB(material.samples, 2, 32));
        for (const bool staged : {false, true})
            for (const bool mainOnly : {true, false}) {
                SCOPED_TRACE(std::string(staged ? "staged" : "in memory") + (mainOnly ? ", main track" : ", mix"));
                const auto mix = mixOf(staged, mainOnly);
                const double level = testing::referenceLoudness(mix, 2, 48000).integratedLUFS;
                EXPECT_GE(level, plainLevel - 0.05);
                if (material.dense) { EXPECT_GT(level, plainLevel + 1); }
                EXPECT_LE(level, target.lufs + 0.3);
                EXPECT_LE(testing::idealPeakDB(mix, 2, 32), -0.25 + 0.01);
            }
        // The delivered file and its row say so too.
        PlanInputs in;
        in.audioFormat = AudioFormatOption::wav;
        in.bitDepth = BitDepthOption::b24;
        in.loudness = makeLoudnessTarget({LoudnessOption::musicHighEnergy, "", "", false}, false);
        R::DeliveryRequest request;
        request.main = dir / "hits.wav";
        request.plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        request.destination = dir / "out.wav";
        request.insertsEnabled = false;
        request.routing = StackSumRouting{false, true};
        std::optional<LoudnessOutcome> told;
        request.onLoudness = [&](const LoudnessOutcome& o) { told = o; };
        std::string notes;
        request.onNote = [&](const std::string& n) { notes += n; };
        R::renderToFile(request);
        const auto written = SampleReader(request.destination).readAll();
        const double level = testing::referenceLoudness(written, 2, 48000).integratedLUFS;
        EXPECT_GE(level, plainLevel - 0.05);
        ASSERT_TRUE(told && told->projectedLevel);
        EXPECT_NEAR(*told->projectedLevel, level, 0.05);
        // The job says why the mix stays under its target, and no longer of a limiter that did not act.
        const auto tells = [&](const char* key) {
            return std::regex_search(notes, std::regex(testing::notePattern(localized(key))));
        };
        EXPECT_EQ(tells("stackSum.note.plainGainUnderCeiling"), !material.dense) << notes;
        if (!material.dense) { EXPECT_FALSE(tells("stackSum.note.targetNeedsHeavyLimiting")) << notes; }
        fs::remove(request.destination);
    }

    // A target that names the sample peak is still held under its ceiling by
    // the true peak, and the plain gain with it.
    R::writeFloatWAV(materials[1].samples, 2, dir / "hits.wav", 48000);
    const double before = testing::referenceLoudness(materials[1].samples, 2, 48000).integratedLUFS;
    target.peakIsSamplePeak = true;
    const auto mix = mixOf(false, true);
    EXPECT_GE(testing::referenceLoudness(mix, 2, 48000).integratedLUFS,
              before + std::min(target.lufs - before, -0.25 - testing::idealPeakDB(materials[1].samples, 2, 32)) - 0.05);
    EXPECT_LE(testing::idealPeakDB(mix, 2, 32), -0.25 + 0.01);
}

// On sparse programmes the limited sum, levelled on the mix or on the main
// track, states the level its written file holds and lies no more than 0.1 LU
// under the same sum delivered at a plain gain under the same ceiling; no
// check of its own refuses it.
TEST(StackSumDeliveryFile, ASparseLimitedSumStatesItsFileAndHoldsThePlainGain) {
    testing::TempDir dir;
    const auto planFor = [](LoudnessOption option) {
        PlanInputs in;
        in.audioFormat = AudioFormatOption::wav;
        in.bitDepth = BitDepthOption::b24;
        in.loudness = makeLoudnessTarget({option, "-9", "-0.25", false}, false);
        return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    };
    const auto deliver = [&](const AudioConversionPlan& plan, bool mainOnly, const fs::path& to) {
        R::DeliveryRequest request;
        request.main = dir / "sparse.wav";
        request.plan = plan;
        request.destination = to;
        request.insertsEnabled = false;
        request.routing = StackSumRouting{false, mainOnly};
        std::optional<LoudnessOutcome> told;
        request.onLoudness = [&](const LoudnessOutcome& o) { told = o; };
        try {
            R::renderToFile(request);
        } catch (const StackSumError& e) {
            ADD_FAILURE() << e.message();
        }
        return told;
    };
    for (const auto& programme : testing::sparseProgrammes(8, 5)) {
        R::writeFloatWAV(programme.samples, 2, dir / "sparse.wav", 48000);
        SCOPED_TRACE(programme.name);
        // With the main track alone in the stack, both roads level the same mix.
        deliver(planFor(LoudnessOption::custom), false, dir / "plain.wav");
        const double plainLevel = testing::referenceOfFile(dir / "plain.wav", 48000).loudness.integratedLUFS;
        for (const bool mainOnly : {false, true}) {
            SCOPED_TRACE(mainOnly ? "levelled on the main track" : "levelled on the mix");
            const auto told = deliver(planFor(LoudnessOption::musicHighEnergy), mainOnly, dir / "limited.wav");
            if (!fs::exists(dir / "limited.wav")) continue;  // refused: told above
            const double level = testing::referenceOfFile(dir / "limited.wav", 48000).loudness.integratedLUFS;
            ASSERT_TRUE(told && told->projectedLevel);
            EXPECT_NEAR(*told->projectedLevel, level, 0.1);
            EXPECT_GE(level, plainLevel - 0.1);
            fs::remove(dir / "limited.wav");
        }
        fs::remove(dir / "plain.wav");
    }
}

TEST(StackSumDeliveryFile, AFailedDeliveryLeavesNoWorkFilesEither) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "main.wav", 48000, 1, 4800, -30, 440);
    const std::vector<fs::path> before = stackSumFiles();
    R::DeliveryRequest request;
    request.main = dir / "main.wav";
    request.additional = {dir / "missing.wav"};
    request.destination = dir / "out.wav";
    request.insertsEnabled = false;
    EXPECT_ANY_THROW(R::renderToFile(request));
    EXPECT_EQ(stackSumFiles(), before);
}

TEST(StackSumBedMix, ABedThatFitsIsSummedFromTheBufferWithoutABedFile) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "speech.wav", 48000, 1, 48000, -20, 700);
    std::vector<float> bed(48000 * 2);
    for (std::size_t i = 0; i < bed.size(); ++i) bed[i] = float(0.2 * std::sin(double(i / 2) * 0.03));
    const std::vector<fs::path> before = stackSumFiles();

    R::MixRequest stack;
    stack.additional = {dir / "speech.wav"};
    stack.routing = StackSumRouting{};
    stack.duckSpeechTracks = {1};
    std::vector<double> marks;
    stack.progress = [&](double p) { marks.push_back(p); };
    bool loudnessCalled = false;
    R::BedCallbacks callbacks;
    callbacks.onLoudness = [&](const LoudnessOutcome&) { loudnessCalled = true; };
    const R::BedMix mix = R::renderBed(bed, 2, 48000, stack, callbacks);
    EXPECT_EQ(marks, (std::vector<double>{0.61, 0.715, 0.75}));
    EXPECT_FALSE(loudnessCalled);  // no target, no loudness figures
    EXPECT_EQ(mix.channels, 2);
    EXPECT_EQ(mix.sampleRate, 48000);
    ASSERT_TRUE(mix.url.filename().string().starts_with("StackSum-"));
    const DecodedTrack summed = R::decode(mix.url, true);
    ASSERT_EQ(summed.samples.size(), bed.size());
    // Ducked under the speech: quieter than the bed plus the speech would be unducked.
    EXPECT_LT(std::fabs(summed.samples[2 * 24000]), 0.2f + 0.1f);
    fs::remove(mix.url);
    EXPECT_EQ(stackSumFiles(), before);

    // Without a usable layout the loading stage says what is wrong.
    EXPECT_ANY_THROW(R::renderBed({}, 0, 48000, stack, callbacks));
    EXPECT_EQ(stackSumFiles(), before);
}

}  // namespace
}  // namespace tarvello
