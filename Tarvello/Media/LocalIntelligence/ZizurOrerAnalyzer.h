#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarvello {

// The one pass over a piece of music's samples (mono, 48 kHz): per frame of
// 2048 samples every 512 the total power, three band powers, positive spectral
// flux over all bins and over the middle band, and a 12-class pitch profile.
// Power values follow the packed real transform's convention of twice the
// plain DFT (four times its power).
namespace ZizurOrerAnalyzer {

// Half-open bin ranges.
struct BinRange {
    int begin = 0;
    int end = 0;
};

inline constexpr BinRange lowBins{1, 7};
inline constexpr BinRange midBins{13, 150};
inline constexpr BinRange highBins{256, 1024};

// Buffers of one analysis run: one value per frame, 12 per frame for chroma.
class FFTWorkspace {
public:
    // Nothing when the transform cannot be set up.
    static std::unique_ptr<FFTWorkspace> make(int capacity, int log2n, int half, double binWidth);
    ~FFTWorkspace();
    FFTWorkspace(const FFTWorkspace&) = delete;
    FFTWorkspace& operator=(const FFTWorkspace&) = delete;

    std::vector<float> energy, low, mid, high, flux, midFlux, chroma;
    std::vector<int> pitchClassOfBin;  // -1 for bins outside 55…5000 Hz
    int capacity = 0;
    int log2n = 0;
    int half = 0;
    void* plan = nullptr;  // the transform

private:
    FFTWorkspace() = default;
};

struct CancelFlag {
    void set();
    bool isSet() const;

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

// The Hann window of `length` points, normalized form: 0.5·(1 − cos(2πi/length)).
std::vector<float> hannWindow(int length);

// K = min(3 × cores, ceil(frames / 1024)) chunks of nearly equal size.
int chunkCount(int frameCount, int cores);

// Measures every frame into the workspace: `half` bins per frame, the band
// powers over the three half-open bin ranges (`lowBins`, `midBins` and
// `highBins` in the analysis), the chunks spread over `cores` threads (the
// machine's processors when 0). Throws ZizurOrerError::cancelled when stopped,
// ZizurOrerError::analysisFailed when the geometry does not fit; progress is
// called from the worker threads with 0.35 + 0.3 × finished chunks / chunks.
void computeFrameFeatures(FFTWorkspace& workspace, const std::vector<float>& samples, int frameCount, int half,
                          BinRange lowRange, BinRange midRange, BinRange highRange, const std::vector<float>& window,
                          const std::function<void(double)>& progress, std::stop_token stop = {}, int cores = 0);

// Centred moving average over `window` values; padded with the first and last full average.
std::vector<float> movingAverage(const std::vector<float>& x, int window);
// Scaled so that the largest value is 1; unchanged when that is not above 0.
std::vector<float> normalizedToPeak(const std::vector<float>& x);

}  // namespace ZizurOrerAnalyzer

}  // namespace tarvello
