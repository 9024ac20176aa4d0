#pragma once

#include <cstdint>
#include <vector>

namespace tarvello {

// Hyper-parameters of the mel-band network; the defaults are the vocal model's.
struct RoFormerConfiguration {
    std::int64_t dim = 384;
    std::int64_t depth = 6;
    std::int64_t heads = 8;
    std::int64_t dimHead = 64;
    std::int64_t numBands = 60;
    std::int64_t numStems = 1;
    std::int64_t ffMult = 4;
    std::int64_t mlpExpansionFactor = 4;
    std::int64_t maskEstimatorDepth = 2;
    bool skipConnection = false;
    std::int64_t nFFT = 2048;
    std::int64_t hopLength = 441;
    std::int64_t winLength = 2048;
    double sampleRate = 44100.0;
    std::int64_t gpuCacheLimit = 536870912;
    std::int64_t chunkSize = 352800;
    std::int64_t numOverlap = 2;

    static const RoFormerConfiguration& vocalModel();
    static const RoFormerConfiguration& fourStemModel();

    std::int64_t mlpHiddenDim() const { return dim * mlpExpansionFactor; }
    std::int64_t attentionInnerDim() const { return heads * dimHead; }
    std::int64_t ffInnerDim() const { return dim * ffMult; }
    std::int64_t frequencyBinCount() const { return nFFT / 2 + 1; }

    friend bool operator==(const RoFormerConfiguration&, const RoFormerConfiguration&) = default;
};

// Which STFT bins each mel band reads. Spectral rows stack the two channels:
// row 2k is bin k of channel 0, row 2k + 1 bin k of channel 1.
struct MelFilterbank {
    std::vector<float> binaryFilterbank;  // [numBands, F], row-major
    std::vector<std::int64_t> numFreqsPerBand;
    std::vector<std::int32_t> freqIndices;
    std::vector<float> numBandsPerFreq;  // 2F rows
    std::vector<std::int64_t> bandDims;
    std::int64_t totalGathered = 0;

    MelFilterbank(std::int64_t nFFT, std::int64_t numBands, double sampleRate);
};

// w[i] = 0.5 (1 - cos(2 pi i / N)) in single precision, without fused multiply-adds.
std::vector<float> periodicHannWindow(std::int64_t length);

}  // namespace tarvello
