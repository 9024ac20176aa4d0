/*
 * Measures how a rendered 5.1 or 7.1 programme compares with its stereo source and carries the
 * figures into a quality report. The rendered channels are folded to stereo sample by sample, and
 * that fold is set against the source in level, correlation and band energy; other measures
 * compare the rendered channels with one another. evaluateSpatialStreaming gathers these figures
 * into one SpatialMeasurements by running pieces of work side by side, each filling its own
 * results, and derives the last figures once the pieces are done. assembleReport and gatesFor take
 * finished measurements, so the measuring comes first. The templates accept readers of differing
 * types, so a source can be stored, paged or computed.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VadeziMixer/Engine/VadeziBandEnergy.h"
#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"
#include "VadeziMixer/Engine/VadeziSourceAnalysis.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/VadeziQC/VadeziQCReport.h"

namespace tarvello {

// The quality control of a rendered programme.
namespace VadeziQC {

using ChannelViews = std::map<VadeziChannel, VadeziSignalView>;
using ChannelArrays = std::map<VadeziChannel, std::vector<double>>;
using Progress = std::function<void(double)>;

// One over the square root of two, about −3.01 dB. Applied twice it gives 0.5, about −6.02 dB,
// which is how FoldDown reaches the level of the 7.1 surrounds.
inline constexpr double minusThreeDB = 0.7071067811865475;

VadeziSignalView viewOf(const ChannelViews& channels, VadeziChannel channel);

// A signal computed sample by sample and never stored.
struct Generated {
    // The number of samples a reader may ask for. The operator does not check the index against
    // it.
    std::int64_t count = 0;
    // Runs on every read, so reading an index twice computes it twice. Whatever the function
    // captures by reference must outlive this object.
    std::function<double(std::int64_t)> sample;
    double operator[](std::int64_t i) const { return sample(i); }
};

// Centre and each 5.1 surround at −3 dB, each 7.1 surround at −6 dB; no LFE.
// The channels are looked up once, the samples folded one at a time.
class FoldDown {
public:
    // Keeps pointers to the views inside the map and copies nothing, so the map must outlive this
    // object and its entries must not be erased meanwhile.
    FoldDown(const ChannelViews& c, VadeziLayout layout) : seven_(layout == VadeziLayout::sevenOne) {
        // An absent channel becomes a null pointer, which the fold later reads as silence instead
        // of failing.
        const auto find = [&](VadeziChannel channel) {
            const auto found = c.find(channel);
            return found == c.end() ? nullptr : &found->second;
        };
        left_ = find(VadeziChannel::left);
        right_ = find(VadeziChannel::right);
        centre_ = find(VadeziChannel::center);
        leftSide_ = find(VadeziChannel::leftSideSurround);
        rightSide_ = find(VadeziChannel::rightSideSurround);
        leftRear_ = find(VadeziChannel::leftRearSurround);
        rightRear_ = find(VadeziChannel::rightRearSurround);
    }
    // Changes no member, which lets the two concurrent passes of evaluateDownmixStreaming share
    // one object.
    std::pair<double, double> operator()(std::int64_t i) const {
        // A channel shorter than the others reads as zero past its end. Only the upper end is
        // checked, so i must not be negative.
        const auto at = [i](const VadeziSignalView* view) { return !view || i >= view->count ? 0.0 : (*view)[i]; };
        const double g = minusThreeDB;
        double sl, sr;
        if (seven_) {
            // The gain is applied here and again in the return, giving each 7.1 surround 0.5. With
            // 0.4 in the side and 0.2 in the rear, sl is about 0.424 and adds 0.3 to the left. In
            // 5.1 the gain is applied only in the return, so a side sample of 0.4 adds about
            // 0.283.
            sl = g * (at(leftSide_) + at(leftRear_));
            sr = g * (at(rightSide_) + at(rightRear_));
        } else {
            sl = at(leftSide_);
            sr = at(rightSide_);
        }
        const double centre = g * at(centre_);
        // The sum is not limited and can pass full scale: in 5.1, left, centre and left side all
        // at 1.0 give about 2.414.
        return {at(left_) + centre + g * sl, at(right_) + centre + g * sr};
    }

private:
    bool seven_;
    const VadeziSignalView *left_, *right_, *centre_, *leftSide_, *rightSide_, *leftRear_, *rightRear_;
};

void stereoDownmix(const ChannelViews& channels, VadeziLayout layout, double* left, double* right);
std::pair<std::vector<double>, std::vector<double>> stereoDownmix(const ChannelArrays& channels, VadeziLayout layout);

// The band comparison shared by both forms.
void compareBands(const std::vector<double>& source, const std::vector<double>& downmix, VadeziDownmixResult& result);

// Throws VadeziUpmixError (cancelled, or the allocator's errors).
// `sourceBands`, when given, receives the source's band energies it compared.
VadeziDownmixResult evaluateDownmix(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                                    const ChannelViews& rendered, VadeziLayout layout, double sampleRate,
                                    const VadeziScratchAllocator& scratch, const CancelCheck& isCancelled = {},
                                    std::vector<double>* sourceBands = nullptr);
// Takes whole arrays, with no scratch allocator and no cancel check, so a caller has no means here
// to stop it part way.
VadeziDownmixResult evaluateDownmix(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                                    const ChannelArrays& rendered, VadeziLayout layout, double sampleRate);

// Works without storing the fold: one piece gathers the energy sums and the source's bands, the
// other computes the fold again for its bands, and the figures are derived after both. Both pieces
// are given isCancelled and releaseResidentPages, so these must tolerate calls from two threads.
template <VadeziSignalReadable L, VadeziSignalReadable R>
VadeziDownmixResult evaluateDownmixStreaming(const L& sourceLeft, const R& sourceRight, const ChannelViews& rendered,
                                             VadeziLayout layout, double sampleRate, const CancelCheck& isCancelled,
                                             const ReleasePages& releaseResidentPages,
                                             std::vector<double>* sourceBands = nullptr) {
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    // The sums cover the shorter of the two source sides. Where the render ends sooner, the fold
    // returns zeros, so the missing part counts as silence against the source.
    const std::int64_t F = std::min<std::int64_t>(sourceLeft.count, sourceRight.count);
    const FoldDown fold(rendered, layout);
    // Plain sums of products with no mean removed: d is the fold, s the source, and the m group
    // holds the mono sums. Only sourcePasses writes them, so they need no lock, but they may be
    // read only after the run.
    double dll = 0, drr = 0, sll = 0, srr = 0, sld = 0, srd = 0, mss = 0, mdd = 0, msd = 0;
    std::vector<double> S, D;
    // The two passes over the source take turns on its reader; the bands of the
    // fold, which read the rendered channels alone, run beside them.
    const auto sourcePasses = [&] {
        for (std::int64_t i = 0; i < F; ++i) {
            // The poll at index 0 stops an already cancelled job before it reads a sample. After
            // that it comes every 262144 samples, about 5.5 seconds at 48 kHz, which keeps its
            // cost out of the inner loop.
            if (i % 262144 == 0 && cancelled()) throw VadeziUpmixError::cancelled();
            const double sL = sourceLeft[i], sR = sourceRight[i];
            const auto [dL, dR] = fold(i);
            // Index 0 is left out because nothing has been read yet. An empty callback is allowed
            // and skipped.
            if (i > 0 && i % 2097152 == 0 && releaseResidentPages) releaseResidentPages();
            dll += dL * dL;
            drr += dR * dR;
            sll += sL * sL;
            srr += sR * sR;
            sld += sL * dL;
            srd += sR * dR;
            const double ms = (sL + sR) * 0.5, md = (dL + dR) * 0.5;
            mss += ms * ms;
            mdd += md * md;
            msd += ms * md;
        }
        S = thirdOctaveEnergy(sourceLeft, sourceRight, sampleRate, spectralAnalysisFrameCount, isCancelled, {});
    };
    const auto foldBands = [&] {
        // The band pass reads left and right of each sample in turn: one fold serves both.
        std::int64_t foldedAt = -1;
        // Shared by the two lambdas below without a lock, so foldLeft and foldRight must be read
        // on one thread. The starting index of −1 matches no sample, so a right read that comes
        // first computes its own fold.
        double foldedRight = 0;
        // Reading the left computes both sides and remembers the right along with its index.
        const Generated foldLeft{F, [&](std::int64_t i) {
                                     const auto [l, r] = fold(i);
                                     foldedAt = i;
                                     foldedRight = r;
                                     return l;
                                 }};
        // The index test keeps the value right in any reading order; the order affects only the
        // cost. Left 7 then right 7 folds once, while right 8 before left 8 folds twice.
        const Generated foldRight{F, [&](std::int64_t i) { return i == foldedAt ? foldedRight : fold(i).second; }};
        D = thirdOctaveEnergy(foldLeft, foldRight, sampleRate, spectralAnalysisFrameCount, isCancelled,
                              releaseResidentPages);
    };
    // S, D and the sums belong to the pieces until this returns; everything below depends on both
    // having finished.
    VadeziSideBySide::run({sourcePasses, foldBands});
    // Catches a cancellation that came after the last poll inside the passes, so no result is
    // built for a cancelled job.
    if (cancelled()) throw VadeziUpmixError::cancelled();
    const double floor = VadeziMath::silenceFloor;
    VadeziDownmixResult result;
    // The floor keeps silence out of the division and the logarithm. A fold energy of 2 against a
    // source energy of 1 gives about +3 dB, and two silent programmes give 0 dB.
    result.broadbandDeviationDB = 10 * std::log10(std::max(dll + drr, floor) / std::max(sll + srr, floor));
    compareBands(S, D, result);
    if (sourceBands) *sourceBands = S;
    // Normalised correlation, independent of level: a fold at half the source's amplitude with a =
    // 4, b = 1 and cross = 2 gives 2 / 2 = 1, and the same fold inverted gives −1. Too little
    // energy gives 0 instead of a division by almost nothing.
    const auto term = [floor](double cross, double a, double b) {
        const double root = std::sqrt(a * b);
        return root > floor ? cross / root : 0.0;
    };
    // Averages only the sides on which the source has energy. If left scores 1.0 and the source's
    // right is silent, the result is 1.0; if the source's right is active but its fold is silent,
    // that side adds 0 and the result is 0.5. The comma operator keeps ++terms under the same
    // condition as the sum.
    double sum = 0;
    int terms = 0;
    if (sll > floor) sum += term(sld, sll, dll), ++terms;
    if (srr > floor) sum += term(srd, srr, drr), ++terms;
    result.correlation = terms ? sum / terms : 1.0;
    // Has no exemption for silence: a silent source, or one whose sides cancel in mono, gives 0
    // here, while the correlation above gives 1.0 for a silent source.
    result.monoCorrelation = term(msd, mss, mdd);
    return result;
}

// In evaluateSpatialStreaming the members are written by pieces running at the same time, so no
// member may have more than one writer in a run.
struct SpatialMeasurements {
    VadeziDownmixResult downmix;
    double surroundRatio = 0;
    double centerDominance = 0;
    double lfeRatio = 0;
    double speechRatio = 0;
    // Can be −∞ when the source has no centred speech-band content, so code that averages or
    // prints it must cope with that.
    double dialogueRatio = 0;
    double brightening = 0;
    // The larger of the two source sides' offsets, taken as absolute values, so the sign is lost.
    double sourceDC = 0;
};

double surroundToFrontDB(const ChannelViews& channels, VadeziLayout layout, const ReleasePages& releaseResidentPages = {});
double surroundToFrontDB(const ChannelArrays& channels, VadeziLayout layout);
double centerDominanceDB(const ChannelViews& channels, const ReleasePages& releaseResidentPages = {});
double centerDominanceDB(const ChannelArrays& channels);
double lfeToScreenLowDB(const ChannelViews& channels, double sampleRate, const CancelCheck& isCancelled = {},
                        const ReleasePages& releaseResidentPages = {});
double lfeToScreenLowDB(const ChannelArrays& channels, double sampleRate);
// evaluateSpatialStreaming obtains this figure through speechBandSurroundToFrontOfBands instead,
// so that the centre's band energies can serve the brightening too.
double speechBandSurroundToFrontDB(const ChannelViews& channels, VadeziLayout layout, double sampleRate,
                                   const CancelCheck& isCancelled = {}, const ReleasePages& releaseResidentPages = {});
double speechBandSurroundToFrontDB(const ChannelArrays& channels, VadeziLayout layout, double sampleRate);
// The same figure from each channel's band energies (a missing channel counts as silence).
double speechBandSurroundToFrontOfBands(const std::map<VadeziChannel, std::vector<double>>& bands, VadeziLayout layout);

double brighteningOfBands(const std::vector<double>& source, const std::vector<double>& front);
// The brightening from the source's bands and those of the left-right pair and the centre.
double brighteningOfScreen(const std::vector<double>& source, std::vector<double> leftRight,
                           const std::vector<double>& centre);
// The channels whose band energies the speech-band figure sums: surrounds, then fronts.
std::vector<VadeziChannel> speechBandChannels(VadeziLayout layout);
// The largest band rise at and above 2.5 kHz of the screen channels over the source; 0 without bands.
template <VadeziSignalReadable L, VadeziSignalReadable R>
double frontBrighteningDB(const L& sourceLeft, const R& sourceRight, const ChannelViews& channels, double sampleRate,
                          const CancelCheck& isCancelled = {}, const ReleasePages& releaseResidentPages = {}) {
    // The three analyses run one after another here. evaluateSpatialStreaming calls
    // brighteningOfScreen directly with bands it already holds, which spares it a further pass
    // over the source.
    const auto src = thirdOctaveEnergy(sourceLeft, sourceRight, sampleRate, spectralAnalysisFrameCount, isCancelled,
                                       releaseResidentPages);
    // Left non-const so that it can be moved into brighteningOfScreen, which takes it by value.
    auto front = thirdOctaveEnergy(viewOf(channels, VadeziChannel::left), viewOf(channels, VadeziChannel::right),
                                   sampleRate, spectralAnalysisFrameCount, isCancelled, releaseResidentPages);
    const auto centre = thirdOctaveEnergy(viewOf(channels, VadeziChannel::center), sampleRate, isCancelled,
                                          releaseResidentPages);
    if (releaseResidentPages) releaseResidentPages();
    return brighteningOfScreen(src, std::move(front), centre);
}
double frontBrighteningDB(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                          const ChannelArrays& channels, double sampleRate);

// Receives the source through a callback, so the analysis need not be a template over the reader's
// type. Each call must fill two buffers of VadeziProgramAnalyzer::fftSize samples, starting at the
// given frame.
double dialogueProtectionOfFrames(const std::function<void(std::int64_t, double*, double*)>& fillSourceFrame,
                                  std::int64_t sourceCount, const ChannelViews& channels, VadeziLayout layout,
                                  double sampleRate, const CancelCheck& isCancelled,
                                  const ReleasePages& releaseResidentPages);
// Screen and surround energy in the cells where the source holds coherent,
// centred speech-band content; −∞ when there are none.
template <VadeziSignalReadable L, VadeziSignalReadable R>
double dialogueProtectionDB(const L& sourceLeft, const R& sourceRight, const ChannelViews& channels,
                            VadeziLayout layout, double sampleRate, const CancelCheck& isCancelled = {},
                            const ReleasePages& releaseResidentPages = {}) {
    const std::int64_t fr = std::min<std::int64_t>(sourceLeft.count, sourceRight.count);
    // Pads with zeros at both ends, so a window may start before the source or run past it. With
    // fr = 1000, a start of −2 gives two zeros and then sample 0, and a start of 998 gives samples
    // 998 and 999 and then zeros. It refers to locals of this call, so it must not be kept after
    // the call returns.
    const auto fill = [&](std::int64_t start, double* l, double* r) {
        for (std::int64_t m = 0; m < VadeziProgramAnalyzer::fftSize; ++m) {
            const std::int64_t i = start + m;
            const bool inside = i >= 0 && i < fr;
            l[m] = inside ? double(sourceLeft[i]) : 0.0;
            r[m] = inside ? double(sourceRight[i]) : 0.0;
        }
    };
    return dialogueProtectionOfFrames(fill, fr, channels, layout, sampleRate, isCancelled, releaseResidentPages);
}
double dialogueProtectionDB(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                            const ChannelArrays& channels, VadeziLayout layout, double sampleRate);
// The same figure in the cells the render found in the source it steered.
double dialogueProtectionOfCells(const VadeziUpmixEngine::VadeziDialogueCells& cells, const ChannelViews& channels,
                                 VadeziLayout layout, const CancelCheck& isCancelled = {},
                                 const ReleasePages& releaseResidentPages = {});

// Throws VadeziUpmixError (cancelled, or the allocator's errors). With the
// render's dialogue cells of this source the dialogue figure is found in them.
SpatialMeasurements evaluateSpatial(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                                    const ChannelViews& spatialChannels, VadeziLayout layout, double sampleRate,
                                    const VadeziScratchAllocator& scratch, const CancelCheck& isCancelled = {},
                                    const Progress& progress = {},
                                    const VadeziUpmixEngine::VadeziDialogueCells* dialogueCells = nullptr);

// Builds a list of pieces that write to separate results, runs them, then combines the band
// energies on the calling thread. The locals are captured by reference, so every piece must end
// before this function does.
template <VadeziSignalReadable L, VadeziSignalReadable R>
SpatialMeasurements evaluateSpatialStreaming(const L& sourceLeft, const R& sourceRight,
                                             const ChannelViews& spatialChannels, VadeziLayout layout,
                                             double sampleRate, const CancelCheck& isCancelled,
                                             const ReleasePages& releaseResidentPages, const Progress& progress = {},
                                             const VadeziUpmixEngine::VadeziDialogueCells* dialogueCells = nullptr) {
    // Calling an empty std::function throws, so this wrapper and the next make both callbacks
    // optional.
    const auto release = [&] {
        if (releaseResidentPages) releaseResidentPages();
    };
    const auto report = [&](double f) {
        if (progress) progress(f);
    };
    // The paged source has one reader at a time: what reads it runs as one
    // piece, beside the measures of the rendered channels alone, each whole on
    // one thread. Band energies two measures share are made once.
    const CancelCheck poll = VadeziSideBySide::oneAtATime(isCancelled);
    const std::int64_t sourceCount = std::min<std::int64_t>(sourceLeft.count, sourceRight.count);
    // Cells are used only if they were made for a source of exactly this length. Cells for 480000
    // samples are ignored for a source of 479999, and the dialogue figure is then measured from
    // the source itself.
    const VadeziUpmixEngine::VadeziDialogueCells* cells =
        dialogueCells && dialogueCells->sourceCount == sourceCount ? dialogueCells : nullptr;
    SpatialMeasurements m;
    // Filled by separate pieces and read only after the run, when the brightening is worked out.
    std::vector<double> sourceBands, frontBands;
    std::map<VadeziChannel, std::vector<double>> channelBands;
    std::vector<std::function<void()>> pieces{
        [&] {
            m.sourceDC = std::max(std::abs(dcOffset(sourceLeft)), std::abs(dcOffset(sourceRight)));
            // Starts a run of its own from inside a piece, so VadeziSideBySide::run must work when
            // nested. It also hands back the source's bands, which saves another pass over the
            // source.
            m.downmix = evaluateDownmixStreaming(sourceLeft, sourceRight, spatialChannels, layout, sampleRate, poll,
                                                 releaseResidentPages, &sourceBands);
            release();
            // With matching cells the dialogue figure needs no source pass and gets its own piece
            // further down. Just one of the two paths writes m.dialogueRatio.
            if (cells) return;
            m.dialogueRatio = dialogueProtectionDB(sourceLeft, sourceRight, spatialChannels, layout, sampleRate, poll,
                                                   releaseResidentPages);
            release();
        },
        [&] {
            // Neither of these two measures takes a cancel check, so a cancellation during this
            // piece is noticed only by the poll after the run.
            m.surroundRatio = surroundToFrontDB(spatialChannels, layout, releaseResidentPages);
            m.centerDominance = centerDominanceDB(spatialChannels, releaseResidentPages);
            release();
        },
        [&] {
            m.lfeRatio = lfeToScreenLowDB(spatialChannels, sampleRate, poll, releaseResidentPages);
            release();
        },
        [&] {
            // The left and right are analysed as a pair for the brightening; the speech-band
            // figure uses the energies of single channels gathered below.
            frontBands = thirdOctaveEnergy(viewOf(spatialChannels, VadeziChannel::left),
                                           viewOf(spatialChannels, VadeziChannel::right), sampleRate,
                                           spectralAnalysisFrameCount, poll, releaseResidentPages);
            release();
        },
    };
    if (cells)
        pieces.push_back([&] {
            m.dialogueRatio = dialogueProtectionOfCells(*cells, spatialChannels, layout, poll, releaseResidentPages);
            release();
        });
    // Creates every entry before any piece starts. The pieces then write only to vectors already
    // in place and the map itself never changes while they run; inserting from inside a piece
    // would be a data race.
    for (VadeziChannel channel : speechBandChannels(layout)) channelBands[channel];
    for (auto& [channel, bands] : channelBands)
        pieces.push_back([&, channel = channel] {
            // Writes straight into the map's own vector, since bands is a reference to it. Each
            // piece has a different channel, so no two share a vector.
            bands = thirdOctaveEnergy(viewOf(spatialChannels, channel), sampleRate, poll, releaseResidentPages);
            release();
        });
    // Progress is reported from the calling thread, before and after the run and never from a
    // piece, so the callback gets no concurrent calls from here. The last value is 0.6, not 1.
    report(0.05);
    VadeziSideBySide::run(pieces);
    // Stops before partly made band energies could be combined into figures.
    if (poll && poll()) throw VadeziUpmixError::cancelled();
    report(0.3);
    m.speechRatio = speechBandSurroundToFrontOfBands(channelBands, layout);
    // at throws if the centre has no entry, so speechBandChannels must include the centre for
    // every layout.
    m.brightening = brighteningOfScreen(sourceBands, frontBands, channelBands.at(VadeziChannel::center));
    report(0.6);
    return m;
}

// Missing or empty channels, non-numbers, samples at or above full scale and DC offsets above the source's.
std::vector<std::string> anomalies(const ChannelViews& channels, VadeziLayout layout, double sourceDCOffset,
                                   double gain, const ReleasePages& releaseResidentPages = {});
std::vector<std::string> anomalies(const ChannelArrays& channels, VadeziLayout layout, double sourceDCOffset,
                                   double gain);

// The report from spatial measurements already made. Throws LoudnessMeasurementError.
VadeziQCReportData assembleReport(const SpatialMeasurements& spatial, const VadeziSourceAnalysis& sourceAnalysis,
                                  VadeziLayout layout, double sampleRate, const ChannelViews& channels,
                                  double coherentGain, double boundaryFadeMilliseconds, bool contourApplied,
                                  const std::optional<VadeziLeqMResult>& renderLeqMWithoutContour,
                                  const VadeziUpmixConfiguration& configuration,
                                  const ReleasePages& releaseResidentPages, const Progress& progress);

// The gates of a render, in their fixed order.
std::vector<VadeziQCGate> gatesFor(const SpatialMeasurements& spatial, const VadeziProgramConfidence& confidence,
                                   VadeziUpmixStyle style, double programmePeakDBFS);

VadeziQCReportData evaluate(const VadeziSignalView& sourceLeft, const VadeziSignalView& sourceRight,
                            const VadeziSourceAnalysis& sourceAnalysis, VadeziLayout layout, double sampleRate,
                            const ChannelViews& channels, const ChannelViews& preContourChannels, double coherentGain,
                            double boundaryFadeMilliseconds, bool contourApplied,
                            const VadeziUpmixConfiguration& configuration, const VadeziScratchAllocator& scratch,
                            const Progress& progress = {});
// Takes the rendered programme as one object in place of separate layout, sample rate, channel and
// gain arguments, and asks the caller for no scratch allocator.
VadeziQCReportData evaluate(const std::vector<double>& sourceLeft, const std::vector<double>& sourceRight,
                            const VadeziSourceAnalysis& sourceAnalysis,
                            const VadeziUpmixEngine::VadeziMixeredProgram& program,
                            const VadeziUpmixConfiguration& configuration, const Progress& progress = {});

}  // namespace VadeziQC

}  // namespace tarvello
