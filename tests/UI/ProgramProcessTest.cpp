// The program as a process: the diagnostics mode's exit codes and the hand-over
// of documents from a second start to the running one.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Media/CoverImage.h"
#include "Platform/Process/ChildProcess.h"
#include "UI/UiFixture.h"
#include "support/FileAccessOverride.h"
#include "support/FolderFaults.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"

extern char** environ;

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program() {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    return fs::path(build ? build : ".") / "bin" / "tarvello";
}

// This process's environment with every per-user place inside `home`.
std::vector<std::string> isolatedEnvironment(const fs::path& home, const fs::path& runtime) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* sub : {"config", "data", "cache", "tmp"}) fs::create_directories(home / sub);
    variables.erase("PULSE_SERVER");
    // As a desktop or a shell starts it: the test programs bound these for themselves.
    variables.erase("OMP_THREAD_LIMIT");
    variables.erase("OPENBLAS_NUM_THREADS");
    variables["XDG_RUNTIME_DIR"] = runtime.string();
    variables["XDG_CONFIG_HOME"] = (home / "config").string();
    variables["XDG_DATA_HOME"] = (home / "data").string();
    variables["XDG_CACHE_HOME"] = (home / "cache").string();
    variables["TMPDIR"] = (home / "tmp").string();
    variables["QT_QPA_PLATFORM"] = "offscreen";
    variables["ASAN_OPTIONS"] = "detect_leaks=0";
    variables.erase("DISPLAY");
    variables.erase("WAYLAND_DISPLAY");
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    return environment;
}

std::optional<ChildProcess::Exit> run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                                      const fs::path& workingDirectory, int standardError = -1) {
    ChildProcess::Options options;
    options.arguments = arguments;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.standardError = standardError;
    auto child = ChildProcess::launch(program(), options);
    return child->wait(60s);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitForProgram(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

TEST(ProgramProcess, DiagnosticsArgumentsExitWithUsageOrUnfinished) {
    testing::TempDir home;
    testing::ShortTempFolder runtime;
    const auto environment = isolatedEnvironment(home.path(), runtime.path);
    const std::vector<std::vector<std::string>> malformed{
        {"--diagnose-inserts", "report.json", "extra"},
        {"--diagnose-inserts", "report.json", "--component"},
        {"--diagnose-inserts", "report.json", "--component", "aufx", "dcmp"},
        {"--diagnose-inserts", "report.json", "--komponente", "aufx", "dcmp", "appl"},
        {"--diagnose-inserts", "report.json", "--component", "auf", "dcmp", "appl"},
        {"--diagnose-inserts", "report.json", "--component", "aufx", "dcmp", "appl", "more"},
    };
    for (const auto& arguments : malformed) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const auto exit = run(arguments, environment, home.path());
        ASSERT_TRUE(exit);
        EXPECT_EQ(*exit, (ChildProcess::Exit{false, 64}));
    }
    // Well-formed: the self-test runs and writes its report. No sound server
    // is reachable from this isolated environment, so its cases fail.
    const auto accepted = run({"--diagnose-inserts", "report.json", "--component", "aufx", "dcmp", "appl"},
                              environment, home.path());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, (ChildProcess::Exit{false, 1}));
    EXPECT_TRUE(fs::exists(home / "report.json"));
}

TEST(ProgramProcess, SecondStartHandsItsDocumentsOverAndExits) {
    testing::TempDir home;
    testing::ShortTempFolder runtime;
    const auto environment = isolatedEnvironment(home.path(), runtime.path);
    std::ofstream(home / "a.wav") << "RIFF";
    const fs::path log = home / "first.log";
    const int logFD = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFD, 0);
    ChildProcess::Options options;
    options.environment = environment;
    options.workingDirectory = home.path();
    options.standardError = logFD;
    auto first = ChildProcess::launch(program(), options);
    ::close(logFD);

    const fs::path socket = runtime.path / "tarvello" / "instance";
    ASSERT_TRUE(waitForProgram([&] { return fs::exists(socket); }, 60s)) << readText(log);
    struct stat folder {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    const auto second = run({"a.wav"}, environment, home.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (ChildProcess::Exit{false, 0}));
    EXPECT_TRUE(waitForProgram([&] { return readText(log).find("LaunchServices: 1 Dokument(e) empfangen") != std::string::npos; },
                        20s))
        << readText(log);
    EXPECT_TRUE(first->isRunning());

    // A termination signal ends it without a question; its socket file goes.
    first->signal(SIGTERM);
    const auto ended = first->wait(30s);
    ASSERT_TRUE(ended) << readText(log);
    EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
    EXPECT_FALSE(fs::exists(socket));
}

