/*
 * Renders a stem sum as a run of stages that hand on file paths and write their results to
 * temporary files. render checks the layers, takes rate and length from the main track, then runs
 * ducking, main-track inserts and loudness, the sum, mix inserts and loudness, and the true-peak
 * protection in that order before it fills the report. Pipeline carries the format, the notes and
 * the loudness outcome between stages, so its channels, rate and frame count must be set before
 * its stage methods run. Rendered files are checked against that frame count, and a stop request
 * is honoured between stages.
 */
#include "Tarvello/StackSum/StackSumStreamPipeline.h"

#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "Tarvello/StackSum/StackSumEngine.h"
#include "Tarvello/StackSum/StackSumStreamSources.h"
#include "Tarvello/StackSum/StackSumStreamStages.h"

namespace tarvello::StackSumStreamRenderer {

namespace {
namespace fs = std::filesystem;
using StackSumEngine::MasterDecision;

void requireLayerChannels(int channels) {
    if (channels < 1) throw StackSumError(StackSumError::Case::layerFormatMismatch);
    if (channels > 2) throw StackSumConformError::unsupportedChannelCount(channels);
}

// The loudness stage's accepted result.
struct LoudnessOutcomeState {
    MasterDecision decision;
    double limiterGR = 0;
    bool targetReached = true;
};

// The working state of one render.
struct Pipeline {
    // Request and temp files are held by reference and must outlive the pipeline; the stop token
    // is held by value.
    Pipeline(const RenderRequest& r, TempFiles& t, std::stop_token s) : request(r), tempFiles(t), stop(std::move(s)) {}
    const RenderRequest& request;
    TempFiles& tempFiles;
    std::stop_token stop;
    int channels = 1;
    double sampleRate = 0;
    std::int64_t frames = 0;
    StackSumEngine::Parameters parameters;
    std::vector<std::string> notes;
    // Stays empty when no loudness stage runs, and render then leaves the report's loudness fields
    // at their defaults.
    std::optional<LoudnessOutcomeState> loudness;

    void progress(double value) const {
        if (request.progress) request.progress(value);
    }
    Progress range(double lower, double upper) const { return ProgressRange{request.progress, lower, upper}; }
    // Checkpoint between stages: reports the progress, then throws if a stop was requested, so no
    // further stage starts.
    void mark(double value) const {
        progress(value);
        throwIfCancelled(stop);
    }

    LoudnessMeasurement measureStage(const std::string& label, const fs::path& url, const Progress& sub,
                                     bool checkFinite = false) const {
        return runStage(label, [&] { return measure(url, channels, checkFinite, sub, sampleRate, stop); }, stop);
    }

    // An empty ceiling asks for gain alone; protect passes gain 1 with a ceiling to have a file
    // limited without a level change.
    GainStageResult gainStage(const std::string& label, const fs::path& input, const fs::path& output, float gain,
                              std::optional<double> ceiling, const Progress& sub) const {
        return runStage(label, [&] {
            return applyGain(input, output, channels, ceiling, StageReader(input, stop).length(), sub, sampleRate, gain,
                             stop);
        }, stop);
    }

    // The chain over the current file; its output joins the list only once it rendered.
    fs::path insertStage(const fs::path& current, const std::string& label, double lower, double upper) {
        AudioExporter::InsertsPreRenderParameters render;
        render.workingFile = current;
        render.applyInserts = true;
        render.inserts = request.inserts;
        render.note = request.onNote;
        // The pre-render reports its own fraction as a fifth.
        render.progress = [sub = range(lower, upper)](double value) { sub(value / 0.2); };
        render.stop = stop;
        // A tail would make the file longer than frames and fail the count check below.
        render.appendTail = false;
        const auto rendered = AudioExporter::preRenderInserts(render);
        if (!rendered) return current;
        // Listed before the count check, so the file is on the list even when that check fails.
        tempFiles.urls.push_back(rendered->url);
        verifyFrameCount(rendered->url, frames, label);
        return rendered->url;
    }

