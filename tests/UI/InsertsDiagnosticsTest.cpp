#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QProcess>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/Entry/InsertsDiagnostics.h"
#include "Tarvello/App/Entry/InsertsDiagnosticsAudition.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Files/FileOps.h"
#include "UI/UiFixture.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace PostInsertsPlayerDiagnostics;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(InsertsDiagnostics, CasesAndTheOverallResult) {
    const auto plain = caseList(std::nullopt, "");
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].name, "none");
    EXPECT_FALSE(plain[0].unit);
    EXPECT_EQ(plain[2].unit->subType, fourCharCode("greq"));
    const AudioUnitID requested{fourCharCode("aufx"), fourCharCode("abcd"), fourCharCode("wxyz")};
    const auto asked = caseList(requested, "Requested Audio Unit");
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[3].name, "Requested Audio Unit");
    EXPECT_EQ(*asked[3].unit, requested);

    struct Case {
        json cases;
        std::string result;
    };
    for (const auto& c : {Case{json::array(), "FAIL"}, Case{json::array({{{"result", "PASS"}}}), "PASS"},
                          Case{json::array({{{"result", "PASS"}}, {{"result", "FAIL"}}}), "FAIL"},
                          Case{json::array({{{"result", "PASS"}}, json::object()}), "FAIL"},
                          Case{json::array({{{"result", true}}}), "FAIL"}})
        EXPECT_EQ(overallResult(c.cases), c.result) << c.cases.dump();
}

TEST(InsertsDiagnostics, TheReportNeverReplacesAFileAndItsStatusFollowsTheResult) {
    testing::ShortTempFolder folder;
    const fs::path existing = folder.path / "existing.json";
    std::ofstream(existing) << "mine";
    EXPECT_EQ(writeReport({{"result", "PASS"}}, existing), unfinishedExitStatus);
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");

    const fs::path passed = folder.path / "passed.json";
    EXPECT_EQ(writeReport({{"result", "PASS"}, {"cases", json::array()}}, passed), passedExitStatus);
    std::ifstream read(passed);
    EXPECT_EQ(json::parse(read)["result"], "PASS");
    EXPECT_EQ(writeReport({{"result", "FAIL"}}, folder.path / "failed.json"), failedExitStatus);
    EXPECT_EQ(writeReport(json::object(), folder.path / "empty.json"), failedExitStatus);
    EXPECT_EQ(writeReport({{"result", "PASS"}}, folder.path / "missing" / "r.json"), unfinishedExitStatus);
}

TEST(InsertsDiagnostics, TheTestToneIsThirtySecondsOfStereoAtMinus80dBFS) {
    testing::ShortTempFolder folder;
    const fs::path file = folder.path / "source-44100.wav";
    writeSourceFile(file, 44100);
    EXPECT_EQ(fs::file_size(file), 44u + 44100u * 30u * 2u * 4u);
    std::ifstream in(file, std::ios::binary);
    in.seekg(44);
    std::vector<float> samples(44100 * 2);
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    float peak = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        EXPECT_EQ(samples[i], samples[i + 1]);
        peak = std::max(peak, std::abs(samples[i]));
    }
    EXPECT_NEAR(peak, 0.0001f, 1e-7f);
    EXPECT_THROW(writeSourceFile(folder.path / "missing" / "x.wav", 48000), std::runtime_error);
}

