#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Sandbox/ToolSandbox.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "ToolRunnerSupport.h"
#include "support/ChildProcesses.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Client = AAFExportWorkerClient;
using Failure = Client::Failure;
using Format = Client::WireFormat;
using testing::ScopedEnvironment;
using testing::TempDir;

// ---- Progress reading ----

struct ReaderRun {
    std::vector<Client::Progress> events;
    Client::ProgressReader::Health health;
    std::string diagnostics;
};

ReaderRun readStream(Format format, const std::string& bytes, bool final = true) {
    TempDir dir;
    testing::writeText(dir / "progress.jsonl", bytes);
    UniqueFd fd(::open((dir / "progress.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
    Client::ProgressReader reader(fd.get(), format);
    ReaderRun run;
    reader.deliver(final, [&](const Client::Progress& event) { run.events.push_back(event); });
    run.health = reader.health();
    run.diagnostics = reader.diagnosticsText();
    return run;
}

std::string writerLine(const char* phase, double fraction) {
    return nlohmann::json{{"type", "progress"}, {"phase", phase}, {"fraction", fraction}}.dump() + "\n";
}

std::string nativeLine(const char* phase, double fraction) {
    return "TARVELLO-AAF-PROGRESS " + nlohmann::json{{"phase", phase}, {"fraction", fraction}}.dump() + "\n";
}

// A line of exactly `size` bytes (without its line feed) that is valid progress.
std::string paddedWriterLine(std::size_t size) {
    std::string json = R"({"type":"progress","phase":"media","fraction":0.5,"pad":")";
    json += std::string(size - json.size() - 2, 'x') + "\"}";
    return json + "\n";
}

TEST(ToolProgressReader, StreamRulesDecideWhichStreamsStayValid) {
    struct Case {
        const char* name;
        Format format;
        std::string bytes;
        bool valid;
        std::size_t events;
    };
    std::string exactWriterCap;
    while (exactWriterCap.size() + 200 < 262144) exactWriterCap += writerLine("media", 0.5);
    exactWriterCap += paddedWriterLine(262144 - exactWriterCap.size() - 1);
    ASSERT_EQ(exactWriterCap.size(), 262144u);
    const Case cases[] = {
        {"writer lines with a repeated fraction", Format::writer,
         writerLine("media", 0.1) + writerLine("media", 0.1) + writerLine("timeline", 0.2), true, 3},
        {"a plain log line from the writer", Format::writer, writerLine("media", 0.1) + "log line\n", false, 0},
        {"a falling fraction during an import", Format::nativeImport,
         nativeLine("resolving", 0.6) + nativeLine("resolving", 0.5), true, 2},
        {"a falling fraction in a read-back", Format::nativeReader,
         nativeLine("resolving", 0.6) + nativeLine("resolving", 0.5), false, 0},
        {"valid JSON without the prefix", Format::nativeImport,
         R"({"phase":"opening","fraction":0.1})" "\n", true, 0},
        {"a writer phase in a native line", Format::nativeImport, nativeLine("verifying", 0.5), false, 0},
        {"a fraction above one", Format::nativeImport, nativeLine("resolving", 1.5), false, 0},
        {"exactly the writer's cap", Format::writer, exactWriterCap, true, exactWriterCap.size() / 60},
        {"one byte over the writer's cap", Format::writer, exactWriterCap + "\n", false, 0},
        {"a line of 8192 bytes", Format::writer, paddedWriterLine(8192), true, 1},
        {"a line of 8193 bytes", Format::writer, paddedWriterLine(8193), false, 0},
        {"an unterminated line above 8192 bytes", Format::nativeImport, std::string(8193, 'y'), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = readStream(c.format, c.bytes, false);
        EXPECT_EQ(!run.health.invalid, c.valid);
        if (c.name != std::string("exactly the writer's cap")) {
            EXPECT_EQ(run.events.size(), c.events);
        } else {
            EXPECT_GT(run.events.size(), 4000u);
        }
    }
}

TEST(ToolProgressReader, NativeEventsCarryTheToolsOwnProgressAndLogLinesBecomeDiagnostics) {
    auto run = readStream(Format::nativeImport, "opening file\n" + nativeLine("resolving", 0.4));
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].phase, Client::Progress::Phase::verifying);
    ASSERT_TRUE(run.events[0].native);
    EXPECT_EQ(run.events[0].native->phase, "resolving");
    EXPECT_EQ(run.events[0].native->fraction, 0.4);
    EXPECT_EQ(run.diagnostics, "opening file\n");

    // The last line lacks its line feed: invalid only at the final drain, with its events kept.
    auto unterminated = nativeLine("opening", 0.1) + "TARVELLO-AAF-PROGRESS {\"phase\":\"done\"";
    EXPECT_FALSE(readStream(Format::nativeImport, unterminated, false).health.invalid);
    auto final = readStream(Format::nativeImport, unterminated, true);
    EXPECT_TRUE(final.health.invalid);
    EXPECT_EQ(final.events.size(), 1u);
}

TEST(ToolProgressReader, DiagnosticsKeepTheLastBytesAndShowACutCharacterAsReplacement) {
    std::string lines;
    while (lines.size() < 10000) lines += "Prüfung läuft\n";
    auto run = readStream(Format::nativeImport, lines);
    auto expectedTail = lines.substr(lines.size() - 8192);
    const bool cutInCharacter = (static_cast<unsigned char>(expectedTail[0]) & 0xC0) == 0x80;
    EXPECT_TRUE(run.diagnostics.ends_with("Prüfung läuft\n"));
    if (cutInCharacter) {
        EXPECT_TRUE(run.diagnostics.starts_with("\xEF\xBF\xBD"));
    }
    EXPECT_LE(run.diagnostics.size(), 8192u + 2);
}

TEST(ToolProgressReader, OnlyProgressThatMovesResetsTheIdleClock) {
    TempDir dir;
    testing::writeText(dir / "p", writerLine("media", 0.1));
    UniqueFd fd(::open((dir / "p").c_str(), O_RDONLY | O_CLOEXEC));
    double now = 100;
    Client::ProgressReader reader(fd.get(), Format::writer, [&] { return now; });
    now = 101;
    reader.deliver(false, {});
    EXPECT_EQ(reader.health().lastProgressTime, 101);
    {
        std::ofstream more(dir / "p", std::ios::app);
        more << writerLine("media", 0.1);
    }
    now = 102;
    reader.deliver(false, {});
    EXPECT_EQ(reader.health().lastProgressTime, 101);
    {
        std::ofstream more(dir / "p", std::ios::app);
        more << writerLine("timeline", 0.1);
    }
    now = 103;
    reader.deliver(false, {});
    EXPECT_EQ(reader.health().lastProgressTime, 103);
}

// ---- The runner ----

class ToolRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        environment_.set("TARVELLO_FIXTURE_CONFINE", "1");
        environment_.set("TARVELLO_FIXTURE_OWNER", std::to_string(::getpid()));
        fs::create_directories(work_);
        testing::writeText(input_, "project");
    }

    void TearDown() override {
        EXPECT_TRUE(toolrunner::fixtureProcesses().empty()) << "a tool process outlived its run";
        EXPECT_TRUE(toolrunner::sandboxProcesses().empty()) << "a sandbox process outlived its run";
        EXPECT_TRUE(toolrunner::protocolFolders(work_).empty()) << "a protocol folder outlived its run";
    }

    Client::Execution execution(const std::string& mode, bool sandboxed) {
        environment_.set("TARVELLO_FIXTURE_TOOL", mode);
        Client::Execution run;
        run.tool = toolrunner::fixtureTool();
        run.workDirectory = work_;
        run.maximumDuration = 20;
        run.maximumResultBytes = 1 << 20;
        run.format = Format::nativeImport;
        if (sandboxed) {
            run.nativeRequest = AAFWorkerProtocol::Request::importRequest(input_.string(), work_.string(), std::nullopt);
            run.request = nlohmann::json(*run.nativeRequest).dump();
        } else {
            run.request = "request bytes";
        }
        return run;
    }

    std::optional<Failure> failureOf(const Client::Execution& run) {
        try {
            Client::execute(run);
        } catch (const Client::FailureError& error) {
            return error.failure();
        }
        return std::nullopt;
    }

    ScopedEnvironment environment_;
    TempDir dir_;
    fs::path work_ = dir_ / "work";
    fs::path input_ = dir_ / "project" / "reel.omf";
};

