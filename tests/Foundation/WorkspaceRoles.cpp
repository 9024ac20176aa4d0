// Roles that the workspace tests start as child processes of this executable.
#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <unistd.h>

#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Foundation/Hygiene/TemporaryHygiene.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"
#include "WorkspaceChildProcess.h"

extern char** environ;

namespace tarvello {
namespace fs = std::filesystem;
using testing::report;
using testing::waitForParent;

TARVELLO_TEST_ROLE(Hold) {
    auto held = OwnedTemporaryWorkspace::acquire(std::getenv("TARVELLO_TEST_FOLDER"));
    report("held");
    waitForParent();
    return 0;
}

TARVELLO_TEST_ROLE(Adopt) {
    report(TarvelloTemporaryWorkspace::directory().string());
    waitForParent();
    return 0;
}

// An application that made its workspace, wrote work into it and then dies.
TARVELLO_TEST_ROLE(Work) {
    fs::path dir = TarvelloTemporaryWorkspace::directory();
    std::ofstream(dir / "tarvello-downmix-1.wav") << "pcm";
    report(dir.string());
    waitForParent();
    return 0;
}

// An application that launched a helper tool in a group of its own.
TARVELLO_TEST_ROLE(LaunchHelper) {
    fs::path dir = TarvelloTemporaryWorkspace::directory();
    auto custody = TarvelloTemporaryWorkspace::prepareChild({});
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t helper = -1;
    char sleep[] = "sleep", seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    int rc = ::posix_spawnp(&helper, "sleep", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return 1;
    if (std::getenv("TARVELLO_TEST_UNRESOLVED") == nullptr)
        custody->launched(processIdentity(helper), ::getpgid(helper));
    report(dir.string() + " " + std::to_string(helper));
    waitForParent();
    return 0;
}

// Membership as seen by a process whose temporary base is reached through a link.
TARVELLO_TEST_ROLE(Membership) {
    namespace TTW = TarvelloTemporaryWorkspace;
    const fs::path raw = std::getenv("TMPDIR");
    const fs::path inOwn = raw / "TarvelloWorkspaces" / TTW::directory().filename() / "f.wav";
    std::string answers;
    for (const fs::path& path : {inOwn, raw / "TarvelloAAF" / "x.wav", raw / "other.wav"})
        answers += std::string(TTW::containsLexically(path) ? "1" : "0") + (TTW::contains(path) ? "1" : "0") + " ";
    report(answers);
    waitForParent();
    return 0;
}

// One launch hygiene run over a given base, its log on stderr.
TARVELLO_TEST_ROLE(Hygiene) {
    JobRecoveryStore recovery(nullptr, std::nullopt, false);
    TarvelloTemporaryWorkspace::runHygiene(std::chrono::system_clock::now(), fs::path(std::getenv("TARVELLO_TEST_FOLDER")),
                                           recovery);
    report("done");
    waitForParent();
    return 0;
}

// An application in the middle of an AAF import.
TARVELLO_TEST_ROLE(Import) {
    report(AAFImportEngine::makeWorkDirectory().string());
    waitForParent();
    return 0;
}

}  // namespace tarvello
