#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QProcess>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Entry/InsertsDiagnostics.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "UI/DesktopSession.h"
#include "support/PrivatePulseServer.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

using namespace testing::desktop;
using PostInsertsPlayerDiagnostics::buildText;

QString codeText(std::uint32_t code) {
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) text += QChar(char((code >> shift) & 0xFF));
    return text;
}

// The whole self-test as a user runs it: the program on an X display, its
// sound through a private sound server, a unit of an outside plug-in suite
// named on the command line, and the report read back by another program.
TEST(InsertsDiagnosticsDesktop, EveryCasePassesAndTheReportReadsBack) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "python3"})) GTEST_SKIP() << *missing << " missing";
    if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "no sound server program";
    if (!fs::exists("/usr/lib/lv2/fil4.lv2")) GTEST_SKIP() << "x42 plug-ins missing";
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const std::string lv2 = std::string(build ? build : ".") + "/test-lv2:/usr/lib/lv2";
    AudioUnitID unit;
    {
        testing::ScopedEnvironment path("LV2_PATH", lv2);
        InsertsRenderHelper identifier(48000, 2, 64);
        unit = identifyPlugin(identifier, "http://gareus.org/oss/lv2/fil4#stereo");
    }
    testing::PrivatePulseServer sound;
    ASSERT_TRUE(sound.running()) << "the private sound server did not start";
    Child server;
    const QString display = startVirtualDisplay(server, QStringLiteral("1600x1000x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";

    testing::ShortTempFolder home("tarvello-diag");
    QProcessEnvironment environment;
    for (const auto& variable : sound.environment()) {
        const auto at = variable.find('=');
        environment.insert(QString::fromStdString(variable.substr(0, at)), QString::fromStdString(variable.substr(at + 1)));
    }
    // A private home: one plug-in suite writes its settings and greets on first open.
    environment.insert("HOME", QString::fromStdString(home.path.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home.path / "data").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((home.path / "cache").string()));
    environment.insert("TMPDIR", QString::fromStdString(home.path.string()));
    environment.insert("PULSE_SERVER", QString::fromStdString(sound.server()));
    environment.insert("DISPLAY", ":" + display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("LV2_PATH", QString::fromStdString(lv2));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    keepTestFonts(environment);

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(QString::fromStdString(home.path.string()));
    program.start(QString::fromStdString((fs::path(build ? build : ".") / "bin" / "tarvello").string()),
                  {"--diagnose-inserts", "report.json", "--component", codeText(unit.type), codeText(unit.subType),
                   codeText(unit.manufacturer)});
    // Longer than the self-test's own watchdog with a requested unit.
    const bool finished = program.waitForFinished(240000);
    if (!finished) program.kill();
    ASSERT_TRUE(finished) << "the self-test outlived its watchdog";
    const QString errors = QString::fromUtf8(program.readAllStandardError()).right(4000);
    const fs::path report = home.path / "report.json";
    QProcess reader;
    reader.start("python3", {"-c",
                             "import json,sys\n"
                             "r=json.load(open(sys.argv[1]))\n"
                             "print(r['result'], len(r['cases']), r['sourcePeakDBFS'], r['physicalListening'])\n"
                             "for c in r['cases']:\n"
                             "  e=c.get('editor')\n"
                             "  print(c['sourceRate'], c['plugin'], c['result'], e['result'] if e else '-', c.get('error', ''))\n"
                             // A failing case's whole record says which of its checks failed.
                             "  if c['result'] != 'PASS': print(json.dumps(c), file=sys.stderr)\n",
                             QString::fromStdString(report.string())});
    ASSERT_TRUE(reader.waitForFinished(30000));
    const QString read = QString::fromUtf8(reader.readAllStandardOutput());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    const QString failedCases = QString::fromUtf8(reader.readAllStandardError());
    EXPECT_EQ(program.exitCode(), 0) << read.toStdString() << failedCases.toStdString() << errors.toStdString();
    ASSERT_EQ(reader.exitCode(), 0) << failedCases.toStdString();
    QStringList lines = read.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 9) << read.toStdString();
    EXPECT_EQ(lines[0], "PASS 8 -80 False") << read.toStdString();
    // The editors open at 48 kHz for the graphic EQ and the requested unit.
    EXPECT_TRUE(lines[7].startsWith("48000.0 AUGraphicEQ PASS PASS")) << read.toStdString();
    EXPECT_TRUE(lines[8].startsWith("48000.0 ") && lines[8].contains(" PASS PASS")) << read.toStdString();

    // The report names the build, and nothing of the run stays behind: neither
    // the editor cases' settings suites nor the process's temporary workspace.
    const auto written = nlohmann::json::parse(readFile(report).value_or("{}"), nullptr, false);
    EXPECT_EQ(written.value("build", ""), buildText());
    EXPECT_NE(written.value("build", ""), "unknown");
    for (const auto& entry : fs::recursive_directory_iterator(home.path / "config"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("Tarvello.AudioDiagnostics.")) << entry.path();
    const fs::path workspaces = home.path / "TarvelloWorkspaces";
    EXPECT_TRUE(!fs::exists(workspaces) || fs::is_empty(workspaces)) << workspaces;
}

}  // namespace
}  // namespace tarvello
