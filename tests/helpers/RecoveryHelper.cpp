// A second process of the application for the recovery tests.
//
//   tarvello-recovery-helper queue <folder> <picture>...
//       Extracts the audio of every picture beside it, the last one into <folder>
//       (as a chosen folder); the jobs are committed and held, never run. Prints
//       "queued N" once N jobs are listed and then waits to be killed.
//   tarvello-recovery-helper queue-aaf <folder> <import folder>
//       Makes two prepared projects ("Reel A", "Reel B") in the store of its
//       per-user folders, lists one stem of each and exports both into <folder>;
//       the two jobs are committed and held. Prints "project <directory>" for
//       each, then "queued 2", and waits to be killed.
//   tarvello-recovery-helper launch requeue|discard
//       Offers what an earlier run left queued as the launch does, answers as
//       told, waits for the requeued jobs to end and prints "offered N",
//       "notice <text>", "job <state> <output>" and "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include "AAFExport/PreparedProjectFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/State/AppState.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvello::AppState;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Picks the folder it was given, at once.
class GivenFolderPanel : public tarvello::FolderPanel {
public:
    explicit GivenFolderPanel(fs::path folder) : folder_(std::move(folder)) {}
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString) override { co_return folder_; }

private:
    fs::path folder_;
};

std::string stateName(const tarvello::JobState& state) {
    switch (state.kind) {
    case tarvello::JobState::Case::waiting: return "waiting";
    case tarvello::JobState::Case::running: return "running";
    case tarvello::JobState::Case::done: return "done";
    case tarvello::JobState::Case::failed: return "failed";
    case tarvello::JobState::Case::cancelled: return "cancelled";
    }
    return "?";
}

QCoro::Task<> queue(AppState& state, tarvello::OutputLocationStore& chooser, std::vector<fs::path> pictures) {
    // Held jobs stay in the recovery store as this process's own.
    state.jobManager().jobRunner = [](const tarvello::JobPtr&) {};
    const fs::path last = pictures.back();
    pictures.pop_back();
    state.extractAudio(pictures, {}, tarvello::ContextAudioExportFamily::extract,
                       tarvello::ExtractAudioVariant::untouched, false);
    state.useOutputLocationStore(chooser);
    state.extractAudio({last}, {}, tarvello::ContextAudioExportFamily::extract,
                       tarvello::ExtractAudioVariant::untouched, true);
    const std::size_t expected = pictures.size() + 1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state.jobManager().jobs().size() < expected || !state.sessionTasks().empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            say("timeout");
            std::exit(2);
        }
        auto nap = QCoro::sleepFor(10ms);
        co_await std::move(nap);
    }
    say("queued " + std::to_string(state.jobManager().jobs().size()));
}

QCoro::Task<> queueAAF(AppState& state, fs::path folder, fs::path imports) {
    state.jobManager().jobRunner = [](const tarvello::JobPtr&) {};
    const auto& store = *state.jobManager().aafProjectStore();
    std::vector<tarvello::MediaFile> listed;
    std::map<fs::path, tarvello::AAFPreparedStemBinding> bindings;
    std::vector<fs::path> stems;
    int seed = 0;
    for (const std::string name : {"Reel A", "Reel B"}) {
        const auto project = tarvello::testing::makePreparedProject(store, imports, name, ++seed);
        say("project " + project.directory.string());
        const fs::path stem = imports / (name + " music.wav");
        tarvello::testing::writePCMWav(stem, 48000, 1, 16, tarvello::testing::exportTone(9600, seed));
        listed.emplace_back(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), stem,
                            tarvello::MediaKind::audio, 0.2, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            nullptr, false, std::nullopt, std::nullopt, std::nullopt);
        bindings[stem] = {project, "music"};
        stems.push_back(stem);
    }
    state.audioFiles.set(listed);
    state.preparedAAFProjects.set(bindings);
    state.chooseAAFExportFolder = [folder]() -> QCoro::Task<std::optional<tarvello::TemporaryOutputFolder>> {
        co_return tarvello::TemporaryOutputFolder{folder, false};
    };
    state.startAAFExport(stems);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state.jobManager().jobs().size() < 2 || !state.sessionTasks().empty()) {
        if (std::chrono::steady_clock::now() > deadline || state.errorMessage()) {
            say("timeout " + state.errorMessage().value_or(QString()).toStdString());
            std::exit(2);
        }
        auto nap = QCoro::sleepFor(10ms);
        co_await std::move(nap);
    }
    say("queued " + std::to_string(state.jobManager().jobs().size()));
}

QCoro::Task<bool> answer(bool requeue) { co_return requeue; }

QCoro::Task<> launch(AppState& state, bool requeue) {
    auto offered = std::make_shared<bool>(false);
    state.recoveryQuestion = [offered, requeue](std::int64_t count) {
        *offered = true;
        say("offered " + std::to_string(count));
        return answer(requeue);
    };
    auto offer = state.showRecoveryAlert();
    co_await std::move(offer);
    if (!*offered) say("offered 0");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto ended = [&] {
        for (const auto& job : state.jobManager().jobs())
            if (!job->state().isTerminal()) return false;
        return state.jobManager().mediaAdmissions().empty() && state.jobManager().aafAdmissions().empty();
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        auto nap = QCoro::sleepFor(20ms);
        co_await std::move(nap);
    }
    for (const auto& job : state.jobManager().jobs())
        say("job " + stateName(job->state()) + " " + job->outputURL().string());
    say("done");
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return 64;
    AppState state;
    QObject::connect(&state, &AppState::propertyChanged, &state, [&state](const QString& name) {
        if (name == QLatin1String("notice") && state.notice()) say("notice " + state.notice()->toStdString());
    });

    const std::string suite = "de.morvane.Tarvello.recovery-helper.chooser";
    std::unique_ptr<tarvello::OutputLocationStore> chooser;
    if (args[0] == "queue" && args.size() >= 3) {
        chooser = std::make_unique<tarvello::OutputLocationStore>(
            tarvello::Defaults::suite(suite), std::make_shared<GivenFolderPanel>(args[1]),
            tarvello::FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
        std::vector<fs::path> pictures(args.begin() + 2, args.end());
        QTimer::singleShot(0, [&] { queue(state, *chooser, pictures); });
        return app.exec();  // ends by SIGKILL
    }
    if (args[0] == "queue-aaf" && args.size() == 3) {
        QTimer::singleShot(0, [&] { queueAAF(state, args[1], args[2]); });
        return app.exec();  // ends by SIGKILL
    }
    if (args[0] == "launch") {
        const bool requeue = args[1] == "requeue";
        QTimer::singleShot(0, [&] {
            [](AppState& s, bool r) -> QCoro::Task<> {
                auto run = launch(s, r);
                co_await std::move(run);
                QCoreApplication::quit();
            }(state, requeue);
        });
        return app.exec();
    }
    return 64;
}
