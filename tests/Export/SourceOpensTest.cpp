#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Mux/MuxTestSupport.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/StackSum/StackSumDelivery.h"
#include "support/MediaFixtures.h"
#include "support/OpeningTrace.h"
#include "support/TempDir.h"
#include "support/NoteKeys.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// One road of a sound file through the functions its job calls, in a process
// of its own so that every opening of the file can be traced: the intake's
// row (its facts and its loudness), a delivery at a target, the same laid
// into a picture.
TARVELLO_TEST_ROLE(SourceOpensRoad) {
    const fs::path file = std::getenv("OPENS_FILE");
    const std::string road = std::getenv("OPENS_ROAD");
    const fs::path out = std::getenv("OPENS_OUT");
    // The file delivered into `name` in `format` at `loudness`, as a job plans it.
    const auto delivery = [&](AudioFormatOption format, const LoudnessChoice& loudness, const char* name) {
        PlanInputs in;
        in.audioFormat = format;
        in.loudness = makeLoudnessTarget(loudness, false);
        AudioExporter::ExportParameters p;
        p.source = file;
        p.destination = out / name;
        p.plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        return p;
    };
    if (road == "row") {
        if (!MediaInspector::inspect(file, MediaKind::audio).audio) return 2;
        LoudnessAnalyzer::measureFile(file, std::nullopt, {}, {}, LoudnessAnalyzer::processorBudget());
    } else if (road == "delivery") {
        auto defaults = Defaults::suite("de.morvane.Tarvello.tests.opens." + makeUUIDString());
        auto p = delivery(AudioFormatOption::wav, {LoudnessOption::euBroadcast, "", "", false}, "delivery.wav");
        p.applyInserts = true;  // as a job asks: the source's chunks carried into a WAV
        p.defaults = defaults;
        p.tagStore.defaults = defaults;
        AudioExporter::exportAudio(p);
        Defaults::removeSuite(defaults->suiteName());
    } else if (road == "raised lossy") {
        // A level without a ceiling that raises samples over full scale into an M4A.
        auto p = delivery(AudioFormatOption::m4a, {LoudnessOption::custom, "-30", "", false}, "delivery.m4a");
        int overs = 0;
        p.note = [&overs](const std::string& text) { overs += isTextOf(text, "hint.job.samplesBeyondFullScale"); };
        AudioExporter::exportAudio(p);
        if (overs != 1) return 3;
    } else if (road == "raised aac movie") {
        // The same laid into a picture as AAC.
        AudioConversionPlan aac;
        aac.codec = AudioConversionPlan::Codec::aac(256);
        aac.fileExtension = "mov";
        aac.loudness = makeLoudnessTarget({LoudnessOption::custom, "-30", "", false}, false);
        int overs = 0;
        PassthroughMuxer::mux(std::getenv("OPENS_PICTURE"), file, out / "laid.mov", aac, std::nullopt, std::nullopt, 0,
                              {}, {}, {}, MediaIO::pool(),
                              {std::nullopt,
                               [&overs](const std::string& text) {
                                   overs += isTextOf(text, "hint.job.samplesBeyondFullScale");
                               },
                               {}});
        if (overs != 1) return 3;
    } else if (road == "limited opus") {
        AudioExporter::exportAudio(
            delivery(AudioFormatOption::opus, {LoudnessOption::musicHighEnergy, "", "", false}, "delivery.opus"));
    } else if (road == "stem sum") {
        // The file as a stem under a main track, and as the main track over a stem.
        PlanInputs in;
        in.audioFormat = AudioFormatOption::wav;
        in.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
        const fs::path other = std::getenv("OPENS_OTHER");
        for (const bool asStem : {true, false}) {
            StackSumRenderer::DeliveryRequest request;
            request.main = asStem ? other : file;
            request.additional = {asStem ? file : other};
            request.plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
            request.destination = out / (asStem ? "stem-sum-1.wav" : "stem-sum-2.wav");
            request.insertsEnabled = false;
            request.routing = StackSumRouting{false, false};
            StackSumRenderer::renderToFile(request);
        }
    } else {
        PassthroughMuxer::mux(std::getenv("OPENS_PICTURE"), file, out / "laid.mov", testing::plainGainPCMPlan(-23),
                              std::nullopt, std::nullopt, 0, {}, {});
    }
    testing::report("done");
    return 0;
}

using testing::isOpenResult;
using testing::opensOf;

// Runs `road` of SourceOpensRoad on `file` under strace, its openat calls
// into `trace`; `environment` adds to what the road is told.
void traceRoad(const fs::path& trace, const std::string& road, const fs::path& file, const fs::path& out,
               std::map<std::string, std::string> environment = {}) {
    environment["OPENS_FILE"] = file.string();
    environment["OPENS_ROAD"] = road;
    environment["OPENS_OUT"] = out.string();
    const auto tracer = testing::openingTracer(trace, environment);
    testing::RoleProcess child("SourceOpensRoad", environment, tracer);
    EXPECT_EQ(child.readReport(std::chrono::seconds(120)), "done");
    EXPECT_EQ(child.finish(std::chrono::seconds(60)), 0);
}