// An interrupt, a hang-up (a closed terminal, a lost login) and a quit from
// the keyboard end the program as a termination does: status 0, its instance
// socket removed. A hang-up and a quit killed it, leaving its files.
TEST(ProgramProcess, EndingSignalsEndItWithoutAQuestion) {
    for (const int number : {SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(number));
        testing::TempDir home;
        testing::ShortTempFolder runtime;
        ChildProcess::Options options;
        options.environment = isolatedEnvironment(home.path(), runtime.path);
        options.workingDirectory = home.path();
        const fs::path log = home / "run.log";
        options.standardError = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto running = ChildProcess::launch(program(), options);
        ::close(options.standardError);
        const fs::path socket = runtime.path / "tarvello" / "instance";
        ASSERT_TRUE(waitForProgram([&] { return fs::exists(socket); }, 60s)) << readText(log);
        running->signal(number);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
        EXPECT_FALSE(fs::exists(socket));
    }
}

// Settings, data and caches on a volume that was read-only from the first
// start, or stores that are no longer what they were written as: the program
// starts, runs its launch and ends when told, like any other start.
TEST(ProgramProcess, StartsOnAReadOnlyHomeAndOnDamagedStores) {
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only settings, data and caches" : "damaged settings and data stores");
        testing::TempDir home;
        testing::ShortTempFolder runtime;
        auto environment = isolatedEnvironment(home.path(), runtime.path);
        std::unique_ptr<testing::ScratchMount> volume;
        const std::string damaged(8192, '\x5a');
        const fs::path store = home / "config" / "Tarvello" / "defaults" / "de.morvane.Tarvello.sqlite";
        if (readOnly) {
            volume = testing::ScratchMount::make(home / "volume", "1m");
            if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
            ASSERT_TRUE(volume->remountReadOnly());
            const std::map<std::string, std::string> folders{
                {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}};
            for (auto& variable : environment)
                for (const auto& [name, folder] : folders)
                    if (variable.starts_with(name + "=")) variable = name + "=" + (volume->path() / folder).string();
        } else {
            // The data folder's stores read at launch are damaged as well.
            const fs::path data = home / "data" / "Tarvello";
            for (const fs::path& file : {store, data / "cover.jpg", data / "JobRecovery" / "record.json",
                                         data / "PreparedAAFProjects" / "project.json"}) {
                fs::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary) << damaged;
            }
        }
        ChildProcess::Options options;
        options.environment = environment;
        options.workingDirectory = home.path();
        const fs::path log = home / "run.log";
        options.standardError = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto running = ChildProcess::launch(program(), options);
        ::close(options.standardError);
        ASSERT_TRUE(waitForProgram([&] { return fs::exists(runtime.path / "tarvello" / "instance"); }, 60s))
            << readText(log);
        // Its launch tasks run once the loop turns.
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(running->isRunning()) << readText(log);
        running->signal(SIGTERM);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
        if (!readOnly) {
            std::vector<fs::path> aside;
            for (const auto& entry : fs::directory_iterator(store.parent_path()))
                if (entry.path().filename().string().starts_with("de.morvane.Tarvello.sqlite.damaged-"))
                    aside.push_back(entry.path());
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(readText(aside[0]), damaged);
        }
    }
}

