#include "Tarvello/Media/Export/LoudnessGainStep.h"

#include <cmath>

#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/MP3Writer.h"

namespace tarvello::AudioExporter {

using Kind = AudioConversionPlan::Codec::Kind;

double outputSampleRate(const AudioConversionPlan& plan, double sourceRate) {
    const double rate = plan.sampleRate.value_or(sourceRate);
    switch (plan.codec.kind) {
        case Kind::aac: return AACEncoderCapabilities::configuration(rate).sampleRate;
        case Kind::mp3: return mp3SampleRate(rate);
        default: return rate;
    }
}

bool usesGainBudget(const LoudnessTarget& target) {
    return target.mode == LoudnessTarget::Mode::integratedLUFS && target.truePeakLimited;
}

LoudnessTarget plainUnderSameCeiling(LoudnessTarget target) {
    if (!target.truePeakLimited) return target;
    target.truePeakCeiling = effectiveCeiling(target);
    target.peakIsSamplePeak = false;
    target.truePeakLimited = false;
    return target;
}

LoudnessDecision decideLoudness(const LoudnessTarget& target, const LoudnessMeasurement& m,
                                const std::optional<LoudnessAnalyzer::GainBudgetResult>& budget) {
    LoudnessDecision d;
    d.outcome.targetLevel = target.lufs;
    if (isUnmeasurable(target, m.integratedLUFS)) {
        d.outcome.measuredLevel = m.integratedLUFS;
        d.outcome.tooShortToMeasure = m.gatingBlocks == 0;
        d.step.unmeasurable = true;
        return d;
    }
    const bool isRMS = target.mode == LoudnessTarget::Mode::rmsDBFS;
    const double measured = isRMS ? m.rmsDBFS : m.integratedLUFS;
    double gainDB = 0;
    if (usesGainBudget(target) && budget) {
        gainDB = budget->gainDB;
        d.step.outputTrim = budget->outputTrim;
        d.step.plainGain = budget->plain;
        d.step.plainGainDB = gain(plainUnderSameCeiling(target), m);
        d.outcome.projectedLevel = budget->predictedLUFS;
        d.outcome.deliveredTruePeakDBTP = budget->truePeakDBTP;
    } else {
        gainDB = gain(target, m);
        // A plain gain moves the source's true peak with it.
        if (std::isfinite(m.truePeakDBTP) && m.truePeakDBTP > -120) d.outcome.deliveredTruePeakDBTP = m.truePeakDBTP + gainDB;
    }
    d.outcome.measuredLevel = measured;
    d.outcome.appliedGainDB = gainDB;
    d.outcome.uncappedGainDB = target.lufs - measured;
    d.outcome.isRMS = isRMS;
    d.step.gainLinear = static_cast<float>(std::pow(10.0, gainDB / 20.0));
    d.step.afterMeasurement = true;
    d.step.requiresProcessing = true;
    return d;
}

void takePlainRoadGain(LoudnessDecision& d) {
    if (!d.step.plainGain || !d.step.plainGainDB) return;
    const double moved = *d.step.plainGainDB - d.outcome.appliedGainDB;
    d.outcome.appliedGainDB = *d.step.plainGainDB;
    if (d.outcome.projectedLevel) *d.outcome.projectedLevel += moved;
    if (d.outcome.deliveredTruePeakDBTP) *d.outcome.deliveredTruePeakDBTP += moved;
    d.step.gainLinear = static_cast<float>(std::pow(10.0, *d.step.plainGainDB / 20.0));
}

LoudnessStepResult runLoudnessStep(const LoudnessStepParameters& p) {
    const LoudnessTarget& target = *p.plan.loudness;
    // The level and peak aimed at are those of the file as written: measured
    // at the rate the output will have, as its writer reads the working file
    // there (a 96 kHz mix written at 48 kHz loses what lies above 24 kHz).
    const AudioConversionPlan& plan = p.plan;
    const LoudnessAnalyzer::RateChooser writtenAt = [&plan](double rate) { return outputSampleRate(plan, rate); };
    // The true peak is read on the high-precision meter: it decides the gain
    // near the ceiling, and far under it it is the peak the row tells, which
    // the standard meter reads low on clipped and near-Nyquist material.
    const auto measurement =
        LoudnessAnalyzer::measure(p.workingFile, p.stop, p.progress, p.afterInserts, p.threads, writtenAt);
    std::optional<LoudnessAnalyzer::GainBudgetResult> budget;
    std::shared_ptr<const LimiterReadings> readings;
    if (usesGainBudget(target) && !isUnmeasurable(target, measurement.integratedLUFS)) {
        // A plain gain that wins is written without the limiter, on every
        // format: a lossy file is then held under its ceiling as the plain
        // road holds it.
        budget = LoudnessAnalyzer::gainBudget(p.workingFile, target, writtenAt, p.progress, p.afterInserts,
                                              measurement.integratedLUFS, measurement.truePeakDBTP, p.stop, p.threads,
                                              &readings, true);
    } else if (p.progress) {
        p.progress(LoudnessAnalyzer::afterInsertsProgress(0.35, p.afterInserts));
    }
    auto decision = decideLoudness(target, measurement, budget);
    if (plan.codec.kind == Kind::aac || plan.codec.kind == Kind::mp3 || plan.codec.kind == Kind::opus ||
        plan.codec.kind == Kind::oggVorbis)
        takePlainRoadGain(decision);
    if (p.onLoudness) p.onLoudness(decision.outcome);
    // The plain gain is written without the limiter, whose readings it does not need.
    if (!decision.step.plainGain) decision.step.limiterReadings = std::move(readings);
    return decision.step;
}

}  // namespace tarvello::AudioExporter
