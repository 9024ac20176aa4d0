#pragma once

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::testing {

// The analysed profile of a file at `path`.
inline FileProfile profileOf(const std::string& path, std::optional<double> duration = std::nullopt) {
    MatchItem item;
    item.url = path;
    item.duration = duration;
    return FileProfile(item);
}

inline DeduzEzuruEngine::ProfiledItem profiled(MatchItem item) {
    FileProfile profile(item);
    return {std::move(item), std::move(profile)};
}

inline MatchDate calendarDay(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return time_point_cast<microseconds>(sys_days(year_month_day(year(y), month(m), day(d))));
}

// Two series of `count` values whose Pearson correlation is exactly `c`.
inline std::pair<std::vector<double>, std::vector<double>> correlatedSeries(double c, std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> x(count), z(count);
    for (auto& v : x) v = normal(random);
    for (auto& v : z) v = normal(random);
    const auto centre = [](std::vector<double>& v) {
        double sum = 0;
        for (double e : v) sum += e;
        for (double& e : v) e -= sum / static_cast<double>(v.size());
    };
    centre(x);
    centre(z);
    double xx = 0, xz = 0, zz = 0;
    for (std::size_t i = 0; i < count; ++i) xx += x[i] * x[i], xz += x[i] * z[i];
    for (std::size_t i = 0; i < count; ++i) z[i] -= xz / xx * x[i];
    for (std::size_t i = 0; i < count; ++i) zz += z[i] * z[i];
    std::vector<double> y(count);
    for (std::size_t i = 0; i < count; ++i)
        y[i] = c * x[i] / std::sqrt(xx) + std::sqrt(1 - c * c) * z[i] / std::sqrt(zz);
    return {x, y};
}

// A name made of a printf pattern and one number.
inline std::string numbered(const char* pattern, int n) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, n);
    return text;
}

// A text whose ASCII digits are written in the script whose zero is `zero` (full-width U+FF10,
// Arabic-Indic U+0660, Devanagari U+0966 …).
inline std::string inScript(const std::string& digits, char32_t zero) {
    std::u32string out;
    for (const char32_t c : unicode::scalars(digits)) out += c >= U'0' && c <= U'9' ? zero + (c - U'0') : c;
    return unicode::utf8(out);
}

inline constexpr int programmeRate = 48000;

// A programme of music and a voice, both made from seeds: chords of harmonic
// tones changing every 0.8 s with hi-hats, and syllables of band-limited
// noise at a speaking pace. The same music seed with another voice seed gives the same
// music under another voice.
inline std::vector<float> programme(double seconds, unsigned musicSeed, unsigned voiceSeed) {
    const auto frames = static_cast<std::size_t>(seconds * programmeRate);
    std::vector<float> out(frames, 0.0f);
    std::mt19937 music(musicSeed);
    std::uniform_int_distribution<int> note(40, 76);
    const std::size_t chordFrames = static_cast<std::size_t>(0.8 * programmeRate);
    for (std::size_t start = 0; start < frames; start += chordFrames) {
        const double f[3] = {440 * std::pow(2, (note(music) - 69) / 12.0), 440 * std::pow(2, (note(music) - 69) / 12.0),
                             440 * std::pow(2, (note(music) - 69) / 12.0)};
        for (std::size_t i = start; i < std::min(frames, start + chordFrames); ++i) {
            const double t = static_cast<double>(i) / programmeRate;
            const double envelope = std::exp(-2.5 * static_cast<double>(i - start) / programmeRate);
            double v = 0;
            for (double base : f)
                for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * base * h * t) / h;
            out[i] += static_cast<float>(0.05 * envelope * v);
        }
    }
    // Hi-hats: short bursts of differentiated noise, so that the upper bands move too.
    std::normal_distribution<double> hiss(0, 1);
    std::uniform_real_distribution<double> beat(0.15, 0.45);
    for (double at = 0.1; at < seconds - 0.2; at += beat(music)) {
        const auto from = static_cast<std::size_t>(at * programmeRate);
        double previous = 0;
        for (std::size_t i = from; i < std::min(frames, from + static_cast<std::size_t>(0.08 * programmeRate)); ++i) {
            const double x = hiss(music);
            out[i] += static_cast<float>(0.05 * std::exp(-static_cast<double>(i - from) / (0.03 * programmeRate)) * (x - previous));
            previous = x;
        }
    }
    std::mt19937 voice(voiceSeed);
    std::uniform_real_distribution<double> length(0.12, 0.35), pause(0.05, 0.4), centre(300, 3500);
    std::normal_distribution<double> noise(0, 1);
    double t = 0.2;
    while (t < seconds - 0.5) {
        const double syllable = length(voice), band = centre(voice);
        const auto from = static_cast<std::size_t>(t * programmeRate);
        const auto to = std::min(frames, static_cast<std::size_t>((t + syllable) * programmeRate));
        // A two-pole resonator around the band's centre.
        const double r = 0.995, w = 2 * std::numbers::pi * band / programmeRate;
        double y1 = 0, y2 = 0;
        for (std::size_t i = from; i < to; ++i) {
            const double y = noise(voice) + 2 * r * std::cos(w) * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            const double shape = std::sin(std::numbers::pi * static_cast<double>(i - from) / static_cast<double>(to - from));
            out[i] += static_cast<float>(0.01 * shape * y);
        }
        t += syllable + pause(voice);
    }
    return out;
}

}  // namespace tarvello::testing
