#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExportSampleStage.h"
#include "Tarvello/Media/Loudness/GainBudget.h"

namespace tarvello::AudioExporter {

using LoudnessOutcomeHandler = std::function<void(const LoudnessOutcome&)>;

// The rate a plan's output will have for a source rate: the plan's own, else
// the source's, as the AAC encoder or the MP3 writer will really use it.
double outputSampleRate(const AudioConversionPlan& plan, double sourceRate);

// Integrated targets with the limiter take the iterative gain budget; every
// other target the plain gain rule.
bool usesGainBudget(const LoudnessTarget& target);

// What the loudness step hands the conversion.
struct LoudnessStepResult {
    std::optional<float> gainLinear;  // none when unmeasurable
    float outputTrim = 1.0f;
    bool afterMeasurement = false;    // a gain applies; the conversion reports 0.35...1
    bool unmeasurable = false;        // write without gain and without the target
    bool requiresProcessing = false;
    // The gain budget's detector readings at the gain, for the writer's limiter.
    std::shared_ptr<const LimiterReadings> limiterReadings;
    // A limited target whose plain gain under the ceiling won: written without the limiter.
    bool plainGain = false;
    // For a limited target, the plain gain under its ceiling as the plain road
    // sets it: what a lossy delivery short of its target is weighed against.
    std::optional<double> plainGainDB;
    friend bool operator==(const LoudnessStepResult&, const LoudnessStepResult&) = default;
};

struct LoudnessDecision {
    LoudnessStepResult step;
    LoudnessOutcome outcome;
};

// A limited target as a plain gain under the same ceiling.
LoudnessTarget plainUnderSameCeiling(LoudnessTarget target);

// The decision for a measurement; `budget` is the gain budget's answer, needed
// only when usesGainBudget holds and the file is measurable.
LoudnessDecision decideLoudness(const LoudnessTarget& target, const LoudnessMeasurement& measurement,
                                const std::optional<LoudnessAnalyzer::GainBudgetResult>& budget);

// A plain gain that won, taken at the plain road's own gain (the budget's
// lies a trim margin under it): a lossy codec's decoded peaks jump with a few
// hundredths of a dB, and the hold under the ceiling would end elsewhere.
void takePlainRoadGain(LoudnessDecision& decision);

struct LoudnessStepParameters {
    std::filesystem::path workingFile;
    AudioConversionPlan plan;  // its loudness target must be set
    bool afterInserts = false;
    LoudnessOutcomeHandler onLoudness;
    ExportProgressHandler progress;
    std::stop_token stop;
    LoudnessAnalyzer::ThreadBudget threads;
};

// Measures the working file (its true peak on the high-precision meter),
// decides the gain (with the gain budget for limited integrated targets), reports 0.35
// of the export's scale (0.48 after inserts) and then the outcome. Measurement
// and budget errors pass unchanged.
LoudnessStepResult runLoudnessStep(const LoudnessStepParameters& parameters);

}  // namespace tarvello::AudioExporter
