#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QProcess>

#include "Tarvello/App/Entry/InsertsDiagnostics.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "UI/UiFixture.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace PostInsertsPlayerDiagnostics;
using json = nlohmann::json;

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

TEST(InsertsDiagnostics, TheTestToneIsEightSecondsOfStereoAtMinus80dBFS) {
    testing::ShortTempFolder folder;
    const fs::path file = folder.path / "source-44100.wav";
    writeSourceFile(file, 44100);
    EXPECT_EQ(fs::file_size(file), 44u + 44100u * 8u * 2u * 4u);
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
}

int runProgram(const QStringList& arguments, const fs::path& temporary) {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TARVELLO_TEMP_WORKSPACE_ROOT", QString::fromStdString(temporary.string()));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    program.setProcessEnvironment(environment);
    program.start(QString::fromStdString((fs::path(build ? build : ".") / "bin" / "tarvello").string()), arguments);
    if (!program.waitForFinished(120000)) {
        program.kill();
        program.waitForFinished(5000);
        return -1;
    }
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
}

TEST(InsertsDiagnostics, TheProgramRunsTheSelfTestAndRefusesBadArguments) {
    testing::ShortTempFolder folder;
    EXPECT_EQ(runProgram({"--diagnose-inserts", "r.json", "--component", "aufx"}, folder.path), usageExitStatus);
    EXPECT_EQ(runProgram({"--diagnose-inserts", "r.json", "--component", "auf", "dely", "appl"}, folder.path),
              usageExitStatus);
    const fs::path report = folder.path / "report.json";
    const int status = runProgram({"--diagnose-inserts", QString::fromStdString(report.string())}, folder.path);
    ASSERT_TRUE(status == passedExitStatus || status == failedExitStatus) << status;
    std::ifstream read(report);
    const json parsed = json::parse(read);
    EXPECT_EQ(parsed["cases"].size(), 6u);
    EXPECT_EQ(parsed["physicalListening"], false);
    EXPECT_EQ(parsed["sourcePeakDBFS"], -80);
    EXPECT_EQ(parsed["cases"][0]["sourceRate"], 44100.0);
    EXPECT_EQ(parsed["cases"][5]["plugin"], "AUGraphicEQ");
    EXPECT_EQ(status == passedExitStatus, parsed["result"] == "PASS");
    for (const auto& entry : fs::directory_iterator(folder.path))
        EXPECT_EQ(entry.path().filename().string().rfind("Tarvello-AudioDiagnostics-", 0), std::string::npos)
            << "work folder left: " << entry.path();
}

}  // namespace
}  // namespace tarvello
