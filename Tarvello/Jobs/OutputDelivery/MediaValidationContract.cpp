/*
 * Tests a duration in seconds: non-finite or non-positive values fail, and without a usable
 * expectation the rest pass. Expecting 10 with tolerance 0.5 accepts 9.5 to 10.5, or more when
 * longer is allowed.
 */
#include "Tarvello/Jobs/OutputDelivery/MediaValidationContract.h"

#include <cmath>

namespace tarvello {

bool MediaValidationContract::acceptsDuration(double duration) const {
    if (!std::isfinite(duration) || !(duration > 0)) return false;
    if (!expectedDuration || !std::isfinite(*expectedDuration) || !(*expectedDuration > 0)) return true;
    const double expected = *expectedDuration;
    const double lower = expected - durationTolerance;
    if (lower >= 0 && duration < lower) return false;
    return allowsLongerDuration || duration <= expected + durationTolerance;
}

}  // namespace tarvello
