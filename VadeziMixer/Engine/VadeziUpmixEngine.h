#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"
#include "VadeziMixer/Engine/VadeziSemanticEvidence.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"
#include "VadeziMixer/Engine/VadeziSourceAnalysis.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {

// Fixed per-bin phase rotations that decorrelate the surrounds fed from one
// ambient signal.
namespace VadeziDecorrelator {
inline constexpr int groupSize = 6;
struct Patterns {
    std::vector<double> sideLeft, sideRight, rearLeft, rearRight;
};
// ±π/2 per group of six bins, the signs drawn from SplitMix64.
std::vector<double> pattern(int bins, std::uint64_t seed);
Patterns phasePatterns(int bins, VadeziLayout layout);
}  // namespace VadeziDecorrelator

// Renders a stereo programme to 5.1 or 7.1 in a short-time Fourier loop.
namespace VadeziUpmixEngine {

inline constexpr const char* engineVersion = "1.13.0-adaptive-cal12";
inline constexpr int fftSize = VadeziProgramAnalyzer::fftSize;
inline constexpr int hopSize = VadeziProgramAnalyzer::hopSize;
inline constexpr double surroundCeiling = 0.4;
inline constexpr double adaptiveMusicWidthCeiling = 0.42;
inline constexpr double adaptiveMusicWidthHeadroomBaseThreshold = 0.385;
inline constexpr double adaptiveMusicWidthHeadroomAuthorityScale = 1.75;
inline constexpr double dialogueCeilingValue = 0.301511344577764;
// −0.3 dBFS as a sample value.
inline constexpr double coherentCeiling = 0.9660508789898133;

struct StyleBounds {
    double surroundTargetDB;
    double surroundCapDB;
    double centerMaximum;
    double lfeCapDB;
    double lfeTargetDB;
    static StyleBounds bounds(VadeziUpmixStyle style);
    friend bool operator==(const StyleBounds&, const StyleBounds&) = default;
};

// Ten slowly moving values that carry the programme's content into the gains.
struct AdaptiveControls {
    double center = 1;
    double surround = 1;
    double rear = 1;
    double lfeImpact = 1;
    double lfeMusic = 0;
    double highSurround = 1;
    double speech = 0;
    double music = 0;
    double action = 0;
    double ambience = 0;

    static const AdaptiveControls neutral;
    static AdaptiveControls target(const VadeziSemanticEvidence& evidence);
    // Each field toward the target with its own attack or release time.
    void smooth(const AdaptiveControls& target, double hopSeconds);
    friend bool operator==(const AdaptiveControls&, const AdaptiveControls&) = default;
};
inline const AdaptiveControls AdaptiveControls::neutral{};

double adaptivePositiveIntent(double x);
double adaptiveLocalSurroundGain(VadeziUpmixStyle style, const AdaptiveControls& controls);
double adaptiveSemanticRoomGain(const AdaptiveControls& controls);
double adaptiveMusicWidthEligibility(double baseShare, double stereoWidth, double frequencyHz, double transientAssist,
                                     const AdaptiveControls& controls);
double adaptiveMusicSideSurroundShare(double baseShare, double stereoWidth, double frequencyHz, double bandWeight,
                                      double transientAssist, const AdaptiveControls& controls);
bool adaptiveMusicSideTransferAllowed(bool directDialogueProtected, const AdaptiveControls& controls);
double adaptiveRearSplitAngle(double baseAngle, const AdaptiveControls& controls);
double adaptiveSustainedLFEGate(const AdaptiveControls& controls, double voiceDuck);
double adaptiveSustainedMusicLFEDrive(const AdaptiveControls& controls, double lowDrive, double voiceDuck);
double adaptiveMusicLFESubExtensionWeight(double frequencyHz, VadeziUpmixStyle style);
double dialogueCeiling(double centerAmount);
double anteiligerDialogDeckel(double share, double ceiling, double voiceDominance);
double lfeBaseGain(double targetDB);

// Per-bin masks of B bins of binHz each.
std::vector<double> centerBandWeighting(int bins, double binHz);
std::vector<double> lfeBandWindow(int bins, double binHz);
std::vector<double> speechBandMask(int bins, double binHz);

using ChannelBuffers = std::map<VadeziChannel, VadeziSignalBufferPtr>;
using ChannelViews = std::map<VadeziChannel, VadeziSignalView>;
using ReleasePages = std::function<void()>;

std::vector<VadeziChannel> frontChannels(VadeziLayout layout);
std::vector<VadeziChannel> surroundChannels(VadeziLayout layout);
std::vector<std::pair<VadeziChannel, std::optional<VadeziChannel>>> channelPairs(VadeziLayout layout);

// The render before the contour and the coherent gain.
// Whether a bin of one hop holds coherent, centred speech-band content, by the
// source's smoothed spectra: the cells the dialogue check measures.
bool isDialogueCell(double mask, double sll, double srr, double slr);

// The dialogue cells of every hop of a render (hop h covers source samples
// h · hop − N … h · hop − 1), found from the spectra the render steered, so
// that the quality control need not transform the source again.
struct VadeziDialogueCells {
    std::int64_t sourceCount = 0;
    std::int64_t hops = 0;
    int firstBin = 0, lastBin = -1;  // the speech band's bins; the others are never cells
    int wordsPerHop = 0;
    std::vector<std::uint64_t> words;