    fs::path loudnessStage(const fs::path& input, const LoudnessTarget& target, const std::string& label, double lo,
                           double hi) {
        const LoudnessMeasurement before = measureStage("Loudness-Messung", input, [this, lo, hi](double f) {
            progress(lo + 0.5 * std::clamp(f, 0.0, 1.0) * (hi - lo));
        });
        MasterDecision decision = StackSumEngine::masterDecision(target, parameters, before.integratedLUFS,
                                                                 before.truePeakDBTP, before.rmsDBFS,
                                                                 before.samplePeakDBFS);
        throwIfCancelled(stop);
        fs::path written;
        GainStageResult applied;
        // Each attempt starts again from input with the corrected decision, so gains do not add up
        // and the limiter does not work on its own output. If the budget still asks for a
        // correction after the third attempt, the render fails.
        for (int attempt = 1;; ++attempt) {
            written = tempFiles.makeURL("StackSumStream-loud");
            const float gain = float(std::pow(10.0, decision.gainDB / 20));
            const std::optional<double> ceiling = decision.mustLimit ? std::optional(decision.ceiling) : std::nullopt;
            applied = gainStage("Loudness anwenden", input, written, gain, ceiling, [this, lo, hi, attempt](double f) {
                // Measuring took the first half of the range, and each attempt owns a sixth.
                // Halfway through attempt 2, p is 0.5 + 1.5 / 6 = 0.75, which between 0.7 and 0.82
                // reports 0.79.
                const double p = 0.5 + (std::clamp(f, 0.0, 1.0) + attempt - 1) / 6;
                progress(lo + p * (hi - lo));
            });
            auto corrected = StackSumEngine::checkLimiterBudget(decision, parameters, applied.gainReductionDB);
            if (!corrected) break;
            if (attempt == 3) throw StackSumError::validationFailed(localized("error.loudness.gainBudget"));
            decision = std::move(*corrected);
            throwIfCancelled(stop);
        }
        // Limiting is read as the drop between the two peaks: 1.0 to 0.5 is 6.02 dB. A silent
        // output gives 0 instead of a division by zero.
        double gr = decision.mustLimit && applied.outputPeak > 0 && applied.outputPeak < applied.inputPeak
                        ? 20 * std::log10(double(applied.inputPeak) / applied.outputPeak)
                        : 0;
        progress(hi);

        LoudnessMeasurement after = measureStage("Loudness-Nachmessung", written, {});
        // The level judged is that of the written file, in the unit the decision works with.
        double level = decision.usesRMSTarget ? after.rmsDBFS : after.integratedLUFS;
        // A replacement decision is rendered from the unprocessed input without a ceiling. The
        // earlier limiting is void, so gr returns to 0 and the level is measured again before it
        // is settled.
        if (auto plain = StackSumEngine::plainGainInstead(decision, target, level)) {
            decision = std::move(*plain);
            throwIfCancelled(stop);
            written = tempFiles.makeURL("StackSumStream-loud");
            gainStage("Loudness anwenden", input, written, float(std::pow(10.0, decision.gainDB / 20)), std::nullopt, {});
            gr = 0;
            after = measureStage("Loudness-Nachmessung", written, {});
            level = decision.usesRMSTarget ? after.rmsDBFS : after.integratedLUFS;
        }
        // Must run before the notes and targetReached are read, since it settles the decision with
        // the final level and reduction.
        StackSumEngine::settleFinalLevel(decision, target, parameters, level, gr);
        notes.insert(notes.end(), decision.notes.begin(), decision.notes.end());
        const bool reached = decision.targetReached;
        loudness = LoudnessOutcomeState{std::move(decision), gr, reached};
        verifyFrameCount(written, frames, label);
        progress(hi);
        return written;
    }

    struct Protection {
        fs::path file;
        double ceiling = -1;
        // Holds the limiter's reduction in dB; the fine trim after it is not included.
        double guardGR = 0;
        LoudnessMeasurement final;
    };

