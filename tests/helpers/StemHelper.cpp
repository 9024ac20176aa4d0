// A second process of the application for the separation crash tests; it carries
// no test-host marker, so its work lives in the real temporary workspace of the
// per-user folders it is given.
//
//   tarvello-stem-helper separate <weights folder> <source>
//       Separates the source into vocals and instrumental with the tiny network.
//       Prints "workspace <folder>" and "started", then "adopted" once the row has
//       become its stems, and waits to be killed.
//   tarvello-stem-helper sweep
//       Runs the launch's clean-up of what dead runs left and prints "swept N".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtWidgets/QApplication>

#include "App/TinyStemSeams.h"
#include "Tarvello/Foundation/Hygiene/RecoveryProtection.h"
#include "Tarvello/Foundation/Hygiene/TemporaryHygiene.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "sweep") {
        JobRecoveryStore::shared();
        const auto result = TarvelloTemporaryWorkspace::runHygiene(std::chrono::system_clock::now(), std::nullopt,
                                                                   RecoveryProtection::shared());
        say("swept " + std::to_string(result.workspacesRemoved));
        return 0;
    }
    if (args.size() != 3 || args[0] != "separate") return 64;

    const fs::path weights = args[1], source = args[2];
    testing::installTinyStemWeights(weights);
    testing::useTinyStemBackend();
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{weights, weights / "shipped"}};
    DudarEzeduScheduler scheduler{8};
    const DudarEzeduModelManifest model = testing::tinyStemModel();
    AppState state;
    testing::useTinyStemSeams(state, manager, scheduler, &model);
    state.audioFiles.modify([&](auto& files) {
        files.push_back(MediaFile(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), source,
                                  MediaKind::audio, 10.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  nullptr, false, std::nullopt, std::nullopt, std::nullopt));
    });
    state.audioFileIndexStale = true;
    say("workspace " + TarvelloTemporaryWorkspace::directory().string());
    QTimer::singleShot(0, [&] {
        state.startDudarEzedu(DudarEzeduMode::vocalsAndInstrumental, {source});
        say("started");
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!state.dudarEzeduTiles().empty() || state.audioFiles().empty() ||
            state.audioFiles().front().url() == source)
            return;
        say("adopted");
        poll.stop();
    });
    poll.start(2);
    return app.exec();  // ends by SIGKILL
}
