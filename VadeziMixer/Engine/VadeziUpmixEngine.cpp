/*
 * Renders a stereo source into the channels of a surround layout through a windowed short-time
 * transform. Frames given to addFrame gather in batches; a batch is transformed, its steering
 * statistics are advanced in frame order, its bins are shaped into channel spectra and the inverse
 * transforms are overlap-added. Then finish normalizes the sums, fades the edges and enforces
 * level caps, and finalizeRender may apply a contour and derives one gain for the whole program.
 * Statistics and output sums carry over from batch to batch, so batches must render one at a time
 * in gathering order. With a processor budget of two or more, one batch renders on its own thread
 * while the caller gathers the next.
 */
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "VadeziMixer/Engine/VadeziBandEnergy.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/WorkerCrew.h"
#include "VadeziMixer/Engine/VadeziLeqMContour.h"
#include "VadeziMixer/Engine/VadeziMath.h"

namespace tarvello {

namespace VadeziDecorrelator {

// Draws one sign per group of groupSize bins from a splitmix64 sequence, so a seed gives the same
// pattern in every run. The lowest bit of the mixed word selects +π/2 or −π/2, a quarter turn that
// changes a bin's phase but not its magnitude. The unsigned arithmetic is meant to wrap.
std::vector<double> pattern(int bins, std::uint64_t seed) {
    if (bins < 0) std::abort();
    constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
    std::uint64_t state = seed * golden;
    std::vector<double> angles(static_cast<std::size_t>(bins));
    for (int start = 0; start < bins; start += groupSize) {
        state += golden;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        const double angle = ((z & 1u) == 0 ? 1.0 : -1.0) * M_PI * 0.5;
        // The last group is cut short when `bins` is not a multiple of groupSize.
        for (int k = start; k < std::min(bins, start + groupSize); ++k) angles[std::size_t(k)] = angle;
    }
    return angles;
}

// The layout has no influence, so a feed keeps its pattern in both layouts. The generator's start
// state is the seed times its step, so the next higher seed yields the same sign sequence moved by
// one group.
Patterns phasePatterns(int bins, VadeziLayout) {
    return {pattern(bins, 388817), pattern(bins, 388818), pattern(bins, 388819), pattern(bins, 388820)};
}

}  // namespace VadeziDecorrelator

namespace VadeziUpmixEngine {

namespace {

double upmixClamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
// Maps NaN to 0. Plain upmixClamp lets NaN through, because std::max and std::min return their
// first argument when the comparison is false.
double upmixClamp01(double v) { return std::isnan(v) ? 0.0 : upmixClamp(v, 0.0, 1.0); }
double intentOf(double x) { return adaptivePositiveIntent(x); }

}  // namespace

// The numbers fill the fields by position, so reordering the members of StyleBounds would silently
// change what they mean.
StyleBounds StyleBounds::bounds(VadeziUpmixStyle style) {
    if (style == VadeziUpmixStyle::cinematic) return {-7.5, -6, 0.8, -6, -9};
    return {-12.5, -9, 0.55, -10, -13};
}

// Turns evidence into a strength from 0 to 1: exactly 0 up to 0.03 and for NaN, then the curve a(2
// − a), which climbs quickly and flattens towards 1. For x = 0.515, a is 0.5 and the result 0.75.
// The exact zero matters, since adaptiveMusicSideTransferAllowed compares with 0.
double adaptivePositiveIntent(double x) {
    if (std::isnan(x) || x <= 0.03) return 0;
    const double y = std::min(x, 1.0);
    const double a = upmixClamp01((y - 0.03) / 0.97);
    return a * (2 - a);
}

// Maps one moment of evidence to control targets. Without evidence center, surround, rear and
// highSurround are 1, lfeImpact is 0.08 and lfeMusic 0. With speech alone at 1, center reaches its
// limit of 1.2 while surround falls to 0.52, rear to 0.5 and lfeImpact to 0.04, so dialogue pulls
// the mix to the front.
AdaptiveControls AdaptiveControls::target(const VadeziSemanticEvidence& e) {
    double m = std::max(e.music, 0.82 * e.singing);
    // The negated test also catches NaN, which `m < 0` would let through.
    if (!(m >= 0)) m = 0;
    const double I = intentOf(m);
    const double s = upmixClamp01(e.speech);
    const double mu = std::min(m, 1.0);
    const double a = upmixClamp01(e.ambience);
    // Percussion counts as an effect only as far as speech and music do not account for it:
    // percussion of 1 under full music and no speech contributes 0.18.
    const double p = (1 - 0.45 * s) * e.percussion * (1 - 0.82 * mu);
    const double x = upmixClamp01(std::max(e.effects, p));
    const double t = 0.06 * x;
    AdaptiveControls c;
    c.center = upmixClamp(1 + 0.22 * s - 0.3 * mu * (1 - 0.75 * s) - 0.16 * a - (1 - s) * t, 0.42, 1.2);
    c.surround = upmixClamp(1 + 0.92 * a + 0.58 * mu + 0.78 * x - 0.58 * s, 0.52, 2.15);
    c.rear = upmixClamp(1 + 1.08 * a + 0.34 * mu + 0.92 * x - 0.52 * s, 0.5, 2.3);
    c.lfeImpact = upmixClamp(0.08 + 2 * x - 0.72 * s, 0.04, 2.15);
    // Speech suppresses the music feed steeply: at s = 0.5 the power leaves about 0.165 of it. The
    // clamp of s to 1 keeps the base from going negative, where a fractional power would give NaN.
    c.lfeMusic = upmixClamp((0.88 + 0.12 * e.singing) * 1.75 * I * std::pow(1 - s, 2.6), 0, 1.75);
    c.highSurround = upmixClamp(1 + 0.12 * mu + t + 0.18 * a - 0.28 * s, 0.7, 1.28);
    c.speech = s;
    c.music = mu;
    c.action = x;
    c.ambience = a;
    return c;
}

// Moves each control one hop towards its target. The step 1 − exp(−h/τ) follows the hop's length,
// so a control covers about 63 % of a jump in τ seconds whatever the hop size or sample rate.
// Rising values use the attack time and falling ones the release; a zero or negative hop leaves
// the controls as they are.
void AdaptiveControls::smooth(const AdaptiveControls& target, double hopSeconds) {
    const double h = hopSeconds < 0 ? 0 : hopSeconds;
    const auto move = [h](double& c, double g, double attack, double release) {
        const double tau = g > c ? attack : release;
        c += (g - c) * (1 - std::exp(-h / tau));
    };
    move(center, target.center, 0.16, 0.48);
    move(surround, target.surround, 0.32, 0.72);
    move(rear, target.rear, 0.38, 0.82);
    // lfeImpact has the shortest times of the ten and can follow single hits, while lfeMusic has
    // the longest attack, so brief music evidence hardly lifts it.
    move(lfeImpact, target.lfeImpact, 0.045, 0.18);
    move(lfeMusic, target.lfeMusic, 0.55, 0.70);
    move(highSurround, target.highSurround, 0.40, 0.80);
    move(speech, target.speech, 0.10, 0.42);
    move(music, target.music, 0.34, 0.58);
    move(action, target.action, 0.08, 0.30);
    move(ambience, target.ambience, 0.45, 0.95);
}

// Surround gain taken from the semantic controls alone, which shape sets against the gain derived
// from the source's ambience. The inner floor gives 0.25 · 0.2 = 0.05 for natural and 0.36 · 0.2 =
// 0.072 for cinematic, so the outer floor of 0.06 takes effect only for natural.
double adaptiveLocalSurroundGain(VadeziUpmixStyle style, const AdaptiveControls& c) {
    const double k = style == VadeziUpmixStyle::cinematic ? 0.36 : 0.25;
    return std::max(k * std::max(0.6 + 1.02 * intentOf(c.music) + 1.92 * intentOf(c.action) +
                                     1.36 * intentOf(c.ambience) - 0.52 * c.speech,
                                 0.2),
                    0.06);
}

// Extra surround gain, 1 without evidence. Speech weakens all three contributions, music most
// steeply. Full music without speech would give 2.58 and is held at 2.55.
double adaptiveSemanticRoomGain(const AdaptiveControls& c) {
    const double s = upmixClamp01(c.speech);
    return upmixClamp(1 + 1.58 * intentOf(c.music) * std::pow(1 - s, 1.45) +
                          1.35 * intentOf(c.action) * std::max(1 - 0.35 * s, 0.0) +
                          0.72 * intentOf(c.ambience) * std::max(1 - 0.5 * s, 0.0),
                      0.9, 2.55);
}

// Raises the ambient share of a wide musical bin by closing part d of its distance to 1: a share
// of 0.3 with d = 0.5 becomes 0.65. The result is then capped at 0.72; the early exit returns the
// clamped share without that cap.
double adaptiveMusicWidthEligibility(double baseShare, double stereoWidth, double f, double transientAssist,
                                     const AdaptiveControls& c) {
    const double share = upmixClamp01(baseShare);
    // Written as negations so that a NaN width or frequency also takes the early exit.
    if (!(stereoWidth > 0) || !(f >= 120)) return share;
    const double w = std::min(stereoWidth, 1.0);
    double fw;
    // The frequency weight rises from 0 at 120 Hz to 1 at 300 Hz, stays there to 8 kHz and falls
    // to 0.45 at 14 kHz. The pieces meet at their borders, so neighbouring bins do not jump; keep
    // that when moving a corner.
    if (f < 300) fw = (f - 120) / 180;
    else if (f <= 8000) fw = 1;
    else if (f < 14000) fw = 1 - 0.55 * (f - 8000) / 6000;
    else fw = 0.45;
    const double tf = transientAssist >= 0 ? 1 - 0.58 * std::min(transientAssist, 1.0) : 1;
    const double d = tf * fw * w * 1.55 * intentOf(c.music) * std::pow(1 - upmixClamp01(c.speech), 2.15);
    const double raised = share + (1 - share) * (d >= 0 ? std::min(d, 0.82) : 0);
    return std::min(raised, 0.72);
}

// Decides how much of the side signal, L − R, goes to the surrounds when music is wide and speech
// is low. shape passes the power-weighted surround share as the base and uses the result only when
// it exceeds that base.
double adaptiveMusicSideSurroundShare(double baseShare, double stereoWidth, double f, double bandWeight,
                                      double transientAssist, const AdaptiveControls& c) {
    const double share = upmixClamp(baseShare, 0, surroundCeiling);
    const double s = upmixClamp01(c.speech);
    const double im = intentOf(c.music);
    // NaN speech needs its own test, because the clamp above has already turned it into s = 0,
    // which would read as no speech.
    if (!(stereoWidth > 0.005) || !(f >= 120) || !(im > 0) || !(s < 0.35) || std::isnan(c.speech)) return share;
    const double w = std::min(stereoWidth, 1.0);
    // Fades the effect in between widths of 0.005 and 0.04, so a nearly mono bin does not switch
    // on abruptly.
    const double ramp = upmixClamp01((w - 0.005) / 0.035);
    const double d = upmixClamp01(bandWeight) * ramp * 1.68 * im * std::pow(1 - s, 2.35);
    const double tf = transientAssist >= 0 ? 1 - 0.2 * std::min(transientAssist, 1.0) : 1;
    // With some speech, or a small base share, the target is 0.32: a base of 0.2 with tf · d = 0.5
    // becomes 0.26. Otherwise the share may climb towards adaptiveMusicWidthCeiling, with d scaled
    // by the authority factor before it is clamped.
    if (s >= 0.12 || share < adaptiveMusicWidthHeadroomBaseThreshold)
        return std::min(share + std::max(0.32 - share, 0.0) * upmixClamp01(tf * d), surroundCeiling);
    return std::min(share + std::max(adaptiveMusicWidthCeiling - share, 0.0) * tf *
                                upmixClamp01(adaptiveMusicWidthHeadroomAuthorityScale * d),
                    adaptiveMusicWidthCeiling);
}

// The limit of 0.35 is the one at which adaptiveMusicSideSurroundShare gives up, so keep the two
// equal. Bins that shape has marked as dialogue need speech below the stricter 0.12.
bool adaptiveMusicSideTransferAllowed(bool directDialogueProtected, const AdaptiveControls& c) {
    if (intentOf(c.music) == 0) return false;
    const double s = upmixClamp01(c.speech);
    return directDialogueProtected ? s < 0.12 : s < 0.35;
}

// Returns the angle in radians that shape uses to divide surround signal: its cosine goes to the
// sides and its sine to the rears, so a larger angle sends more to the back. The upper limit is
// π/2 − 0.05 and the lower 0.08, so neither pair is ever emptied completely.
double adaptiveRearSplitAngle(double baseAngle, const AdaptiveControls& c) {
    const double s = upmixClamp01(c.speech);
    const double m = 0.56 * (c.rear - 1) + 0.1 * intentOf(c.music) + 0.34 * intentOf(c.action) +
                     0.26 * intentOf(c.ambience) - 0.18 * s;
    // NaN controls take the lowest offset, the one that keeps the signal furthest forward.
    const double o = std::isnan(m) ? -0.22 : upmixClamp(m, -0.22, 0.72);
    return std::min(std::max(baseAngle + o, 0.08), 1.5207963267948965);
}

// Closes the sustained LFE under speech, down to 0 at s = 1. The second factor keeps a small
// floor: with s = 0 and voiceDuck = 0 the gate is still 0.16, so centred content that merely
// resembles a voice does not mute music bass entirely.
double adaptiveSustainedLFEGate(const AdaptiveControls& c, double voiceDuck) {
    const double s = upmixClamp01(c.speech);
    return std::pow(1 - s, 2.4) * std::max(upmixClamp01(voiceDuck), 0.16 * (1 - s) * (1 - s));
}

// The drive factor runs from 0.72 without low drive through 1 at a lowDrive of 1 to 1.07 at its
// limit of 1.25. shape computes the same product inline from values it prepares once per frame, so
// a change here must be made there too.
double adaptiveSustainedMusicLFEDrive(const AdaptiveControls& c, double lowDrive, double voiceDuck) {
    const double drive = lowDrive >= 0 ? 0.72 + 0.28 * std::min(lowDrive, 1.25) : 0.72;
    return drive * c.lfeMusic * adaptiveSustainedLFEGate(c, voiceDuck);
}

// Weights music bass fully up to 45 Hz and less above. At 90 Hz natural gives about 0.22, while
// cinematic would give 0.379 and is lifted to its floor of 0.38. The early return also keeps f = 0
// out of the division. The constants are repeated in State as rollExponent and rollFloor.
double adaptiveMusicLFESubExtensionWeight(double f, VadeziUpmixStyle style) {
    if (std::isnan(f) || f <= 45) return 1;
    const bool cinematic = style == VadeziUpmixStyle::cinematic;
    return std::max(std::pow(45 / f, cinematic ? 1.4 : 2.2), cinematic ? 0.38 : 0.18);
}

// Largest surround gain that keeps a centred signal's surround power 10 dB below its front power,
// given centre gain c. With surround gain v the fronts hold (1 − v²)(c² + (1 − c)²); solving for a
// tenth of that gives sqrt(z / (z + 1)), and 0.97 leaves a small margin. For c from 0 to 1 the
// ceiling lies between about 0.21 and 0.29.
double dialogueCeiling(double c) {
    const double z = 0.1 * std::max(c * c + (1 - c) * (1 - c), 0.5);
    return 0.97 * std::sqrt(z / (z + 1));
}

// Blends between the untouched share and the capped one; from a dominance of 0.5 the cap applies
// in full. A share of 0.6 with ceiling 0.2 and dominance 0.25 gives u = 0.5 and so 0.4. A share
// already under the ceiling comes back unchanged.
double anteiligerDialogDeckel(double share, double ceiling, double voiceDominance) {
    const double u = std::min(2 * voiceDominance, 1.0);
    return u * std::min(share, ceiling) + (1 - u) * share;
}

// Divides by 20 because the result is an amplitude factor: −6 dB gives about 0.5.
double lfeBaseGain(double targetDB) { return std::pow(10.0, targetDB / 20); }

// Weights how much of a bin may move to the centre. Below 70 Hz nothing does, so that bass stays
// in left and right; the weight is full from 160 Hz to 9 kHz and drops to 0.45 at 16 kHz.
std::vector<double> centerBandWeighting(int bins, double binHz) {
    if (bins < 0) std::abort();
    std::vector<double> weights(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        const double f = k * binHz;
        double base = f <= 70 ? 0 : f < 160 ? (f - 70) / 90 : 1;
        if (f > 9000) base *= 1 - 0.55 * std::min((f - 9000) / 7000, 1.0);
        weights[std::size_t(k)] = base;
    }
    return weights;
}

// Passes up to 100 Hz and closes along a raised cosine to 0 at 120 Hz; at 110 Hz the weight is
// 0.5. shape and advance skip bins whose weight is 0.
std::vector<double> lfeBandWindow(int bins, double binHz) {
    if (bins < 0) std::abort();
    std::vector<double> weights(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        const double f = k * binHz;
        weights[std::size_t(k)] = f <= 100 ? 1 : f < 120 ? 0.5 + 0.5 * std::cos(M_PI * (f - 100) / 20) : 0;
    }
    return weights;
}

std::vector<double> speechBandMask(int bins, double binHz) {
    if (bins < 0) std::abort();
    const double low = VadeziProgramAnalyzer::speechBand.low, high = VadeziProgramAnalyzer::speechBand.high;
    std::vector<double> weights(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        const double f = k * binHz;
        double m = 0;
        if (f >= low && f <= high) m = 1;
        else if (f > low / 2 && f < low) m = (f - low / 2) / (low / 2);
        else if (f > high && f < 1.5 * high) m = 1 - (f - high) / (high / 2);
        weights[std::size_t(k)] = m;
    }
    return weights;
}

// Leaves out the LFE, so the surround cap compares the surrounds with left, right and center
// alone.
std::vector<VadeziChannel> frontChannels(VadeziLayout) {
    return {VadeziChannel::left, VadeziChannel::right, VadeziChannel::center};
}

// The order matters to enforceSurroundCapInPlace, which places these channels first in its list of
// measurements.
std::vector<VadeziChannel> surroundChannels(VadeziLayout layout) {
    if (layout == VadeziLayout::sevenOne)
        return {VadeziChannel::leftSideSurround, VadeziChannel::rightSideSurround, VadeziChannel::leftRearSurround,
                VadeziChannel::rightRearSurround};
    return {VadeziChannel::leftSideSurround, VadeziChannel::rightSideSurround};
}

// Two real channels share one complex inverse transform: the first comes back as the real part and
// the second as the imaginary part. A channel may appear in one pair only, because renderBatch
// gives each pair to a separate worker that adds into the channel's buffer without a lock.
std::vector<std::pair<VadeziChannel, std::optional<VadeziChannel>>> channelPairs(VadeziLayout layout) {
    std::vector<std::pair<VadeziChannel, std::optional<VadeziChannel>>> pairs{
        {VadeziChannel::left, VadeziChannel::right},
        {VadeziChannel::center, VadeziChannel::lfe},
        {VadeziChannel::leftSideSurround, VadeziChannel::rightSideSurround}};
    if (layout == VadeziLayout::sevenOne) pairs.push_back({VadeziChannel::leftRearSurround, VadeziChannel::rightRearSurround});
    return pairs;
}

namespace {
// The views do not own their samples, so the buffers must outlive the returned map.
ChannelViews viewsOf(const ChannelBuffers& channels) {
    ChannelViews views;
    for (const auto& [channel, buffer] : channels) views.emplace(channel, VadeziSignalView(buffer));
    return views;
}
void discardAll(const ChannelBuffers& channels, bool synchronize) {
    for (const auto& entry : channels)
        if (entry.second) entry.second->discardResidentPages(synchronize);
}
}  // namespace

ChannelViews VadeziPendingRender::channelViews() const { return viewsOf(channels); }
void VadeziPendingRender::discardResidentPages(bool synchronize) const { discardAll(channels, synchronize); }
ChannelViews VadeziMixeredProgramBuffers::channelViews() const { return viewsOf(channels); }
void VadeziMixeredProgramBuffers::discardResidentPages(bool synchronize) const { discardAll(channels, synchronize); }

// Returns 1 when the peak does not exceed the ceiling, and for NaN as well, since the comparison
// is negated.
double coherentGainFor(double peak) {
    if (!(peak > coherentCeiling)) return 1;
    // The rounded quotient can lie slightly too high, so that g · peak lands just above the
    // ceiling. The loop steps down one representable number at a time until the product fits.
    double g = coherentCeiling / peak;
    while (g * peak > coherentCeiling) g = std::nextafter(g, 0.0);
    return g;
}

// Applies the optional contour in place to the channels other than the LFE, then measures the peak
// over all channels, LFE included. The peak has to come last because the contour changes levels.
// One gain from the loudest channel serves the whole program and so preserves the balance between
// channels; it is returned, not applied to the samples.
FinalizeResult finalizeRender(VadeziPendingRender& pending, const VadeziUpmixConfiguration& configuration,
                              const ReleasePages& releaseResidentPages) {
    const auto release = [&] {
        if (releaseResidentPages) releaseResidentPages();
    };
    const auto& order = tarvello::channels(pending.layout);
    if (configuration.leqMContourEnabled) {
        VadeziLeqMContour contour(pending.sampleRate);
        for (VadeziChannel channel : order) {
            // The LFE skips the contour but still counts in the peak below.
            if (channel == VadeziChannel::lfe) continue;
            const auto found = pending.channels.find(channel);
            if (found == pending.channels.end() || !found->second) continue;
            contour.applyInPlace(found->second->samples(), releaseResidentPages);
            release();
        }
    }
    double largest = 0;
    for (VadeziChannel channel : order) {
        const auto found = pending.channels.find(channel);
        if (found == pending.channels.end()) continue;
        largest = std::max(largest, VadeziMath::peak(VadeziSignalView(found->second), releaseResidentPages));
        release();
    }
    return {coherentGainFor(largest), configuration.leqMContourEnabled};
}

namespace {

// The buffer must not be null; both caps check that before calling.
void scaleInPlace(const VadeziSignalBufferPtr& buffer, double gain) {
    for (double& x : buffer->samples()) x *= gain;
    buffer->discardResidentPages(true);
}

// Captures a copy of the pointer, so the buffer stays alive as long as the callback does.
VadeziMath::ReleasePages releaseOf(const VadeziSignalBufferPtr& buffer) {
    return [buffer] { buffer->discardResidentPages(true); };
}

double lowEnergyOf(const VadeziSignalBufferPtr& buffer, double sampleRate) {
    return VadeziQC::lowFrequencyEnergy({VadeziSignalView(buffer)}, sampleRate, {}, releaseOf(buffer));
}

// Each channel's measure side by side, whole on one thread; 0 for a missing channel.
std::vector<double> measuredSideBySide(const ChannelBuffers& channels, const std::vector<VadeziChannel>& list,
                                       const std::function<double(const VadeziSignalBufferPtr&)>& measure) {
    std::vector<double> values(list.size(), 0.0);
    std::vector<std::function<void()>> pieces;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto found = channels.find(list[i]);
        if (found != channels.end() && found->second)
            pieces.push_back([&values, &measure, i, buffer = found->second] { values[i] = measure(buffer); });
    }
    // The pieces refer to the local `values` and `measure`, so they must have finished before this
    // function returns. Each writes its own element of a vector sized beforehand, which is why no
    // lock is needed.
    VadeziSideBySide::run(pieces);
    return values;
}

}  // namespace

// Turns the LFE down when its low-frequency energy, relative to the sum of left, right and center,
// exceeds the cap; it never turns it up. With a ratio of −4 dB and a cap of −6 dB the gain is
// 10^(−2/20), about 0.79. If the LFE or the fronts are silent the ratio has no useful value and
// the LFE stays as it is.
void enforceLFECapInPlace(ChannelBuffers& channels, VadeziLayout, double sampleRate, double capDB) {
    const double floor = VadeziMath::silenceFloor;
    const auto lfe = channels.find(VadeziChannel::lfe);
    if (lfe == channels.end() || !lfe->second || lfe->second->count() == 0) return;
    const auto low = measuredSideBySide(
        channels, {VadeziChannel::lfe, VadeziChannel::left, VadeziChannel::right, VadeziChannel::center},
        [sampleRate](const VadeziSignalBufferPtr& buffer) { return lowEnergyOf(buffer, sampleRate); });
    // The list above starts with the LFE; the entries from 1 on are the fronts.
    const double lfeEnergy = low[0];
    if (!(lfeEnergy > floor)) return;
    double front = 0;
    for (std::size_t i = 1; i < low.size(); ++i) front += low[i];
    if (!(front > floor)) return;
    const double ratio = 10 * std::log10(lfeEnergy / front);
    if (!(ratio > capDB)) return;
    scaleInPlace(lfe->second, std::pow(10.0, (capDB - ratio) / 20));
}

// Compares the summed energy of the surrounds with that of the fronts and, above the cap, scales
// the surrounds by one common gain, which keeps the balance among them. Silence on either side
// leaves them unchanged.
void enforceSurroundCapInPlace(ChannelBuffers& channels, VadeziLayout layout, double capDB) {
    const double floor = VadeziMath::silenceFloor;
    const auto surrounds = surroundChannels(layout);
    const auto fronts = frontChannels(layout);
    std::vector<VadeziChannel> list = surrounds;
    list.insert(list.end(), fronts.begin(), fronts.end());
    const auto energies = measuredSideBySide(channels, list, [](const VadeziSignalBufferPtr& buffer) {
        return VadeziMath::energy(VadeziSignalView(buffer), releaseOf(buffer));
    });
    // Summed in the groups' order.
    double surround = 0, front = 0;
    for (std::size_t i = 0; i < surrounds.size(); ++i) surround += energies[i];
    // The fronts follow the surrounds in `list`, so their energies begin at surrounds.size().
    for (std::size_t i = surrounds.size(); i < list.size(); ++i) front += energies[i];
    if (!(front > floor) || !(surround > floor)) return;
    const double ratio = 10 * std::log10(surround / front);
    if (!(ratio > capDB)) return;
    const double gain = std::pow(10.0, (capDB - ratio) / 20);
    for (VadeziChannel channel : surrounds) {
        const auto found = channels.find(channel);
        if (found != channels.end() && found->second) scaleInPlace(found->second, gain);
    }
}

// ---- spectral steering ----

struct SpectralSteering::State {
    // Settings and tables that the constructor fills once, together with the running statistics
    // that advance updates. shape only reads from here, which lets several frames be shaped at the
    // same time.
    VadeziUpmixStyle style;
    VadeziLayout layout;
    StyleBounds bounds;
    bool adaptive = false;
    // Not owned: the timeline must outlive the steering. Null unless adaptive is true.
    const VadeziSemanticTimeline* timeline = nullptr;
    VadeziProgramConfidence confidence;
    int bins = 0;
    double binHz = 0, sampleRate = 0, a = 0;
    // Derived once from the source analysis. cA and wI serve the parametric mode only, while gS
    // and gL enter both modes.
    double gS = 0, cA = 0, wI = 0, gL = 0;
    double rollExponent = 2.2, rollFloor = 0.18;
    std::vector<double> shape, centerWeight, lfeWindow, speechMask;
    std::vector<double> cos1, sin1, cos2, sin2, cos3, sin3, cos4, sin4;
    // Running averages that start at 0 and carry over from frame to frame.
    double lfeSmoothed = 0, broadSmoothed = 0, speechShare = 0;
    AdaptiveControls controls = AdaptiveControls::neutral;
    std::vector<double> pll, prr, plr;
    // Indices into the output of each channel, or −1 when the layout lacks it.
    int iL = -1, iR = -1, iC = -1, iLFE = -1, iLs = -1, iRs = -1, iLr = -1, iRr = -1;
};

SpectralSteering::SpectralSteering(const VadeziSourceAnalysis& analysis, const VadeziUpmixConfiguration& configuration,
                                   const VadeziSemanticTimeline* timeline)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.style = configuration.style;
    st.layout = configuration.layout;
    st.bounds = StyleBounds::bounds(configuration.style);
    // Adaptive steering needs the setting as well as a timeline with content. If either is
    // missing, the render falls back to parametric steering without an error.
    st.adaptive = configuration.analysisQuality == VadeziAnalysisQuality::adaptive && timeline && !timeline->isEmpty();
    st.timeline = st.adaptive ? timeline : nullptr;
    st.confidence = analysis.confidence;
    st.bins = fftSize / 2 + 1;
    st.sampleRate = analysis.sampleRate;
    st.binHz = analysis.sampleRate / fftSize;
    // Weight of the past in the recursive spectra, derived from the hop's duration so that the
    // smoothing time in seconds does not depend on the sample rate.
    st.a = std::exp(-double(hopSize) / (analysis.sampleRate * VadeziProgramAnalyzer::smoothingSeconds));
    const double eps = VadeziMath::silenceFloor;
    const auto& conf = st.confidence;
    const double t = std::pow(10.0, st.bounds.surroundTargetDB / 10);
    const double P = std::max(analysis.primaryEnergy, 0.0);
    const double A = std::max(analysis.ambientEnergy, eps);
    const double S = std::max(analysis.shapedAmbientEnergy, 0.0);
    // Solves g²S = t(P + A − g²S): the surrounds should reach t times the energy left in the
    // fronts. A −10 dB target means t = 0.1, so they receive 1/11 of the total. When there is
    // hardly any shaped ambience the gain is 0, because dividing by a tiny S would magnify noise.
    double g2 = S > (P + A) * 1e-4 ? t * (P + A) / ((t + 1) * S) : 0;
    // Ambience raises the power gain and voice lowers it, but to no less than a quarter; the
    // amplitude gain is then limited to 4.
    g2 *= std::max(1 + 0.35 * conf.ambience - 0.45 * conf.voice, 0.25);
    st.gS = std::min(std::sqrt(std::max(g2, 0.0)), 4.0);
    st.cA = upmixClamp(st.bounds.centerMaximum *
                           (0.55 + 0.45 * conf.voice + 0.2 * conf.fullMix - 0.25 * conf.music - 0.3 * conf.ambience),
                       0, st.bounds.centerMaximum);
    st.wI = 0.1 * conf.ambience + 0.15 * conf.music + 0.85 * conf.effects + 0.35 * conf.fullMix;
    st.gL = lfeBaseGain(st.bounds.lfeTargetDB);
    if (configuration.style == VadeziUpmixStyle::cinematic) {
        st.rollExponent = 1.4;
        st.rollFloor = 0.38;
    }
    st.shape = VadeziProgramAnalyzer::surroundBandShape(st.bins, st.binHz);
    st.centerWeight = centerBandWeighting(st.bins, st.binHz);
    st.lfeWindow = lfeBandWindow(st.bins, st.binHz);
    st.speechMask = speechBandMask(st.bins, st.binHz);
    const auto patterns = VadeziDecorrelator::phasePatterns(st.bins, configuration.layout);
    // Appends to its outputs, so it must run once per pair of vectors. Sines and cosines are
    // prepared here because shape needs them for every audible bin of every frame.
    const auto trig = [](const std::vector<double>& angles, std::vector<double>& c, std::vector<double>& s) {
        for (double phi : angles) {
            c.push_back(std::cos(phi));
            s.push_back(std::sin(phi));
        }
    };
    trig(patterns.sideLeft, st.cos1, st.sin1);
    trig(patterns.sideRight, st.cos2, st.sin2);
    trig(patterns.rearLeft, st.cos3, st.sin3);
    trig(patterns.rearRight, st.cos4, st.sin4);
    for (auto* v : {&st.pll, &st.prr, &st.plr}) v->assign(std::size_t(st.bins), 0.0);
    const auto& order = tarvello::channels(configuration.layout);
    // shape sizes its output after this vector, so the channel order fixed here is the order of
    // all shaped spectra.
    output_.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        output_[i].re.assign(std::size_t(st.bins), 0.0);
        output_[i].im.assign(std::size_t(st.bins), 0.0);
        // Records where each channel sits in the output. Every channel a layout can contain needs
        // a case, because the pointer is written through right after the switch.
        int* slot = nullptr;
        switch (order[i]) {
            case VadeziChannel::left: slot = &st.iL; break;
            case VadeziChannel::right: slot = &st.iR; break;
            case VadeziChannel::center: slot = &st.iC; break;
            case VadeziChannel::lfe: slot = &st.iLFE; break;
            case VadeziChannel::leftSideSurround: slot = &st.iLs; break;
            case VadeziChannel::rightSideSurround: slot = &st.iRs; break;
            case VadeziChannel::leftRearSurround: slot = &st.iLr; break;
            case VadeziChannel::rightRearSurround: slot = &st.iRr; break;
        }
        *slot = int(i);
    }
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
SpectralSteering::~SpectralSteering() = default;

