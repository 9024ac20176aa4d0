/*
 * Compares C++ audio features with a Python reference and supplies a signal to compare them on.
 * The samples travel as raw 32-bit floats in one file, the script's results come back as raw
 * doubles in another, so both programs must share the machine's byte order.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// Runs the NumPy reference script of this folder on samples written to `folder`
// and reads its doubles back; empty (with a test failure) when it fails.
inline std::vector<double> numpyReference(const std::filesystem::path& folder, const std::string& mode,
                                          const std::vector<float>& samples,
                                          const std::vector<std::string>& extra = {}) {
    const auto in = folder / (mode + "-in.f32");
    const auto out = folder / (mode + "-out.f64");
    // The unnamed stream closes at the end of this statement, so the samples are on disk before
    // the script starts.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (std::filesystem::path(root ? root : ".") / "tools/localintelligence/audio_features.py").string(),
                                     mode, in.string()};
    // Extra arguments sit between the input and the output path; the script gets its output path
    // last.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    const auto run = runTool(argv, std::chrono::seconds(120));
    if (run.exitCode != 0) {
        ADD_FAILURE() << "reference failed: " << run.output;
        return {};
    }
    // Opening at the end makes tellg the file size; 80 bytes give 10 doubles.
    std::ifstream stream(out, std::ios::binary | std::ios::ate);
    std::vector<double> values(std::size_t(stream.tellg()) / sizeof(double));
    stream.seekg(0);
    stream.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
    return values;
}

// A reproducible test signal: a few partials and some noise.
inline std::vector<float> mixedSignal(std::size_t count, double rate, unsigned seed = 7) {
    std::vector<float> samples(count);
    unsigned state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps, so a seed gives the same noise in each run. The upper 24 bits
        // become a value from -0.5 up to, but not including, 0.5.
        state = state * 1664525u + 1013904223u;
        const double noise = double(state >> 8) / double(1u << 24) - 0.5;
        const double t = double(i) / rate;
        samples[i] = float(0.3 * std::sin(2 * 3.14159265358979 * 440 * t) + 0.2 * std::sin(2 * 3.14159265358979 * 3150 * t) +
                           0.05 * noise * (1 + std::sin(2 * 3.14159265358979 * 4 * t)));
    }
    return samples;
}

}  // namespace tarvello::testing