// A settings file that is a pipe (opening it for reading waits for a writer),
// and a start without HOME or the XDG folders (by a service manager, by
// `env -i`): the program starts, runs its launch and ends when told; without
// HOME its settings are kept in the home the user database names.
TEST(ProgramProcess, StartsWithAPipeForItsSettingsAndWithoutAHome) {
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe for the settings file" : "no HOME");
        testing::TempDir home;
        testing::ShortTempFolder runtime;
        auto environment = isolatedEnvironment(home.path(), runtime.path);
        fs::path executable = program();
        std::vector<std::string> arguments;
        const fs::path userHome = home / "user-home";
        if (pipe) {
            const fs::path store = home / "config" / "Tarvello" / "defaults" / "de.morvane.Tarvello.sqlite";
            fs::create_directories(store.parent_path());
            ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
        } else {
            // The program runs as root: root itself, or another user as root of a
            // user namespace of its own, where it may mount.
            const bool root = ::getuid() == 0;
            const passwd* user = ::getpwuid(0);
            ASSERT_TRUE(user && user->pw_dir && fs::path(user->pw_dir).is_absolute());
            fs::create_directories(userHome);
            std::erase_if(environment, [](const std::string& variable) {
                for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME="})
                    if (variable.starts_with(name)) return true;
                return false;
            });
            // The user database's home is this test's own, in a mount namespace of the program's.
            executable = "/usr/bin/unshare";
            if (!root) arguments = {"--user", "--map-root-user"};
            for (const std::string& word : {std::string("--mount"), std::string("/bin/sh"), std::string("-c"),
                                            std::string("mount --bind \"$0\" \"$1\" && exec \"$2\""), userHome.string(),
                                            std::string(user->pw_dir), program().string()})
                arguments.push_back(word);
        }
        ChildProcess::Options options;
        options.arguments = arguments;
        options.environment = environment;
        options.workingDirectory = home.path();
        const fs::path log = home / "run.log";
        options.standardError = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto running = ChildProcess::launch(executable, options);
        ::close(options.standardError);
        const bool started = waitForProgram(
            [&] { return fs::exists(runtime.path / "tarvello" / "instance") || !running->isRunning(); }, 60s);
        ASSERT_TRUE(started) << readText(log);
        if (!pipe && !running->isRunning() &&
            (readText(log).find("mount") != std::string::npos || readText(log).find("unshare") != std::string::npos))
            GTEST_SKIP() << "a mount namespace is not permitted here: " << readText(log);
        // Its launch tasks run once the loop turns.
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(running->isRunning()) << readText(log);
        running->signal(SIGTERM);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended) << "the program did not end when told: " << readText(log);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
        if (!pipe) {
            EXPECT_TRUE(fs::exists(userHome / ".config" / "Tarvello" / "defaults" / "de.morvane.Tarvello.sqlite"))
                << readText(log);
        }
    }
}

