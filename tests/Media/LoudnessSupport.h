#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "Platform/Media/SampleReader.h"
#include "Vadezi/Ebur128Reference.h"
#include "support/MediaFixtures.h"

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
