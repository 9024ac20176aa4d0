// A delivery started as the program starts it (the listed row, Start, the
// job) opens its source no more often than the export alone, which opens it
// once, whatever its format asks of the source: the outer test
// runs this executable again under strace -f and counts the openings of the
// source between two marks the traced run makes.
#include <cstdlib>
#include <fstream>
#include <string>

#include "AudioSubmissionTestSupport.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* tracedDeliveryFolderVariable = "TARVELLO_TRACED_DELIVERY_FOLDER";

// A mark in the trace: the opening of a file named `name` in `folder`.
void markTrace(const fs::path& folder, const std::string& name) { std::ofstream(folder / name) << name; }

// The openings of `file` between the marks `from` and `to` in a trace made
// with -y: every call whose descriptor names the file.
int opensBetween(const fs::path& trace, const fs::path& file, const fs::path& from, const fs::path& to) {
    std::ifstream in(trace);
    const std::string named = "<" + fs::canonical(file).string() + ">";
    bool within = false;
    int opens = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.find("openat(") == std::string::npos) continue;
        if (line.find(from.string()) != std::string::npos) within = true, opens = 0;
        if (line.find(to.string()) != std::string::npos) within = false;
        const auto result = line.rfind(" = ");
        if (within && result != std::string::npos && line.find(named, result) != std::string::npos) ++opens;
    }
    return opens;
}

struct OpensRoad {
    const char* name;
    AudioFormatOption format;
    LoudnessOption loudness;
};

const OpensRoad opensRoads[] = {
    {"wav", AudioFormatOption::wav, LoudnessOption::euBroadcast},
    {"limited opus", AudioFormatOption::opus, LoudnessOption::musicHighEnergy},
    {"mp3", AudioFormatOption::mp3, LoudnessOption::euBroadcast},
};

using DeliveryOpensTraced = testing::SubmissionFixture;

// The traced side: the row listed and measured, as the intake does, then the
// export alone between its marks, then the same delivery started as Start
// starts it, between its own.
TEST_F(DeliveryOpensTraced, ListStartAndDeliver) {
    const char* folder = std::getenv(tracedDeliveryFolderVariable);
    if (!folder) GTEST_SKIP() << "runs under strace only";
    const fs::path marks(folder);
    const char* roadName = std::getenv("TARVELLO_TRACED_DELIVERY_ROAD");
    const auto road = std::find_if(std::begin(opensRoads), std::end(opensRoads),
                                   [&](const OpensRoad& r) { return roadName && r.name == std::string(roadName); });
    ASSERT_NE(road, std::end(opensRoads));
    const fs::path source = marks / "mix.wav";
    ASSERT_TRUE(fs::exists(source));
    listAudio({source});
    LoudnessAnalyzer::measureFile(source, std::nullopt, {}, {}, LoudnessAnalyzer::processorBudget());
    settings->setAudioFormat(road->format);
    settings->setLoudness(road->loudness);
    const auto plan = settings->makeAudioConversionPlan();
    ASSERT_TRUE(plan);

    markTrace(marks, "export.begins");
    {
        AudioExporter::ExportParameters p;
        p.source = source;
        p.destination = dir / ("alone." + plan->fileExtension);
        p.plan = *plan;
        AudioExporter::exportAudio(p);
    }
    markTrace(marks, "export.ends");

    reserve({source});
    markTrace(marks, "job.begins");
    state->startAudioSubmissionWithoutReference({source}, *plan, std::nullopt);
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 1 && jobsEnded() && state->startreservierungen().empty(); },
        120s));
    markTrace(marks, "job.ends");
    for (const JobPtr& job : state->jobManager().jobs())
        EXPECT_EQ(job->state().kind, JobState::Case::done) << job->displayName() << ": " << job->state().reason;
}

TEST(DeliveryOpens, AStartedDeliveryOpensItsSourceNoMoreThanTheExportAlone) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    // The leak checker cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    for (const OpensRoad& road : opensRoads) {
        SCOPED_TRACE(road.name);
        testing::TempDir dir;
        const fs::path source = dir / "mix.wav";
        testing::FixtureRecipe recipe;
        recipe.audioCodec = "pcm_s24le";
        recipe.frames = 96000;
        testing::makeMediaFixture(source, recipe);
        const fs::path log = dir / "trace.log";
        const auto run = testing::runTool(
            {"/usr/bin/strace", "-f", "-y", "-qq", "-o", log.string(), "-e", "trace=openat", "/usr/bin/env",
             "ASAN_OPTIONS=" + asanOptions, std::string(tracedDeliveryFolderVariable) + "=" + dir.path().string(),
             std::string("TARVELLO_TRACED_DELIVERY_ROAD=") + road.name, fs::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=DeliveryOpensTraced.*"},
            std::chrono::seconds(240));
        ASSERT_FALSE(run.timedOut);
        if (run.output.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << "tracing is not allowed here";
        ASSERT_EQ(run.exitCode, 0) << run.output;
        ASSERT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        const int alone = opensBetween(log, source, dir / "export.begins", dir / "export.ends");
        const int started = opensBetween(log, source, dir / "job.begins", dir / "job.ends");
        // Its facts, its tags and its decoding share one opening.
        EXPECT_EQ(alone, 1);
        EXPECT_LE(started, alone) << "the export alone opened its source " << alone << " times";
    }
}

}  // namespace
}  // namespace tarvello
