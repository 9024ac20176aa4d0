#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// Speech over a chord and pink noise, compressed hard enough to reach the
// trailer limit; made once per test program, at 48 and 44.1 kHz.
struct MixerProgrammes {
    TempDir dir;
    std::filesystem::path at48 = dir / "Trailer A.wav";
    std::filesystem::path at44 = dir / "Spot 44.wav";

    MixerProgrammes() {
        // sox seeds its noise and dither afresh on each run unless told -R; a programme
        // that changes between runs moves every figure measured from it.
        const auto run = [](std::vector<std::string> argv) {
            if (argv.front() == "/usr/bin/sox") argv.insert(argv.begin() + 1, "-R");
            const auto result = runTool(argv, std::chrono::seconds(60));
            EXPECT_EQ(result.exitCode, 0) << argv[0] << ": " << result.output;
        };
        const std::string d = (dir / "").string();
        run({"/usr/bin/espeak-ng", "-w", d + "speech.wav", "Delivery in five point one. The quick brown fox jumps."});
        run({"/usr/bin/sox", d + "speech.wav", "-r", "48000", "-c", "1", d + "sp.wav", "trim", "0", "4", "pad", "0",
             "4", "trim", "0", "4"});
        run({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", d + "music.wav", "synth", "4", "sine", "220", "sine",
             "330", "gain", "-6"});
        run({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", d + "noise.wav", "synth", "4", "pinknoise", "gain", "-18"});
        run({"/usr/bin/sox", "-M", d + "sp.wav", d + "sp.wav", d + "sp2.wav"});
        run({"/usr/bin/sox", "-m", d + "sp2.wav", d + "music.wav", d + "noise.wav", d + "mix.wav"});
        run({"/usr/bin/sox", "-D", d + "mix.wav", "-b", "24", at48.string(), "compand", "0.005,0.05",
             "-70,-70,-40,-6,0,-1", "gain", "-n", "-0.5"});
        run({"/usr/bin/sox", "-D", at48.string(), "-r", "44100", at44.string()});
    }

    static const MixerProgrammes& shared() {
        static const MixerProgrammes programmes;
        return programmes;
    }
};

inline std::filesystem::path mixerTool() { return Bundle::toolPath("vadezi-mixer"); }

}  // namespace tarvello::testing
