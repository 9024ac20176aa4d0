// The program ended by a termination signal, as a logout or a shutdown sends
// it, while one of its questions or dialogs is up: it ends at once with status
// 0, the question answered as its cancel (work waiting on it, such as Start's
// admission on the folder chooser, goes too), and queued jobs stay for the
// next start. Each question is brought up in the application's entry as it is
// (tarvello-questions-program) by the road the program takes to it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <cstring>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "UI/UiFixture.h"
#include "helpers/LookOnStandardInput.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// How long the end may take after the signal.
constexpr auto promptly = 2s;

fs::path questionsProgram() {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    return fs::path(build ? build : ".") / "bin" / "tarvello-questions-program";
}

// The entry in a home of its own, on the offscreen platform; ended (and
// reaped) whatever way the test leaves.
struct Program {
    explicit Program(const fs::path& home) {
        for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(home / sub);
        fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        QProcessEnvironment environment;
        environment.insert("PATH", qEnvironmentVariable("PATH"));
        environment.insert("HOME", QString::fromStdString(home.string()));
        for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                        {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", "tmp"}})
            environment.insert(name, QString::fromStdString((home / sub).string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("TARVELLO_LANGUAGE", "en");
        environment.insert("FONTCONFIG_FILE", qEnvironmentVariable("FONTCONFIG_FILE"));
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QString::fromStdString(questionsProgram().string()), {});
    }
    ~Program() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(5000);
    }
    std::optional<json> look() { return testing::askForLook(process); }
    // Sends `line` and waits for the answer that begins with `reply`.
    bool tell(const std::string& line, const std::string& reply) {
        process.write((line + "\n").c_str());
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            process.waitForReadyRead(100);
            seen += process.readAllStandardOutput().toStdString();
            if (seen.find(reply) != std::string::npos) return true;
            if (process.state() == QProcess::NotRunning) return false;
        }
        return false;
    }
    // Waits until the main window shows, then until a dialog `shows` names is up.
    bool shows(const std::string& shows, std::chrono::seconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end && process.state() != QProcess::NotRunning) {
            if (const auto seen = look())
                for (const json& question : seen->value("questions", json::array()))
                    if (question.value("name", "") == shows || question.value("class", "") == shows ||
                        question.value("text", "") == localized(shows) || question.value("title", "") == localized(shows))
                        return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool ready() {
        const auto end = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < end && process.state() != QProcess::NotRunning) {
            if (const auto seen = look(); seen && seen->value("main", false)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The signal; how long the end took and its status, none when it did not end in 30 s.
    std::optional<std::pair<std::chrono::milliseconds, int>> terminate(int number = SIGTERM) {
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid_t(process.processId()), number);
        if (!process.waitForFinished(30000)) return std::nullopt;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        return std::pair{took, process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1};
    }
    QProcess process;
};

// A second of pictures with `frames` of sound in `codec`, as a held or run extraction takes it.
void makePictureWithSound(const fs::path& path, const char* codec = "pcm_s16le", std::int64_t frames = 4800) {
    testing::FixtureRecipe recipe = testing::pictureRecipe("mjpeg");
    recipe.videoFrames = 25;
    recipe.audioCodec = codec;
    recipe.frames = frames;
    testing::makeMediaFixture(path, recipe);
}

void expectPromptEnd(Program& program, int number = SIGTERM) {
    const auto ended = program.terminate(number);
    ASSERT_TRUE(ended) << "still running 30 s after the signal";
    EXPECT_EQ(ended->second, 0);
    EXPECT_LE(ended->first, promptly) << "the end took " << ended->first.count() << " ms";
}

struct Question {
    const char* kind;
    // The dialog's object name or class, or the key of its text or title.
    const char* shows;
    // Brought up over sources on a volume nobody may write to.
    bool readOnlySources = false;
};

void PrintTo(const Question& question, std::ostream* out) { *out << question.kind; }

// Every question and dialog the program can show besides the quit question
// and the offer of queued jobs (below).
const Question questions[] = {
    {"folderChooser", "destinationFolderChooser", true},
    {"folderRefusal", "destinationFolderChooser.refusal", true},
    {"error", "error.unsupportedFile.title"},
    {"exportAnyway", "aaf.export.categoryFade.title"},
    {"relink", "aaf.relink.title"},
    {"relinkFolder", "relinkFolderPanel"},
    {"outputFolder", "outputLocation.unavailable.title"},
    {"mono", "check.mono.title"},
    {"multichannelFold", "hint.multichannelFold.title"},
    {"pcmMov", "hint.pcmMov.title"},
    {"blackLeadIn", "warning.blackLeadIn.title"},
    {"presetName", "preset.name.title"},
    {"length", "lengthDialog"},
    {"cinemaPackage", "dcpDialog"},
    {"addFiles", "tarvello::AddFilesPanel"},
    {"modelAdvice", "dudarEzedu.modelMissing"},
    {"outputLocationFolder", "QFileDialog"},
    {"temporaryFolder", "QFileDialog"},
    {"jobListSave", "textReportSavePanel"},
    {"jobListAlert", "textReportAlert"},
    {"fileManagerUnanswered", "reveal.noFileManager"},
    {"storedValueNotice", "store.setAside.title"},
    {"aafExportReport", "tarvello::AAFExportReportView"},
    {"coverImage", "QFileDialog"},
    {"quickDropBlackLeadIn", "blackLeadInQuestion"},
    {"mp3Rate", "mp3Warning"},
    {"postInsertsPlayer", "postInsertsPlayerPrompt"},
    {"profileName", "nameShift.profile.name"},
    {"profileDeletion", "nameShift.profile.deleteMessage"},
    {"renamingFiles", "QFileDialog"},
    {"unitPicker", "inserts.picker"},
    {"unitManager", "inserts.manager"},
    {"cinemaNotice", "vadezi.notice.title"},
    {"routingPurge", "routing.appleAudioUnitsOnly.confirm"},
};

class ProgramEndFromQuestion : public ::testing::TestWithParam<Question> {};

TEST_P(ProgramEndFromQuestion, ASignalEndsTheProgramAtOnce) {
    const Question& question = GetParam();
    testing::ShortTempFolder home("tarvello-end");
    std::unique_ptr<testing::ScratchMount> volume;
    fs::path sources = home.path / "Sources";
    if (question.readOnlySources) {
        volume = testing::ScratchMount::make(sources, "16m");
        if (!volume) GTEST_SKIP() << "no volume can be mounted here";
        testing::FixtureRecipe picture = testing::pictureRecipe("mjpeg");
        picture.videoFrames = 25;
        testing::makeMediaFixture(sources / "Spot 30.mov", picture);
        testing::FixtureRecipe mix;  // a tone of its own on each channel: no mono question
        mix.frames = 48000;
        testing::makeMediaFixture(sources / "Spot 30 Mix.wav", mix);
        ASSERT_TRUE(volume->remountReadOnly());
    } else {
        fs::create_directories(sources);
    }
    Program program(home.path);
    ASSERT_TRUE(program.ready()) << "the main window never showed";
    ASSERT_TRUE(program.tell(std::string("ask ") + question.kind + " " + sources.string(), "@asked"));
    ASSERT_TRUE(program.shows(question.shows)) << question.kind << " never showed";
    expectPromptEnd(program);
}

INSTANTIATE_TEST_SUITE_P(EveryQuestion, ProgramEndFromQuestion, ::testing::ValuesIn(questions),
                         [](const ::testing::TestParamInfo<Question>& info) { return std::string(info.param.kind); });

// Jobs listed when the quit question is up stay for the next start through a
// signal there, and again through a signal while that start offers them.
TEST(ProgramEnd, QueuedJobsStayThroughASignalAtTheQuitQuestionAndAtTheirOffer) {
    testing::ShortTempFolder home("tarvello-end");
    const fs::path picture = home.path / "Spot 30.mov";
    makePictureWithSound(picture);
    {
        Program program(home.path);
        ASSERT_TRUE(program.ready());
        ASSERT_TRUE(program.tell("hold " + picture.string(), "@held"));
        ASSERT_TRUE(program.tell("ask quit", "@asked"));
        ASSERT_TRUE(program.shows("dialog.quit.title")) << "quitting with a job listed asked nothing";
        expectPromptEnd(program);
    }
    for (const char* start : {"the first", "the second"}) {
        SCOPED_TRACE(std::string(start) + " start after it");
        Program program(home.path);
        ASSERT_TRUE(program.shows("recovery.alert.title")) << "the listed job is not offered";
        expectPromptEnd(program);
    }
}


// A job whose work never returns to its cancellation, as an encoder caught in
// a loop, does not keep the program running after the signal: the end takes
// its bound and no more, where the program ran on without a window.
TEST(ProgramEnd, ASignalEndsTheProgramAlsoWhileAJobsWorkNeverReturns) {
    testing::ShortTempFolder home("tarvello-end");
    const fs::path picture = home.path / "Spot 30.mov";
    makePictureWithSound(picture);
    Program program(home.path);
    ASSERT_TRUE(program.ready());
    ASSERT_TRUE(program.tell("stall " + picture.string(), "@stalled"));
    const auto ended = program.terminate();
    ASSERT_TRUE(ended) << "still running 30 s after the signal";
    EXPECT_LE(ended->first, 15s) << "the end took " << ended->first.count() << " ms";
}

// The working files beside the sources that a delivery writes before it
// takes its name.
std::vector<fs::path> workingFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".tarvello-part-") != std::string::npos) found.push_back(entry.path());
    return found;
}

