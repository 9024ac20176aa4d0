#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Process/ChildProcess.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// A PulseAudio server of the test's own: its own runtime folder and socket, a
// float32 null sink "tarvello_a" at 48 kHz as the default. available() is
// false when the server program is not installed.
class PrivatePulseServer {
public:
    static constexpr const char* program = "/usr/bin/pulseaudio";
    static bool installed() { return std::filesystem::exists(program); }

    PrivatePulseServer() {
        if (!installed()) return;
        std::filesystem::create_directories(dir_.path() / "run");
        std::filesystem::create_directories(dir_.path() / "state");
        socket_ = dir_.path() / "run" / "native";
        writeText(dir_ / "server.pa",
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string() + "\n" +
                      sinkModule("tarvello_a") + "\nset-default-sink tarvello_a\n");
        ChildProcess::Options options;
        options.arguments = {"--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (dir_ / "server.pa").string(),
                             "--use-pid-file=no", "--log-target=stderr", "--disable-shm=yes"};
        options.environment = environment();
        process_ = ChildProcess::launch(program, options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!std::filesystem::exists(socket_) || !pactl({"info"})) {
            if (std::chrono::steady_clock::now() > deadline || !process_->isRunning()) {
                process_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~PrivatePulseServer() {
        if (process_) {
            process_->terminate();
            process_->wait(std::chrono::seconds(5));
        }
    }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    bool running() const { return process_ != nullptr; }
    std::string server() const { return "unix:" + socket_.string(); }
    const std::filesystem::path& folder() const { return dir_.path(); }

    static std::string sinkModule(const std::string& name) {
        return "load-module module-null-sink sink_name=" + name + " format=float32le rate=48000 channels=2";
    }

    // Runs pactl against this server, within ten seconds; true on success.
    bool pactl(const std::vector<std::string>& arguments) const {
        ChildProcess::Options options;
        options.arguments = {"-s", server()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = environment();
        auto child = ChildProcess::launch("/usr/bin/pactl", options);
        const auto exit = child->wait(std::chrono::seconds(10));
        return exit && !exit->signalled && exit->value == 0;
    }

    // Records the sink's monitor into a raw float32 stereo 48 kHz file until the recorder goes.
    class Recording {
    public:
        Recording(const PrivatePulseServer& server, const std::string& sink, const std::filesystem::path& file)
            : file_(file) {
            const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ChildProcess::Options options;
            options.arguments = {"-s",         server.server(), "-d", sink + ".monitor", "--raw", "--format=float32le",
                                 "--rate=48000", "--channels=2", "--latency-msec=10"};
            options.environment = server.environment();
            options.standardOutput = descriptor;
            process_ = ChildProcess::launch("/usr/bin/parec", options);
            ::close(descriptor);
        }
        // Ends the recording and returns the interleaved samples.
        std::vector<float> finish() {
            process_->terminate();
            process_->wait(std::chrono::seconds(5));
            std::vector<float> samples(std::filesystem::file_size(file_) / sizeof(float));
            if (FILE* f = std::fopen(file_.c_str(), "rb")) {
                samples.resize(std::fread(samples.data(), sizeof(float), samples.size(), f));
                std::fclose(f);
            }
            return samples;
        }

    private:
        std::filesystem::path file_;
        std::shared_ptr<ChildProcess> process_;
    };

    std::vector<std::string> environment() const {
        return {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                "PULSE_RUNTIME_PATH=" + (dir_.path() / "run").string(),
                "PULSE_STATE_PATH=" + (dir_.path() / "state").string(), "PATH=/usr/bin:/bin",
                // No bus listens in the private runtime: nothing autolaunches one beside the test.
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "run" / "bus").string()};
    }

private:
    TempDir dir_;
    std::filesystem::path socket_;
    std::shared_ptr<ChildProcess> process_;
};

}  // namespace tarvello::testing
