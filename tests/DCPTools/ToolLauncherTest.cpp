#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <sys/stat.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Process/ChildRegistry.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Jobs/Tools/Kindprozessregister.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::TempDir;

namespace {

fs::path fakeTool(const fs::path& folder, const std::string& name, const std::string& script) {
    fs::path path = folder / name;
    testing::writeText(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::size_t toolLogsLeft() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().starts_with("tarvello-werkzeug-")) ++count;
    return count;
}

std::string runTool(const fs::path& tool, const std::vector<std::string>& arguments = {},
                    const std::optional<std::string>& libraryPath = std::nullopt,
                    const std::optional<std::string>& input = std::nullopt,
                    const VadeziDCPToolchain::CancellationProbe& probe = {}) {
    return VadeziDCPToolchain::run(tool, arguments, libraryPath, input, probe, ChildRegistry::shared());
}

VadeziDCPProcessError failureOf(const fs::path& tool, const VadeziDCPToolchain::CancellationProbe& probe = {}) {
    try {
        runTool(tool, {}, std::nullopt, std::nullopt, probe);
    } catch (const VadeziDCPProcessError& error) {
        return error;
    }
    ADD_FAILURE() << "the run did not fail";
    return VadeziDCPProcessError::failed("", 0, "");
}

std::string failedText(const std::string& key) {
    return localizedFormat("vadezi.dcp.error.failed", {localized(key)});
}

}  // namespace

TEST(DCPToolLaunch, LocatingNeedsEveryToolExecutable) {
    TempDir dir;
    for (const char* name : {"vadezi-jcodec", "asdcp-wrap", "asdcp-info"}) fakeTool(dir.path(), name, "exit 0");
    auto found = VadeziDCPToolchain::locateIn(dir.path(), false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->description, "bundled");
    EXPECT_EQ(found->libraryPath, dir.path().string());
    EXPECT_EQ(found->asdcpInfo, dir.path() / "asdcp-info");

    for (const char* name : {"vadezi-jcodec", "asdcp-wrap", "asdcp-info"}) {
        SCOPED_TRACE(name);
        ::chmod((dir.path() / name).c_str(), 0644);
        EXPECT_FALSE(VadeziDCPToolchain::locateIn(dir.path(), false));
        fs::remove(dir.path() / name);
        EXPECT_FALSE(VadeziDCPToolchain::locateIn(dir.path(), false));
        fs::create_directory(dir.path() / name);
        EXPECT_FALSE(VadeziDCPToolchain::locateIn(dir.path(), false));
        fs::remove(dir.path() / name);
        fakeTool(dir.path(), name, "exit 0");
    }
}

TEST(DCPToolLaunch, VersionProbeTakesTheFirstLineOrAQuestionMark) {
    TempDir dir;
    fakeTool(dir.path(), "vadezi-jcodec", "exit 0");
    fakeTool(dir.path(), "asdcp-info", "exit 0");
    const struct {
        const char* script;
        const char* description;
    } cases[] = {
        {"[ \"$1\" = -V ] && printf '\\n\\nasdcp-wrap 2.1\\nmore\\n'", "bundled; asdcp-wrap 2.1"},
        {"exit 0", "bundled; ?"},
        {"echo broken; exit 3", "bundled; ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fakeTool(dir.path(), "asdcp-wrap", c.script);
        auto found = VadeziDCPToolchain::locateIn(dir.path(), true);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->description, c.description);
    }
    EXPECT_EQ(toolLogsLeft(), 0u);
}

TEST(DCPToolLaunch, OutputOfBothStreamsIsReturnedAndTheLogGoes) {
    TempDir dir;
    const auto before = toolLogsLeft();
    EXPECT_EQ(runTool(fakeTool(dir.path(), "quiet", "exit 0")), "");
    EXPECT_EQ(runTool(fakeTool(dir.path(), "both", "echo out; echo err >&2; echo \"$1|$2\""), {"a b", "*"}),
              "out\nerr\na b|*\n");
    EXPECT_EQ(toolLogsLeft(), before);
}

TEST(DCPToolLaunch, EnvironmentCarriesTheLibraryPathAndTheWorkspace) {
    TempDir dir;
    ::setenv("LD_LIBRARY_PATH", "/elsewhere", 1);
    const auto tool = fakeTool(dir.path(), "env", "echo \"$LD_LIBRARY_PATH\"; echo \"$TARVELLO_TEMP_WORKSPACE_ROOT\"");
    const std::string workspace = TarvelloTemporaryWorkspace::owner() ? TarvelloTemporaryWorkspace::owner()->directory().string() : "";
    EXPECT_EQ(runTool(tool, {}, dir.path().string()), dir.path().string() + "\n" + workspace + "\n");
    EXPECT_EQ(runTool(tool), "/elsewhere\n" + workspace + "\n");
    ::unsetenv("LD_LIBRARY_PATH");
}

TEST(DCPToolLaunch, InputBytesReachTheToolAndAnEarlyExitIsHarmless) {
    TempDir dir;
    std::string big(3 * 1048576 + 17, 'x');
    EXPECT_EQ(runTool(fakeTool(dir.path(), "count", "wc -c"), {}, std::nullopt, big), std::to_string(big.size()) + "\n");
    // The tool leaves without reading: the writer meets a closed pipe, not a signal.
    EXPECT_EQ(runTool(fakeTool(dir.path(), "deaf", "exec 0<&-; echo gone"), {}, std::nullopt, big), "gone\n");
}