const AdaptiveControls& SpectralSteering::controls() const { return state_->controls; }
bool SpectralSteering::adaptive() const { return state_->adaptive; }

// Runs the three steps for a single frame with the object's own buffers. renderBatch calls the
// same steps separately so that smooth and shape can run in parallel.
void SpectralSteering::steer(std::int64_t h, std::int64_t start, const double* lRe, const double* lIm,
                             const double* rRe, const double* rIm) {
    advance(h, start, lRe, lIm, rRe, rIm, frame_);
    smooth(frame_);
    shape(frame_, lRe, lIm, rRe, rIm, output_);
}

// Measures one frame, updates the running statistics and copies what the later steps need into
// `frame`. After construction this is the only step that changes State, so call it once per frame,
// in hop order, from one thread at a time. The copies keep a frame's values intact while later
// frames advance.
void SpectralSteering::advance(std::int64_t h, std::int64_t start, const double* lRe, const double* lIm,
                               const double* rRe, const double* rIm, SteeringFrame& frame) {
    State& st = *state_;
    const double eps = VadeziMath::silenceFloor;
    const std::size_t B = std::size_t(st.bins);
    // 1. LFE-band energy.
    double e1 = 0, e2 = 0;
    for (std::size_t k = 0; k < B; ++k) {
        const double p = lRe[k] * lRe[k] + lIm[k] * lIm[k] + rRe[k] * rRe[k] + rIm[k] * rIm[k];
        if (st.lfeWindow[k] > 0) e1 += st.lfeWindow[k] * p;
        e2 += p;
    }
    st.lfeSmoothed = 0.98 * st.lfeSmoothed + 0.02 * e1;
    // Compares the frame's low energy with its slow average: about 1 for steady sound, up to 2 on
    // a hit. The average starts at 0, so the first audible frame would read 1/0.02 = 50 and is
    // held at 2.
    const double r = st.lfeSmoothed > eps ? std::min(e1 / st.lfeSmoothed, 2.0) : 0.0;
    // 2. Broadband transient.
    st.broadSmoothed = 0.985 * st.broadSmoothed + 0.015 * e2;
    // Turns a jump in total energy into 0 to 1: 1.1 times the average or less gives 0, twice the
    // average or more gives 1. Hops 0 to 3 give 0, because the average has barely begun to fill.
    const double transientAssist =
        (h < 4 || st.broadSmoothed <= eps) ? 0.0
                                           : upmixClamp((std::min(e2 / st.broadSmoothed, 2.5) - 1.1) / 0.9, 0, 1);
    // 3. Centred speech.
    double centred = 0, total = 0;
    for (std::size_t k = 0; k < B; ++k) {
        const double m = st.speechMask[k];
        if (!(m > 0)) continue;
        const double pl = lRe[k] * lRe[k] + lIm[k] * lIm[k];
        const double pr = rRe[k] * rRe[k] + rIm[k] * rIm[k];
        const double e = m * (pl + pr);
        const double xr = lRe[k] * rRe[k] + lIm[k] * rIm[k];
        const double xi = lIm[k] * rRe[k] - lRe[k] * rIm[k];
        const double c = (xr * xr + xi * xi) / (eps + pl * pr);
        const double d = std::abs(pl - pr) / (eps + pl + pr);
        total += e;
        // The power imbalance d is 0 for equal channels and 1 for a one-sided bin; a limit of 0.4
        // means the louder channel holds less than 70 % of the bin's power.
        if (d < 0.4 && c > 0.36) centred += e;
    }
    const double share = total > eps ? centred / total : 0.0;
    st.speechShare = 0.95 * st.speechShare + 0.05 * share;
    // Falls from 1 to 0 as the smoothed share of centred speech-band energy goes from 0.45 to
    // 0.75; a share of 0.6 gives 0.5. It holds back the LFE under likely dialogue even without a
    // timeline.
    const double voiceDuck = 1 - upmixClamp((st.speechShare - 0.45) / 0.3, 0, 1);
    // 4. Semantic controls.
    if (st.adaptive) {
        // `start` counts in the padded signal, where the source begins fftSize samples in. The
        // middle of the frame, start + fftSize/2 there, is therefore start − fftSize/2 in the
        // source, and the part before the source begins is read as time 0.
        const double seconds = double(std::max<std::int64_t>(0, start - fftSize / 2)) / st.sampleRate;
        // Where the timeline has no evidence the controls keep their last values.
        if (const auto evidence = st.timeline->evidence(seconds)) {
            AdaptiveControls target = AdaptiveControls::target(*evidence);
            const double assist =
                h < 4 ? transientAssist : std::max(transientAssist, upmixClamp((r - 1.05) / 0.75, 0, 1));
            // Strength of a hit, faded out by speech and gone once speech reaches about 0.95. It
            // raises the targets rather than the controls, so the attack and release times still
            // apply to it.
            const double q = std::max(0.0, 1 - 1.05 * target.speech) * assist;
            target.lfeImpact *= 1 + 0.45 * q;
            target.action = std::max(target.action, q);
            st.controls.smooth(target, double(hopSize) / st.sampleRate);
        }
    }
    // 5. Recursive spectra.
    const double a = st.a, b = 1 - a;
    for (std::size_t k = 0; k < B; ++k) {
        // The cross term keeps only the real part, so it is negative for opposite-phase channels.
        // All three recursions must use the same weight: then plr² cannot exceed pll · prr apart
        // from rounding, which the coherence and ambience estimates build on.
        st.pll[k] = b * (lRe[k] * lRe[k] + lIm[k] * lIm[k]) + a * st.pll[k];
        st.prr[k] = b * (rRe[k] * rRe[k] + rIm[k] * rIm[k]) + a * st.prr[k];
        st.plr[k] = b * (lRe[k] * rRe[k] + lIm[k] * rIm[k]) + a * st.plr[k];
    }
    frame.pll = st.pll;
    frame.prr = st.prr;
    frame.plr = st.plr;
    frame.lfeRatio = r;
    frame.transientAssist = transientAssist;
    frame.voiceDuck = voiceDuck;
    frame.controls = st.controls;
}

