// The program's start: from starting bin/tarvello to its first window shown
// on a virtual display (Xvfb, no window manager), each start with a fresh
// home, as a desktop starts it (no thread limits in its environment). Beside
// it, the peer: TARVELLO_BENCH_PEER_PROGRAM names another build's program
// (the previous release, say); without it, the same program started with the
// libraries' thread limits already set, the start that needs no work to bound
// them. Interleaved, TARVELLO_BENCH_ROUNDS pairs (15); prints peer / ours and
// both medians in seconds (the wall time: the programs' processor time is
// not counted, each ends outside the clock). Needs Xvfb.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;

fs::path ownProgram() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path() / "tarvello";
}

// The display the starts show on, for the whole run.
struct VirtualDisplay {
    pid_t server = -1;
    Display* connection = nullptr;
    std::string name = ":" + std::to_string(90 + ::getpid() % 100);
    VirtualDisplay() {
        std::vector<std::string> words{"/usr/bin/Xvfb", name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ) != 0) server = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int tries = 0; server > 0 && !connection && tries < 100; ++tries) {
            ::usleep(50000);
            connection = XOpenDisplay(name.c_str());
        }
        if (connection) XSelectInput(connection, DefaultRootWindow(connection), SubstructureNotifyMask);
    }
    ~VirtualDisplay() {
        if (connection) XCloseDisplay(connection);
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }
    // Waits for the next top-level window to be mapped; false after `seconds`.
    bool waitForWindow(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(connection)) {
                XEvent event;
                XNextEvent(connection, &event);
                if (event.type == MapNotify) return true;
            }
            pollfd ready{ConnectionNumber(connection), POLLIN, 0};
            ::poll(&ready, 1, 20);
        }
        return false;
    }
    void dropEvents() {
        XSync(connection, False);
        while (XPending(connection)) {
            XEvent event;
            XNextEvent(connection, &event);
        }
    }
};

// A start that showed its window, ended outside the clock before the next.
struct Started {
    pid_t child = -1;
    fs::path home;
    void end() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
        child = -1;
        std::error_code ignored;
        if (!home.empty()) fs::remove_all(home, ignored);
        home.clear();
    }
};

// One start, to its first window.
void startOnce(VirtualDisplay& display, const fs::path& program, bool limitsSet, Started& started) {
    char folder[] = "/tmp/tarvello-bench-start-XXXXXX";
    if (!::mkdtemp(folder)) return;
    started.home = folder;
    fs::create_directories(started.home / "run");
    fs::permissions(started.home / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> variables{"PATH=/usr/bin:/bin", "DISPLAY=" + display.name, "QT_QPA_PLATFORM=xcb",
                                       "HOME=" + started.home.string(),
                                       "XDG_RUNTIME_DIR=" + (started.home / "run").string(),
                                       "TMPDIR=" + started.home.string()};
    if (limitsSet) variables.insert(variables.end(), {"OMP_THREAD_LIMIT=1", "OPENBLAS_NUM_THREADS=1"});
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&started.child, argv[0], &actions, nullptr, argv, envp.data()) != 0) started.child = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (started.child > 0 && !display.waitForWindow(30)) std::fprintf(stderr, "%s showed no window\n", path.c_str());
}

void BM_ProgramStartToItsWindow(benchmark::State& state) {
    VirtualDisplay display;
    if (!display.connection) {
        state.SkipWithError("no virtual display (Xvfb)");
        return;
    }
    const char* peerProgram = std::getenv("TARVELLO_BENCH_PEER_PROGRAM");
    const fs::path peer = peerProgram ? fs::path(peerProgram) : ownProgram();
    const std::string what = peerProgram ? "start to window beside " + peer.string()
                                         : std::string("start to window beside the same with its limits preset");
    Started last;
    tarvello::bench::compareInterleaved(
        state, what, [&] { startOnce(display, ownProgram(), false, last); },
        [&] { startOnce(display, peer, !peerProgram, last); }, tarvello::bench::roundsOr(15),
        [&] {
            last.end();
            display.dropEvents();
        });
    last.end();
}

}  // namespace

BENCHMARK(BM_ProgramStartToItsWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
    return 0;
}
