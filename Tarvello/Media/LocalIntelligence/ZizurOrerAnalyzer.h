#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarvello {

class LocalIntelligenceRuntime;
struct ClosedSecondsRange;
struct LocalAudioSemanticEvidence;
struct MediaTrack;
struct ZizurOrerAnalysis;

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


// MARK: beat grid and novelty (curves at `frameRate` frames a second)

struct BeatPeriodEstimate {
    double beatDuration = 0.5;  // seconds
    double confidence = 0;      // 0…1
};

// Autocorrelation tempo search between 60 and 180 beats a minute with octave
// correction, sub-frame peak and comb refinement; 0.5 s and 0 when the curve is too short.
BeatPeriodEstimate estimateBeatPeriod(const std::vector<float>& onset, double frameRate);
// The period (frames) within ±0.5 frame whose comb of beats collects the most onset.
double refinePeriod(const std::vector<float>& onset, double period);
// Where the beats of that period fall, in frames, normally 0 up to the period.
double beatPhase(const std::vector<float>& onset, double period);
// Which of the four beats (0…3) from `phase` starts the bar: onset plus bass rise.
int downbeatBeat(const std::vector<float>& onset, const std::vector<float>& low, double period, double phase);
// Section-change curve (0…1) comparing the 4 s before and after every frame.
std::vector<float> noveltyCurve(const std::vector<float>& energy, const std::vector<float>& low,
                                const std::vector<float>& mid, const std::vector<float>& onset, double frameRate);

struct BeatGrid {
    double beatDuration = 0.5;
    double firstDownbeat = 0;
    double gridConfidence = 0;
};
// Beat period, phase and downbeat together, as the analysis stores them.
BeatGrid beatGrid(const std::vector<float>& onset, const std::vector<float>& low, double frameRate);

// MARK: hook candidates and vocal phrases

// Up to three times, one second before the strongest bar starts that lie at
// least 4 s apart, strongest first.
std::vector<double> hookCandidateTimes(const std::vector<float>& energy, const std::vector<float>& onset,
                                       const std::vector<float>& novelty, double duration, double frameRate,
                                       double beatDuration, double firstDownbeat);
// Stretches where the middle band carries an unusually large, lively share of
// the energy; the evidence lowers the threshold where a voice is heard and
// raises it over plain instrumental music.
std::vector<ClosedSecondsRange> vocalPhrases(const std::vector<float>& mid, const std::vector<float>& energy,
                                             const std::vector<float>& midFlux,
                                             const std::vector<LocalAudioSemanticEvidence>& evidence, double frameRate);
// The semantic model's windows around the hook candidates, from the cache or
// the shared runtime under a local-intelligence slot; none when the model is
// missing, ships in shadow mode or fails. Throws CancellationError only.
std::optional<std::vector<LocalAudioSemanticEvidence>> hookEvidence(LocalIntelligenceRuntime& runtime,
                                                                    const std::filesystem::path& music,
                                                                    const std::vector<float>& samples,
                                                                    const std::vector<double>& candidates,
                                                                    const std::function<void(double)>& progress,
                                                                    std::stop_token stop = {});

// MARK: the run

// The whole analysis of a music file: decoded to 48 kHz mono on a media lane,
// measured, gridded and searched for vocal phrases (with the semantic model
// when `precise`). Progress values are fractions × progressScale and may come
// from worker threads. Throws ZizurOrerError, the media layer's loading error,
// or CancellationError while waiting for the semantic model.
ZizurOrerAnalysis analyze(const std::filesystem::path& url, bool precise, double progressScale,
                          const std::function<void(double)>& progress, std::stop_token stop = {});
// The track mixed to one channel at 48 kHz. Progress: 0.35 × share of `expectedFrames` read.
std::vector<float> readMonoSamples(const std::filesystem::path& url, const MediaTrack& track, double duration,
                                   double expectedFrames, const std::function<void(double)>& progress,
                                   std::stop_token stop = {});
// Samples to reserve for a reported duration: capped at 8 hours, plus 4096.
std::size_t reservedSampleCount(double duration);

}  // namespace ZizurOrerAnalyzer

}  // namespace tarvello