// Touches nothing but the given frame, so different frames can be smoothed at the same time. It
// must run after advance and before shape, which reads the smoothed spectra.
void SpectralSteering::smooth(SteeringFrame& frame) {
    for (auto* v : {&frame.sll, &frame.srr, &frame.slr}) v->resize(frame.pll.size());
    VadeziProgramAnalyzer::smoothAcrossBins(frame.pll, frame.sll);
    VadeziProgramAnalyzer::smoothAcrossBins(frame.prr, frame.srr);
    VadeziProgramAnalyzer::smoothAcrossBins(frame.plr, frame.slr);
}

// Distributes one frame's bins over the channels using the frame's statistics and the fixed
// tables. It changes no member, so threads may shape different frames at once as long as each has
// its own `output`.
void SpectralSteering::shape(const SteeringFrame& frame, const double* lRe, const double* lIm, const double* rRe,
                             const double* rIm, std::vector<ChannelSpectrum>& output) const {
    const State& st = *state_;
    const double eps = VadeziMath::silenceFloor;
    const std::size_t B = std::size_t(st.bins);
    const auto& conf = st.confidence;
    output.resize(output_.size());
    for (auto& channel : output) {
        // Cleared for every frame because the vectors are reused: bins skipped below, and LFE bins
        // that get no signal, must be silent rather than keep an earlier frame's values.
        channel.re.assign(B, 0.0);
        channel.im.assign(B, 0.0);
    }
    const double r = frame.lfeRatio, transientAssist = frame.transientAssist, voiceDuck = frame.voiceDuck;
    const AdaptiveControls& ctl = frame.controls;
    // 6. LFE factors.
    const double impactTerm = st.wI * r * voiceDuck;
    const double r2 = std::min(r, 2.0);
    const double tw = 0.35 + 0.65 * transientAssist;
    const double mw = 0.72 + 0.28 * std::min(r, 1.25);
    const double roomGain = st.adaptive ? adaptiveSemanticRoomGain(ctl) : 1.0;
    const double localGain = st.adaptive ? adaptiveLocalSurroundGain(st.style, ctl) : 0.0;
    const double lfeGate = st.adaptive ? adaptiveSustainedLFEGate(ctl, voiceDuck) : 0.0;
    const double lfeDuck = std::min({std::max(1 - 0.82 * ctl.speech, 0.0), voiceDuck, 1.0});
    // Speech and voiceDuck close the LFE's impact path, but a transient in a scene with action
    // keeps up to 0.1 of it open.
    const double lfeDrive = std::max(lfeDuck, 0.1 * ctl.action * transientAssist);
    const bool seven = st.layout == VadeziLayout::sevenOne;
    const double cm = st.bounds.centerMaximum;
    // The adaptive center control can exceed 1, yet the amount stays within the style's maximum.
    const double centreAmount = st.adaptive ? std::min(cm * ctl.center, cm) : st.cA;
    const double presence = st.adaptive ? std::max(ctl.speech, 0.45 * conf.voice) : conf.voice;
    const auto put = [&](int index, std::size_t k, double re, double im) {
        if (index < 0) return;
        output[std::size_t(index)].re[k] = re;
        output[std::size_t(index)].im[k] = im;
    };
    // 7. Bins.
    for (std::size_t k = 0; k < B; ++k) {
        const double sll = frame.sll[k], srr = frame.srr[k], slr = frame.slr[k];
        // A bin without smoothed energy stays silent in all channels and never reaches the
        // divisions below.
        if (sll + srr <= eps) continue;
        const double f = double(k) * st.binHz;
        const double Lr = lRe[k], Li = lIm[k], Rr = rRe[k], Ri = rIm[k];
        const double ak = VadeziProgramAnalyzer::ambientPower(sll, srr, slr);
        // Share of the channel's amplitude that counts as ambience, the square root of a power
        // ratio. Rounding or a very weak channel could push it past 1, hence the limit.
        double sigmaL = std::min(std::sqrt(ak / std::max(sll, eps)), 1.0);
        double sigmaR = std::min(std::sqrt(ak / std::max(srr, eps)), 1.0);
        const double Mr = (Lr + Rr) / 2, Mi = (Li + Ri) / 2;
        const double Dr = (Lr - Rr) / 2, Di = (Li - Ri) / 2;
        const double dPow = Dr * Dr + Di * Di, mPow = Mr * Mr + Mi * Mi;
        // Width is the side part of the bin's amplitude: 0 for identical channels, 1 for opposite
        // ones and about 0.71 when one channel is silent.
        const double width = st.adaptive ? std::sqrt(dPow / std::max(dPow + mPow, eps)) : 0.0;
        if (st.adaptive) {
            sigmaL = adaptiveMusicWidthEligibility(sigmaL, width, f, transientAssist, ctl);
            sigmaR = adaptiveMusicWidthEligibility(sigmaR, width, f, transientAssist, ctl);
        }
        // Pan is taken from what remains after the ambient power is removed, so diffuse sound does
        // not blur it. It runs from −1 for right to 1 for left, with 0 in the middle.
        const double pl = std::sqrt(std::max(sll - ak, 0.0)), pr = std::sqrt(std::max(srr - ak, 0.0));
        const double pan = pl + pr > eps ? (pl - pr) / (pl + pr) : 0.0;
        const double coh = VadeziProgramAnalyzer::correctedCoherence(sll, srr, slr);
        double hf = 1;
        // highSurround takes effect gradually, from nothing at 4 kHz to its full value at 12 kHz.
        if (st.adaptive && f >= 4000) hf = 1 + std::min((f - 4000) / 8000, 1.0) * (ctl.highSurround - 1);
        const double u = st.adaptive ? ctl.surround : 1.0;
        double gK = std::max(hf * st.gS * u * st.shape[k], 0.0);
        // The larger of the semantic gain and the source-derived one counts, so material with
        // little measured ambience can still reach the surrounds; the room gain then scales the
        // winner.
        if (st.adaptive) gK = roomGain * std::max(hf * localGain * st.shape[k], gK);
        double vL = std::min(sigmaL * gK, surroundCeiling), vR = std::min(sigmaR * gK, surroundCeiling);
        const double onePan = 1 - std::abs(pan);
        // Coherent, centred bins move to the centre. Squaring onePan makes this selective: a pan
        // of 0.5 leaves a quarter. The limit just below 1 always keeps a trace in left and right.
        const double gC = std::min(onePan * onePan * coh * st.centerWeight[k] * centreAmount, 0.999);
        // Dialogue protection.
        const double lambda = dialogueCeiling(gC);
        const double mask = st.speechMask[k];
        bool protectedBin = false;
        const double rootL = std::sqrt(sll), rootR = std::sqrt(srr);
        // A bin that looks like centred dialogue has its surround gains capped outright. The
        // imbalance here compares amplitudes, not powers. isDialogueCell repeats the mask,
        // coherence and balance limits, so change them together.
        if (mask > 0.5 && conf.voice + conf.fullMix > 0.2 && coh > 0.6 && rootL + rootR > eps &&
            std::abs(rootL - rootR) / (rootL + rootR) < 0.4) {
            vL = std::min(vL, lambda);
            vR = std::min(vR, lambda);
            protectedBin = true;
        } else if (mask > 0 && conf.fullMix + presence > 0.2) {
            // Less certain bins get a partial cap that grows with speech confidence, coherence and
            // centredness. Weights up to 0.05 are ignored, and such a bin does not count as
            // protected for the side transfer.
            const double q = std::min(0.8 * conf.fullMix + 1.6 * presence, 1.0) * onePan * coh * mask;
            if (q > 0.05) {
                vL = anteiligerDialogDeckel(vL, lambda, q);
                vR = anteiligerDialogDeckel(vR, lambda, q);
                protectedBin = true;
            }
        }
        double fLr, fLi, fRr, fRi, aLr, aLi, aRr, aRi;
        bool split = false;
        const double inPow = Lr * Lr + Li * Li + Rr * Rr + Ri * Ri;
        if (st.adaptive && adaptiveMusicSideTransferAllowed(protectedBin, ctl) && inPow > eps) {
            const double lPow = Lr * Lr + Li * Li, rPow = Rr * Rr + Ri * Ri;
            // One common surround share with the same total power as separate vL and vR: each
            // squared gain is weighted by its channel's power. Equal powers with gains of 0.3 and
            // 0.1 give sqrt(0.05), about 0.22.
            const double w0 = std::min(std::sqrt((vR * vR * rPow + vL * vL * lPow) / inPow), surroundCeiling);
            const double v =
                adaptiveMusicSideSurroundShare(w0, width, f, hf * st.shape[k], transientAssist, ctl);
            if (v > w0 + 1e-9) {
                // Mid and side each keep their power: the squares of front and surround gain add
                // up to 1, with w0 for the mid and the larger v for the side. Extra width thus
                // reaches the surrounds without sending more of the centred part there.
                const double fm = std::sqrt(std::max(1 - w0 * w0, 0.0)), fd = std::sqrt(std::max(1 - v * v, 0.0));
                fLr = Mr * fm + Dr * fd;
                fLi = Mi * fm + Di * fd;
                fRr = Mr * fm - Dr * fd;
                fRi = Mi * fm - Di * fd;
                aLr = Mr * w0 + Dr * v;
                aLi = Mi * w0 + Di * v;
                aRr = Mr * w0 - Dr * v;
                aRi = Mi * w0 - Di * v;
                split = true;
            }
        }
        if (!split) {
            // Power-complementary split between front and surround: with vL = 0.6 the front keeps
            // 0.8, since 0.36 + 0.64 = 1.
            const double kl = std::sqrt(std::max(1 - vL * vL, 0.0)), kr = std::sqrt(std::max(1 - vR * vR, 0.0));
            fLr = Lr * kl;
            fLi = Li * kl;
            fRr = Rr * kr;
            fRi = Ri * kr;
            aLr = Lr * vL;
            aLi = Li * vL;
            aRr = Rr * vR;
            aRi = Ri * vR;
        }
        // Fronts.
        const double mfr = (fLr + fRr) / 2, mfi = (fLi + fRi) / 2;
        // The part gC of the front mid is taken from left and right alike and placed in the
        // centre. The factor √2 gives the centre the same power as the two equal portions removed.
        put(st.iC, k, M_SQRT2 * gC * mfr, M_SQRT2 * gC * mfi);
        put(st.iL, k, fLr - gC * mfr, fLi - gC * mfi);
        put(st.iR, k, fRr - gC * mfr, fRi - gC * mfi);
        // Surrounds.
        const auto rotate = [&](int index, double re, double im, double c, double s) {
            put(index, k, re * c - im * s, re * s + im * c);
        };
        if (!seven) {
            rotate(st.iLs, aLr, aLi, st.cos1[k], st.sin1[k]);
            rotate(st.iRs, aRr, aRi, st.cos2[k], st.sin2[k]);
        } else {
            // Less coherent bins go further back: the base angle is 0.2 at full coherence and
            // about 1.17 at none. Cosine and sine as gains keep the surround power constant for
            // any angle.
            double theta = 0.2 + 0.62 * (M_PI / 2) * upmixClamp(1 - coh, 0, 1);
            if (st.adaptive) theta = adaptiveRearSplitAngle(theta, ctl);
            const double ct = std::cos(theta), stn = std::sin(theta);
            rotate(st.iLs, aLr * ct, aLi * ct, st.cos1[k], st.sin1[k]);
            rotate(st.iRs, aRr * ct, aRi * ct, st.cos2[k], st.sin2[k]);
            rotate(st.iLr, aLr * stn, aLi * stn, st.cos3[k], st.sin3[k]);
            rotate(st.iRr, aRr * stn, aRi * stn, st.cos4[k], st.sin4[k]);
        }
        // LFE.
        const double lw = st.lfeWindow[k];
        if (lw > 0) {
            double x = 0;
            if (st.adaptive) {
                // Raised-cosine high-pass, 0 below 20 Hz, 0.5 at 25 Hz and 1 from 30 Hz, used in
                // adaptive mode only.
                const double hp = f < 20 ? 0 : f >= 30 ? 1 : 0.5 - 0.5 * std::cos(M_PI * (f - 20) / 10);
                const double ro = f > 45 ? std::max(std::pow(45 / f, st.rollExponent), st.rollFloor) : 1.0;
                // Adds a hit-driven part, gated by action and speech, and a sustained music part
                // with its roll-off. The limit applies to their sum, so both being strong at once
                // cannot stack without bound.
                x = hp * lw *
                    std::min(r2 * tw * ctl.action * ctl.lfeImpact * lfeDrive + mw * ctl.lfeMusic * lfeGate * ro, 2.5);
            } else if (st.wI > 0.02) {
                x = impactTerm * lw;
            }
            const double y = st.gL * x;
            if (y > 0) {
                // Adaptive mode feeds the LFE from the input's mid, parametric mode from the front
                // mid after the surround share is gone. Either way the signal is added to the mix;
                // nothing is subtracted from the fronts.
                if (st.adaptive) put(st.iLFE, k, M_SQRT2 * y * Mr, M_SQRT2 * y * Mi);
                else put(st.iLFE, k, M_SQRT2 * y * mfr, M_SQRT2 * y * mfi);
            }
        }
    }
}

