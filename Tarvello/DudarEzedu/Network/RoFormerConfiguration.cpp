/*
 * Holds the shared parameter sets, works out which STFT bins each mel band covers, and computes a
 * Hann window. The filterbank spaces its triangle edges evenly on the mel scale, then keeps just
 * the fact that a weight is above zero. That one test fills the mask, the index list and the
 * counts together, so they agree with each other.
 */
#include "Tarvello/DudarEzedu/Network/RoFormerConfiguration.h"

#include <cmath>
#include <cstdlib>

namespace tarvello {

const RoFormerConfiguration& RoFormerConfiguration::vocalModel() {
    static const RoFormerConfiguration configuration{};
    return configuration;
}

const RoFormerConfiguration& RoFormerConfiguration::fourStemModel() {
    // Fields not set here keep the header's defaults, such as 60 bands. The chunk is a whole
    // number of hops: 485100 / 882 = 550.
    static const RoFormerConfiguration configuration = [] {
        RoFormerConfiguration c;
        c.depth = 8;
        c.numStems = 4;
        c.skipConnection = true;
        c.nFFT = 4096;
        c.hopLength = 882;
        c.winLength = 4096;
        c.chunkSize = 485100;
        return c;
    }();
    return configuration;
}

namespace {

constexpr double melLinearStep = 200.0 / 3.0;
const double melLogStep = std::log(6.4) / 27.0;
// 1000 / (200 / 3) as a double, both the switch point and the offset.
const double melBreak = 1000.0 / melLinearStep;

// Linear below 1000 Hz and logarithmic from there, meeting at 15 mel: 500 Hz gives 7.5 and 6400 Hz
// gives 15 + 27 = 42. melToHz has to invert it branch for branch.
double hzToMel(double hz) {
    if (hz < 1000.0) return hz / melLinearStep;
    return melBreak + std::log(hz / 1000.0) / melLogStep;
}

double melToHz(double mel) {
    if (mel < melBreak) return mel * 200.0 / 3.0;
    return 1000.0 * std::exp((mel - melBreak) * melLogStep);
}

}  // namespace

MelFilterbank::MelFilterbank(std::int64_t nFFT, std::int64_t numBands, double sampleRate) {
    if (nFFT < 2 || numBands < 1) std::abort();
    const std::int64_t n = nFFT / 2;
    const std::int64_t bins = n + 1;
    std::vector<double> f(static_cast<std::size_t>(bins));
    for (std::int64_t j = 0; j <= n; ++j) f[j] = sampleRate * static_cast<double>(j) / static_cast<double>(nFFT);
    const double melMax = hzToMel(sampleRate / 2.0);
    // Band i rises from h[i] to h[i + 1] and falls to h[i + 2], so neighbours overlap and numBands
    // bands need two extra edges.
    std::vector<double> h(static_cast<std::size_t>(numBands + 2));
    for (std::int64_t k = 0; k < numBands + 2; ++k)
        h[k] = melToHz(melMax * static_cast<double>(k) / static_cast<double>(numBands + 1));

    std::vector<float> weights(static_cast<std::size_t>(numBands * bins), 0.0f);
    for (std::int64_t i = 0; i < numBands; ++i) {
        const double lo = h[i], mid = h[i + 1], hi = h[i + 2];
        for (std::int64_t j = 0; j < bins; ++j) {
            double w = 0;
            if (lo <= f[j] && f[j] <= mid && lo < mid)
                w = (f[j] - lo) / (mid - lo);
            else if (mid < f[j] && f[j] <= hi && mid < hi)
                w = (hi - f[j]) / (hi - mid);
            weights[i * bins + j] = static_cast<float>(w);
        }
    }
    // Bin 0 sits on the lower edge of band 0, where the slope is zero, so it would belong to no
    // band. A quarter of its neighbour's weight brings it in whenever bin 1 is in the band; the
    // top bin is treated alike.
    float& first = weights[0];
    if (first == 0.0f && bins > 1) first = weights[1] * 0.25f;
    float& last = weights[(numBands - 1) * bins + n];
    if (last == 0.0f && n >= 1) last = weights[(numBands - 1) * bins + n - 1] * 0.25f;

    binaryFilterbank.assign(weights.size(), 0.0f);
    numBandsPerFreq.assign(static_cast<std::size_t>(2 * bins), 0.0f);
    for (std::int64_t i = 0; i < numBands; ++i) {
        std::int64_t count = 0;
        for (std::int64_t j = 0; j < bins; ++j) {
            if (!(weights[i * bins + j] > 0.0f)) continue;
            binaryFilterbank[i * bins + j] = 1.0f;
            // Indices are appended band after band, so a bin shared by two bands appears twice and
            // its rows count 2 in numBandsPerFreq.
            freqIndices.push_back(static_cast<std::int32_t>(2 * j));
            freqIndices.push_back(static_cast<std::int32_t>(2 * j + 1));
            numBandsPerFreq[2 * j] += 1.0f;
            numBandsPerFreq[2 * j + 1] += 1.0f;
            ++count;
        }
        numFreqsPerBand.push_back(count);
        bandDims.push_back(4 * count);
    }
    totalGathered = static_cast<std::int64_t>(freqIndices.size());
}

std::vector<float> periodicHannWindow(std::int64_t length) {
    if (length < 0) std::abort();
    if (length == 0) return {};
    if (length == 1) return {0.0f};
    // Dividing by length, not length - 1, makes the window periodic: length 4 gives 0, 0.5, 1,
    // 0.5.
    const float factor = 6.2831855f / static_cast<float>(length);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        const float angle = static_cast<float>(i) * factor;
        window[i] = 0.5f * (1.0f - std::cos(angle));
    }
    return window;
}

}  // namespace tarvello
