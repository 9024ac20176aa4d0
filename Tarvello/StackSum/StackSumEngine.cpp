/*
 * Sums a main track with further layers, brings the result to a loudness target, holds a peak
 * ceiling and reports the figures. render() sets the order: input checks, inserts and loudness on
 * the main track alone where the routing says so, the sum, otherwise the same two stages on the
 * mix, then the final guard and output checks. Within the loudness stage, runMasterStage()
 * measures, takes a gain from masterDecision(), limits, and lets checkLimiterBudget() and
 * plainGainInstead() replace that decision before settleFinalLevel() accepts, notes or refuses the
 * level. Notes gathered on the way end up joined in the report.
 */
#include "Tarvello/StackSum/StackSumEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Media/Loudness/GainBudgetSearch.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {

namespace {
const char* stackSumErrorKey(StackSumError::Case c) {
    switch (c) {
    case StackSumError::Case::validationFailed: return "error.stackSum.validationFailed";
    case StackSumError::Case::emptyStack: return "error.stackSum.emptyStack";
    case StackSumError::Case::noMainTrack: return "error.stackSum.noMainTrack";
    case StackSumError::Case::layerFormatMismatch: return "error.stackSum.layerFormatMismatch";
    case StackSumError::Case::invalidSourceSamples: return "error.stackSum.invalidSourceSamples";
    case StackSumError::Case::multichannelLimiterUnsupported: return "error.stackSum.multichannelLimiterUnsupported";
    }
    return "error.stackSum.validationFailed";
}

// The format must take exactly one double, as nothing here checks it against the value.
std::string printedNumber(const char* format, double value) {
    char text[64];
    plainSnprintf(text, sizeof text, format, value);
    return text;
}

void scale(std::vector<float>& samples, double gainDB) {
    const float gain = float(std::pow(10.0, gainDB / 20));
    for (float& s : samples) s *= gain;
}

// Sample peak, not true peak. An empty or silent buffer gives 0, which callers rule out before
// they divide by the result.
float largestMagnitude(const std::vector<float>& samples) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    return peak;
}
}  // namespace

StackSumError::StackSumError(Case c, std::string message)
    : LocalizedError(stackSumErrorKey(c)), case_(c), message_(std::move(message)) {}

std::string_view rawValue(StackSumReport::LoudnessBasis basis) {
    switch (basis) {
    case StackSumReport::LoudnessBasis::integrated: return "integrated";
    case StackSumReport::LoudnessBasis::rms: return "rms";
    case StackSumReport::LoudnessBasis::peak: return "peak";
    }
    return "integrated";
}

// Compares against rawValue(), so the spellings live in one place; unknown text gives nullopt.
std::optional<StackSumReport::LoudnessBasis> loudnessBasisFromRawValue(std::string_view raw) {
    for (auto basis : {StackSumReport::LoudnessBasis::integrated, StackSumReport::LoudnessBasis::rms,
                       StackSumReport::LoudnessBasis::peak})
        if (rawValue(basis) == raw) return basis;
    return std::nullopt;
}

// The localization key is built from the raw value, so changing a raw value also changes which
// "loudness.basis." entry is looked up.
std::string localizedLabel(StackSumReport::LoudnessBasis basis) {
    return localized("loudness.basis." + std::string(rawValue(basis)));
}