// ---- dialogue cells ----

bool isDialogueCell(double mask, double sll, double srr, double slr) {
    // Expects statistics already smoothed across bins, as shape uses them. The limits match the
    // full dialogue protection there, but the program confidence is not consulted. The energy test
    // also prevents a division by zero for silent bins.
    if (!(mask > 0.5)) return false;
    if (!(VadeziProgramAnalyzer::correctedCoherence(sll, srr, slr) > 0.6)) return false;
    const double a = std::sqrt(sll), b = std::sqrt(srr);
    return a + b > VadeziMath::silenceFloor && std::abs(a - b) / (a + b) < 0.4;
}

VadeziDialogueCells::VadeziDialogueCells(std::int64_t count, const std::vector<double>& speechMask)
    : sourceCount(count), hops((count + fftSize + hopSize - 1) / hopSize) {
    // Starting past the last bin and at −1 makes an empty range: a mask with nothing above 0.5
    // gives zero words per hop, and loops from firstBin to lastBin do not run.
    firstBin = int(speechMask.size());
    lastBin = -1;
    for (std::size_t k = 0; k < speechMask.size(); ++k)
        if (speechMask[k] > 0.5) {
            firstBin = std::min(firstBin, int(k));
            lastBin = int(k);
        }
    // One bit per bin from firstBin to lastBin, rounded up to whole words: a span of 130 bins
    // needs 129/64 + 1 = 3. As each hop starts on its own word, threads marking different hops do
    // not write to the same one.
    wordsPerHop = lastBin >= firstBin ? (lastBin - firstBin) / 64 + 1 : 0;
    words.assign(std::size_t(hops * wordsPerHop), 0);
}

