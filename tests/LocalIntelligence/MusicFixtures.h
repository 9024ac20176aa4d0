/*
 * Makes test music in two forms: a real audio file that sox puts together, and a filled-in
 * analysis that needs no audio. Both follow a grid of four beats to the bar, so a test can work
 * out by hand where beats and bars fall. The audio is built as one bar and then repeated.
 */
#pragma once

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

// Sox-made music: a kick on every beat, a chord with a bass note on every bar's
// first beat, starting on a downbeat at 0.
inline std::filesystem::path soxMusic(const std::filesystem::path& dir, double bpm, double seconds,
                                      const std::string& name = "music.wav", int rate = 48000, int channels = 1) {
    const double beat = 60.0 / bpm;
    const auto text = [](double v) { return std::to_string(v); };
    const auto sox = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/bin/sox");
        // EXPECT notes a failed run and carries on, so one broken step can show up as failures in
        // later steps too.
        const auto run = runTool(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.output;
    };
    const auto r = std::to_string(rate);
    // The 0.12 s kick is padded with silence to exactly one beat, so four copies end to end fill a
    // bar. A beat must not be shorter than the kick.
    sox({"-n", "-r", r, "-c", "1", (dir / "dk.wav").string(), "synth", "0.12", "sine", "150:50", "vol", "0.8", "pad",
         "0", text(beat - 0.12)});
    sox({(dir / "dk.wav").string(), (dir / "dk.wav").string(), (dir / "dk.wav").string(), (dir / "dk.wav").string(),
         (dir / "kicks.wav").string()});
    sox({"-n", "-r", r, "-c", "4", (dir / "chord.wav").string(), "synth", text(beat), "sine", "82.4", "sine", "220",
         "sine", "277.2", "sine", "329.6", "remix", "-", "fade", "0.005", text(beat), text(0.4 * beat), "vol", "0.3",
         "pad", "0", text(3 * beat)});
    sox({"-m", (dir / "kicks.wav").string(), (dir / "chord.wav").string(), (dir / "bar.wav").string()});
    // Rounded up so that the repeats cover the length before the trim: 9 s at 120 bpm is 4.5 bars,
    // so 5 bars, or 4 repeats.
    const int bars = int(std::ceil(seconds / (4 * beat)));
    const auto out = dir / name;
    std::vector<std::string> last{(dir / "bar.wav").string(), "-c", std::to_string(channels), out.string(), "repeat",
                                  std::to_string(bars - 1), "trim", "0", text(seconds)};
    sox(last);
    return out;
}

// A steady rhythmic analysis: energy 1, bands 0.3, an onset of 1 on every
// beat over 0.05, no novelty, flat chroma (no harmonic content).
inline ZizurOrerAnalysis steadyAnalysis(double duration, double beat = 0.5, double firstDownbeat = 0,
                                        double confidence = 0.6) {
    ZizurOrerAnalysis a;
    a.duration = duration;
    const auto n = std::size_t(duration * a.frameRate);
    a.energy.assign(n, 1.0f);
    a.lowBand.assign(n, 0.3f);
    a.midBand.assign(n, 0.3f);
    a.highBand.assign(n, 0.3f);
    a.onsetEnvelope.assign(n, 0.05f);
    // A beat can round onto the frame count itself and is then left out: at 93.75 frames a second,
    // 8.51 s has frames 0 to 796, and the beat at 8.5 s rounds to 797.
    for (double t = firstDownbeat; t < duration; t += beat)
        if (const auto i = std::size_t(std::llround(t * a.frameRate)); i < n) a.onsetEnvelope[i] = 1.0f;
    a.novelty.assign(n, 0.0f);
    a.chroma.assign(12 * n, 1.0f);
    a.beatDuration = beat;
    a.barDuration = 4 * beat;
    a.firstDownbeat = firstDownbeat;
    a.gridConfidence = confidence;
    return a;
}

}  // namespace tarvello::testing