namespace StackSumEngine {

// The pairs must stand in the order in which the localized text uses its arguments; each value
// brings its own printf format.
std::string note(std::string_view key, const std::vector<std::pair<double, const char*>>& numbers) {
    std::vector<FormatArgument> arguments;
    for (const auto& [value, format] : numbers) arguments.emplace_back(printedNumber(format, value));
    return localizedFormat(key, arguments);
}

// Works on figures alone and touches no samples. With a target of −16, a measured level of −20 and
// a true peak of −3, the gain is +4 dB and the predicted peak +1; under a ceiling of −1 the
// limiter would have to take off 2 dB.
MasterDecision masterDecision(const LoudnessTarget& target, const Parameters& parameters, double integratedLUFS,
                              double truePeakDBTP, double rmsDBFS, double samplePeakDBFS) {
    using Basis = StackSumReport::LoudnessBasis;
    MasterDecision d;
    d.usesRMSTarget = target.mode == LoudnessTarget::Mode::rmsDBFS;
    // Falls back step by step as the signal gets too quiet for a basis: integrated loudness, then
    // RMS, then sample peak. An RMS target skips the first step, so integrated loudness is never
    // its basis.
    if (!d.usesRMSTarget && integratedLUFS > -69.9)
        d.basis = Basis::integrated;
    else if (rmsDBFS > -119.9)
        d.basis = Basis::rms;
    else
        d.basis = Basis::peak;
    const Basis own = d.usesRMSTarget ? Basis::rms : Basis::integrated;
    if (d.basis != own)
        d.notes.push_back(localizedFormat("stackSum.note.basisFallback", {localizedLabel(d.basis)}));

    d.measuredLevel = d.basis == Basis::integrated ? integratedLUFS : d.basis == Basis::rms ? rmsDBFS : samplePeakDBFS;
    d.uncappedGainDB = target.lufs - d.measuredLevel;
    d.ceiling = target.truePeakCeiling.value_or(parameters.defaultCeilingDBTP);
    d.measuredTruePeak = truePeakDBTP;
    double predictedPeak = d.uncappedGainDB + (target.peakIsSamplePeak ? samplePeakDBFS : truePeakDBTP);
    d.predictedGR = std::max(predictedPeak - d.ceiling, 0.0);
    // Beyond the budget the gain gives way, not the limiter: with a budget of 6 dB and a predicted
    // reduction of 8, the gain drops by 2 and the predicted peak with it, and the target counts as
    // missed. Within the budget the full gain stands, with a note at most.
    if (d.predictedGR > parameters.limiterGRBudgetDB) {
        const double excess = d.predictedGR - parameters.limiterGRBudgetDB;
        d.gainDB = d.uncappedGainDB - excess;
        predictedPeak -= excess;
        d.targetReached = false;
        d.notes.push_back(note("stackSum.note.targetNeedsHeavyLimiting", {{d.predictedGR, "%.1f"}, {excess, "%.2f"}}));
    } else {
        d.gainDB = d.uncappedGainDB;
        d.targetReached = true;
        if (d.predictedGR > parameters.limiterGRWarningDB)
            d.notes.push_back(note("stackSum.note.limiterGRElevated",
                                   {{d.predictedGR, "%.1f"}, {parameters.limiterGRBudgetDB, "%.0f"}}));
    }
    // Limiting starts already within the margin below the ceiling: with a ceiling of −1 and a
    // margin of 0.1, any predicted peak above −1.1 is limited.
    d.mustLimit = d.ceiling - parameters.limitMarginDB < predictedPeak;
    return d;
}

// Limits in place and keeps both length and alignment. The return value is the largest reduction
// the limiter itself asked for, which checkLimiterBudget() compares with the budget; it is not the
// drop in sample peak.
double limit(std::vector<float>& samples, int channels, double sampleRate, double ceilingDB) {
    if (samples.empty()) return 0;
    const int c = std::max(1, channels);
    TruePeakLimiter limiter(sampleRate, c, ceilingDB, 1.5, 120);
    const std::size_t frames = samples.size() / std::size_t(c);
    constexpr std::size_t block = 262144;
    // Blocks keep the frame count within an int however long the track is; the limiter carries its
    // state from one block to the next.
    for (std::size_t start = 0; start < frames; start += block)
        limiter.processFrames(samples.data() + start * c, int(std::min(block, frames - start)));
    const std::vector<float> tail = limiter.flush();
    // The limiter lags by its look-ahead: drop that much from the front and
    // take the flushed tail, so the output lines up with the input.
    const std::size_t delay = std::size_t(limiter.latencyFrames()) * std::size_t(c);
    // With 1000 samples, a delay of 100 and a tail of 100, the buffer grows to 1100 and loses its
    // first 100, which leaves 1000. The resize settles any difference by cutting or by adding
    // silence, since later code relies on an unchanged length.
    const std::size_t length = samples.size();
    samples.insert(samples.end(), tail.begin(), tail.end());
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(std::min(delay, samples.size())));
    samples.resize(length, 0.0f);
    return limiter.maximumRequiredGainReductionDB();
}

