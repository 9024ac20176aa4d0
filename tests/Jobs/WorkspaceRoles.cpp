// Roles that the workspace tests start as child processes of this executable.
// They are disabled so that a normal run skips them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <unistd.h>

#include "Tarvello/Jobs/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Jobs/Hygiene/TemporaryHygiene.h"
#include "Tarvello/Jobs/System/Recovery/JobRecoveryStore.h"
#include "Tarvello/Jobs/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Jobs/Workspace/ProcessIdentity.h"
#include "Tarvello/Jobs/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Jobs/Workspace/WorkspaceCustody.h"
#include "WorkspaceChildProcess.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::report;
using testing::waitForParent;

TEST(DISABLED_WorkspaceRole, Hold) {
    auto held = OwnedTemporaryWorkspace::acquire(std::getenv("TARVELLO_TEST_FOLDER"));
    report("held");
    waitForParent();
}

TEST(DISABLED_WorkspaceRole, Adopt) {
    report(TarvelloTemporaryWorkspace::directory().string());
    waitForParent();
}

// An application that made its workspace, wrote work into it and then dies.
TEST(DISABLED_WorkspaceRole, Work) {
    fs::path dir = TarvelloTemporaryWorkspace::directory();
    std::ofstream(dir / "tarvello-downmix-1.wav") << "pcm";
    report(dir.string());
    waitForParent();
}

// An application that launched a helper tool in a group of its own.
TEST(DISABLED_WorkspaceRole, LaunchHelper) {
    fs::path dir = TarvelloTemporaryWorkspace::directory();
    auto custody = TarvelloTemporaryWorkspace::prepareChild({});
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t helper = -1;
    char sleep[] = "sleep", seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&helper, "sleep", nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    if (std::getenv("TARVELLO_TEST_UNRESOLVED") == nullptr)
        custody->launched(processIdentity(helper), ::getpgid(helper));
    report(dir.string() + " " + std::to_string(helper));
    waitForParent();
}

// Membership as seen by a process whose temporary base is reached through a link.
TEST(DISABLED_WorkspaceRole, Membership) {
    namespace TTW = TarvelloTemporaryWorkspace;
    const fs::path raw = std::getenv("TMPDIR");
    const fs::path inOwn = raw / "TarvelloWorkspaces" / TTW::directory().filename() / "f.wav";
    std::string answers;
    for (const fs::path& path : {inOwn, raw / "TarvelloAAF" / "x.wav", raw / "other.wav"})
        answers += std::string(TTW::containsLexically(path) ? "1" : "0") + (TTW::contains(path) ? "1" : "0") + " ";
    report(answers);
    waitForParent();
}

// One launch hygiene run over a given base, its log on stderr.
TEST(DISABLED_WorkspaceRole, Hygiene) {
    JobRecoveryStore recovery(nullptr, std::nullopt, false);
    TarvelloTemporaryWorkspace::runHygiene(std::chrono::system_clock::now(), fs::path(std::getenv("TARVELLO_TEST_FOLDER")),
                                           recovery);
    report("done");
    waitForParent();
}

// An application in the middle of an AAF import.
TEST(DISABLED_WorkspaceRole, Import) {
    report(AAFImportEngine::makeWorkDirectory().string());
    waitForParent();
}

}  // namespace tarvello