// Replaces the content of `bins` with the marked bins of the hop in ascending order; reusing one
// vector over many hops saves allocations.
void VadeziDialogueCells::cellsOf(std::int64_t hop, std::vector<std::size_t>& bins) const {
    bins.clear();
    for (int w = 0; w < wordsPerHop; ++w) {
        std::uint64_t word = words[std::size_t(hop * wordsPerHop + w)];
        while (word) {
            // Counting trailing zeros is undefined for 0, which the loop condition rules out.
            // Clearing the lowest set bit then makes the loop run once per marked bin.
            const int bit = __builtin_ctzll(word);
            bins.push_back(std::size_t(firstBin + 64 * w + bit));
            word &= word - 1;
        }
    }
}

// ---- render ----

struct RenderCore::Impl {
    // The length of the source in samples. Output buffers are longer by 2 · fftSize until they are
    // normalized.
    std::int64_t n = 0;
    VadeziUpmixConfiguration configuration;
    VadeziSourceAnalysis analysis;
    VadeziScratchAllocator scratch;
    VadeziFFT fft{fftSize};
    VadeziFFTForwardWorkspace forward{fftSize};
    VadeziFFTInverseWorkspace inverse{fftSize};
    SpectralSteering steering;
    std::vector<VadeziChannel> order;
    std::vector<VadeziSignalBufferPtr> out;
    // Sum of squared windows at each padded sample, the divisor that normalization uses.
    VadeziSignalBufferPtr windowSum;
    std::vector<std::pair<int, int>> pairs;  // output indices; −1 for a missing second
    // Source samples below this index are already normalized and in their final place. It advances
    // only with file-backed scratch.
    std::int64_t done = 0;
    std::vector<double> zeros;

