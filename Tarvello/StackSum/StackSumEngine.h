#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/StackSum/StackSumRenderer.h"
#include "Tarvello/StackSum/StackSumRouting.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {

// The error of stem summing. validationFailed carries a message for logs and
// callers; the user sees the key's text.
class StackSumError : public LocalizedError {
public:
    enum class Case {
        validationFailed,
        emptyStack,
        noMainTrack,
        layerFormatMismatch,
        invalidSourceSamples,
        multichannelLimiterUnsupported
    };
    explicit StackSumError(Case c, std::string message = {});
    static StackSumError validationFailed(std::string message) { return StackSumError(Case::validationFailed, std::move(message)); }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    friend bool operator==(const StackSumError& a, const StackSumError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    Case case_;
    std::string message_;
};

// The figures every stem-sum render returns.
struct StackSumReport {
    enum class LoudnessBasis { integrated, rms, peak };

    double rawSumLUFS = -70;
    double rawSumTruePeakDBTP = -120;
    double appliedGainDB = 0;
    double predictedGainReductionDB = 0;
    double limiterGainReductionDB = 0;
    LoudnessBasis loudnessBasis = LoudnessBasis::integrated;
    double finalLUFS = -70;
    double finalRMSDBFS = -120;
    double finalTruePeakDBTP = -120;
    double effectiveCeilingDBTP = -1;
    bool targetReached = true;
    std::optional<std::string> deviationNote;
    std::optional<double> stageMeasuredLevel;
    std::optional<double> stageUncappedGainDB;
    // Source samples that were no number or infinite, summed as silence.
    std::int64_t nichtEndlichErsetzt = 0;
};

std::string_view rawValue(StackSumReport::LoudnessBasis basis);
// Exactly the three raw values.
std::optional<StackSumReport::LoudnessBasis> loudnessBasisFromRawValue(std::string_view raw);
std::string localizedLabel(StackSumReport::LoudnessBasis basis);

// The master decision and stage shared by every stem-sum road.
namespace StackSumEngine {

struct Parameters {
    std::optional<LoudnessTarget> target;  // none: no loudness stage
    double defaultCeilingDBTP = -1.0;
    double limitMarginDB = 0.3;
    double limiterGRWarningDB = 3.0;
    double limiterGRBudgetDB = 6.0;
    double sampleRate = 48000;
    int channels = 2;
    double targetToleranceDB = 1.0;
    // The final true-peak guard and ceiling trim; off where the caller sets
    // the mix's level itself and limits it once there.
    bool guardCeiling = true;
};

struct MasterDecision {
    double measuredLevel = 0;
    double measuredTruePeak = -120;  // what the final guard holds under the ceiling, whatever peak the target names
    double uncappedGainDB = 0;
    StackSumReport::LoudnessBasis basis = StackSumReport::LoudnessBasis::integrated;
    double gainDB = 0;
    double predictedGR = 0;
    double ceiling = -1;
    bool targetReached = true;
    bool mustLimit = false;
    bool usesRMSTarget = false;
    std::vector<std::string> notes;
};

struct MasterStageResult {
    std::vector<float> buffer;
    double measuredLevel = 0;
    double uncappedGainDB = 0;
    StackSumReport::LoudnessBasis basis = StackSumReport::LoudnessBasis::integrated;
    double gainDB = 0;
    double predictedGR = 0;
    double limiterGRdB = 0;
    double ceiling = -1;
    bool targetReached = true;
    std::vector<std::string> notes;
};

using Measure = std::function<LoudnessMeasurement(const std::vector<float>& samples, int channels)>;

// Turns one measurement of the unprocessed mix into a gain, a predicted
// limiter reduction and a verdict. Never fails.
MasterDecision masterDecision(const LoudnessTarget& target, const Parameters& parameters, double integratedLUFS,
                              double truePeakDBTP, double rmsDBFS, double samplePeakDBFS);

// True-peak limits the samples in place, aligned and of the same length;
// returns the largest reduction the detector asked for (dB, may be +inf).
double limit(std::vector<float>& samples, int channels, double sampleRate, double ceilingDB);

// Nothing while the limiter stayed within the budget, else the decision for the next pass.
std::optional<MasterDecision> checkLimiterBudget(const MasterDecision& decision, const Parameters& parameters,
                                                 double measuredGR);

// A limited decision that ended at `level` (the target's own measure) replaced
// by the plain gain under the same ceiling, unlimited, where that delivers
// louder, as on every limited road; none otherwise.
std::optional<MasterDecision> plainGainInstead(const MasterDecision& limited, const LoudnessTarget& target,
                                               double level);

// The level a decision ended at (the target's own measure), checked against
// its target: over it by more than the tolerance, or under it where no
// limiter acted, it is refused; a limited gain that ends under its target is
// noted and no longer counts as reaching it. The limiter's toll on gated
// loudness is more than its peak reduction on sparse material (the hits it
// squashes lower the relative gate under the bed), so a limited shortfall is
// what the limiter did, not a fault.
void settleFinalLevel(MasterDecision& decision, const LoudnessTarget& target, const Parameters& parameters,
                      double level, double limiterGR);

// The limiter pass of the master stage; `limit` below unless a caller brings its own.
using Limit = std::function<double(std::vector<float>& samples, int channels, double sampleRate, double ceilingDB)>;

// Brings the samples to the target under the ceiling in up to three passes.
// Throws StackSumError::validationFailed when the budget runs out or the
// result misses the target unexplained, CancellationError when stopped, and
// whatever `measure` throws.
MasterStageResult runMasterStage(const std::vector<float>& samples, int channels, const LoudnessTarget& target,
                                 const Parameters& parameters, const Measure& measure, std::stop_token stop = {},
                                 const Limit& limiter = {});

// The mix of a stack and its figures.
struct StackSumOutput {
    std::vector<float> samples;
    std::int64_t frames = 0;
    StackSumReport report;
};

// The insert chain over interleaved samples of `channels` channels; must
// return as many samples as it was given.
using Inserts = std::function<std::vector<float>(const std::vector<float>& samples, int channels)>;

// NaN or infinity anywhere.
bool containsNonFiniteSamples(const std::vector<float>& samples);

// Sums conformed tracks to the main track's length, with inserts and the
// loudness stage on the main track or on the mix as the routing says, a final
// true-peak guard and checks. Input tracks are not changed. Throws
// StackSumError, CancellationError and what the inserts or the measurement throw.
StackSumOutput render(const std::vector<StackTrack>& tracks, const Parameters& parameters,
                      const StackSumRouting& routing, const Inserts& inserts, double sampleRate,
                      std::stop_token stop = {});

// A note: the key's text filled with numbers printed by one printf format each.
std::string note(std::string_view key, const std::vector<std::pair<double, const char*>>& numbers);

}  // namespace StackSumEngine

}  // namespace tarvello