TEST_F(ToolRunner, ADirectRunReturnsTheResultStatusAndDiagnostics) {
    auto result = Client::execute(execution("ok", false));
    EXPECT_EQ(result.data, "request bytes");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.diagnostics, "a log line\n");

    struct Case {
        const char* mode;
        std::int32_t status;
    };
    for (bool sandboxed : {false, true}) {
        for (const auto& c : {Case{"exit:2", 2}, Case{"killSelf", 128 + SIGKILL}}) {
            SCOPED_TRACE(std::string(c.mode) + (sandboxed ? " sandboxed" : ""));
            auto ended = Client::execute(execution(c.mode, sandboxed));
            EXPECT_EQ(ended.status, c.status);
            EXPECT_EQ(ended.data, "");
        }
    }
}

TEST_F(ToolRunner, TheResultCapHoldsToTheByte) {
    auto run = execution("result:4096", false);
    run.maximumResultBytes = 4096;
    EXPECT_EQ(Client::execute(run).data.size(), 4096u);
    run.maximumResultBytes = 4095;
    EXPECT_EQ(failureOf(run), Failure::protocolFailure);
    // A tick that sees the result grow past the cap stops the tool at once.
    environment_.set("TARVELLO_FIXTURE_LINGER", "1");
    auto lingering = execution("result:70000000", true);
    lingering.maximumResultBytes = 67108864;
    EXPECT_EQ(failureOf(lingering), Failure::protocolFailure);
}

