#pragma once

// Runs Debian's ffmpeg for the side-by-side benchmarks.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tarvello::bench {

// Runs ffmpeg with an argument vector (no shell, no statistics, no input from
// the terminal), its standard error into `log`; returns what it wrote there.
inline std::string runFFmpeg(const std::filesystem::path& log, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with an argument vector, its output discarded and its input
// from `input` (else /dev/null); true when it exits with 0.
inline bool runTool(std::vector<std::string> argv, const std::filesystem::path& input = "/dev/null") {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder in the temporary folder for one benchmark's files, kept between runs.
inline std::filesystem::path keptFolder(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir);
    return dir;
}

// ffmpeg overwriting its output and printing only errors, logged in `folder`;
// true when it printed none.
inline bool runFFmpegQuietly(const std::filesystem::path& folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-loglevel", "error", "-y"});
    return runFFmpeg(folder / "tool.log", arguments).empty();
}

// A source made once by ffmpeg (arguments without the output) and kept between runs.
inline std::filesystem::path madeByFFmpeg(const std::filesystem::path& folder, const char* name,
                                          std::vector<std::string> arguments) {
    auto path = folder / name;
    if (std::filesystem::exists(path)) return path;
    arguments.push_back(path.string());
    if (!runFFmpegQuietly(folder, std::move(arguments))) std::fprintf(stderr, "could not make %s\n", path.c_str());
    return path;
}

}  // namespace tarvello::bench
