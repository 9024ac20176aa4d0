#pragma once

// Runs Debian's ffmpeg for the side-by-side benchmarks.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"


namespace tarvello::bench {

// Runs ffmpeg with an argument vector (no shell, no statistics, no input from
// the terminal), its standard error into `log`; returns what it wrote there.
inline std::string runFFmpeg(const std::filesystem::path& log, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A program that could not start leaves no log behind to be read.
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    runProgram(std::move(argv), {"", "/dev/null", log.string()});
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with an argument vector, its output discarded and its input
// from `input` (else /dev/null); true when it exits with 0.
inline bool runTool(std::vector<std::string> argv, const std::filesystem::path& input = "/dev/null") {
    return runProgram(std::move(argv), {input.string(), "/dev/null", "/dev/null"});
}

// ffmpeg's ebur128 filter over every file, eight processes at a time, as a
// user's script measures a folder; true when every run succeeded.
inline bool ebur128EightAtATime(const std::vector<std::filesystem::path>& files) {
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < files.size(); i = next++)
                if (!runProgram({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-i", files[i].string(), "-af",
                                 "ebur128", "-f", "null", "-"},
                                {"/dev/null", "/dev/null", "/dev/null"}))
                    failed = true;
        });
    for (auto& w : workers) w.join();
    return !failed;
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
    if (!runFFmpegQuietly(folder, std::move(arguments))) {
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        // Nothing half made is kept for the next run to take as done.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return path;
}

}  // namespace tarvello::bench