// A cover kept at the widest the program keeps it (1,000 pixels) is decoded
// at every start; its decoding must leave the program running.
TEST(ProgramProcess, StartsWithAStoredCoverOfTheWidthItKeeps) {
    for (int height : {500, 563}) {
        SCOPED_TRACE(height);
        testing::TempDir home;
        testing::ShortTempFolder runtime;
        ChildProcess::Options options;
        options.environment = isolatedEnvironment(home.path(), runtime.path);
        options.workingDirectory = home.path();
        RGBAImage cover{1000, height, std::vector<std::uint8_t>(std::size_t(1000) * height * 4, 200)};
        const auto jpeg = encodeJPEG(cover, 0.8);
        fs::create_directories(home / "data" / "Tarvello");
        std::ofstream(home / "data" / "Tarvello" / "cover.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        const fs::path log = home / "run.log";
        options.standardError = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto running = ChildProcess::launch(program(), options);
        ::close(options.standardError);
        const bool started = waitForProgram(
            [&] { return fs::exists(runtime.path / "tarvello" / "instance") || !running->isRunning(); }, 60s);
        ASSERT_TRUE(started);
        ASSERT_TRUE(running->isRunning()) << readText(log);
        running->signal(SIGTERM);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
    }
}

// The program started: its standard error goes to `log`.
std::shared_ptr<ChildProcess> startLogged(const fs::path& executable, const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment, const fs::path& workingDirectory,
                                          const fs::path& log) {
    ChildProcess::Options options;
    options.arguments = arguments;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.standardError = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto child = ChildProcess::launch(executable, options);
    ::close(options.standardError);
    return child;
}

// Waits until the program serves (its instance socket stands in `runtime`) or
// ends; whether it serves and still runs.
bool servesWithin(ChildProcess& program, const fs::path& runtime, std::chrono::milliseconds timeout) {
    waitForProgram([&] { return fs::exists(runtime / "tarvello" / "instance") || !program.isRunning(); }, timeout);
    return program.isRunning() && fs::exists(runtime / "tarvello" / "instance");
}

// The program as launchers, loaders and debuggers start it: through the
// dynamic loader (with a document and without), through a link, by a path
// relative to the working folder, and under valgrind, whose report covers
// the program only when the program runs in valgrind's own process. It
// starts as it was started, takes its document, and ends when told.
// One way the program is started: a program and its arguments (in `home`,
// which holds a document), and whether the program is handed that document.
struct StartWay {
    const char* what;
    std::function<std::pair<fs::path, std::vector<std::string>>(const fs::path& home)> command;
    bool document;
    bool valgrind = false;
};

void startsThisWay(const StartWay& way) {
    SCOPED_TRACE(way.what);
    testing::TempDir home;
    testing::ShortTempFolder runtime;
    std::ofstream(home / "mix.wav") << "RIFF";
    const auto [executable, arguments] = way.command(home.path());
    const fs::path log = home / "run.log";
    auto running = startLogged(executable, arguments, isolatedEnvironment(home.path(), runtime.path), home.path(), log);
    if (!servesWithin(*running, runtime.path, way.valgrind ? 300s : 60s)) {
        ADD_FAILURE() << "it does not start: " << readText(log);
        return;
    }
    if (way.valgrind) {
        std::error_code ec;
        const fs::path runs = fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", ec);
        EXPECT_NE(runs.filename().string().find("none-"), std::string::npos) << "the program runs outside valgrind, as " << runs;
    }
    if (way.document) {
        EXPECT_TRUE(waitForProgram(
            [&] { return readText(log).find("LaunchServices: 1 Dokument(e) empfangen") != std::string::npos; },
            way.valgrind ? 120s : 30s))
            << readText(log);
    }
    running->signal(SIGTERM);
    const auto ended = running->wait(way.valgrind ? 120s : 30s);
    ASSERT_TRUE(ended) << readText(log);
    EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
}

TEST(ProgramProcess, StartsHoweverItIsStarted) {
    const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
    if (!fs::exists(loader)) GTEST_SKIP() << "no dynamic loader at " << loader;
    const std::vector<StartWay> ways{
        {"through the dynamic loader, with a document",
         [&](const fs::path& home) {
             return std::pair{loader, std::vector<std::string>{program().string(), (home / "mix.wav").string()}};
         },
         true},
        {"through the dynamic loader, alone",
         [&](const fs::path&) { return std::pair{loader, std::vector<std::string>{program().string()}}; }, false},
        {"through a link",
         [&](const fs::path& home) {
             fs::create_symlink(program(), home / "tarvello-link");
             return std::pair{home / "tarvello-link", std::vector<std::string>{(home / "mix.wav").string()}};
         },
         true},
        {"by a relative path",
         [&](const fs::path& home) {
             const std::string script = "cd \"$0\" && exec ./tarvello \"$1\"";
             return std::pair{fs::path("/bin/sh"), std::vector<std::string>{"-c", script, program().parent_path().string(),
                                                                            (home / "mix.wav").string()}};
         },
         true},
    };
    for (const auto& way : ways) startsThisWay(way);
}

TEST(ProgramProcess, StartsUnderValgrind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind runs no program built with AddressSanitizer; the build without the sanitizers runs this";
#endif
    if (!fs::exists("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
    startsThisWay({"under valgrind",
                   [&](const fs::path& home) {
                       return std::pair{fs::path("/usr/bin/valgrind"),
                                        std::vector<std::string>{"--tool=none", "-q", program().string(),
                                                                 (home / "mix.wav").string()}};
                   },
                   true, true});
}

// Installed under a folder whose name holds a newline (which the system's
// list of mappings writes as "\012"), that text itself, a space or a
// backslash, the program finds its own texts and helpers and runs; copied
// alone, it says in words of its own that they are missing, and ends when told.
TEST(ProgramProcess, FindsItsOwnFilesWhateverItsFolderIsNamedAndSaysWhenTheyAreMissing) {
    const fs::path build = fs::canonical(program()).parent_path().parent_path();
    constexpr std::string_view missing = "its own files are missing from ";
    for (const std::string name : {"with\nnewline", "with\\012text", "with space", "back\\slash", ""}) {
        const bool alone = name.empty();
        SCOPED_TRACE(alone ? "the program file alone" : name);
        testing::TempDir home;
        testing::ShortTempFolder runtime;
        const fs::path root = home / (alone ? "alone" : name) / "Tarvello";
        const fs::path executable = alone ? root / "tarvello" : root / "bin" / "tarvello";
        fs::create_directories(executable.parent_path());
        fs::copy_file(program(), executable);
        if (!alone) {
            for (const char* folder : {"share", "libexec"}) {
                fs::create_directories(root / folder);
                fs::create_directory_symlink(fs::canonical(build / folder / "tarvello"), root / folder / "tarvello");
            }
        }
        const fs::path log = home / "run.log";
        auto running = startLogged(executable, {}, isolatedEnvironment(home.path(), runtime.path), home.path(), log);
        if (alone) {
            EXPECT_TRUE(waitForProgram([&] { return readText(log).find(missing) != std::string::npos; }, 60s))
                << readText(log);
            EXPECT_NE(readText(log).find(std::string(missing) + (root.parent_path() / "share" / "tarvello").string()), std::string::npos)
                << readText(log);
            ASSERT_TRUE(running->isRunning()) << "no notice stays up: " << readText(log);
        } else {
            ASSERT_TRUE(servesWithin(*running, runtime.path, 60s)) << readText(log);
            std::this_thread::sleep_for(2s);
            ASSERT_TRUE(running->isRunning()) << readText(log);
            EXPECT_EQ(readText(log).find(missing), std::string::npos) << readText(log);
        }
        running->signal(SIGTERM);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended) << readText(log);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, alone ? 1 : 0})) << readText(log);
        EXPECT_FALSE(fs::exists(runtime.path / "tarvello" / "instance"));
    }
}

