#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

namespace tarvello {

class InsertComparisonClock;

// The loudness of chains A and B over one passage and the gains that make
// them equally loud without either going over 0 dBTP.
struct InsertComparisonMeasurement {
    double aLUFS = 0;
    double bLUFS = 0;
    double aGainDB = 0;
    double bGainDB = 0;
    double peakAfterCorrection = 0;
    std::map<std::string, float> gains;  // chain identity → linear gain
    double start = 0;
    double end = 0;

    class MeasurementError : public LocalizedError {
    public:
        enum class Case { tooShort, silence, noChainB };
        explicit MeasurementError(Case errorCase);
        Case errorCase() const { return case_; }

    private:
        Case case_;
    };

    // Renders the passage through chain A, then chain B, as the player plays
    // it (lanes, alignment, the limiter when a ceiling is given), and matches
    // them. With the player's clock, every block first gives way to playback.
    // Throws MeasurementError, InsertsHostError, CancellationError and the
    // errors of loading, restoring and analysing.
    static InsertComparisonMeasurement measure(const InsertsWorkspace& workspace,
                                               const PostInsertsPlayerAuditionInput& input,
                                               std::optional<PostInsertsPlayerLoopRegion> region,
                                               std::optional<double> outputRate, std::optional<double> ceilingDBTP,
                                               std::shared_ptr<InsertComparisonClock> playerClock,
                                               std::stop_token stop = {});

    // The match of two measured chains; throws MeasurementError(silence) for a
    // loudness that is not finite.
    static InsertComparisonMeasurement match(double aLUFS, double aPeak, double bLUFS, double bPeak,
                                             const std::string& aID, const std::string& bID);
};

}  // namespace tarvello