// Compares the reduction the limiter really needed with the budget. nullopt means the pass stands;
// otherwise the result is a copy of the decision with less gain, to be run again from the unscaled
// samples.
std::optional<MasterDecision> checkLimiterBudget(const MasterDecision& decision, const Parameters& parameters,
                                                 double measuredGR) {
    if (measuredGR <= parameters.limiterGRBudgetDB) return std::nullopt;
    // The extra 0.0001 dB puts the next pass just under the budget instead of right on it: 7.5 dB
    // measured against a budget of 6 lowers the gain by 1.5001 dB.
    const double lowered = measuredGR - parameters.limiterGRBudgetDB + 0.0001;
    MasterDecision next = decision;
    next.gainDB -= lowered;
    next.targetReached = false;
    next.notes.push_back(note("stackSum.note.targetNeedsHeavyLimiting", {{measuredGR, "%.1f"}, {lowered, "%.2f"}}));
    return next;
}

// Offers a gain without limiting in place of a limited result, once that result has been measured:
// `level` is what the limited buffer reached. nullopt keeps the limited version.
std::optional<MasterDecision> plainGainInstead(const MasterDecision& limited, const LoudnessTarget& target,
                                               double level) {
    using Basis = StackSumReport::LoudnessBasis;
    // A gain from a fallback basis says nothing of the level the target is met in.
    if (!limited.mustLimit || limited.basis != (limited.usesRMSTarget ? Basis::rms : Basis::integrated))
        return std::nullopt;
    // The final guard holds the true peak, also under a target that names the sample peak.
    const auto plain = LoudnessAnalyzer::plainGainUnderCeiling(target.lufs, limited.ceiling, limited.measuredLevel,
                                                               limited.measuredTruePeak);
    if (!plain || !LoudnessAnalyzer::plainGainIsLouder(level, *plain)) return std::nullopt;
    MasterDecision next = limited;
    next.gainDB = plain->gainDB;
    next.mustLimit = false;
    // Reached only if the ceiling left the plain gain at least as high as the gain the target
    // asked for.
    next.targetReached = plain->gainDB >= limited.uncappedGainDB;
    // The limiter's notes told of a gain that no longer stands.
    next.notes.clear();
    if (!next.targetReached)
        next.notes.push_back(note("stackSum.note.plainGainUnderCeiling",
                                  {{limited.ceiling, "%.2f"}, {target.lufs - plain->predictedLUFS, "%.2f"}}));
    return next;
}

// The last word on the level. Too loud throws; within tolerance, or with a miss already on record,
// nothing changes; otherwise a shortfall is noted or, where no limiting explains it, thrown. With
// a goal of −16, a tolerance of 0.1 and a limited result at −16.5, the note says 0.50 and
// targetReached turns false.
void settleFinalLevel(MasterDecision& decision, const LoudnessTarget& target, const Parameters& parameters,
                      double level, double limiterGR) {
    const double goal = target.lufs;
    const double tolerance = parameters.targetToleranceDB;
    if (level > goal + tolerance)
        throw StackSumError::validationFailed(note("stackSum.check.overTarget", {{level, "%.2f"}, {goal, "%.2f"}}));
    if (goal - level <= tolerance || !decision.targetReached) return;
    // Plain gain moves the level by exactly its own amount, so a shortfall without limiting means
    // the gain or a measurement is off. Limited material may fall short, because the limiter takes
    // level away with the peaks.
    if (!decision.mustLimit && goal - level > limiterGR + tolerance)
        throw StackSumError::validationFailed(note("stackSum.check.underTarget", {{level, "%.2f"}, {goal, "%.2f"}}));
    decision.notes.push_back(note("stackSum.note.belowTargetTransparent", {{goal - level, "%.2f"}}));
    decision.targetReached = false;
}