    // Frames wait in a batch: their forward transforms, the steering of their
    // bins and each channel pair's inverse transforms and overlap-add run side
    // by side; only the statistics the steering carries from frame to frame
    // are advanced in frame order. Every value is
    // computed whole by one thread, and each output sample sums its frames in
    // frame order, so the result is the same for any number of threads.
    struct Slot {
        std::int64_t hop = 0, start = 0;
        std::vector<double> left, right;
        VadeziFFTForwardWorkspace forward{fftSize};
        SteeringFrame steering;
        std::vector<ChannelSpectrum> steered;
    };
    static constexpr std::size_t batchFrames = 32;
    // Two batches: the frames of one are gathered while the other renders.
    std::vector<Slot> slots;
    std::size_t gathering = 0;  // the first slot of the batch being gathered
    // Frames gathered so far in the current batch; dispatchBatch resets it to 0.
    std::size_t filled = 0;
    std::unique_ptr<WorkerCrew> crew;
    bool renderBeside = false;
    // The thread that renders the batches in their order, beside the one that gathers them.
    struct Batches {
        std::mutex mutex;
        std::condition_variable changed;
        // The dispatcher sets `busy` and the render thread clears it, both under the mutex. While
        // it is true, the slots from `first` on belong to the render thread.
        bool busy = false, stopping = false;
        std::size_t first = 0, frames = 0;
        std::exception_ptr error;
        std::thread thread;
    } batches;
    std::vector<VadeziFFTInverseWorkspace> inverses;  // one per channel pair
    std::vector<double> speechMask;
    std::shared_ptr<VadeziDialogueCells> cells;

    Impl(std::int64_t n, const VadeziSourceAnalysis& analysis, const VadeziUpmixConfiguration& configuration,
         const VadeziSemanticTimeline* timeline, const VadeziScratchAllocator& scratch)
        : n(n), configuration(configuration), analysis(analysis), scratch(scratch),
          steering(analysis, configuration, timeline), order(tarvello::channels(configuration.layout)) {}