TEST(DCPToolLaunch, FailureCarriesStatusOutputAndTheKnownCause) {
    TempDir dir;
    const struct {
        const char* script;
        int status;
        const char* key;
    } cases[] = {
        {"echo 'open: No Such File or directory'; exit 1", 1, "vadezi.dcp.error.sourceGone"},
        {"echo 'no such file and must be 24 or 48'; printf '  \\n\\t\\n\\n'; exit 2", 2, "vadezi.dcp.error.j2kFrameRate"},
        {"echo 'Cannot open x.wav' >&2; exit 1", 1, "vadezi.dcp.error.sourceGone"},
        {"echo 'write: No space left on device'; exit 74", 74, "vadezi.dcp.error.diskFull"},
        {"echo 'no space' ; echo 'odd failure'; exit 5", 5, "vadezi.dcp.error.technicalLog"},
        {"exit 9", 9, "vadezi.dcp.error.technicalLog"},
        {"kill -9 $$", SIGKILL, "vadezi.dcp.error.technicalLog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto error = failureOf(fakeTool(dir.path(), "failing", c.script));
        EXPECT_EQ(error.kind(), VadeziDCPProcessError::Kind::failed);
        EXPECT_EQ(error.tool(), "failing");
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.errorDescription(), failedText(c.key));
        EXPECT_EQ(std::string(error.what()), failedText(c.key));
        EXPECT_EQ(error.errorDescription().find("failing"), std::string::npos);
    }
    EXPECT_EQ(failureOf(fakeTool(dir.path(), "failing", "echo 'Disk Full'; exit 1")).output(), "Disk Full\n");
}

TEST(DCPToolLaunch, KnownCausesFollowTheirOrder) {
    EXPECT_EQ(VadeziDCPProcessError::knownCause("RATE MUST BE 24 OR 48"), localized("vadezi.dcp.error.j2kFrameRate"));
    EXPECT_EQ(VadeziDCPProcessError::knownCause("disk full, cannot open"), localized("vadezi.dcp.error.sourceGone"));
    EXPECT_EQ(VadeziDCPProcessError::knownCause("all well"), std::nullopt);
    EXPECT_EQ(VadeziDCPProcessError::cancelled().errorDescription(), localized("vadezi.error.cancelled"));
}

TEST(DCPToolLaunch, CancellingKillsAToolThatIgnoresTermination) {
    TempDir dir;
    Kindprozessregister registry;
    const auto tool = fakeTool(dir.path(), "stubborn", "trap '' TERM; echo started; while :; do sleep 0.05; done");
    const auto start = std::chrono::steady_clock::now();
    bool thrown = false;
    try {
        VadeziDCPToolchain::run(tool, {}, std::nullopt, std::nullopt,
                                [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); },
                                registry);
    } catch (const VadeziDCPProcessError& error) {
        thrown = error.kind() == VadeziDCPProcessError::Kind::cancelled;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(thrown);
    EXPECT_GE(took, std::chrono::milliseconds(1100));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(toolLogsLeft(), 0u);
}

TEST(DCPToolLaunch, TheBundledToolsAreFoundAndTheirFailuresUnderstood) {
    const auto toolchain = VadeziDCPToolchain::locateIn(Bundle::toolPath("asdcp-wrap").parent_path(), true);
    ASSERT_TRUE(toolchain);
    EXPECT_EQ(toolchain->description.rfind("bundled; asdcp-wrap ", 0), 0u) << toolchain->description;
    TempDir dir;
    const struct {
        std::vector<std::string> arguments;
        const char* key;
    } cases[] = {
        {{"-a", "0b6d6c1e-3a2f-4c55-9d7e-5f2a8e1b4c3d", "-p", "24", "-L", (dir / "frames").string(),
          (dir / "picture.mxf").string()},
         "vadezi.dcp.error.sourceGone"},
        {{"-p", "23", "-L", dir.path().string(), (dir / "picture.mxf").string()}, "vadezi.dcp.error.j2kFrameRate"},
        {{"-p", "24", dir.path().string(), (dir / "picture.mxf").string()}, "vadezi.dcp.error.technicalLog"},
    };
    testing::writeText(dir / "000000.j2c", "not a codestream");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        try {
            runTool(toolchain->asdcpWrap, c.arguments, toolchain->libraryPath);
            ADD_FAILURE() << "the wrap did not fail";
        } catch (const VadeziDCPProcessError& error) {
            EXPECT_EQ(error.status(), 1);
            EXPECT_EQ(error.errorDescription(), failedText(c.key)) << error.output();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "picture.mxf"));
}

TEST(DCPToolLaunch, PathArgumentsPutTheirWorkspacesInCustody) {
    TempDir dir;
    // A workspace of another run that holds the tool's input.
    const fs::path foreign =
        OwnedTemporaryWorkspace::make(TarvelloAuditIsolation::temporaryDirectory())->directory();
    testing::writeText(foreign / "input.wav", "pcm");
    const auto tool = fakeTool(dir.path(), "lister", "ls -a \"$WORKSPACE\" | grep -c '^.helper-' || true");
    ::setenv("WORKSPACE", foreign.c_str(), 1);
    EXPECT_EQ(runTool(tool, {"-i", (foreign / "input.wav").string()}), "1\n");
    // The record stays for the clean-up to judge; arguments that are no paths add none.
    EXPECT_EQ(runTool(tool, {"-d", "input.wav", "picture.mxf"}), "1\n");
    ::unsetenv("WORKSPACE");
    fs::remove_all(foreign);
}

TEST(DCPToolLaunch, AMissingToolFailsAtLaunchWithoutALog) {
    TempDir dir;
    EXPECT_THROW(runTool(dir.path() / "absent", {"/some/input"}), std::system_error);
    EXPECT_EQ(toolLogsLeft(), 0u);
}

}  // namespace tarvello