// Leaves `samples` untouched and returns a processed copy. An empty `limiter` means limit() from
// above; one handed in has to work in place and return the reduction it needed, as the budget
// check relies on that figure.
MasterStageResult runMasterStage(const std::vector<float>& samples, int channels, const LoudnessTarget& target,
                                 const Parameters& parameters, const Measure& measure, std::stop_token stop,
                                 const Limit& limiter) {
    const LoudnessMeasurement before = measure(samples, channels);
    MasterDecision decision = masterDecision(target, parameters, before.integratedLUFS, before.truePeakDBTP,
                                             before.rmsDBFS, before.samplePeakDBFS);
    throwIfCancelled(stop);

    std::vector<float> buffer;
    double limiterGR = 0;
    for (int pass = 1;; ++pass) {
        // Each pass starts again from the input, since the decision holds the whole gain and not a
        // step; scaling the previous buffer would stack gains and limiting. The limiter runs three
        // times at most, and a third result over budget throws.
        buffer = samples;
        scale(buffer, decision.gainDB);
        const float peakBefore = largestMagnitude(buffer);
        if (!decision.mustLimit) {
            limiterGR = 0;
            break;
        }
        const double measured = limiter ? limiter(buffer, channels, parameters.sampleRate, decision.ceiling)
                                        : limit(buffer, channels, parameters.sampleRate, decision.ceiling);
        if (auto corrected = checkLimiterBudget(decision, parameters, measured)) {
            if (pass == 3) throw StackSumError::validationFailed(localized("error.loudness.gainBudget"));
            decision = std::move(*corrected);
            throwIfCancelled(stop);
            continue;
        }
        const float peakAfter = largestMagnitude(buffer);
        // The reported reduction is how far the sample peak fell: from 1.0 to 0.5 is 6.02 dB. A
        // silent result, or a peak that did not fall, counts as 0.
        limiterGR = peakAfter > 0 && peakAfter < peakBefore ? 20 * std::log10(double(peakBefore) / peakAfter) : 0;
        break;
    }

    LoudnessMeasurement after = measure(buffer, channels);
    double level = decision.usesRMSTarget ? after.rmsDBFS : after.integratedLUFS;
    // The comparison needs the measured level of the limited buffer, so it can't come earlier. If
    // plain gain wins, buffer, figures and level are all made anew, because settleFinalLevel() has
    // to judge the buffer that is returned.
    if (auto plain = plainGainInstead(decision, target, level)) {
        decision = std::move(*plain);
        throwIfCancelled(stop);
        buffer = samples;
        scale(buffer, decision.gainDB);
        limiterGR = 0;
        after = measure(buffer, channels);
        level = decision.usesRMSTarget ? after.rmsDBFS : after.integratedLUFS;
    }
    // Has to run before the result is filled: it may still add a note and clear targetReached.
    settleFinalLevel(decision, target, parameters, level, limiterGR);

    MasterStageResult result;
    result.buffer = std::move(buffer);
    result.measuredLevel = decision.measuredLevel;
    result.uncappedGainDB = decision.uncappedGainDB;
    result.basis = decision.basis;
    result.gainDB = decision.gainDB;
    result.predictedGR = decision.predictedGR;
    result.limiterGRdB = limiterGR;
    result.ceiling = decision.ceiling;
    result.targetReached = decision.targetReached;
    result.notes = std::move(decision.notes);
    return result;
}

}  // namespace StackSumEngine
}  // namespace tarvello