    bool fileBacked() const { return scratch.backing == VadeziSignalBuffer::Backing::fileBacked; }
    int indexOf(VadeziChannel channel) const {
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == channel) return int(i);
        return -1;
    }
    // Divides by the window sum and moves sample i + fftSize down to i, which drops the leading
    // padding. Working in place is possible because the write position trails the read position,
    // so ranges must be handled once and in ascending order. The window sum itself is not moved.
    // Where hardly any window reaches, the output is 0 instead of a huge quotient.
    void normalize(std::int64_t from, std::int64_t to) {
        const double* w = windowSum->samples().data();
        for (const auto& buffer : out) {
            double* x = buffer->samples().data();
            for (std::int64_t i = from; i < to; ++i) {
                const double sum = w[i + fftSize];
                x[i] = sum > 1e-9 ? x[i + fftSize] / sum : 0.0;
            }
        }
    }
};

RenderCore::RenderCore(std::int64_t sampleCount, const VadeziSourceAnalysis& analysis,
                       const VadeziUpmixConfiguration& configuration, const VadeziSemanticTimeline* timeline,
                       const VadeziScratchAllocator& scratch)
    : impl_(std::make_unique<Impl>(sampleCount, analysis, configuration, timeline, scratch)),
      window_(VadeziWindow(fftSize, hopSize).coefficients), left_(std::size_t(fftSize), 0.0),
      right_(std::size_t(fftSize), 0.0) {
    Impl& im = *impl_;
    // fftSize samples of padding on each side let frames overlap the first and last source samples
    // as fully as the rest.
    const std::int64_t length = sampleCount + 2 * std::int64_t(fftSize);
    for (std::size_t i = 0; i < im.order.size(); ++i) im.out.push_back(scratch.buffer(length));
    im.windowSum = scratch.buffer(length);
    for (const auto& [first, second] : channelPairs(configuration.layout))
        im.pairs.emplace_back(im.indexOf(first), second ? im.indexOf(*second) : -1);
    im.zeros.assign(std::size_t(fftSize / 2 + 1), 0.0);
    im.slots.resize(2 * Impl::batchFrames);
    for (auto& slot : im.slots) {
        // Full-size from the start, because addFrame swaps these vectors with the ones the caller
        // fills.
        slot.left.assign(std::size_t(fftSize), 0.0);
        slot.right.assign(std::size_t(fftSize), 0.0);
    }
    // One workspace per pair, since the pairs are transformed at the same time.
    im.inverses.assign(im.pairs.size(), VadeziFFTInverseWorkspace(fftSize));
    im.speechMask = speechBandMask(fftSize / 2 + 1, analysis.sampleRate / fftSize);
    im.cells = std::make_shared<VadeziDialogueCells>(sampleCount, im.speechMask);
    // The gathering thread and the render thread count as two of the budget; the crew's helpers are the rest.
    const int budget = VadeziSideBySide::processorBudget();
    im.renderBeside = budget >= 2;
    im.crew = VadeziSideBySide::crewOfBudget(std::min(budget - 1, int(Impl::batchFrames)));
}

RenderCore::~RenderCore() {
    // The render thread goes before the window and frames it reads.
    Impl::Batches& b = impl_->batches;
    if (!b.thread.joinable()) return;
    {
        // Setting the flag under the mutex keeps the render thread from missing the wake-up
        // between testing its condition and going to sleep. A batch already handed over is still
        // rendered before the thread ends.
        const std::lock_guard lock(b.mutex);
        b.stopping = true;
    }
    b.changed.notify_all();
    b.thread.join();
}

// Blocks until the render thread is idle and rethrows what the batch threw, on the caller's
// thread. The exchange clears the error, so it is reported once.
void RenderCore::awaitBatch() {
    Impl::Batches& b = impl_->batches;
    std::unique_lock lock(b.mutex);
    b.changed.wait(lock, [&] { return !b.busy; });
    if (b.error) std::rethrow_exception(std::exchange(b.error, nullptr));
}

// Hands over the gathered frames and switches gathering to the other half of the slots: from 0 to
// 32 or back. Without a render thread the caller renders the batch itself.
void RenderCore::dispatchBatch() {
    Impl& im = *impl_;
    const std::size_t first = im.gathering, frames = im.filled;
    im.filled = 0;
    im.gathering = first == 0 ? Impl::batchFrames : 0;
    if (!im.renderBeside) return renderBatch(first, frames);
    Impl::Batches& b = im.batches;
    // The batch before renders from the slots gathered next: it must be done first.
    awaitBatch();
    // The thread starts with the first batch, so a core that never gathers a full batch or
    // finishes does not create one.
    if (!b.thread.joinable()) {
        b.thread = std::thread([this, &b] {
            std::unique_lock lock(b.mutex);
            for (;;) {
                b.changed.wait(lock, [&] { return b.busy || b.stopping; });
                // Awake without work means stopping. As `busy` is what counts, a batch handed over
                // before the stop request is not lost.
                if (!b.busy) return;
                // Rendering runs without the lock; otherwise the gathering thread could not even
                // enter its wait. The batch fields stay unchanged meanwhile because `busy` is
                // still true.
                lock.unlock();
                std::exception_ptr error;
                try {
                    renderBatch(b.first, b.frames);
                } catch (...) {
                    // An exception leaving a thread function would end the program, so it is
                    // stored for awaitBatch.
                    error = std::current_exception();
                }
                lock.lock();
                b.error = error;
                b.busy = false;
                b.changed.notify_all();
            }
        });
    }
    {
        const std::lock_guard lock(b.mutex);
        b.first = first;
        b.frames = frames;
        b.busy = true;
    }
    b.changed.notify_all();
}

// Takes the samples in left_ and right_ by swapping, without a copy. Afterwards those two hold an
// older frame, so the next frame must overwrite them completely. Frames must arrive in time order,
// because the steering statistics and the early normalization depend on it.
void RenderCore::addFrame(std::int64_t h, std::int64_t s) {
    Impl& im = *impl_;
    Impl::Slot& slot = im.slots[im.gathering + im.filled++];
    slot.hop = h;
    slot.start = s;
    std::swap(slot.left, left_);
    std::swap(slot.right, right_);
    if (im.filled == Impl::batchFrames) dispatchBatch();
}

// Alternates parallel and serial stages: forward transforms side by side, statistics one frame
// after another, shaping side by side, then overlap-add with one worker per channel pair. Each
// stage must finish before the next, which reads its results.
void RenderCore::renderBatch(std::size_t from, std::size_t frames) {
    Impl& im = *impl_;
    if (frames == 0) return;
    const std::int64_t N = fftSize;
    const auto sideBySide = [&](std::size_t count, const std::function<void(std::size_t)>& piece) {
        VadeziSideBySide::onCrew(im.crew.get(), count, piece);
    };
    sideBySide(frames, [&](std::size_t f) {
        Impl::Slot& slot = im.slots[from + f];
        im.fft.forwardRealPair(slot.left.data(), slot.right.data(), slot.forward);
    });
    // Stays serial: every advance starts from the averages the previous frame left behind.
    for (std::size_t f = 0; f < frames; ++f) {
        Impl::Slot& slot = im.slots[from + f];
        im.steering.advance(slot.hop, slot.start, slot.forward.aRe.data(), slot.forward.aIm.data(),
                            slot.forward.bRe.data(), slot.forward.bIm.data(), slot.steering);
    }
    // A worker writes only to its own frame's slot and to the cells of that frame's hop, so no
    // lock is needed.
    sideBySide(frames, [&](std::size_t f) {
        Impl::Slot& slot = im.slots[from + f];
        SpectralSteering::smooth(slot.steering);
        im.steering.shape(slot.steering, slot.forward.aRe.data(), slot.forward.aIm.data(), slot.forward.bRe.data(),
                          slot.forward.bIm.data(), slot.steered);
        const SteeringFrame& stats = slot.steering;
        for (int k = im.cells->firstBin; k <= im.cells->lastBin; ++k) {
            const std::size_t b = std::size_t(k);
            if (isDialogueCell(im.speechMask[b], stats.sll[b], stats.srr[b], stats.slr[b])) im.cells->set(slot.hop, k);
        }
    });
    const std::int64_t limit = im.n + 2 * N;
    // One piece per channel pair, and the window sum as the last.
    sideBySide(im.pairs.size() + 1, [&](std::size_t p) {
        if (p == im.pairs.size()) {
            for (std::size_t f = 0; f < frames; ++f) {
                const std::int64_t s = im.slots[from + f].start;
                // The last frames can reach past the padded buffer, so the part beyond `limit` is
                // left out, here and in the channel sums.
                const std::int64_t count = std::min<std::int64_t>(N, limit - s);
                double* w = im.windowSum->samples().data() + s;
                // The window is squared to match frames windowed before addFrame, as the
                // overlap-add below multiplies by it a second time.
                for (std::int64_t m = 0; m < count; ++m) w[m] += window_[std::size_t(m)] * window_[std::size_t(m)];
            }
            return;
        }
        const auto [first, second] = im.pairs[p];
        VadeziFFTInverseWorkspace& inverse = im.inverses[p];
        for (std::size_t f = 0; f < frames; ++f) {
            const Impl::Slot& slot = im.slots[from + f];
            const std::int64_t s = slot.start;
            const std::int64_t count = std::min<std::int64_t>(N, limit - s);
            const auto& a = slot.steered[std::size_t(first)];
            const bool hasSecond = second >= 0;
            const auto& bRe = hasSecond ? slot.steered[std::size_t(second)].re : im.zeros;
            const auto& bIm = hasSecond ? slot.steered[std::size_t(second)].im : im.zeros;
            im.fft.inverseRealPair(a.re, a.im, bRe, bIm, inverse);
            double* x = im.out[std::size_t(first)]->samples().data() + s;
            for (std::int64_t m = 0; m < count; ++m) x[m] += inverse.real[std::size_t(m)] * window_[std::size_t(m)];
            if (hasSecond) {
                double* y = im.out[std::size_t(second)]->samples().data() + s;
                for (std::int64_t m = 0; m < count; ++m) y[m] += inverse.imag[std::size_t(m)] * window_[std::size_t(m)];
            }
        }
    });
    if (im.fileBacked()) {
        // Samples below a frame's start minus N are final once it is added.
        const std::int64_t last = im.slots[from + frames - 1].start;
        // Normalizing up to e reads sums below `last` and writes below last − N. Later frames
        // start after `last`, so they add to samples that have not been touched. In-memory scratch
        // skips this, since finish copies into new buffers there.
        const std::int64_t e = std::min(last - N, im.n);
        if (e > im.done) {
            im.normalize(im.done, e);
            im.done = e;
        }
        bool release = false;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int64_t hop = im.slots[from + f].hop;
            // Every 4096 hops the pages written so far are released, which keeps a long render
            // from holding its whole output in memory.
            release |= hop > 0 && hop % 4096 == 0;
        }
        if (release) {
            for (const auto& buffer : im.out) buffer->discardResidentPages(true);
            im.windowSum->discardResidentPages(true);
        }
    }
}

