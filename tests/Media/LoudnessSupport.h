#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Vadezi/Ebur128Reference.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"

namespace tarvello::testing {

// Interleaved sines, one frequency per channel, at a level in dBFS.
inline std::vector<float> sineProgramme(std::int64_t frames, int channels, double rate, double levelDB,
                                        double baseHz = 220) {
    std::vector<float> out(static_cast<std::size_t>(frames * channels));
    const double a = std::pow(10.0, levelDB / 20.0);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[static_cast<std::size_t>(i * channels + c)] =
                static_cast<float>(a * std::sin(2 * M_PI * baseHz * (c + 1) * static_cast<double>(i) / rate));
    return out;
}

// Sharp transients (snare-like hits over a quiet bed): a hot target makes
// the limiter and, after it, the encoder work hard.
inline std::vector<float> snareHits(int rate, double seconds, double bedLevel) {
    std::vector<float> samples(std::size_t(rate * seconds) * 2);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i % std::size_t(rate / 8)) / rate;  // eight hits a second
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;
        const double hit = std::exp(-t * 12) * (0.5 * white + 0.4 * std::sin(2 * M_PI * 180 * t));
        const double bed = bedLevel * std::sin(2 * M_PI * 110 * double(i) / rate);
        samples[2 * i] = float(hit + bed);
        samples[2 * i + 1] = float(0.8 * hit + bed);
    }
    return samples;
}

// Sparse drum transients (a short click of noise and a falling tone, twice a
// second, over near silence): their peaks stand far over their loudness, so a
// loud target is held by the ceiling, and a lossy codec's low-pass rounds
// the clicks off well under it.
inline std::vector<float> sparseDrumHits(int rate, double seconds) {
    std::vector<float> samples(std::size_t(rate * seconds) * 2);
    std::uint32_t noise = 4711;
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i % std::size_t(rate / 2)) / rate;
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;
        const double hit = std::exp(-t * 300) * white + 0.5 * std::exp(-t * 40) * std::sin(2 * M_PI * (60 + 200 * std::exp(-t * 60)) * t);
        samples[2 * i] = float(0.9 * hit);
        samples[2 * i + 1] = float(0.8 * hit);
    }
    return samples;
}

// A few loud hits of white noise (`hits` of `hitSeconds`, at `hitDB` dBFS RMS,
// peaking over full scale) spread over a quiet bed of two tones at `bedDB`
// dBFS: the hits carry the gated loudness, the bed lies under the relative
// gate until a gain lifts it there.
inline std::vector<float> hitsOverABed(int rate, double seconds, int hits, double hitSeconds, double bedDB,
                                       double hitDB) {
    const auto frames = std::size_t(rate * seconds);
    std::vector<float> samples(frames * 2);
    const double bed = std::pow(10.0, bedDB / 20.0);
    const double hit = std::pow(10.0, hitDB / 20.0) * std::sqrt(3.0);  // uniform noise of that RMS
    const auto hitFrames = std::size_t(rate * hitSeconds);
    std::uint32_t noise = 2024;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const std::size_t slot = i * std::size_t(hits) / frames;
        const bool inHit = i - slot * frames / std::size_t(hits) < hitFrames;
        for (std::size_t c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;
            const double tones = bed * (std::sin(2 * M_PI * 220 * t + double(c)) + std::sin(2 * M_PI * 1330 * t));
            samples[2 * i + c] = float(tones + (inHit ? hit * white : 0.0));
        }
    }
    return samples;
}

// `hits` hits of white noise as hitsOverABed lays them, over a bed of pink
// noise (Kellet's filter) at `bedDB` dBFS RMS instead of its tones.
inline std::vector<float> hitsOverPinkNoise(int rate, double seconds, int hits, double hitSeconds, double bedDB,
                                            double hitDB) {
    auto samples = hitsOverABed(rate, seconds, hits, hitSeconds, -300, hitDB);
    std::vector<double> pink(samples.size());
    std::uint32_t noise = 41;
    double b[2][3] = {};
    double sum = 0;
    for (std::size_t i = 0; i < pink.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;
        double* f = b[i % 2];
        f[0] = 0.99765 * f[0] + white * 0.0990460;
        f[1] = 0.96300 * f[1] + white * 0.2965164;
        f[2] = 0.57000 * f[2] + white * 1.0526913;
        pink[i] = f[0] + f[1] + f[2] + white * 0.1848;
        sum += pink[i] * pink[i];
    }
    const double scale = std::pow(10.0, bedDB / 20.0) / std::sqrt(sum / double(pink.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += float(scale * pink[i]);
    return samples;
}

// Sparse programmes of 8 s at 48 kHz: one to six hits of 10 to 200 ms over a
// bed at -30 to -50 dBFS, the hits' level turning with them. Every `step`-th
// of the sweep, from `first`.
struct SparseProgramme {
    std::string name;
    std::vector<float> samples;
};
inline std::vector<SparseProgramme> sparseProgrammes(std::size_t step = 1, std::size_t first = 0) {
    std::vector<SparseProgramme> sweep;
    std::size_t index = 0;
    for (const double bed : {-30.0, -40.0, -50.0})
        for (const int hits : {1, 2, 3, 6})
            for (const double seconds : {0.01, 0.05, 0.1, 0.2}) {
                const double hitDB = (index % 3 == 0) ? -3 : (index % 3 == 1) ? -9 : -14;
                if (index++ % step != first % step) continue;
                sweep.push_back({std::to_string(hits) + " hits of " + std::to_string(int(seconds * 1000)) +
                                     " ms at " + std::to_string(int(hitDB)) + " dB over a " +
                                     std::to_string(int(bed)) + " dBFS bed",
                                 hitsOverABed(48000, 8, hits, seconds, bed, hitDB)});
            }
    return sweep;
}

// The notes that tell a lossy file was encoded again lower to hold its ceiling.
inline std::vector<std::string> lossyPeakLoweringNotes(const std::vector<std::string>& notes) {
    std::vector<std::string> lowering;
    for (const auto& note : notes)
        if (isTextOf(note, "hint.job.lossyPeakLowered")) lowering.push_back(note);
    return lowering;
}

// 24-bit integers of float samples, for writePCMWav.
inline std::vector<std::int32_t> toPCM24(const std::vector<float>& samples) {
    std::vector<std::int32_t> out;
    out.reserve(samples.size());
    for (float x : samples) out.push_back(static_cast<std::int32_t>(std::lround(std::clamp(x, -1.0f, 0.99999f) * 8388608.0)));
    return out;
}

struct FileReference {
    ReferenceLoudness loudness;
    double samplePeakDBFS = -120;
    double rmsDBFS = -120;
};

// The file decoded by the media layer at `rate`, measured by libebur128.
inline FileReference referenceOfFile(const std::filesystem::path& file, int rate,
                                     const std::vector<double>& weights = {}) {
    SampleReaderOptions options;
    options.sampleRate = rate;
    SampleReader reader(file, options);
    auto samples = reader.readAll();
    FileReference r{referenceLoudness(samples, reader.channels(), rate, weights)};
    double peak = 0, sum = 0;
    for (float x : samples) {
        peak = std::max(peak, static_cast<double>(std::abs(x)));
        sum += static_cast<double>(x) * x;
    }
    if (peak > 0) r.samplePeakDBFS = 20 * std::log10(peak);
    if (!samples.empty() && sum > 0) r.rmsDBFS = 10 * std::log10(sum / static_cast<double>(samples.size()));
    return r;
}

}  // namespace tarvello::testing