TEST_F(ToolRunner, WatchdogVerdictsStopTheSandboxedTool) {
    struct Case {
        const char* mode;
        Failure failure;
        double duration;
        std::optional<double> idle;
        std::optional<std::uint64_t> resident;
    };
    const Case cases[] = {
        {"hang", Failure::timedOut, 0.5, std::nullopt, std::nullopt},
        {"silence", Failure::timedOut, 20, 0.4, std::nullopt},
        {"resident:160", Failure::memoryLimit, 20, std::nullopt, 96ull << 20},
        {"unterminated", Failure::protocolFailure, 20, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto run = execution(c.mode, true);
        run.maximumDuration = c.duration;
        run.maximumIdleDuration = c.idle;
        run.maximumResidentBytes = c.resident;
        EXPECT_EQ(failureOf(run), c.failure);
        EXPECT_TRUE(toolrunner::fixtureProcesses().empty());
    }
}

TEST_F(ToolRunner, AFallingFractionPassesAnImportButFailsARead) {
    auto run = execution("falling", true);
    EXPECT_EQ(Client::execute(run).data, "{}");
    run.format = Format::nativeReader;
    EXPECT_EQ(failureOf(run), Failure::protocolFailure);
}

TEST_F(ToolRunner, AToolThatIgnoresTerminationIsKilledAfterOneSecond) {
    auto run = execution("ignoreTerm", true);
    run.maximumDuration = 0.3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(run), Failure::timedOut);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(ToolRunner, CancellationStopsTheToolAndWinsOverAVerdict) {
    auto stop = std::make_unique<std::stop_source>();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop->request_stop();
    });
    auto run = execution("hang", true);
    EXPECT_THROW(Client::execute(run, stop->get_token()), CancellationError);
    canceller.join();
    // Already cancelled: nothing is made.
    EXPECT_THROW(Client::execute(run, stop->get_token()), CancellationError);
}

TEST_F(ToolRunner, TheSandboxRefusesEverythingButReadingTheInputAndWritingWork) {
    fs::path home = dir_ / "home";
    testing::writeText(home / ".ssh" / "id_fixture", "secret");
    environment_.set("HOME", home.string());
    auto result = Client::execute(execution("escape", true));
    ASSERT_EQ(result.status, 0) << result.diagnostics;
    auto report = nlohmann::json::parse(result.data);
    EXPECT_EQ(report.at("fork"), "Operation not permitted");
    EXPECT_NE(report.at("connect"), "allowed");
    EXPECT_EQ(report.at("exec"), "Operation not permitted");
    EXPECT_EQ(report.at("readHome"), "No such file or directory");
    EXPECT_EQ(report.at("thread"), "allowed");
    EXPECT_EQ(report.at("writeBeside"), "Read-only file system");
    EXPECT_EQ(report.at("writeWork"), "allowed");
    EXPECT_EQ(report.at("readInput"), "allowed");
    EXPECT_FALSE(fs::exists(input_.parent_path() / "beside.txt"));
    EXPECT_TRUE(fs::exists(work_ / "inside.txt"));
}