    Protection protect(const fs::path& mix) {
        Protection out;
        out.file = mix;
        // Without a target or a ceiling in it, −1 dBTP applies, and it is reported even when the
        // guard is off.
        out.ceiling = request.target && request.target->truePeakCeiling ? *request.target->truePeakCeiling : -1.0;
        const double c = out.ceiling;
        const LoudnessMeasurement before = measureStage("Messung vor der True-Peak-Absicherung", mix, range(0.82, 0.87));
        // The guard starts 0.3 dB early: at a ceiling of −1 a peak of −1.2 is limited, while one
        // of −1.5 passes without a new file.
        if (request.guardCeiling && before.truePeakDBTP > c - 0.3) {
            const fs::path guarded = tempFiles.makeURL("StackSumStream-guard");
            const GainStageResult guard =
                gainStage("True-Peak-Absicherung", mix, guarded, 1.0f, c, range(0.87, 0.92));
            const double g = guard.outputPeak > 0 && guard.outputPeak < guard.inputPeak
                                 ? 20 * std::log10(double(guard.inputPeak) / guard.outputPeak)
                                 : 0;
            out.file = guarded;
            if (g > 0.05) notes.push_back(StackSumEngine::note("stackSum.note.finalTruePeakGuard", {{g, "%.1f"}, {c, "%.2f"}}));
            verifyFrameCount(guarded, frames, "True-Peak-Absicherung");
            // What the limiter let over, as the delivery's own meter reads it.
            const double peak = runStage("Messung nach der True-Peak-Absicherung", [&] {
                return LoudnessAnalyzer::measureFile(guarded, {}, stop, {}, {}, false, LoudnessTruePeakPrecision::high);
            }, stop).truePeakDBTP;
            if (peak > c) {
                // Aims 0.02 dB under the ceiling: with c at −1 and a peak of −0.9 the trim is
                // −0.12 dB, enough for a note. It lowers the whole file evenly instead of limiting
                // a second time.
                const double trim = c - 0.02 - peak;
                const fs::path trimmed = tempFiles.makeURL("StackSumStream-trim");
                gainStage("Deckel-Feinabgleich", guarded, trimmed, float(std::pow(10.0, trim / 20)), std::nullopt, {});
                out.file = trimmed;
                verifyFrameCount(trimmed, frames, "Deckel-Feinabgleich");
                if (trim < -0.05)
                    notes.push_back(StackSumEngine::note("stackSum.note.ceilingTrim", {{-trim, "%.2f"}, {c, "%.2f"}}));
            }
            out.guardGR = g;
        }
        mark(0.92);
        // Measures whichever file is handed on, so the report and the check below describe the
        // result and not an earlier stage.
        out.final = measureStage("Abschlussmessung", out.file, range(0.92, 1.0), true);
        verifyFrameCount(out.file, frames, "Ausgabe");
        // Allows 0.1 dB over the ceiling, so at −1 the render fails only above −0.9 dBTP.
        if (request.guardCeiling && out.final.truePeakDBTP > c + 0.1)
            throw StackSumError::validationFailed(
                StackSumEngine::note("stackSum.check.overCeiling", {{out.final.truePeakDBTP, "%.2f"}, {c, "%.2f"}}));
        return out;
    }
};
}  // namespace

Result render(const RenderRequest& request, TempFiles& tempFiles, std::stop_token stop) {
    Pipeline p(request, tempFiles, stop);

    bool stereo = false;
    {
        const StageReader main(request.main, stop);
        // The negated comparison also rejects a rate that is NaN.
        if (!(main.sampleRate() > 0) || main.channels() < 1 || main.length() < 1)
            throw StackSumError(StackSumError::Case::layerFormatMismatch);
        requireLayerChannels(main.channels());
        p.sampleRate = main.sampleRate();
        p.frames = main.length();
        stereo = main.channels() == 2;
    }
    // Additional layers are opened here for their channel count alone, before a stage writes
    // anything, so an unsupported one fails the render early.
    for (const auto& url : request.additional) {
        SampleReaderOptions options;
        options.stop = stop;
        const int channels = SampleReader(url, options).channels();
        requireLayerChannels(channels);
        stereo = stereo || channels == 2;
    }
    // One stereo layer makes the whole render stereo, and a mono main track is then conformed to
    // two channels.
    p.channels = stereo ? 2 : 1;
    // Samples that are no number or infinite are silence here as on every road.
    std::int64_t replaced = 0;
    // One counter runs through the main track and the additional ones and ends up in the report.
    const fs::path mainSource = withoutNonFinite(request.main, tempFiles, replaced, stop);
    std::vector<fs::path> additionalSources;
    for (const auto& url : request.additional)
        additionalSources.push_back(withoutNonFinite(url, tempFiles, replaced, stop));

    // Here the chain only tells whether an insert stage is due; insertStage passes on
    // request.inserts itself.
    const InsertsConfig chain = request.inserts ? *request.inserts : persistedActiveInserts();
    const bool chainActive = request.applyInserts && chain.hasActiveSlots();
    const StackSumRouting routing = request.routing ? *request.routing : persistedStackSumRouting();
    p.parameters.target = request.target;
    p.parameters.sampleRate = p.sampleRate;
    p.parameters.channels = p.channels;

    fs::path current = conform(mainSource, p.sampleRate, p.channels, tempFiles, stop);
    std::optional<std::vector<fs::path>> conformed;
    // Runs at most once: early when ducking needs the speech tracks, otherwise just before the
    // sum, which reuses the files. Without additional tracks it does not run.
    auto conformAdditional = [&] {
        conformed.emplace();
        for (const auto& url : additionalSources) {
            throwIfCancelled(stop);
            conformed->push_back(conform(url, p.sampleRate, p.channels, tempFiles, stop));
        }
    };

    std::vector<std::size_t> speech;
    // Track numbers count from 1: with two additional tracks, 1 and 2 become indexes 0 and 1,
    // while 0 or 3 is ignored.
    for (std::int64_t number : request.duckSpeechTracks)
        if (number >= 1 && std::size_t(number) <= additionalSources.size()) speech.push_back(std::size_t(number - 1));
    if (!speech.empty()) {
        conformAdditional();
        std::vector<fs::path> triggers;
        for (std::size_t index : speech) triggers.push_back((*conformed)[index]);
        current = runStage("Ducking", [&] {
            return duck(current, triggers, p.channels, p.frames, tempFiles, p.range(0, 0.1), p.sampleRate, stop);
        }, stop);
        verifyFrameCount(current, p.frames, "Ducking");
    }

    if (chainActive && routing.effectsMainOnly)
        current = p.insertStage(current, "Inserts (Hauptspur)", speech.empty() ? 0 : 0.1, 0.2);
    p.mark(0.2);
    // This stage and the one after the sum exclude each other through loudnessMainOnly, so
    // p.loudness is set at most once.
    if (routing.loudnessMainOnly && request.target)
        current = p.loudnessStage(current, *request.target, "Loudness (Hauptspur)", 0.2, 0.35);
    p.mark(0.35);

    double rawLUFS = 0;
    double rawTruePeak = 0;
    // With nothing to add, the main track itself is measured as the raw sum. Either way the raw
    // levels are taken after the main-track stages and before the mix inserts and mix loudness.
    if (additionalSources.empty()) {
        const LoudnessMeasurement raw = p.measureStage("Messung der Hauptspur", current, p.range(0.35, 0.55));
        rawLUFS = raw.integratedLUFS;
        rawTruePeak = raw.truePeakDBTP;
    } else {
        if (!conformed) conformAdditional();
        const fs::path sum = tempFiles.makeURL("StackSumStream-sum");
        const LoudnessMeasurement raw = runStage("Summe", [&] {
            return sumAndMeasure(current, *conformed, sum, p.channels, p.sampleRate, p.frames, request.progress, stop);
        }, stop);
        current = sum;
        verifyFrameCount(current, p.frames, "Summe");
        rawLUFS = raw.integratedLUFS;
        rawTruePeak = raw.truePeakDBTP;
    }
    p.mark(0.55);

    if (chainActive && !routing.effectsMainOnly) current = p.insertStage(current, "Inserts (Gesamtmix)", 0.55, 0.7);
    p.mark(0.7);
    if (!routing.loudnessMainOnly && request.target)
        current = p.loudnessStage(current, *request.target, "Loudness (Gesamtmix)", 0.7, 0.82);
    p.mark(0.82);

    const Pipeline::Protection protection = p.protect(current);
    current = protection.file;
    // The result is always a file of the render's own.
    if (current == request.main) current = passthrough(current, tempFiles);
    p.progress(1.0);

    Result result;
    result.url = current;
    result.sampleRate = p.sampleRate;
    result.channels = p.channels;
    StackSumReport& report = result.report;
    report.rawSumLUFS = rawLUFS;
    report.rawSumTruePeakDBTP = rawTruePeak;
    // Starts with the guard's reduction, and a loudness stage adds its own below: 0.5 and 1.5 dB
    // report 2.0.
    report.limiterGainReductionDB = protection.guardGR;
    report.finalLUFS = protection.final.integratedLUFS;
    report.finalRMSDBFS = protection.final.rmsDBFS;
    report.finalTruePeakDBTP = protection.final.truePeakDBTP;
    report.effectiveCeilingDBTP = protection.ceiling;
    report.nichtEndlichErsetzt = replaced;
    if (p.loudness) {
        const MasterDecision& d = p.loudness->decision;
        report.appliedGainDB = d.gainDB;
        report.predictedGainReductionDB = d.predictedGR;
        report.limiterGainReductionDB += p.loudness->limiterGR;
        report.loudnessBasis = d.basis;
        report.targetReached = p.loudness->targetReached;
        report.stageMeasuredLevel = d.measuredLevel;
        report.stageUncappedGainDB = d.uncappedGainDB;
    }
    // Notes are joined with single spaces in the order the stages added them; without notes
    // deviationNote is not assigned.
    if (!p.notes.empty()) {
        std::string joined;
        for (const std::string& n : p.notes) joined += (joined.empty() ? "" : " ") + n;
        report.deviationNote = std::move(joined);
    }
    return result;
}

}  // namespace tarvello::StackSumStreamRenderer