// A drop of two pictures and more sound files than the open-file limit
// takes: the program keeps working and ends when told. It held up to 256
// dropped files open whatever the limit, and at a limit of 256 GLib found
// no descriptor for a pipe and aborted the program.
TEST(ProgramProcess, ADropOfMoreFilesThanTheOpenFileLimitTakesLeavesItRunning) {
    testing::TempDir sources;
    testing::FixtureRecipe picture = testing::pictureRecipe("mjpeg");
    picture.videoFrames = 25;
    picture.audioCodec = "pcm_s16le";
    testing::makeMediaFixture(sources / "Spot A.mov", picture);
    fs::copy_file(sources / "Spot A.mov", sources / "Spot B.mov");
    testing::FixtureRecipe sound;
    sound.frames = 4800;
    testing::makeMediaFixture(sources / "mix0.wav", sound);
    std::vector<std::string> dropped{(sources / "Spot A.mov").string(), (sources / "Spot B.mov").string(),
                                     (sources / "mix0.wav").string()};
    for (int i = 1; i < 1330; ++i) {
        const fs::path copy = sources / ("mix" + std::to_string(i) + ".wav");
        fs::copy_file(sources / "mix0.wav", copy);
        dropped.push_back(copy.string());
    }
    for (const int limit : {64, 256, 1024}) {
        SCOPED_TRACE(limit);
        testing::TempDir home;
        testing::ShortTempFolder runtime;
        const auto environment = isolatedEnvironment(home.path(), runtime.path);
        const fs::path log = home / "run.log";
        auto running = startLogged("/bin/sh", {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"", program().string()},
                                   environment, home.path(), log);
        ASSERT_TRUE(servesWithin(*running, runtime.path, 60s)) << readText(log);
        const auto handedOver = run(dropped, environment, home.path());
        ASSERT_TRUE(handedOver);
        EXPECT_EQ(*handedOver, (ChildProcess::Exit{false, 0}));
        ASSERT_TRUE(waitForProgram(
            [&] { return readText(log).find("Dokument(e) empfangen") != std::string::npos || !running->isRunning(); }, 60s))
            << readText(log);
        // The rows load and their files are held meanwhile.
        std::this_thread::sleep_for(5s);
        ASSERT_TRUE(running->isRunning()) << readText(log);
        running->signal(SIGTERM);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended) << readText(log);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
    }
}

// This process's environment for a start whose settings, data and caches go
// through `home` (no XDG folder named) and whose temporary files go to `tmp`.
std::vector<std::string> throughHome(const fs::path& home, const fs::path& tmp, const fs::path& runtime) {
    auto environment = isolatedEnvironment(tmp, runtime);
    std::erase_if(environment, [](const std::string& variable) {
        for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME="})
            if (variable.starts_with(name)) return true;
        return false;
    });
    environment.push_back("HOME=" + home.string());
    return environment;
}