TEST_F(ToolRunner, AMissingWorkFolderFailsAndCreatesNothing) {
    auto run = execution("ok", false);
    run.workDirectory = dir_ / "missing" / "work";
    EXPECT_THROW(Client::execute(run), std::exception);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(ToolSandboxArguments, PathsAreCanonicalAndConfinementToTheRootIsRefused) {
    TempDir dir;
    testing::writeText(dir / "real" / "reel.omf", "x");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_directories(dir / "work");
    const fs::path canonicalReal = fs::canonical(dir / "real");
    auto request = AAFWorkerProtocol::Request::importRequest((dir / "linked" / "reel.omf").string(),
                                                             (dir / "work").string(), std::nullopt);
    auto arguments = Client::sandboxArguments("/bin/true", request);
    auto boundReadOnly = [&](const fs::path& path) {
        for (std::size_t i = 0; i + 2 < arguments.size(); ++i) {
            if ((arguments[i] == "--ro-bind-try" || arguments[i] == "--ro-bind") && arguments[i + 1] == path.string())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(boundReadOnly(canonicalReal / "reel.omf"));
    EXPECT_TRUE(boundReadOnly(canonicalReal));  // the media default is the input's canonical folder
    EXPECT_TRUE(boundReadOnly("/usr/bin/true"));
    EXPECT_EQ(arguments.back(), "/usr/bin/true");
    // The work folder is bound read-write, last, so it wins over a read-only parent.
    auto workBind = std::find(arguments.begin(), arguments.end(), "--bind");
    ASSERT_NE(workBind, arguments.end());
    EXPECT_EQ(*(workBind + 1), fs::canonical(dir / "work").string());
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--bind"), 1);
    // Nothing holds the program's sandboxes in their set-up.
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--block-fd"), 0);

    // A missing input still gives arguments: the tool reports it.
    request.aafPath = (dir / "absent.omf").string();
    EXPECT_NO_THROW(Client::sandboxArguments("/bin/true", request));
    request.mediaSearchDirectory = "/";
    EXPECT_THROW(Client::sandboxArguments("/bin/true", request), Client::FailureError);
    request.mediaSearchDirectory.reset();
    request.workDirectory = "/";
    EXPECT_THROW(Client::sandboxArguments("/bin/true", request), Client::FailureError);
}

TEST(ToolSandboxArguments, EveryFolderAProgramLoadsItsOwnLibrariesFromIsBound) {
    // This test program loads the project's libraries from wherever its run path
    // says (none where they are linked in): each such folder must be in the sandbox.
    const fs::path self = fs::canonical("/proc/self/exe");
    std::set<fs::path> loadedFrom;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const fs::path path = info->dlpi_name ? info->dlpi_name : "";
            if (path.is_absolute() && !path.string().starts_with("/usr/") && !path.string().starts_with("/lib"))
                static_cast<std::set<fs::path>*>(out)->insert(fs::canonical(path).parent_path());
            return 0;
        },
        &loadedFrom);
    const auto folders = ToolSandbox::libraryFolders(self);
    const auto arguments = ToolSandbox::launcherArguments({self, {}, "/nonexistent-work"}, 3, 4);
    for (const auto& folder : loadedFrom) {
        EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder;
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), folder.string()), arguments.end()) << folder;
    }
    TempDir dir;
    testing::writeText(dir / "script", "#!/bin/sh\n");
    EXPECT_TRUE(ToolSandbox::libraryFolders(dir / "script").empty());
    EXPECT_TRUE(ToolSandbox::libraryFolders(dir / "absent").empty());
}

