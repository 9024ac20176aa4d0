// AAF exports a killed process left queued: a second process of the application
// in the session's home queues two exports and dies by SIGKILL; the real program
// started afterwards on a virtual display asks about them in its alert.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "UI/DesktopSession.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace testing::desktop;

std::set<std::string> aafFiles(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".aaf") names.insert(entry.path().filename().string());
    return names;
}

class AAFExportRecoveryDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
            GTEST_SKIP() << *missing << " is not installed";
        fs::create_directories(out);
    }

    // Runs the helper in the session's home until it prints `until` (or ends); what it printed.
    QString runHelper(Child& helper, const QStringList& arguments, const QString& until) {
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        const fs::path program = fs::path(build ? build : ".") / "bin" / "tarvello-recovery-helper";
        EXPECT_TRUE(fs::exists(program)) << program;
        QProcessEnvironment environment = privateHomeEnvironment(session.home.path, {});
        environment.remove("DISPLAY");
        helper.process.setProcessEnvironment(environment);
        helper.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.process.start(QString::fromStdString(program.string()), arguments);
        EXPECT_TRUE(helper.process.waitForStarted(10000));
        QString said;
        waitFor(
            [&] {
                helper.process.waitForReadyRead(50);
                said += QString::fromUtf8(helper.process.readAllStandardOutput());
                return said.contains(until + "\n") || helper.process.state() == QProcess::NotRunning;
            },
            90s);
        return said;
    }

    // The helper queues both exports in the session's home; then it is killed.
    void queueAndKill() {
        Child queue;
        const QString said = runHelper(
            queue, {"queue-aaf", QString::fromStdString(out.string()), QString::fromStdString((dir.path() / "import").string())},
            "queued 2");
        ASSERT_TRUE(said.contains("queued 2\n")) << said.toStdString();
        for (const QString& line : said.split('\n'))
            if (line.startsWith("project ")) projects.emplace_back(line.mid(8).toStdString());
        ASSERT_EQ(projects.size(), 2u) << said.toStdString();
        queue.process.kill();
        ASSERT_TRUE(queue.process.waitForFinished(10000));
        EXPECT_EQ(queue.process.exitStatus(), QProcess::CrashExit);
    }

    // Starts the program and answers its alert about the jobs left queued with `key`.
    void answerOffer(const char* key) {
        std::optional<WindowGeometry> settled;
        session.start(settled);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitFor([&] { return session.shownAlert().has_value(); }, 30s)) << "no alert about the queued exports";
        // Not answered yet: the dead process's projects are still there for the jobs.
        for (const auto& project : projects) EXPECT_TRUE(fs::exists(project / "project.json")) << project;
        // The program starts under the sanitizers beside a whole test run: its alert may take a while.
        ASSERT_TRUE(session.answerAlert(key, 90s));
    }

    testing::TempDir dir;
    fs::path out = dir.path() / "Delivery";
    DesktopSession session;
    std::vector<fs::path> projects;
};

TEST_F(AAFExportRecoveryDesktop, KilledExportsAreRequeuedOnYesAndFinish) {
    queueAndKill();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(aafFiles(out).empty()) << "held, never run";
    answerOffer("Return");
    if (HasFatalFailure()) return;
    const std::set<std::string> both{"Reel A - AAF.aaf", "Reel B - AAF.aaf"};
    EXPECT_TRUE(waitFor([&] { return aafFiles(out) == both; }, 180s)) << aafFiles(out).size();
    for (const auto& name : both)
        if (fs::exists(out / name)) {
            EXPECT_GT(fs::file_size(out / name), 0u) << name;
        }
    // The staging folder goes just after the files are published.
    const auto stagingLeft = [&] {
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().filename().string().starts_with(".tarvello-aaf-export-")) return true;
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return !stagingLeft(); }, 30s)) << "a staging folder was left";
}

// Discarded exports are tombstoned at once; the next start finds nobody holding
// their projects, offers nothing and prunes the projects.
TEST_F(AAFExportRecoveryDesktop, DiscardedExportsAreNotOfferedAgainAndTheirProjectsGo) {
    queueAndKill();
    if (HasFatalFailure()) return;
    answerOffer("Escape");
    if (HasFatalFailure()) return;
    const auto tombstones = [&] {
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(session.home.path, fs::directory_options::skip_permission_denied))
            if (entry.path().filename().string().ends_with(".cancelled.json")) ++count;
        return count;
    };
    EXPECT_TRUE(waitFor([&] { return tombstones() == 2; }, 30s)) << tombstones();
    session.application.process.terminate();
    ASSERT_TRUE(session.application.process.waitForFinished(30000));

    Child next;
    const QString said = runHelper(next, {"launch", "requeue"}, "done");
    EXPECT_TRUE(said.contains("offered 0\n")) << said.toStdString();
    for (const auto& project : projects) EXPECT_FALSE(fs::exists(project)) << project;
    EXPECT_TRUE(aafFiles(out).empty());
}

}  // namespace
}  // namespace tarvello