// Folders on the way to the settings or the data that cannot be used as
// folders, at every depth: one that may not be entered, a file, a link round
// in a circle, a link into nothing. For each place, the four at once.
void startWithEachFaultAt(const std::vector<std::string>& places) {
    const std::vector<std::string> launcher = testing::withoutFileAccessOverride();
    for (const std::string& relative : places) {
        struct Start {
            const char* what;
            testing::TempDir dir;
            testing::ShortTempFolder runtime;
            fs::path place;
            std::shared_ptr<ChildProcess> program;
            ~Start() { testing::reopenFolder(place); }
        };
        std::vector<std::unique_ptr<Start>> starts;
        for (const auto& fault : testing::folderFaults()) {
            auto start = std::make_unique<Start>();
            start->what = fault.what;
            start->place = start->dir / relative;
            fault.make(start->place);
            fs::create_directories(start->dir / "tmp");
            auto words = launcher;
            words.push_back(program().string());
            const fs::path executable = words.front();
            words.erase(words.begin());
            start->program = startLogged(executable, words,
                                         throughHome(start->dir / "home", start->dir / "tmp", start->runtime.path),
                                         start->dir / "tmp", start->dir / "tmp" / "run.log");
            starts.push_back(std::move(start));
        }
        for (auto& start : starts) {
            SCOPED_TRACE(relative + " " + start->what);
            EXPECT_TRUE(servesWithin(*start->program, start->runtime.path, 90s)) << readText(start->dir / "tmp" / "run.log");
        }
        // Its launch tasks run once the loop turns.
        std::this_thread::sleep_for(3s);
        for (auto& start : starts) start->program->signal(SIGTERM);
        for (auto& start : starts) {
            SCOPED_TRACE(relative + " " + start->what);
            const auto ended = start->program->wait(30s);
            ASSERT_TRUE(ended) << readText(start->dir / "tmp" / "run.log");
            EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(start->dir / "tmp" / "run.log");
        }
    }
}

TEST(ProgramProcess, StartsWhateverFolderOnTheWayToItsSettingsCannotBeUsed) {
    startWithEachFaultAt({"home", "home/.config", "home/.config/Tarvello", "home/.config/Tarvello/defaults"});
}

TEST(ProgramProcess, StartsWhateverFolderOnTheWayToItsDataCannotBeUsed) {
    startWithEachFaultAt({"home/.local", "home/.local/share", "home/.local/share/Tarvello",
                          "home/.local/share/Tarvello/JobRecovery", "home/.cache"});
}

// A home the program may not enter, as starts leave it: `su -m`, `sudo -E`,
// `runuser -p` or a service unit start another user with the home of the one
// who started them, and root without its file-access override meets a home
// of another owner. The program starts, runs its launch and ends when told.
TEST(ProgramProcess, StartsInAHomeOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    for (const bool asAnotherUser : {true, false}) {
        SCOPED_TRACE(asAnotherUser ? "another user, the starter's home" : "root without its override, another's home");
        testing::TempDir dir;
        testing::ShortTempFolder runtime;
        const fs::path home = dir / "home";
        for (const fs::path& folder : {home / ".config" / "Tarvello", home / ".local" / "share", dir / "tmp"})
            fs::create_directories(folder);
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
        // The program's own places are its user's.
        const uid_t runner = asAnotherUser ? nobody->pw_uid : 0;
        const gid_t group = asAnotherUser ? nobody->pw_gid : 0;
        const auto environment = throughHome(home, dir / "tmp", runtime.path);
        ASSERT_EQ(::chown(runtime.path.c_str(), runner, group), 0);
        for (const auto& entry : fs::recursive_directory_iterator(dir / "tmp"))
            ASSERT_EQ(::chown(entry.path().c_str(), runner, group), 0);
        ASSERT_EQ(::chown((dir / "tmp").c_str(), runner, group), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        if (!asAnotherUser) { ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0); }
        std::vector<std::string> words{"/usr/bin/setpriv"};
        if (asAnotherUser) {
            words.insert(words.end(), {"--reuid=" + std::to_string(nobody->pw_uid),
                                       "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
        } else {
            const auto without = testing::withoutFileAccessOverride();
            words.assign(without.begin(), without.end());
        }
        words.push_back(program().string());
        const fs::path log = dir / "tmp" / "run.log";
        const fs::path executable = words.front();
        words.erase(words.begin());
        auto running = startLogged(executable, words, environment, dir / "tmp", log);
        const bool serving = servesWithin(*running, runtime.path, 90s);
        const std::string said = readText(log);
        if (!serving && asAnotherUser &&
            (said.starts_with("setpriv: failed to execute") || said.find("error while loading shared libraries") != std::string::npos))
            GTEST_SKIP() << "the build cannot be run as another user here: " << said;
        if (!serving) {
            ADD_FAILURE() << "it does not start: " << said;
            continue;
        }
        std::this_thread::sleep_for(3s);
        running->signal(SIGTERM);
        const auto ended = running->wait(30s);
        ASSERT_TRUE(ended) << readText(log);
        EXPECT_EQ(*ended, (ChildProcess::Exit{false, 0})) << readText(log);
    }
}

}  // namespace
}  // namespace tarvello