// The editor case on the offscreen platform: the built-in EQ's generic view
// opens, its state is captured and the window closes.
TEST(InsertsDiagnostics, TheEditorCaseOpensCapturesAndCloses) {
    testing::uiApplication();
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    testing::ScopedEnvironment environment("LV2_PATH", std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2");
    auto slots = InsertsConfig::defaultSlots();
    slots[0].component = AudioUnitID{fourCharCode("aufx"), fourCharCode("greq"), fourCharCode("appl")};
    slots[0].name = "AUGraphicEQ";
    const json record = runEditorCase(true, slots);
    EXPECT_EQ(record["result"], "PASS") << record.dump(2);
    EXPECT_EQ(record["opened"], true);
    EXPECT_EQ(record["closed"], true);
    EXPECT_GT(record["stateBytes"].get<int>(), 0);
    EXPECT_GT(record["viewHierarchy"].size(), 1u);
    EXPECT_EQ(record["remotePluginSliderGestureVerified"], false);

    // A slot whose unit is not installed shows no window.
    slots[0].component->subType = fourCharCode("none");
    EXPECT_EQ(runEditorCase(true, slots), (json{{"result", "FAIL"}, {"opened", false}}));
    // Each case's own settings suite goes with its file.
    for (const auto& entry : fs::directory_iterator(Defaults::storageDirectory()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("Tarvello.AudioDiagnostics.")) << entry.path();
}

TEST(InsertsDiagnostics, TheReportNamesTheBuildItRunsIn) {
    const AppBuildInfo& info = AppBuildInfo::current();
    EXPECT_EQ(buildText(), info.build == AppBuildInfo::make("", "", "").build ? info.version : info.build);
    EXPECT_NE(buildText(), "unknown");
}

// The adapter over the player's engine, on a paced device without sound.
TEST(InsertsDiagnostics, TheAuditionPlaysSwitchesIdentitiesAndRefusesAMissingUnit) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    testing::ScopedEnvironment environment("LV2_PATH", std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2");
    testing::ShortTempFolder folder;
    const fs::path source = folder.path / "source.wav";
    writeSourceFile(source, 44100);
    // A stepped device driven by the test: the clock stands still while the
    // second chain is prepared, so a loaded machine cannot run out the source.
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 2, 256}, NullAudioOutput::Mode::stepped);
    std::atomic<bool> stepping{true};
    std::jthread stepper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (stepping.load()) device->step();
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto factory = playerAuditionFactory([device] { return device; });
    InsertsConfig chain;
    chain.slots = InsertsConfig::defaultSlots();
    chain.enabled = true;
    chain.slots[0].component = AudioUnitID{fourCharCode("aufx"), fourCharCode("greq"), fourCharCode("appl")};
    chain.slots[0].name = "AUGraphicEQ";

    auto audition = factory(source, chain, -1.0);
    audition->start();
    const auto identityA = audition->audibleIdentity();
    ASSERT_TRUE(identityA);
    EXPECT_GT(audition->position(), 0);
    stepping = false;
    audition->installChain(chain, "B");
    audition->requestIdentity("B");
    stepping = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((audition->audibleIdentity() != "B" || audition->isTransitioning()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(audition->audibleIdentity(), "B") << audition->diagnostics().dump();
    EXPECT_GT(audition->takePeak(), 0.0f);
    EXPECT_EQ(audition->liveUnitsInProcess(), (std::vector<bool>{false, false}));
    const json diagnostics = audition->diagnostics();
    EXPECT_EQ(diagnostics["producerCount"], 2);
    EXPECT_EQ(diagnostics["outputSampleRate"], 48000.0);
    EXPECT_FALSE(audition->needsRebuild());
    audition->shutdown();
    audition->shutdown();
    EXPECT_TRUE(fs::exists(source)) << "the user's file is not the input's to remove";

    chain.slots[0].component->subType = fourCharCode("none");
    EXPECT_THROW(factory(source, chain, -1.0), std::exception);
}

struct ProgramRun {
    int status = -1;
    std::string standardError;
};

ProgramRun runProgram(const QStringList& arguments, const QProcessEnvironment& environment) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QString::fromStdString((fs::path(build ? build : ".") / "bin" / "tarvello").string()), arguments);
    ProgramRun run;
    // Longer than the self-test's own watchdog (180 s with a requested unit).
    if (!program.waitForFinished(240000)) {
        program.kill();
        program.waitForFinished(5000);
        return run;
    }
    run.standardError = program.readAllStandardError().toStdString();
    run.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
    return run;
}

TEST(InsertsDiagnostics, MalformedRequestsExitWithTheUsageStatus) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    for (const QStringList& arguments : {QStringList{"--diagnose-inserts", "r.json", "--component", "aufx"},
                                         QStringList{"--diagnose-inserts", "r.json", "--component", "auf", "dely", "appl"},
                                         QStringList{"--diagnose-inserts", "r.json", "--unit", "aufx", "dely", "appl"}})
        EXPECT_EQ(runProgram(arguments, environment).status, usageExitStatus) << arguments.join(' ').toStdString();
}

}  // namespace
}  // namespace tarvello