// A sound file is opened once for its facts and handed on: an intake row
// opens it twice at most (its facts, then its loudness), a delivery and a
// movie laid from it once more than their decoding needs, a stem sum once
// each time it takes it (as a stem, then as its main track), whatever the file
// holds (PCM, compressed sound, coded sound in a WAV's samples, channels
// folded to stereo).
TEST(SourceOpens, ARoadOpensItsSoundOnceForItsFactsAndHandsThemOn) {
    testing::TempDir dir;
    const fs::path picture = dir / "picture.mov";
    auto pictureRecipe = testing::pictureRecipe("mpeg4");
    pictureRecipe.audioCodec.clear();
    pictureRecipe.videoFrames = 25;
    testing::makeMediaFixture(picture, pictureRecipe);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const auto fixture = [](std::string codec, int channels = 2) {
        return [codec, channels](const fs::path& file) {
            testing::FixtureRecipe recipe;
            recipe.audioCodec = codec;
            recipe.channels = channels;
            recipe.frames = 48000;
            testing::makeMediaFixture(file, recipe);
        };
    };
    const Case cases[] = {
        {"mix.wav", fixture("pcm_s24le")},
        {"mix.aif", fixture("pcm_s16be")},
        {"mix.flac", fixture("flac")},
        {"mix.mp3", fixture("libmp3lame")},
        {"five-one.wav", fixture("pcm_s24le", 6)},
        {"coded.wav", [](const fs::path& file) { ASSERT_TRUE(testing::makeCodedSoundWav(file, {"dca", true, 48000, 1})); }},
    };
    const fs::path other = dir / "other.wav";
    fixture("pcm_s24le")(other);
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        c.make(file);
        for (const auto& [road, most] :
             {std::pair{"row", 2}, std::pair{"delivery", 2}, std::pair{"movie", 2}, std::pair{"stem sum", 2}}) {
            SCOPED_TRACE(std::string(c.name) + " on the road of the " + road);
            const fs::path trace = dir / (std::string(c.name) + "." + road + ".trace");
            traceRoad(trace, road, file, dir.path(), {{"OPENS_PICTURE", picture.string()}, {"OPENS_OTHER", other.string()}});
            EXPECT_LE(opensOf(trace, file), most);
            std::error_code ignored;
            for (const char* written : {"stem-sum-1.wav", "stem-sum-2.wav"}) fs::remove(dir / written, ignored);
            fs::remove(dir / "delivery.wav", ignored);
            fs::remove(dir / "laid.mov", ignored);
        }
    }
}

// A lossy file at a level is decoded once after it is written: the
// measurement that states its level also counts what it keeps over full
// scale for the job's note.
TEST(SourceOpens, ALossyFileIsDecodedOnceForItsLevelAndItsOvers) {
    testing::TempDir dir;
    const fs::path hot = dir / "spike.wav";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i",
                                    "aevalsrc=exprs=if(eq(n\\,24000)\\,1.1\\,0.03*sin(2*PI*440*t)):s=48000:d=2",
                                    "-c:a", "pcm_f32le", hot.string()}));
    const fs::path trace = dir / "raised.trace";
    traceRoad(trace, "raised lossy", hot, dir.path());
    // Its writing, then its one decode.
    EXPECT_EQ(opensOf(trace, dir / "delivery.m4a"), 2);
    // The same laid into a picture as AAC: the movie's writing and the one
    // decode that reads its peak, where its overs were decoded again (3).
    const fs::path picture = dir / "picture.mov";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2", "-c:v", "mpeg4",
                                    picture.string()}));
    const fs::path movieTrace = dir / "movie.trace";
    traceRoad(movieTrace, "raised aac movie", hot, dir.path(), {{"OPENS_PICTURE", picture.string()}});
    EXPECT_EQ(opensOf(movieTrace, dir / "laid.mov"), 2);
}

// The openings of the files a trace names whose names hold `stem` and end in `extension`.
int opensNaming(const fs::path& trace, const std::string& stem, const std::string& extension) {
    std::ifstream in(trace);
    int opens = 0;
    for (std::string line; std::getline(in, line);) {
        const auto result = line.rfind(" = ");
        if (!isOpenResult(line) || result == std::string::npos) continue;
        const auto open = line.find('<', result), close = line.find('>', result);
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = fs::path(line.substr(open + 1, close - open - 1)).filename().string();
        if (name.find(stem) != std::string::npos && name.ends_with(extension)) ++opens;
    }
    return opens;
}

// A limited Opus delivery of sparse hits, which ends short of its target and
// is weighed against the plain gain, decodes each of its two encodings once:
// the copies at another header gain are measured from that decode. Written,
// read for their copies, the copies written and the encodings decoded, its
// files are opened 8 times, where each copy was decoded too (10).
TEST(SourceOpens, ALimitedOpusDeliveryDecodesEachEncodingOnce) {
    testing::TempDir dir;
    const fs::path hits = dir / "hits.wav";
    testing::writeFloatWav(hits, 48000, 2, testing::hitsOverPinkNoise(48000, 8, 6, 0.01, -40, -3));
    const fs::path trace = dir / "opus.trace";
    traceRoad(trace, "limited opus", hits, dir.path());
    // The plain file written beside the limited one (where the media lanes
    // take two at once) keeps no decode of its own beside the limited one's:
    // its copy at another header gain is decoded, one opening more.
    EXPECT_EQ(opensNaming(trace, "delivery", ".opus"), MediaIO::laneCount() >= 2 ? 9 : 8);
}

}  // namespace
}  // namespace tarvello