TEST(ToolSandboxArguments, TheToolEnvironmentDropsLoaderAndInjectionVariables) {
    ScopedEnvironment environment;
    environment.set("LD_PRELOAD", "/tmp/x.so");
    environment.set("XCTestConfigurationFilePath", "x");
    environment.set("XCInjectBundle", "x");
    environment.set("ld_lower", "kept");
    environment.set("TARVELLO_KEPT", "yes");
    auto tool = Client::toolEnvironment();
    EXPECT_FALSE(tool.contains("LD_PRELOAD"));
    EXPECT_FALSE(tool.contains("XCTestConfigurationFilePath"));
    EXPECT_FALSE(tool.contains("XCInjectBundle"));
    EXPECT_EQ(tool["ld_lower"], "kept");
    EXPECT_EQ(tool["TARVELLO_KEPT"], "yes");
}

// ---- The reader client ----

TEST(AAFReaderClient, TheExtensionPicksTheTool) {
    for (const char* name : {"a.omf", "a.OMF", "a.omfi", "a.OMFI"})
        EXPECT_EQ(AAFWorkerClient::forProject(name).helperName, "tarvello-omf") << name;
    for (const char* name : {"a.aaf", "a.AAF", "a.wav", "noextension", "a.omf.txt"})
        EXPECT_EQ(AAFWorkerClient::forProject(name).helperName, "tarvello-aaf") << name;
}

TEST_F(ToolRunner, TheClientMapsEveryOutcomeToItsError) {
    AAFWorkerClient client = AAFWorkerClient::forProject(input_);
    client.helperURLProvider = [](std::string_view) { return std::nullopt; };
    try {
        client.run(input_, work_, std::nullopt, {});
        ADD_FAILURE() << "no error";
    } catch (const AAFWorkerClientError& error) {
        EXPECT_EQ(error.errorCase(), AAFWorkerClientError::Case::helperMissing);
        EXPECT_EQ(error.localizationKey(), "aaf.error.parserMissing");
        EXPECT_EQ(error.detailText(), "bundled AAF helper missing");
    }

    client.helperURLProvider = [](std::string_view) { return toolrunner::fixtureTool(); };
    auto errorOf = [&](const std::string& mode, double idle = 120) -> AAFWorkerClientError {
        environment_.set("TARVELLO_FIXTURE_TOOL", mode);
        AAFWorkerClient configured = client;
        configured.maximumIdleDuration = idle;
        try {
            configured.run(input_, work_, std::nullopt, {});
        } catch (const AAFWorkerClientError& error) {
            return error;
        }
        ADD_FAILURE() << mode << ": no error";
        return AAFWorkerClientError::invalidResponse("none");
    };
    auto exited = errorOf("exit:1");
    EXPECT_EQ(exited.errorCase(), AAFWorkerClientError::Case::nonZeroExit);
    EXPECT_EQ(exited.detailText(), "helper exited with 1: failing on purpose\n");
    EXPECT_EQ(exited.localizationKey(), "aaf.error.parserFailed");
    EXPECT_TRUE(errorOf("silence", 0.4).detailText().ends_with("timedOut"));
    // The fixture echoes the request, which is not a result.
    EXPECT_EQ(errorOf("ok").errorCase(), AAFWorkerClientError::Case::invalidResponse);
    EXPECT_EQ(errorOf("ok", 0).text(), "invalidRequest");
}

// ---- A runner killed half way ----

TARVELLO_TEST_ROLE(ToolRunnerKilledMidRun) {
    auto defaults = Defaults::suite(std::getenv("TARVELLO_RUNNER_SUITE"));
    Client::Execution run;
    run.tool = toolrunner::fixtureTool();
    run.workDirectory = std::getenv("TARVELLO_RUNNER_WORK");
    run.maximumDuration = 60;
    run.maximumResultBytes = 1024;
    run.format = Format::nativeImport;
    run.nativeRequest = AAFWorkerProtocol::Request::importRequest(std::getenv("TARVELLO_RUNNER_INPUT"),
                                                                  run.workDirectory.string(), std::nullopt);
    run.request = nlohmann::json(*run.nativeRequest).dump();
    run.defaults = defaults;
    // Held: the sandbox waits in its set-up for the test's own end of this pipe.
    UniqueFd hold;
    if (const char* fifo = std::getenv("TARVELLO_RUNNER_HOLD"); fifo && *fifo) {
        hold.reset(::open(fifo, O_RDONLY | O_CLOEXEC));
        if (!hold.valid()) return 2;
        run.setUpHold = hold.get();
    }
    testing::report("starting");
    Client::execute(run);
    return 0;
}