    VadeziDialogueCells() = default;
    VadeziDialogueCells(std::int64_t sourceCount, const std::vector<double>& speechMask);
    // Each hop is written by one thread at a time.
    void set(std::int64_t hop, int bin) {
        const int i = bin - firstBin;
        words[std::size_t(hop * wordsPerHop + i / 64)] |= std::uint64_t(1) << (i % 64);
    }
    // The cells of one hop in ascending order.
    void cellsOf(std::int64_t hop, std::vector<std::size_t>& bins) const;
};

struct VadeziPendingRender {
    VadeziLayout layout = VadeziLayout::fiveOne;
    double sampleRate = 48000;
    ChannelBuffers channels;
    double boundaryFadeMilliseconds = 0;
    std::shared_ptr<const VadeziDialogueCells> dialogueCells;

    ChannelViews channelViews() const;
    void discardResidentPages(bool synchronize = false) const;
};

struct VadeziMixeredProgramBuffers {
    VadeziLayout layout = VadeziLayout::fiveOne;
    double sampleRate = 48000;
    ChannelBuffers channels;
    double coherentGain = 1;
    double boundaryFadeMilliseconds = 0;
    ChannelBuffers preContourChannels;
    bool contourApplied = false;

    ChannelViews channelViews() const;
    void discardResidentPages(bool synchronize = false) const;
};

struct VadeziMixeredProgram {
    VadeziLayout layout = VadeziLayout::fiveOne;
    double sampleRate = 48000;
    std::map<VadeziChannel, std::vector<double>> channels;
    double coherentGain = 1;
    double boundaryFadeMilliseconds = 0;
    std::map<VadeziChannel, std::vector<double>> preContourChannels;
    bool contourApplied = false;
};

struct FinalizeResult {
    double coherentGain = 1;
    bool contourApplied = false;
};
// Applies the Leq(m) contour (LFE excepted) when enabled and finds the one
// gain that keeps every channel's peak at or below −0.3 dBFS; does not apply it.
FinalizeResult finalizeRender(VadeziPendingRender& pending, const VadeziUpmixConfiguration& configuration,
                              const ReleasePages& releaseResidentPages = {});
// The largest gain g with g · peak ≤ the coherent ceiling, 1 at most.
double coherentGainFor(double peak);

// Never raise a level; one gain for the whole programme.
void enforceLFECapInPlace(ChannelBuffers& channels, VadeziLayout layout, double sampleRate, double capDB);
void enforceSurroundCapInPlace(ChannelBuffers& channels, VadeziLayout layout, double capDB);

// One channel's half spectrum of one hop.
struct ChannelSpectrum {
    std::vector<double> re, im;
};

// What one hop's steering takes from the hops before it, so that its bins can
// be steered apart from theirs.
struct SteeringFrame {
    std::vector<double> pll, prr, plr;  // recursive spectra after this hop
    std::vector<double> sll, srr, slr;  // the same smoothed across bins
    double lfeRatio = 0, transientAssist = 0, voiceDuck = 0;
    AdaptiveControls controls = AdaptiveControls::neutral;
};

// Turns the left and right spectra of each hop into one spectrum per layout
// channel; keeps its smoothed statistics and controls from hop to hop.
class SpectralSteering {
public:
    SpectralSteering(const VadeziSourceAnalysis& analysis, const VadeziUpmixConfiguration& configuration,
                     const VadeziSemanticTimeline* timeline);
    ~SpectralSteering();
    // The frame covers source samples start − N … start − 1.
    void steer(std::int64_t hop, std::int64_t start, const double* lRe, const double* lIm, const double* rRe,
               const double* rIm);
    // steer() in steps: advance() carries the statistics on and must see the
    // hops in order; smooth() and shape() then finish that hop on any thread.
    void advance(std::int64_t hop, std::int64_t start, const double* lRe, const double* lIm, const double* rRe,
                 const double* rIm, SteeringFrame& frame);
    static void smooth(SteeringFrame& frame);
    void shape(const SteeringFrame& frame, const double* lRe, const double* lIm, const double* rRe, const double* rIm,
               std::vector<ChannelSpectrum>& channels) const;
    // In the layout's channel order.
    const std::vector<ChannelSpectrum>& output() const { return output_; }
    const AdaptiveControls& controls() const;
    bool adaptive() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<ChannelSpectrum> output_;
    SteeringFrame frame_;
};

// The transform, overlap-add and finishing of one render, apart from reading
// the source.
class RenderCore {
public:
    RenderCore(std::int64_t sampleCount, const VadeziSourceAnalysis& analysis,
               const VadeziUpmixConfiguration& configuration, const VadeziSemanticTimeline* timeline,
               const VadeziScratchAllocator& scratch);
    ~RenderCore();
    const std::vector<double>& window() const { return window_; }
    double* frameLeft() { return left_.data(); }
    double* frameRight() { return right_.data(); }
    // Transforms, steers and overlap-adds the frame starting at `start`; each frame fills the frame
    // buffers whole (zeros outside the source).
    void addFrame(std::int64_t hop, std::int64_t start);
    VadeziPendingRender finish(const std::function<bool()>& isCancelled);

private:
    // Renders the batch of `frames` slots from `from`.
    void renderBatch(std::size_t from, std::size_t frames);
    // Hands the gathered batch to the render thread (renders it here when alone).
    void dispatchBatch();
    // Waits for the batch the render thread holds; passes on its error.
    void awaitBatch();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<double> window_, left_, right_;
};

// Throws VadeziUpmixError (cancelled, or the allocator's errors). Both inputs hold n samples.
template <VadeziSignalReadable L, VadeziSignalReadable R>
VadeziPendingRender renderPending(const L& left, const R& right, const VadeziSourceAnalysis& analysis,
                                  const VadeziUpmixConfiguration& configuration,
                                  const std::optional<VadeziSemanticTimeline>& semanticTimeline,
                                  const VadeziScratchAllocator& scratch, const std::function<bool()>& isCancelled = {},
                                  const std::function<void(double)>& progress = {}) {
    const std::int64_t n = left.count;
    if (std::int64_t(right.count) != n) std::abort();
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    RenderCore core(n, analysis, configuration, semanticTimeline ? &*semanticTimeline : nullptr, scratch);
    const auto& w = core.window();
    const std::int64_t N = fftSize;
    const std::int64_t hops = std::max<std::int64_t>((n + N) / hopSize + 1, 1);
    std::int64_t h = 0;
    for (std::int64_t s = 0; s < n + N; s += hopSize) {
        if (h % 16 == 0 && cancelled()) throw VadeziUpmixError::cancelled();
        double* l = core.frameLeft();
        double* r = core.frameRight();
        const std::int64_t offset = s - N;
        const std::int64_t from = std::max<std::int64_t>(0, -offset), to = std::min<std::int64_t>(N, n - offset);
        std::fill(l, l + from, 0.0);
        std::fill(r, r + from, 0.0);
        for (std::int64_t m = from; m < to; ++m) {
            l[m] = w[std::size_t(m)] * double(left[offset + m]);
            r[m] = w[std::size_t(m)] * double(right[offset + m]);
        }
        std::fill(l + std::max(to, from), l + N, 0.0);
        std::fill(r + std::max(to, from), r + N, 0.0);
        core.addFrame(h, s);
        ++h;
        if (h % 32 == 0 && progress) progress(std::min(double(h) / double(hops), 1.0));
    }
    return core.finish(isCancelled);
}

// The render and its finishing in one call, never cancelled.
VadeziMixeredProgramBuffers renderBuffers(const VadeziSignalView& left, const VadeziSignalView& right,
                                          const VadeziSourceAnalysis& analysis,
                                          const VadeziUpmixConfiguration& configuration,
                                          const std::optional<VadeziSemanticTimeline>& semanticTimeline,
                                          const VadeziScratchAllocator& scratch,
                                          const std::function<void(double)>& progress = {});
// In memory; memory that cannot be had throws std::bad_alloc.
VadeziMixeredProgram render(const std::vector<double>& left, const std::vector<double>& right,
                            const VadeziSourceAnalysis& analysis, const VadeziUpmixConfiguration& configuration,
                            const std::optional<VadeziSemanticTimeline>& semanticTimeline,
                            const std::function<void(double)>& progress = {});

}  // namespace VadeziUpmixEngine

}  // namespace tarvello