// Flushes the last partial batch, waits for the render thread, normalizes, fades the edges and
// enforces the caps. Fades come before the caps because they change the energies being compared.
// The buffers move into the result, so a core can be finished only once. A cancel request ends it
// with an exception.
VadeziPendingRender RenderCore::finish(const std::function<bool()>& isCancelled) {
    if (impl_->filled > 0) dispatchBatch();
    // The buffers must be quiet from here on; this wait also brings up an error from the last
    // batch.
    if (impl_->renderBeside) awaitBatch();
    Impl& im = *impl_;
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    const std::int64_t n = im.n;
    const std::int64_t N = fftSize;
    constexpr std::int64_t cancelStride = std::int64_t{1} << 18;
    VadeziPendingRender pending;
    pending.layout = im.configuration.layout;
    pending.sampleRate = im.analysis.sampleRate;
    pending.dialogueCells = im.cells;
    const double* w = im.windowSum->samples().data();
    // Each channel is normalized whole by one thread; the poll is asked by one at a time.
    const std::function<bool()> poll = VadeziSideBySide::oneAtATime(isCancelled);
    const auto stopped = [&] { return poll && poll(); };
    std::vector<VadeziSignalBufferPtr> results(im.order.size());
    const auto normalizeChannel = [&](std::size_t c) {
        if (stopped()) throw VadeziUpmixError::cancelled();
        auto& buffer = im.out[c];
        VadeziSignalBufferPtr result;
        if (im.fileBacked()) {
            double* x = buffer->samples().data();
            // Continues where renderBatch stopped normalizing. Starting at 0 again would divide
            // finished samples a second time.
            for (std::int64_t i = im.done; i < n; ++i) {
                if (i % cancelStride == 0 && stopped()) throw VadeziUpmixError::cancelled();
                x[i] = w[i + N] > 1e-9 ? x[i + N] / w[i + N] : 0.0;
            }
            // Cuts off the padding, leaving exactly n samples in the same buffer.
            buffer->truncate(n);
            result = buffer;
        } else {
            result = im.scratch.buffer(n);
            const double* x = buffer->samples().data();
            double* y = result->samples().data();
            for (std::int64_t i = 0; i < n; ++i) {
                if (i % cancelStride == 0 && stopped()) throw VadeziUpmixError::cancelled();
                y[i] = w[i + N] > 1e-9 ? x[i + N] / w[i + N] : 0.0;
            }
            // Frees the padded buffer as soon as its channel is copied, so that not all channels
            // exist twice until the end.
            buffer.reset();
        }
        results[c] = result;
    };
    if (im.crew) {
        WorkerCrew::Group group;
        for (std::size_t c = 0; c < im.order.size(); ++c) im.crew->submit(group, [&normalizeChannel, c] { normalizeChannel(c); });
        im.crew->wait(group);
    } else {
        for (std::size_t c = 0; c < im.order.size(); ++c) normalizeChannel(c);
    }
    // The map is filled after the workers are done, because inserting into a std::map from several
    // threads is not allowed; the workers write to separate elements of `results`.
    for (std::size_t c = 0; c < im.order.size(); ++c) pending.channels[im.order[c]] = results[c];
    im.windowSum.reset();
    im.out.clear();
    // Boundary fades.
    pending.boundaryFadeMilliseconds = 0;
    if (n >= 1 && !(im.analysis.startsAtZero && im.analysis.endsAtZero)) {
        pending.boundaryFadeMilliseconds = 3;
        // Three milliseconds, 144 samples at 48 kHz, but at most half the signal, so that the
        // fade-in and the fade-out do not overlap.
        const std::int64_t fade = std::min<std::int64_t>(n / 2, std::int64_t(std::floor(im.analysis.sampleRate * 3 / 1000)));
        if (fade >= 2) {
            for (auto& [channel, buffer] : pending.channels) {
                double* x = buffer->samples().data();
                for (std::int64_t i = 0; i < fade; ++i) {
                    // Rises from 0 at the outermost sample to just under 1. Only an edge that does
                    // not already start or end at zero is faded.
                    const double g = 0.5 - 0.5 * std::cos(M_PI * double(i) / double(fade));
                    if (!im.analysis.startsAtZero) x[i] *= g;
                    if (!im.analysis.endsAtZero) x[n - 1 - i] *= g;
                }
            }
        }
    }
    if (cancelled()) throw VadeziUpmixError::cancelled();
    if (im.fileBacked()) pending.discardResidentPages(true);
    const auto bounds = StyleBounds::bounds(im.configuration.style);
    // Neither cap changes the fronts, so both measure against the same reference.
    enforceLFECapInPlace(pending.channels, pending.layout, pending.sampleRate, bounds.lfeCapDB);
    if (cancelled()) throw VadeziUpmixError::cancelled();
    enforceSurroundCapInPlace(pending.channels, pending.layout, bounds.surroundCapDB);
    if (cancelled()) throw VadeziUpmixError::cancelled();
    if (im.fileBacked()) pending.discardResidentPages(true);
    return pending;
}

// Runs the whole chain into buffers and keeps the channels from before the contour alongside the
// finished ones. The coherent gain is passed on in the result and not applied to the samples.
VadeziMixeredProgramBuffers renderBuffers(const VadeziSignalView& left, const VadeziSignalView& right,
                                          const VadeziSourceAnalysis& analysis,
                                          const VadeziUpmixConfiguration& configuration,
                                          const std::optional<VadeziSemanticTimeline>& semanticTimeline,
                                          const VadeziScratchAllocator& scratch,
                                          const std::function<void(double)>& progress) {
    VadeziPendingRender pending =
        renderPending(left, right, analysis, configuration, semanticTimeline, scratch, {}, progress);
    // Copies the map, not the samples: without the contour both maps share the same buffers, so
    // changing one side's samples would change the other's.
    ChannelBuffers preContour = pending.channels;
    if (configuration.leqMContourEnabled) {
        // finalizeRender works in place, so real copies are needed before it runs.
        for (auto& [channel, buffer] : preContour) {
            auto copy = scratch.buffer(buffer->count());
            std::copy(buffer->samples().begin(), buffer->samples().end(), copy->samples().begin());
            buffer = copy;
        }
    }
    const FinalizeResult finished = finalizeRender(pending, configuration);
    return {pending.layout,         pending.sampleRate, pending.channels, finished.coherentGain,
            pending.boundaryFadeMilliseconds, preContour, finished.contourApplied};
}

// Array version of renderBuffers that keeps its scratch in memory. The views refer to `left` and
// `right` directly, so both must stay unchanged during the call.
VadeziMixeredProgram render(const std::vector<double>& left, const std::vector<double>& right,
                            const VadeziSourceAnalysis& analysis, const VadeziUpmixConfiguration& configuration,
                            const std::optional<VadeziSemanticTimeline>& semanticTimeline,
                            const std::function<void(double)>& progress) {
    try {
        const VadeziMixeredProgramBuffers buffers =
            renderBuffers(VadeziSignalView(std::span<const double>(left)), VadeziSignalView(std::span<const double>(right)),
                          analysis, configuration, semanticTimeline, VadeziScratchAllocator::inMemory, progress);
        // Copies the samples out, so the returned program does not depend on the scratch buffers.
        // Without the contour the two sets of arrays have equal content but separate storage.
        const auto arrays = [](const ChannelBuffers& channels) {
            std::map<VadeziChannel, std::vector<double>> result;
            for (const auto& [channel, buffer] : channels)
                result.emplace(channel, std::vector<double>(buffer->samples().begin(), buffer->samples().end()));
            return result;
        };
        return {buffers.layout,         buffers.sampleRate, arrays(buffers.channels), buffers.coherentGain,
                buffers.boundaryFadeMilliseconds, arrays(buffers.preContourChannels), buffers.contourApplied};
    } catch (const VadeziUpmixError&) {
        // In memory and never cancelled, the allocator's refusal is memory that cannot be had.
        throw std::bad_alloc();
    }
}

}  // namespace VadeziUpmixEngine

}  // namespace tarvello