// This test's sandbox processes blocked in a read of `fifo`: held in their set-up.
std::size_t heldSandboxes(const fs::path& fifo) {
    std::size_t held = 0;
    for (const pid_t pid : toolrunner::sandboxProcesses()) {
        const std::string proc = "/proc/" + std::to_string(pid);
        long number = -1;
        std::string descriptor;
        if (!(std::ifstream(proc + "/syscall") >> number >> descriptor) || number != SYS_read) continue;
        std::error_code error;
        const auto target = fs::read_symlink(proc + "/fd/" + std::to_string(std::stol(descriptor, nullptr, 16)), error);
        if (!error && target == fifo) ++held;
    }
    return held;
}

// Killed while its tool runs, or while the sandbox is held in its set-up
// (cut off there, the sandbox's first process would wait for the rest of the
// set-up for good), the runner takes all of the sandbox along.
TEST_F(ToolRunner, AKilledRunnerTakesItsToolAlongAndTheNextStartRemovesItsFolder) {
    environment_.set("TARVELLO_FIXTURE_TOOL", "hang");
    for (const std::string moment : {"running", "setting up"}) {
        SCOPED_TRACE(moment);
        const std::string suite = "de.morvane.Tarvello.tests.runner-" + makeUUIDString();
        // The writing end stays here, open past the runner's end: the sandbox
        // is never let out of its set-up.
        const fs::path fifo = dir_ / ("hold-" + makeUUIDString());
        UniqueFd holdOpen;
        if (moment == "setting up") {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            holdOpen.reset(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(holdOpen.valid());
        }
        {
            testing::RoleProcess role("ToolRunnerKilledMidRun",
                                      {{"TARVELLO_RUNNER_SUITE", suite},
                                       {"TARVELLO_RUNNER_WORK", work_.string()},
                                       {"TARVELLO_RUNNER_INPUT", input_.string()},
                                       {"TARVELLO_RUNNER_HOLD", holdOpen.valid() ? fifo.string() : ""}});
            ASSERT_EQ(role.readReport(std::chrono::seconds(30)).value_or(""), "starting");
            if (moment == "running") {
                ASSERT_TRUE(toolrunner::waitFor([] { return !toolrunner::fixtureProcesses().empty(); },
                                                std::chrono::seconds(20)));
                ASSERT_FALSE(toolrunner::sandboxProcesses().empty());
            } else {
                // The sandbox's own process inside its namespaces waits on the hold.
                ASSERT_TRUE(toolrunner::waitFor([&] { return heldSandboxes(fifo) > 0; }, std::chrono::seconds(20)))
                    << "no sandbox held in its set-up";
                ASSERT_TRUE(toolrunner::fixtureProcesses().empty()) << "the tool started past the hold";
            }
            ASSERT_EQ(toolrunner::protocolFolders(work_).size(), 1u);
            ASSERT_TRUE(role.killAndReap());
        }
        // After the runner is reaped the tool and the sandbox itself end, not only the tool
        // inside it; the bound only keeps a broken run from waiting for good, on any load.
        EXPECT_TRUE(toolrunner::waitFor([] { return toolrunner::fixtureProcesses().empty(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(toolrunner::waitFor([] { return toolrunner::sandboxProcesses().empty(); }, std::chrono::seconds(30)))
            << toolrunner::sandboxProcesses().size() << " sandbox processes left";
        for (const pid_t left : toolrunner::sandboxProcesses()) ::kill(left, SIGKILL);
        for (const pid_t left : toolrunner::fixtureProcesses()) ::kill(left, SIGKILL);

        // A folder still locked by a tool the kernel has not finished tearing down
        // is left for a later start, as the program would: start again until then.
        auto defaults = Defaults::suite(suite);
        EXPECT_TRUE(toolrunner::waitFor(
            [&] {
                OutputTransaction::cleanUpPreviousSession(*defaults);
                return toolrunner::protocolFolders(work_).empty();
            },
            std::chrono::seconds(10)));
        Defaults::removeSuite(suite);
    }
}

}  // namespace
}  // namespace tarvello