// A termination, an interrupt, a hang-up (a closed terminal, a lost login)
// and a quit from the keyboard end the program alike, idle and while a job
// writes its delivery: at once, with status 0, the job's hidden working file
// beside the source removed. A hang-up or a quit during a job killed it,
// leaving the working file until a next start.
TEST(ProgramEnd, EveryEndingSignalEndsItCleanlyIdleAndDuringAJob) {
    testing::ShortTempFolder made("tarvello-end");
    const fs::path movie = made.path / "Spot 30.mov";
    makePictureWithSound(movie, "pcm_s24le", 48000 * 900);  // long enough to be caught writing
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        for (const bool duringAJob : {false, true}) {
            SCOPED_TRACE(std::string(::strsignal(number)) + (duringAJob ? ", during a job" : ", idle"));
            testing::ShortTempFolder home("tarvello-end");
            const fs::path sources = home.path / "Sources";
            fs::create_directories(sources);
            const fs::path picture = sources / "Spot 30.mov";
            if (duringAJob) fs::create_hard_link(movie, picture);
            Program program(home.path);
            ASSERT_TRUE(program.ready()) << "the main window never showed";
            if (duringAJob) {
                ASSERT_TRUE(program.tell("run " + picture.string(), "@running"));
                const auto end = std::chrono::steady_clock::now() + 120s;
                while (workingFiles(sources).empty() && std::chrono::steady_clock::now() < end &&
                       program.process.state() != QProcess::NotRunning)
                    std::this_thread::sleep_for(2ms);
                ASSERT_FALSE(workingFiles(sources).empty()) << "the job was never seen writing";
            }
            expectPromptEnd(program, number);
            EXPECT_TRUE(workingFiles(sources).empty()) << workingFiles(sources).front();
        }
    }
}

}  // namespace
}  // namespace tarvello
