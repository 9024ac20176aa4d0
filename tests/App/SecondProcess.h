/*
 * Runs a helper program as a separate process with its own configuration, data, cache, temporary
 * and runtime folders under a given home. Each start() sends the output and errors to new numbered
 * files, which the test reads back while the process runs or after it has ended. A test usually
 * starts it, waits with printed() for a line, then calls kill() or wait(). Starting again with the
 * same object keeps the home, so the next process finds what the last one left.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Process/ChildProcess.h"

// POSIX has the program declare this itself; environment() walks it.
extern char** environ;

namespace tarvello::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of the application in per-user folders of its own, never a test host.
class SecondProcess {
public:
    explicit SecondProcess(const fs::path& home, std::string program = "tarvello-recovery-helper")
        : home_(home), program_(std::move(program)) {
        for (const char* sub : {"config", "data", "cache", "tmp", "run"}) fs::create_directories(home / sub);
        // The runtime folder must be open to its owner alone, as the XDG base directory rules
        // demand.
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    // Starts it; its standard output goes to a file of its own.
    void start(const std::vector<std::string>& arguments) {
        // Numbered across all of them, so that several may share a home.
        static int launches = 0;
        // The number is kept because errors() builds its file name from it again.
        runs_ = ++launches;
        output_ = home_ / ("output-" + std::to_string(runs_) + ".txt");
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        const fs::path errorsFile = home_ / ("errors-" + std::to_string(runs_) + ".txt");
        const int errors = ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(errors, 0);
        ChildProcess::Options options;
        options.arguments = arguments;
        options.environment = environment();
        options.standardOutput = out;
        options.standardError = errors;
        // The helper is looked for beside the running test binary, found through /proc, so the
        // working directory does not matter.
        child_ = ChildProcess::launch(fs::read_symlink("/proc/self/exe").parent_path() / program_, options);
        ::close(out);
        ::close(errors);
    }

    // Reads the whole file anew at each call, so it shows what has been written so far, even by a
    // process that is still running.
    std::string output() const {
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string errors() const {
        std::ifstream in(home_ / ("errors-" + std::to_string(runs_) + ".txt"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Looks through the output every 20 ms until the text followed by a newline appears, so a
    // half-written line does not count. The text may also be the end of a longer line. Returns
    // false once the timeout has passed.
    bool printed(const std::string& line, std::chrono::milliseconds timeout = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Needs an earlier start(). SIGKILL cannot be caught, so the process gets no chance to tidy up
    // or save, and waiting for its end keeps it from still writing when the next one starts.
    void kill() {
        child_->signal(SIGKILL);
        const auto exit = child_->wait(10s);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->signalled);
    }
    std::optional<ChildProcess::Exit> wait() { return child_->wait(120s); }

private:
    // Copies this process's variables except those that would tie the child to the test host or a
    // display, then adds the child's own. The inherited XDG and TMPDIR entries are dropped first,
    // so no name appears twice.
    std::vector<std::string> environment() const {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            // The test host's marks and folders stay behind.
            if (text.rfind("XCTest", 0) == 0 || text.rfind("XDG_", 0) == 0 || text.rfind("TMPDIR=", 0) == 0 ||
                text.rfind("TARVELLO_TEST_LOCATIONS_SET=", 0) == 0 || text.rfind("ASAN_OPTIONS=", 0) == 0 ||
                text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0)
                continue;
            entries.push_back(text);
        }
        entries.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        entries.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        entries.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
        entries.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
        entries.push_back("TMPDIR=" + (home_ / "tmp").string());
        // The font library's own caches outlive a sanitized process's leak check.
        entries.push_back("ASAN_OPTIONS=detect_leaks=0");
        return entries;
    }

    fs::path home_;
    std::string program_;
    fs::path output_;
    int runs_ = 0;
    std::shared_ptr<ChildProcess> child_;
};

}  // namespace tarvello::testing