namespace tarvello::StackSumEngine {

namespace {
constexpr std::size_t sumBlockFrames = 262144;

// The chain has to hand back as many samples as it was given, because frame counts and layer
// alignment are fixed by the main track. NaN or infinity is refused here, before it can spread
// through the sum or the measurements.
std::vector<float> runInserts(const Inserts& inserts, const std::vector<float>& samples, int channels) {
    std::vector<float> out = inserts(samples, channels);
    if (out.size() != samples.size()) throw StackSumError(StackSumError::Case::layerFormatMismatch);
    if (containsNonFiniteSamples(out)) throw StackSumError(StackSumError::Case::invalidSourceSamples);
    return out;
}

// Sums the layers chunk by chunk in double precision; a layer longer than the
// main track falls away over 3 ms before the main track ends instead of being cut hard.
std::vector<float> sumLayers(const std::vector<const std::vector<float>*>& layers, std::size_t frames, int channels,
                             double sampleRate) {
    const auto c = std::size_t(channels);
    const std::size_t total = frames * c;
    std::vector<float> out(total);
    // A whole number of frames, so every chunk starts on a frame boundary and start / c below is
    // exact.
    const std::size_t chunk = std::min(c * sumBlockFrames, total);
    std::vector<double> accumulator(chunk);
    std::vector<float> faded;
    for (std::size_t start = 0; start < total; start += chunk) {
        const std::size_t length = std::min(chunk, total - start);
        std::fill(accumulator.begin(), accumulator.begin() + std::ptrdiff_t(length), 0.0);
        for (const std::vector<float>* layer : layers) {
            const std::size_t layerFrames = layer->size() / c;
            const std::size_t usable = std::min(frames, layerFrames);
            // A layer shorter than the main track has ended by now and adds silence from here on.
            if (start >= usable * c) continue;
            const std::size_t take = std::min(usable * c - start, length);
            const float* piece = layer->data() + start;
            if (layerFrames > frames) {
                // Layers are the caller's and read-only, so the fade works on a copy of this
                // chunk.
                faded.assign(piece, piece + take);
                // At 48 kHz the fade is 144 frames: with a main track of 48000 frames it starts at
                // 47856 with gain 1, passes 0.5 at 47928 and is almost 0 on the last frame. It is
                // never longer than the main track.
                const std::size_t fade = std::min(usable, std::max<std::size_t>(1, std::size_t(sampleRate * 0.003)));
                const std::size_t fadeStart = usable - fade;
                for (std::size_t k = 0; k < take / c; ++k) {
                    // Counted from the start of the track, so a fade that crosses a chunk border
                    // carries on without a jump.
                    const std::size_t a = start / c + k;
                    if (a < fadeStart || a >= usable) continue;
                    const float g = float((std::cos(double(a - fadeStart) * M_PI / double(fade)) + 1) * 0.5);
                    for (std::size_t ch = 0; ch < c; ++ch) faded[k * c + ch] *= g;
                }
                piece = faded.data();
            }
            for (std::size_t i = 0; i < take; ++i) accumulator[i] += double(piece[i]);
        }
        for (std::size_t i = 0; i < length; ++i) out[start + i] = float(accumulator[i]);
    }
    return out;
}
}  // namespace

// A finite sample times 0 is 0, while infinity or NaN gives NaN, which then sticks in the sum. One
// test per block is therefore enough. This relies on IEEE arithmetic; a build with -ffast-math may
// optimise the test away. An empty buffer gives false.
bool containsNonFiniteSamples(const std::vector<float>& samples) {
    const std::size_t block = std::min<std::size_t>(samples.size(), sumBlockFrames);
    for (std::size_t start = 0; start < samples.size(); start += block) {
        float sum = 0;
        const std::size_t end = std::min(samples.size(), start + block);
        for (std::size_t i = start; i < end; ++i) sum += samples[i] * 0.0f;
        if (sum != 0 || std::isnan(sum)) return true;
    }
    return false;
}

StackSumOutput render(const std::vector<StackTrack>& tracks, const Parameters& parameters,
                      const StackSumRouting& routing, const Inserts& inserts, double sampleRate,
                      std::stop_token stop) {
    using Case = StackSumError::Case;
    if (tracks.empty()) throw StackSumError(Case::emptyStack);
    const auto mainIt = std::find_if(tracks.begin(), tracks.end(), [](const StackTrack& t) { return t.isMainTrack; });
    if (mainIt == tracks.end()) throw StackSumError(Case::noMainTrack);
    const int channels = parameters.channels;
    if (channels < 1) throw StackSumError(Case::layerFormatMismatch);
    const auto c = std::size_t(channels);
    // Shape first, then content, for all tracks before any processing. An empty main track passes
    // both tests, hence the separate demand for at least one frame.
    for (const StackTrack& track : tracks)
        if (track.samples.size() % c != 0) throw StackSumError(Case::layerFormatMismatch);
    for (const StackTrack& track : tracks)
        if (containsNonFiniteSamples(track.samples)) throw StackSumError(Case::invalidSourceSamples);
    if (mainIt->samples.size() < c) throw StackSumError(Case::layerFormatMismatch);
    const std::size_t frames = mainIt->samples.size() / c;
    // Measures at the `sampleRate` argument, while the sum, the limiter and the exact peak use
    // parameters.sampleRate; callers need to pass the same rate in both.
    auto measureMix = [&](const std::vector<float>& samples, int n) {
        return StackSumRenderer::measure(samples, n, sampleRate);
    };

    // The main track as it goes into the sum; every track is read in place
    // until a stage changes it.
    const std::vector<float>* main = &mainIt->samples;
    std::vector<float> processedMain;
    // Inserts come before loudness here, as they do on the mix below, since they can change the
    // level that the loudness stage sets.
    if (routing.effectsMainOnly && inserts) {
        processedMain = runInserts(inserts, *main, channels);
        main = &processedMain;
    }
    std::optional<MasterStageResult> stage;
    if (routing.loudnessMainOnly && parameters.target) {
        stage = runMasterStage(*main, channels, *parameters.target, parameters, measureMix, stop);
        // The stage has returned a buffer of its own by now, so processedMain can be replaced even
        // where `main` pointed to it during the call.
        processedMain = std::move(stage->buffer);
        main = &processedMain;
    }

    std::vector<float> mix;
    if (tracks.size() == 1) {
        // With a single track there is nothing to sum. A processed main track is moved; an
        // untouched one is copied, as it belongs to the caller.
        mix = main == &processedMain ? std::move(processedMain) : *main;
    } else {
        std::vector<const std::vector<float>*> layers;
        // The main track is recognised by address, not by its flag: only the first flagged track
        // is swapped for its processed version, and a second flagged one is summed as it is.
        for (const StackTrack& track : tracks) layers.push_back(&track == &*mainIt ? main : &track.samples);
        mix = sumLayers(layers, frames, channels, parameters.sampleRate);
    }

    // Taken after any stage that ran on the main track alone, so the raw figures in the report
    // include those stages.
    const LoudnessMeasurement raw = measureMix(mix, channels);
    // The last measurement stands for the mix as long as nothing has changed it:
    // a sum that no stage touches is measured once, not three times.
    std::optional<LoudnessMeasurement> current = raw;
    // Any step that changes `mix` has to reset `current`, or the guard and the report would go by
    // figures of an earlier state.
    auto measureCurrent = [&] {
        if (!current) current = measureMix(mix, channels);
        return *current;
    };
    if (!routing.effectsMainOnly && inserts) {
        mix = runInserts(inserts, mix, channels);
        current.reset();
    }
    // The routing flag sends loudness either to the main track or to the mix, so `stage` is filled
    // once at most and never overwritten.
    if (!routing.loudnessMainOnly && parameters.target) {
        stage = runMasterStage(mix, channels, *parameters.target, parameters, measureMix, stop);
        mix = std::move(stage->buffer);
        current.reset();
    }

    const double ceiling = parameters.target && parameters.target->truePeakCeiling
                               ? *parameters.target->truePeakCeiling
                               : parameters.defaultCeilingDBTP;
    std::vector<std::string> notes;
    double guard = 0;
    // With the guard off, the short circuit also spares the measurement here.
    if (parameters.guardCeiling && measureCurrent().truePeakDBTP > ceiling - parameters.limitMarginDB) {
        const float before = largestMagnitude(mix);
        limit(mix, channels, parameters.sampleRate, ceiling);
        current.reset();
        const float after = largestMagnitude(mix);
        guard = after > 0 && after < before ? 20 * std::log10(double(before) / after) : 0;
        if (guard > 0.05) notes.push_back(note("stackSum.note.finalTruePeakGuard", {{guard, "%.1f"}, {ceiling, "%.2f"}}));
        // The limiter's detector sees a short neighbourhood of each sample:
        // what it let over is read as the delivery's own meter reads it.
        const double peak = StackSumRenderer::exactTruePeak(mix, channels, parameters.sampleRate);
        if (peak > ceiling) {
            // Aims 0.02 dB under the ceiling: a peak of −0.9 against −1 gives a trim of −0.12 dB.
            // The trim is never a boost, and one of 0.05 dB or less goes without a note.
            const double trim = ceiling - 0.02 - peak;
            scale(mix, trim);
            current.reset();
            if (trim < -0.05) notes.push_back(note("stackSum.note.ceilingTrim", {{-trim, "%.2f"}, {ceiling, "%.2f"}}));
        }
    }

    if (containsNonFiniteSamples(mix)) throw StackSumError::validationFailed("NaN/Infinity im Ausgangssignal");
    if (mix.size() % c != 0) throw StackSumError::validationFailed("Länge ist kein Vielfaches der Kanalzahl");
    if (mix.size() / c != frames)
        throw StackSumError::validationFailed("Länge " + std::to_string(mix.size() / c) + " ≠ erwartet " +
                                              std::to_string(frames));
    const LoudnessMeasurement finalFigures = measureCurrent();
    // Checked only with the guard on, as nothing here has held the ceiling otherwise; 0.1 dB of
    // slack is allowed for the meter's reading.
    if (parameters.guardCeiling && finalFigures.truePeakDBTP > ceiling + 0.1)
        throw StackSumError::validationFailed(
            note("stackSum.check.overCeiling", {{finalFigures.truePeakDBTP, "%.2f"}, {ceiling, "%.2f"}}));

    StackSumOutput out;
    out.frames = std::int64_t(frames);
    StackSumReport& report = out.report;
    report.rawSumLUFS = raw.integratedLUFS;
    report.rawSumTruePeakDBTP = raw.truePeakDBTP;
    report.limiterGainReductionDB = guard;
    report.finalLUFS = finalFigures.integratedLUFS;
    report.finalRMSDBFS = finalFigures.rmsDBFS;
    report.finalTruePeakDBTP = finalFigures.truePeakDBTP;
    report.effectiveCeilingDBTP = ceiling;
    if (stage) {
        report.appliedGainDB = stage->gainDB;
        report.predictedGainReductionDB = stage->predictedGR;
        // Adds up the loudness stage and the final guard: 1.5 and 0.5 dB are reported as 2.0. The
        // trim is plain gain and not part of it.
        report.limiterGainReductionDB += stage->limiterGRdB;
        report.loudnessBasis = stage->basis;
        report.targetReached = stage->targetReached;
        report.stageMeasuredLevel = stage->measuredLevel;
        report.stageUncappedGainDB = stage->uncappedGainDB;
        // The guard's notes come first, although the loudness stage ran earlier.
        notes.insert(notes.end(), stage->notes.begin(), stage->notes.end());
    }
    if (!notes.empty()) {
        std::string joined;
        for (const std::string& n : notes) joined += (joined.empty() ? "" : " ") + n;
        report.deviationNote = std::move(joined);
    }
    out.samples = std::move(mix);
    return out;
}

}  // namespace tarvello::StackSumEngine
