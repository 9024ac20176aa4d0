#pragma once

// What the model plays of the files nested_kinds_fixtures.py writes: the level
// at a frame of a track, as the render and an import's delivered mix are compared with.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tarvello::testing::nestedKinds {

constexpr double frameSamples = 48000.0 / 25;
// The media's levels: A a quarter of full scale, B a sixteenth.
constexpr double levelA = 0.25, levelB = 0.0625;

using Level = std::function<double(double)>;

// What the editor plays of A (50 frames at level `a`), a 10-frame linear dissolve and
// B (50 frames at `b`) at a place of the sequence (frames): A falls as B rises from frame 40 to 50.
inline Level crossfadeOf(double a, double b) {
    return [=](double frame) {
        const double rising = std::clamp((frame - 40) / 10, 0.0, 1.0);
        return (frame < 50 ? a * (1 - rising) : 0) + (frame >= 40 && frame < 90 ? b * rising : 0);
    };
}
inline const Level crossfade = crossfadeOf(levelA, levelB);

// A's own fades over its 50 frames from `from` on (frames): in over 10, out over
// the last 20; linear, or linear in power (the root of the line).
inline Level ownFades(double from, bool power = false) {
    return [=](double frame) {
        const double at = from + frame;
        const double in = std::clamp(at / 10, 0.0, 1.0), out = std::clamp((50 - at) / 20, 0.0, 1.0);
        return levelA * (power ? std::sqrt(in * out) : in * out);
    };
}

struct TrackLevel {
    const char* file;
    const char* track;
    double frames;  // the clip's length on the track
    Level level;    // the level at a frame of the track
};

// Both sides of a top track's dissolve fade where a segment cut at its own length plays
// them: a selector, gains, sequences of a stated length, a gain over a nested clip's parts,
// scope references bare and under a gain, and a reference entered inside the dissolve.
// A clip's own fades inside a nested composition and a sub-clip, entered 5 frames
// in, as power fades and of the type none, as on a top track.
inline std::vector<TrackLevel> cutDissolvesAndNestedFades() {
    return {
        {"cut-dissolves.aaf", "aaf-track-1", 90, crossfade},
        {"cut-dissolves.aaf", "aaf-track-2", 90, crossfadeOf(levelA / 2, levelB / 2)},
        {"cut-dissolves.aaf", "aaf-track-3", 90, crossfade},
        {"cut-dissolves.aaf", "aaf-track-4", 90, crossfadeOf(levelA / 2, levelB)},
        {"cut-dissolves.aaf", "aaf-track-5", 90, crossfade},
        {"cut-dissolves.aaf", "aaf-track-6", 90, crossfadeOf(levelA / 2, levelB)},
        {"cut-dissolves.aaf", "aaf-track-7", 90, [](double f) { return f < 45 ? 0 : crossfade(f); }},
        {"nested-fades.aaf", "aaf-track-1", 50, ownFades(0)},
        {"nested-fades.aaf", "aaf-track-2", 50, ownFades(0)},
        {"nested-fades.aaf", "aaf-track-3", 50, ownFades(0)},
        {"nested-fades.aaf", "aaf-track-4", 45, ownFades(5)},
        {"nested-fades.aaf", "aaf-track-5", 50, ownFades(0, true)},
        {"nested-fades.aaf", "aaf-track-6", 50, [](double) { return levelA; }},
    };
}

}  // namespace tarvello::testing::nestedKinds
